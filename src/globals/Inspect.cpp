// The value view of console output (see Inspect.h for what it promises).
//
// An Inspector formats one value. Each object becomes a list of entries
// (elements, properties, map pairs) between braces, with an optional base
// text in front (a function's name, an error's stack, a date); the list
// goes on one line when it is short (80 columns) and not nested more than
// three levels deep, else one entry per line, and arrays of more than six
// short entries are set in aligned columns. Everything is read through
// property descriptors and the engine's own accessors of built-in objects,
// so no script runs while a value is viewed.
#include "globals/Inspect.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/CivilTime.h"
#include "base/Strings.h"

namespace {

using Text = std::u16string;

// Counts UTF-16 units, not characters on screen. A string of 10005 units shows its first 10000 and
// then "... 5 more characters".
constexpr size_t kMaxStringLength = 10000;
// Strings of 16 units or fewer are left in one piece by formatString(), however little room the
// indentation leaves.
constexpr size_t kMinLineWidth = 16;
// Nesting shown at most, whatever the depth asked for: the view recurses
// on the native stack.
constexpr int kMaxNesting = 256;
// Past this many characters of output, every further object is shown by
// its name only, so a huge graph cannot make the text grow without bound.
constexpr size_t kBudget = size_t(1) << 26;

// The cast to unsigned char keeps a byte above 0x7F from being sign-extended into a wrong unit.
// Each byte becomes one unit, so UTF-8 text must not come through here; script strings go through
// textOf().
void append(Text* out, const char* ascii) {
  while (*ascii != '\0') out->push_back(static_cast<unsigned char>(*ascii++));
}

Text ascii(const char* text) {
  Text out;
  append(&out, text);
  return out;
}

// Goes through c_str(), so the text ends at the first NUL.
Text ascii(const std::string& text) { return ascii(text.c_str()); }

Text textOf(v8::Isolate* isolate, v8::Local<v8::String> string) {
  return toUtf16(isolate, string);
}

// A negative count gives an empty text, so callers can pass the difference of two widths as it
// comes.
Text spaces(int count) { return Text(count > 0 ? count : 0, u' '); }

// Adds an "s" for every count but 1: plural(1, "more item") is "1 more item", plural(3, "more
// item") is "3 more items". The noun therefore has to come last in what.
Text plural(size_t count, const char* what) {
  std::string text = std::to_string(count) + " " + what;
  if (count != 1) text += "s";
  return ascii(text);
}

// Negative zero is caught first because the engine's own conversion writes it as "0". The rest,
// NaN and the infinities included, is spelled as String(value) spells it.
Text numberText(v8::Isolate* isolate, double value) {
  if (value == 0 && std::signbit(value)) return ascii("-0");
  v8::Local<v8::String> text;
  if (!v8::Number::New(isolate, value)
           ->ToString(isolate->GetCurrentContext())
           .ToLocal(&text)) {
    return ascii("NaN");
  }
  return textOf(isolate, text);
}

// The conversion to a string gives the bare digits, so the "n" that tells 5n from 5 is added here.
// The value must be a bigint primitive: boxedBase() unwraps a BigInt object before it calls this.
Text bigIntText(v8::Isolate* isolate, v8::Local<v8::Value> value) {
  v8::Local<v8::String> text;
  if (!value->ToString(isolate->GetCurrentContext()).ToLocal(&text)) {
    return ascii("0n");
  }
  Text out = textOf(isolate, text);
  out.push_back(u'n');
  return out;
}

// A symbol made without a description has undefined there and shows as "Symbol()".
Text symbolText(v8::Isolate* isolate, v8::Local<v8::Symbol> symbol) {
  Text out = ascii("Symbol(");
  v8::Local<v8::Value> description = symbol->Description(isolate);
  if (description->IsString()) {
    out += textOf(isolate, description.As<v8::String>());
  }
  out.push_back(u')');
  return out;
}

// The escape of one UTF-16 unit inside a quoted string, or empty when it
// stands for itself.
Text escapeUnit(char16_t unit, char16_t quote) {
  // The longest escape written here is four characters, as in \x1B, plus the terminator.
  char buffer[8];
  switch (unit) {
    case '\b':
      return ascii("\\b");
    case '\t':
      return ascii("\\t");
    case '\n':
      return ascii("\\n");
    case '\f':
      return ascii("\\f");
    case '\r':
      return ascii("\\r");
    case '\\':
      return ascii("\\\\");
    default:
      break;
  }
  if (unit == quote) return Text(u"\\") + unit;
  // The C0 controls, DEL and the C1 controls would move the cursor or change the terminal's state
  // if written raw; ESC comes out as \x1B.
  if (unit < 0x20 || (unit >= 0x7f && unit <= 0x9f)) {
    snprintf(buffer, sizeof(buffer), "\\x%02X", unit);
    return ascii(buffer);
  }
  return Text();
}

// Escapes control characters, backslashes, the quote and lone surrogates.
Text escape(const Text& text, char16_t quote) {
  Text out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      // A high surrogate followed by a low one is a whole character and is copied as it is. The
      // ++i takes the second half too, so that the next round does not see it as a lone surrogate.
      if (unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
          text[i + 1] <= 0xDFFF) {
        out.push_back(unit);
        out.push_back(text[++i]);
        continue;
      }
      // Room for a backslash, "u", four hex digits and the terminator. A lone surrogate cannot be
      // turned into valid UTF-8, so its number is shown.
      char buffer[8];
      snprintf(buffer, sizeof(buffer), "\\u%x", unit);
      append(&out, buffer);
      continue;
    }
    Text escaped = escapeUnit(unit, quote);
    if (escaped.empty()) {
      out.push_back(unit);
    } else {
      out += escaped;
    }
  }
  return out;
}

// Single quotes, or double quotes when the text has a single one, or
// backticks when it has both (and no backtick or "${").
Text quote(const Text& text) {
  // Single quotes are also the last resort: a text that holds a single quote, a double quote and a
  // backtick keeps them, and escape() puts a backslash before each single quote inside.
  char16_t quote = u'\'';
  if (text.find(u'\'') != Text::npos) {
    if (text.find(u'"') == Text::npos) {
      quote = u'"';
    } else if (text.find(u'`') == Text::npos &&
               text.find(u"${") == Text::npos) {
      quote = u'`';
    }
  }
  Text out(1, quote);
  out += escape(text, quote);
  out.push_back(quote);
  return out;
}

// Decides whether a key can stand without quotes. Just ASCII letters, digits and the underscore
// count, and a digit may not come first: a1 stands bare, while 1a, a-b and $x are quoted, although
// the language itself would accept $x as a name.
bool isIdentifier(const Text& key) {
  if (key.empty()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char16_t c = key[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// A time value as Date.prototype.toISOString writes it.
Text isoDate(double time) {
  // The caller must have ruled out NaN, as converting it to an integer is undefined. Valid Date
  // values lie within 8.64e15 of zero and fit.
  CivilTime civil = civilFromMilliseconds(static_cast<int64_t>(time));
  char buffer[48];
  char yearText[16];
  // Years outside 0 to 9999 take the expanded form, a sign and six digits: 10000 gives +010000 and
  // -1 gives -000001. The sign is written apart from the magnitude so that the zero padding comes
  // out right.
  if (civil.year >= 0 && civil.year <= 9999) {
    snprintf(yearText, sizeof(yearText), "%04d", static_cast<int>(civil.year));
  } else {
    snprintf(yearText, sizeof(yearText), "%c%06lld", civil.year < 0 ? '-' : '+',
             static_cast<long long>(civil.year < 0 ? -civil.year : civil.year));
  }
  snprintf(buffer, sizeof(buffer), "%s-%02d-%02dT%02d:%02d:%02d.%03dZ",
           yearText, civil.month, civil.day, civil.hour, civil.minute,
           civil.second, civil.millisecond);
  return ascii(buffer);
}

// The value of a data property found on the object or its prototypes, read
// without running script: empty when absent or when it is an accessor.
v8::Local<v8::Value> dataProperty(v8::Local<v8::Context> context,
                                  v8::Local<v8::Object> object,
                                  v8::Local<v8::Name> key, bool ownOnly) {
  // The nearest holder of the key settles the answer, as in an ordinary lookup. When that holder
  // has an accessor, the value is empty and the walk ends there, so a data property further up
  // that the accessor shadows is not reported by mistake.
  v8::Local<v8::Value> current = object;
  // The walk ends at a proxy, since asking it for a descriptor or prototype would run its traps,
  // and after 64 steps, which bounds the cost of a very long chain.
  for (int hops = 0; hops < 64 && current->IsObject() && !current->IsProxy();
       ++hops) {
    v8::Local<v8::Object> holder = current.As<v8::Object>();
    OwnProperty property = readOwnProperty(context, holder, key);
    if (property.exists) return property.value;
    if (ownOnly) break;
    current = holder->GetPrototype();
  }
  return v8::Local<v8::Value>();
}

// Selects the layout in reduceToSingleString(): kArray lists of more than six entries may be set
// in columns, kObject lists are not.
enum class Extras { kObject, kArray };

// Carries the state of one view: the path of objects being formatted, the numbers given to
// circular ones, the current indentation and the size of the text so far. It holds local handles,
// so it must live on the stack inside the caller's handle scope. Values nest through formatValue()
// and formatRaw(), which call each other, and a method that raises _indentation has to lower it
// again before it returns.
class Inspector {
 public:
  Inspector(v8::Isolate* isolate, const InspectOptions& options)
      : _isolate(isolate),
        _context(isolate->GetCurrentContext()),
        _depth(options.depth),
        _maxArrayLength(options.maxArrayLength),
        _breakLength(options.breakLength),
        _showHidden(options.showHidden),
        _showProxy(options.showProxy) {}

  Text format(v8::Local<v8::Value> value) { return formatValue(value, 0); }

 private:
  // The entry for a value at any level; recurseTimes is the number of levels above it. Primitives
  // are written directly, proxies are replaced by their targets or shown as a pair, an object
  // already on the path becomes a reference, and the rest goes to formatRaw().
  Text formatValue(v8::Local<v8::Value> value, int recurseTimes) {
    if (!value->IsObject()) return formatPrimitive(value);
    if (value->IsProxy()) {
      if (_showProxy) return formatProxy(value.As<v8::Proxy>(), recurseTimes);
      // The target stands for the proxy: no trap runs.
      while (value->IsProxy()) {
        // Loops because the target of a proxy may be a proxy itself. A target that is no object is
        // taken as the mark of a revoked proxy.
        value = value.As<v8::Proxy>()->GetTarget();
        if (!value->IsObject()) return ascii("<Revoked Proxy>");
      }
    }
    v8::Local<v8::Object> object = value.As<v8::Object>();
    // _seen holds just the objects between the root and this value, so an object met twice side by
    // side is written out twice, and a reference appears where following the value would not end.
    for (v8::Local<v8::Object> seen : _seen) {
      if (seen == object)
        return ascii("[Circular *") + circularIndex(object) + u']';
    }
    return formatRaw(object, recurseTimes);
  }

  // Numbers start at 1 in the order in which the cycles are found, and a second reference to the
  // same object reuses its number. formatRaw() looks the number up once the object's entries are
  // done and puts the matching <ref *1> in front.
  Text circularIndex(v8::Local<v8::Object> object) {
    for (auto& entry : _circular) {
      if (entry.first == object) return ascii(std::to_string(entry.second));
    }
    int index = static_cast<int>(_circular.size()) + 1;
    _circular.emplace_back(object, index);
    return ascii(std::to_string(index));
  }

  // Shows the target and the handler as a two-entry list, with no trap run. The level is raised by
  // one for both, as formatRaw() does for its entries, so the depth limit also holds for handlers
  // that lead to further proxies.
  Text formatProxy(v8::Local<v8::Proxy> proxy, int recurseTimes) {
    if ((recurseTimes > _depth) || recurseTimes > kMaxNesting) {
      return ascii("Proxy [Array]");
    }
    _indentation += 2;
    std::vector<Text> output = {
        formatValue(proxy->GetTarget(), recurseTimes + 1),
        formatValue(proxy->GetHandler(), recurseTimes + 1)};
    _indentation -= 2;
    // There are two entries here, too few for columns, so no array handle is needed.
    return reduceToSingleString(output, Text(), ascii("Proxy ["), ascii("]"),
                                Extras::kArray, recurseTimes + 1,
                                v8::Local<v8::Object>());
  }

  // A quoted string; fullLength is the length of the whole string when
  // text holds only its first kMaxStringLength units.
  Text formatString(const Text& value, bool quoted, size_t fullLength = 0) {
    if (!quoted) return value;
    Text text = value;
    Text trailer;
    // The default of 0 means that the text passed in is the whole string.
    if (fullLength < text.size()) fullLength = text.size();
    if (fullLength > kMaxStringLength) {
      // Counted from the whole length, not from the copied part: for 25000 units the trailer says
      // 15000 more characters, although formatPrimitive() copied just 10001.
      size_t remaining = fullLength - kMaxStringLength;
      text.resize(kMaxStringLength);
      trailer = ascii("... ") + plural(remaining, "more character");
    }
    // Long text with line breaks is shown one line per piece.
    if (text.size() > kMinLineWidth &&
        static_cast<int>(text.size()) > _breakLength - _indentation - 4 &&
        text.find(u'\n') != Text::npos && text.find(u'\n') + 1 < text.size()) {
      Text out;
      // The pieces are joined as a string concatenation would be written in source: 'first\n' + on
      // one line and 'second' on the next, two columns further in than the current indentation.
      Text joint = ascii(" +\n") + spaces(_indentation + 2);
      size_t start = 0;
      while (start < text.size()) {
        size_t end = text.find(u'\n', start);
        // The line break stays at the end of its piece, where quote() turns it into a visible \n.
        // Each piece picks its own quotes, so two pieces of one string can differ in them.
        end = end == Text::npos ? text.size() : end + 1;
        if (start != 0) out += joint;
        out += quote(text.substr(start, end - start));
        start = end;
      }
      return out + trailer;
    }
    return quote(text) + trailer;
  }

  Text formatPrimitive(v8::Local<v8::Value> value) {
    if (value->IsString()) {
      // Only the part that is shown is copied out of a long string.
      v8::Local<v8::String> string = value.As<v8::String>();
      // The true length is kept apart from the copied amount and handed to formatString(), which
      // needs it to count what was left out.
      size_t length = static_cast<size_t>(string->Length());
      size_t shown =
          length > kMaxStringLength + 1 ? kMaxStringLength + 1 : length;
      Text text(shown, u'\0');
      if (shown > 0) {
        string->Write(_isolate, reinterpret_cast<uint16_t*>(&text[0]), 0,
                      static_cast<int>(shown), v8::String::NO_NULL_TERMINATION);
      }
      return formatString(text, true, length);
    }
    if (value->IsNumber()) {
      return numberText(_isolate, value.As<v8::Number>()->Value());
    }
    if (value->IsBigInt()) return bigIntText(_isolate, value);
    if (value->IsBoolean()) return ascii(value->IsTrue() ? "true" : "false");
    if (value->IsUndefined()) return ascii("undefined");
    if (value->IsSymbol()) return symbolText(_isolate, value.As<v8::Symbol>());
    // Null is the one primitive that the tests above have not taken.
    return ascii("null");
  }

  // The name of the nearest constructor data property on the prototype
  // chain, or false when the object has no prototype.
  bool constructorName(v8::Local<v8::Object> object, Text* name) {
    // An object whose direct prototype is null has no constructor to show, and prefix() then
    // writes "null prototype". In the other cases the name is set, in the last resort to the one
    // the engine reports for the object.
    v8::Local<v8::Value> prototype = object->GetPrototype();
    if (prototype->IsNull()) return false;
    v8::Local<v8::String> key = newKey(_isolate, "constructor");
    v8::Local<v8::Value> current = object;
    for (int hops = 0; hops < 64 && current->IsObject() && !current->IsProxy();
         ++hops) {
      // The object itself is looked at before its prototypes, one holder at a time. A constructor
      // that is an accessor, not a function or without a name is passed over and the search goes
      // on upwards, so overwriting the property on an instance with a number still leaves the
      // class name to be found.
      v8::Local<v8::Value> constructor =
          dataProperty(_context, current.As<v8::Object>(), key, true);
      if (!constructor.IsEmpty() && constructor->IsFunction()) {
        v8::Local<v8::Value> functionName =
            constructor.As<v8::Function>()->GetName();
        if (functionName->IsString() &&
            functionName.As<v8::String>()->Length() > 0) {
          *name = textOf(_isolate, functionName.As<v8::String>());
          return true;
        }
      }
      current = current.As<v8::Object>()->GetPrototype();
    }
    *name = textOf(_isolate, object->GetConstructorName());
    return true;
  }

  // Symbol.toStringTag when it is a string data property that is not an
  // own enumerable one (which is listed anyway).
  Text toStringTag(v8::Local<v8::Object> object) {
    // A tag defined by a getter, as the language defines it for typed arrays, gives no text here,
    // as dataProperty() does not run the getter.
    v8::Local<v8::Name> key = v8::Symbol::GetToStringTag(_isolate);
    v8::Local<v8::Value> tag = dataProperty(_context, object, key, false);
    if (tag.IsEmpty() || !tag->IsString()) return Text();
    OwnProperty own = readProperty(object, key);
    // readProperty() reports an absent property as enumerable with the value undefined. The test
    // for undefined is therefore what lets an inherited tag through; without it, a tag from the
    // prototype would be dropped as if it were listed.
    if (own.enumerable && !own.value.IsEmpty() && !own.value->IsUndefined()) {
      return Text();
    }
    return textOf(_isolate, tag.As<v8::String>());
  }

  // Builds the words in front of the opening brace; the result ends in one space, which callers
  // rely on when they append the brace, compare the text or pop the space off. Examples: "Foo "
  // for an instance of Foo, "Map(2) " for a map, "Foo [bar] " when the tag differs from the class,
  // and "[Map(2): null prototype] " without a constructor.
  static Text prefix(bool hasConstructor, const Text& constructor,
                     const Text& tag, const char* fallback,
                     const Text& size = Text()) {
    if (!hasConstructor) {
      Text out = u"[" + ascii(fallback) + size + ascii(": null prototype] ");
      if (!tag.empty() && tag != ascii(fallback)) {
        // Takes off the trailing space that the text above ends with, since the tag brings its own
        // spaces.
        out.pop_back();
        out += u" [" + tag + u"] ";
      }
      return out;
    }
    if (!tag.empty() && constructor != tag) {
      return constructor + size + u" [" + tag + u"] ";
    }
    return constructor + size + u" ";
  }

  // Own keys: enumerable ones (all of them with showHidden), strings first,
  // then symbols; indices are left out when skipIndices.
  std::vector<v8::Local<v8::Value>> ownKeys(v8::Local<v8::Object> object,
                                            bool skipIndices) {
    std::vector<v8::Local<v8::Value>> keys;
    v8::PropertyFilter filter =
        _showHidden ? v8::ALL_PROPERTIES : v8::ONLY_ENUMERABLE;
    v8::IndexFilter indices = skipIndices ? v8::IndexFilter::kSkipIndices
                                          : v8::IndexFilter::kIncludeIndices;
    // Two calls, one for strings and one for symbols, fix the order of the groups. A call that
    // fails leaves its group out instead of ending the view.
    for (int pass = 0; pass < 2; ++pass) {
      v8::Local<v8::Array> names;
      // The skip flags are added to the base filter; this works for showHidden too, because
      // ALL_PROPERTIES has no bits set.
      v8::PropertyFilter kind = static_cast<v8::PropertyFilter>(
          filter | (pass == 0 ? v8::SKIP_SYMBOLS : v8::SKIP_STRINGS));
      if (!object
               ->GetPropertyNames(_context, v8::KeyCollectionMode::kOwnOnly,
                                  kind, indices,
                                  v8::KeyConversionMode::kConvertToString)
               .ToLocal(&names)) {
        continue;
      }
      for (uint32_t i = 0; i < names->Length(); ++i) {
        v8::Local<v8::Value> name;
        if (names->Get(_context, i).ToLocal(&name)) keys.push_back(name);
      }
    }
    return keys;
  }

  // An absent property is given the look of an ordinary one holding undefined, so callers need no
  // case of their own for it. toStringTag() has to allow for this.
  OwnProperty readProperty(v8::Local<v8::Object> object,
                           v8::Local<v8::Name> key) {
    OwnProperty property = readOwnProperty(_context, object, key);
    if (!property.exists) {
      property.enumerable = true;
      property.value = v8::Undefined(_isolate);
    }
    return property;
  }

  // The spelling tells the kinds of key apart: name, 'a-b', [hidden] for one that is not
  // enumerable, and [Symbol(x)].
  Text keyText(v8::Local<v8::Value> key, bool enumerable) {
    if (key->IsSymbol()) {
      return u"[" + symbolText(_isolate, key.As<v8::Symbol>()) + u"]";
    }
    Text name;
    v8::Local<v8::String> string;
    if (key->ToString(_context).ToLocal(&string))
      name = textOf(_isolate, string);
    // An own property of this name is written in the computed form, because __proto__: in an
    // object literal would set the prototype instead of making a property.
    if (name == u"__proto__") return ascii("['__proto__']");
    if (!enumerable) return u"[" + escape(name, 0) + u"]";
    if (isIdentifier(name)) return name;
    return formatString(name, true);
  }

  Text formatProperty(const OwnProperty& property, int recurseTimes) {
    // The value is empty for an accessor. One that is undefined also passes this test by, finds no
    // accessor text below and ends as "undefined".
    if (!property.value.IsEmpty() && !property.value->IsUndefined()) {
      // The value's further lines belong two columns inside the list that holds it, as
      // reduceToSingleString() indents its entries by two.
      _indentation += 2;
      Text text = formatValue(property.value, recurseTimes);
      _indentation -= 2;
      return text;
    }
    if (const char16_t* accessor = accessorText(property)) return accessor;
    return ascii("undefined");
  }

  Text formatNamedProperty(v8::Local<v8::Object> object,
                           v8::Local<v8::Value> key, int recurseTimes) {
    OwnProperty property = key->IsName()
                               ? readProperty(object, key.As<v8::Name>())
                               : OwnProperty();
    if (property.value.IsEmpty() && !property.getter && !property.setter) {
      property.value = v8::Undefined(_isolate);
    }
    return keyText(key, property.enumerable) + u": " +
           formatProperty(property, recurseTimes);
  }

  // For values that are no own properties of the object, such as byteLength: a property record is
  // made up so that the same formatting applies.
  Text formatNamedValue(const char* name, v8::Local<v8::Value> value,
                        int recurseTimes) {
    OwnProperty property;
    property.value = value;
    return ascii(name) + u": " + formatProperty(property, recurseTimes);
  }

  // --- lists of entries

  void formatArray(v8::Local<v8::Array> array, int recurseTimes,
                   std::vector<Text>* output) {
    uint32_t length = array->Length();
    // The limit counts entries of output, not elements: a run of holes takes one place, however
    // long it is.
    size_t limit = length < _maxArrayLength ? length : _maxArrayLength;
    // The index keys, ascending: holes show as runs of empty items.
    std::vector<uint32_t> indices;
    // Asking for the keys that exist, instead of trying each index, keeps the work in proportion
    // to the elements present: an array with length 4000000000 and two elements yields two
    // indices.
    v8::Local<v8::Array> names;
    if (array
            ->GetPropertyNames(_context, v8::KeyCollectionMode::kOwnOnly,
                               static_cast<v8::PropertyFilter>(
                                   v8::ONLY_ENUMERABLE | v8::SKIP_SYMBOLS),
                               v8::IndexFilter::kIncludeIndices,
                               v8::KeyConversionMode::kKeepNumbers)
            .ToLocal(&names)) {
      for (uint32_t i = 0; i < names->Length(); ++i) {
        v8::Local<v8::Value> name;
        // kKeepNumbers leaves indices as numbers, and they come before the named keys in ascending
        // order, so the first key that is no number ends the elements. Named keys are listed later
        // from ownKeys().
        if (!names->Get(_context, i).ToLocal(&name) || !name->IsNumber()) break;
        double index = name.As<v8::Number>()->Value();
        if (index >= length) break;
        indices.push_back(static_cast<uint32_t>(index));
        // One index past the limit is enough; the entries that can be shown are already known by
        // then.
        if (indices.size() > limit) break;
      }
    }
    // The index expected next. For [1, , , 4]: index 0 is shown and next becomes 1; index 3 is not
    // 1, so "<2 empty items>" is added and next becomes 3; then 4 is shown and next is 4, which
    // leaves nothing remaining.
    uint64_t next = 0;
    for (uint32_t index : indices) {
      if (output->size() >= limit) break;
      if (index != next) {
        output->push_back(u"<" + plural(index - next, "empty item") + u">");
        next = index;
        // The run of holes may have taken the last place. next already stands at the element, so
        // that element is counted among the remaining ones below.
        if (output->size() >= limit) break;
      }
      v8::Local<v8::String> key;
      if (!v8::Integer::NewFromUnsigned(_isolate, index)
               ->ToString(_context)
               .ToLocal(&key)) {
        break;
      }
      output->push_back(formatProperty(readProperty(array, key), recurseTimes));
      ++next;
    }
    // Either the holes at the end of the array, when there was room left, or the elements that the
    // limit cut off; the branches below word the two cases differently.
    uint64_t remaining = length - next;
    if (output->size() < limit) {
      if (remaining > 0)
        output->push_back(u"<" + plural(remaining, "empty item") + u">");
    } else if (remaining > 0) {
      output->push_back(ascii("... ") + plural(remaining, "more item"));
    }
  }

  // The elements are numbers or bigints, so they go straight to formatPrimitive() and neither the
  // level nor the indentation matters.
  void formatTypedArray(v8::Local<v8::TypedArray> array,
                        std::vector<Text>* output) {
    size_t length = array->Length();
    size_t shown = length < _maxArrayLength ? length : _maxArrayLength;
    for (size_t i = 0; i < shown; ++i) {
      v8::Local<v8::Value> element;
      if (!array->Get(_context, static_cast<uint32_t>(i)).ToLocal(&element)) {
        break;
      }
      output->push_back(formatPrimitive(element));
    }
    if (length > shown) {
      output->push_back(ascii("... ") + plural(length - shown, "more item"));
    }
  }

  // The items come as one flat array. With pairs, keys and values alternate, so entry i lies at 2i
  // and 2i + 1 and a map of three has six items; the count and the limit are in entries, not
  // items.
  void formatCollection(v8::Local<v8::Array> items, bool pairs,
                        int recurseTimes, std::vector<Text>* output) {
    uint32_t step = pairs ? 2 : 1;
    size_t count = items->Length() / step;
    size_t shown = count < _maxArrayLength ? count : _maxArrayLength;
    // formatValue() is called directly here, without formatProperty(), so the indentation for
    // nested lines is raised by hand for the whole loop.
    _indentation += 2;
    for (size_t i = 0; i < shown; ++i) {
      v8::Local<v8::Value> key;
      if (!items->Get(_context, static_cast<uint32_t>(i * step))
               .ToLocal(&key)) {
        break;
      }
      Text text = formatValue(key, recurseTimes);
      if (pairs) {
        v8::Local<v8::Value> value;
        if (!items->Get(_context, static_cast<uint32_t>(i * step + 1))
                 .ToLocal(&value)) {
          break;
        }
        text += u" => " + formatValue(value, recurseTimes);
      }
      output->push_back(text);
    }
    if (count > shown) {
      output->push_back(ascii("... ") + plural(count - shown, "more item"));
    }
    _indentation -= 2;
  }

  // Writes two hex digits a byte, so the bytes 1 and 255 show as <01 ff>. The limit for array
  // elements also limits the bytes. With length 0 the data pointer is not read and may be null.
  Text arrayBufferContents(const uint8_t* data, size_t length) {
    Text out = ascii("[Uint8Contents]: <");
    size_t shown = length < _maxArrayLength ? length : _maxArrayLength;
    // Holds a space, two hex digits and the terminator.
    char buffer[4];
    for (size_t i = 0; i < shown; ++i) {
      snprintf(buffer, sizeof(buffer), i == 0 ? "%02x" : " %02x", data[i]);
      append(&out, buffer);
    }
    if (length > shown) {
      out += ascii(" ... ") + plural(length - shown, "more byte");
    }
    out.push_back(u'>');
    return out;
  }

  // --- bases

  Text functionBase(v8::Local<v8::Function> function, bool hasConstructor,
                    const Text& constructor, const Text& tag) {
    Text name;
    // Three cases: an own string is the name, even an empty one; another own value leaves the
    // function anonymous; and without an own data property, which includes a getter called name,
    // the engine's name is used.
    v8::Local<v8::Value> ownName =
        dataProperty(_context, function, newKey(_isolate, "name"), true);
    if (!ownName.IsEmpty() && ownName->IsString()) {
      name = textOf(_isolate, ownName.As<v8::String>());
    } else if (ownName.IsEmpty()) {
      v8::Local<v8::Value> internal = function->GetName();
      if (internal->IsString())
        name = textOf(_isolate, internal.As<v8::String>());
    }
    v8::Local<v8::String> source;
    Text code;
    if (function->FunctionProtoToString(_context).ToLocal(&source)) {
      code = textOf(_isolate, source);
    }
    // Classes are known by their source text, as they are functions to the engine's type tests.
    // The text between "class" and the first brace must hold no parenthesis, which keeps a method
    // such as classify() { } from passing as a class.
    if (code.compare(0, 5, u"class") == 0 && !code.empty() &&
        code.back() == u'}') {
      Text head = code.substr(
          5, code.find(u'{') == Text::npos ? 0 : code.find(u'{') - 5);
      if (code.find(u'{') != Text::npos && head.find(u'(') == Text::npos) {
        Text base = u"class " + (name.empty() ? ascii("(anonymous)") : name);
        if (hasConstructor && constructor != u"Function")
          base += u" [" + constructor + u"]";
        if (!tag.empty() && constructor != tag) base += u" [" + tag + u"]";
        if (hasConstructor) {
          v8::Local<v8::Value> parent = function->GetPrototype();
          // The parent class is the prototype of the constructor function itself. For a class
          // without extends that is Function.prototype, whose name is empty, so nothing is added.
          if (parent->IsFunction()) {
            v8::Local<v8::Value> parentName =
                parent.As<v8::Function>()->GetName();
            if (parentName->IsString() &&
                parentName.As<v8::String>()->Length() > 0) {
              base +=
                  u" extends " + textOf(_isolate, parentName.As<v8::String>());
            }
          }
        } else {
          base += ascii(" extends [null prototype]");
        }
        return u"[" + base + u"]";
      }
    }
    // The words are put in front one after the other, so an async generator passes both tests and
    // becomes AsyncGeneratorFunction. The result matches the name of the function's usual
    // constructor, which is why the constructor is shown just when it differs.
    Text type = ascii("Function");
    if (function->IsGeneratorFunction()) type = u"Generator" + type;
    if (function->IsAsyncFunction()) type = u"Async" + type;
    Text base = u"[" + type;
    if (!hasConstructor) base += ascii(" (null prototype)");
    base += name.empty() ? ascii(" (anonymous)") : u": " + name;
    base += u"]";
    if (hasConstructor && constructor != type) base += u" " + constructor;
    if (!tag.empty() && constructor != tag) base += u" [" + tag + u"]";
    return base;
  }

  // Gives the text for an error and also edits keys: it takes out what the text already says and
  // adds the cause and the list of errors. The caller must therefore test whether keys is empty
  // after this call, not before.
  Text errorBase(v8::Local<v8::Object> error, bool hasConstructor,
                 const Text& constructor,
                 std::vector<v8::Local<v8::Value>>* keys) {
    auto read = [&](const char* key, bool ownOnly) {
      return dataProperty(_context, error, newKey(_isolate, key), ownOnly);
    };
    auto textIfString = [&](v8::Local<v8::Value> value, Text* out) {
      if (value.IsEmpty() || !value->IsString()) return false;
      *out = textOf(_isolate, value.As<v8::String>());
      return true;
    };
    Text name = ascii("Error");
    textIfString(read("name", false), &name);
    Text message;
    bool hasMessage = textIfString(read("message", false), &message);
    Text stack;
    // Without a stack that is an own string, the head is put together as the engine would write
    // it: the name, then a colon and the message if there is one.
    if (!textIfString(read("stack", true), &stack)) {
      stack = name;
      if (hasMessage && !message.empty()) stack += u": " + message;
    }
    // name, message and stack are listed only when the stack lacks them.
    for (const char* listed : {"name", "message", "stack"}) {
      for (auto key = keys->begin(); key != keys->end(); ++key) {
        v8::Local<v8::String> string;
        if (!(*key)->IsString()) continue;
        string = key->As<v8::String>();
        if (textOf(_isolate, string) != ascii(listed)) continue;
        Text value;
        if (textIfString(read(listed, true), &value) &&
            stack.find(value) != Text::npos) {
          // Erasing makes the iterator invalid; the break below leaves the loop before it is used
          // again.
          keys->erase(key);
        }
        break;
      }
    }
    auto listedKey = [&](const char* wanted) {
      for (auto& key : *keys) {
        if (key->IsString() &&
            textOf(_isolate, key.As<v8::String>()) == ascii(wanted)) {
          return true;
        }
      }
      return false;
    };
    // A cause given to the Error constructor is not enumerable, so ownKeys() leaves it out unless
    // showHidden is set. The check against the list keeps it from appearing twice when it is.
    if (error->HasOwnProperty(_context, newKey(_isolate, "cause"))
            .FromMaybe(false) &&
        !listedKey("cause")) {
      keys->push_back(newKey(_isolate, "cause"));
    }
    // The list of an AggregateError is not enumerable either. A value that is no array is left to
    // the ordinary keys.
    v8::Local<v8::Value> errors = read("errors", false);
    if (!errors.IsEmpty() && errors->IsArray() && !listedKey("errors")) {
      keys->push_back(newKey(_isolate, "errors"));
    }
    // A subclass without a name of its own shows its class too.
    if (hasConstructor && constructor != name && !name.empty() &&
        stack.compare(0, name.size(), name) == 0 && name.size() >= 5 &&
        name.compare(name.size() - 5, 5, u"Error") == 0) {
      // What follows the name, such as ": failed" and the frames. With the name Error, a class
      // HttpError contains it and gives "HttpError: failed", while a class Failure does not and
      // gives "Failure [Error]: failed".
      Text rest = stack.substr(name.size());
      if (constructor.find(name) != Text::npos) {
        stack = constructor + rest;
      } else {
        stack = constructor + u" [" + name + u"]" + rest;
      }
    }
    // The search for stack frames starts after the message, so that a message with a line like a
    // frame in it does not count as a stack.
    size_t from = 0;
    if (hasMessage && !message.empty()) {
      size_t at = stack.find(message);
      if (at != Text::npos) from = at + message.size();
    }
    // A text without frames goes in brackets, as in [Error: failed], to tell the error object from
    // a plain string.
    if (stack.find(u"\n    at", from) == Text::npos)
      stack = u"[" + stack + u"]";
    // The lines of the stack are moved in to the depth at which the error stands; at the top level
    // the text is left as it is.
    if (_indentation != 0) {
      Text indented;
      for (char16_t unit : stack) {
        indented.push_back(unit);
        if (unit == u'\n') indented += spaces(_indentation);
      }
      stack = indented;
    }
    return stack;
  }

  // Callers must have checked for one of the five wrapper types, as the last branch takes whatever
  // is left for a symbol. new Number(3) gives [Number: 3], and an instance of a subclass Foo gives
  // [Number (Foo): 3].
  Text boxedBase(v8::Local<v8::Object> object, bool hasConstructor,
                 const Text& constructor, const Text& tag) {
    const char* type;
    Text value;
    if (object->IsNumberObject()) {
      type = "Number";
      value = numberText(_isolate, object.As<v8::NumberObject>()->ValueOf());
    } else if (object->IsStringObject()) {
      type = "String";
      value = formatString(
          textOf(_isolate, object.As<v8::StringObject>()->ValueOf()), true);
    } else if (object->IsBooleanObject()) {
      type = "Boolean";
      value =
          ascii(object.As<v8::BooleanObject>()->ValueOf() ? "true" : "false");
    } else if (object->IsBigIntObject()) {
      type = "BigInt";
      value = bigIntText(_isolate, object.As<v8::BigIntObject>()->ValueOf());
    } else {
      type = "Symbol";
      value = symbolText(_isolate, object.As<v8::SymbolObject>()->ValueOf());
    }
    Text base = u"[" + ascii(type);
    if (!hasConstructor) {
      base += ascii(" (null prototype)");
    } else if (constructor != ascii(type)) {
      base += u" (" + constructor + u")";
    }
    base += u": " + value + u"]";
    if (!tag.empty() && constructor != tag) base += u" [" + tag + u"]";
    return base;
  }

  // Source and flags come from the engine's fields. The script-visible properties source and flags
  // are accessors that a script can replace.
  Text regExpText(v8::Local<v8::RegExp> regexp) {
    Text out = u"/" + textOf(_isolate, regexp->GetSource()) + u"/";
    int flags = regexp->GetFlags();
    struct Flag {
      int bit;
      char16_t letter;
    };
    // In alphabetical order, the order in which the language's flags property lists them.
    static const Flag kFlags[] = {
        {v8::RegExp::kHasIndices, u'd'}, {v8::RegExp::kGlobal, u'g'},
        {v8::RegExp::kIgnoreCase, u'i'}, {v8::RegExp::kLinear, u'l'},
        {v8::RegExp::kMultiline, u'm'},  {v8::RegExp::kDotAll, u's'},
        {v8::RegExp::kUnicode, u'u'},    {v8::RegExp::kSticky, u'y'}};
    for (const Flag& flag : kFlags) {
      if (flags & flag.bit) out.push_back(flag.letter);
    }
    return out;
  }

  // --- one object

  enum class Contents {
    // No special contents: just the leading properties and the own keys are listed.
    kNone,
    kArray,
    kTypedArray,
    kSet,
    kMap,
    kIterator,
    kArrayBuffer,
    kPromise,
    // The items of a weak collection depend on the garbage collector, and script cannot list them,
    // so a fixed note stands in for them.
    kWeak
  };

  // Works in two steps. The first finds out what the object is and sets the base text, the braces,
  // the keys and the kind of contents; things with nothing inside, such as [], {} or a function
  // without properties, return there and so show in full at any depth. The second applies the
  // depth limit, formats the contents, the leading properties and the keys in that order, and has
  // reduceToSingleString() lay them out.
  Text formatRaw(v8::Local<v8::Object> object, int recurseTimes) {
    Text constructor;
    bool hasConstructor = constructorName(object, &constructor);
    Text tag = toStringTag(object);
    Text base;
    Text open = ascii("{");
    Text close = ascii("}");
    Extras extras = Extras::kObject;
    Contents contents = Contents::kNone;
    std::vector<v8::Local<v8::Value>> keys;
    // Values read through the engine that show as leading properties.
    std::vector<std::pair<const char*, v8::Local<v8::Value>>> leading;
    bool iteratorPairs = false;
    v8::Local<v8::Array> items;

    if (object->IsArray()) {
      v8::Local<v8::Array> array = object.As<v8::Array>();
      Text size = ascii("(" + std::to_string(array->Length()) + ")");
      // A plain array shows just its brackets. A subclass, a tag or a null prototype brings the
      // words and the length: Foo(2) [ 1, 2 ].
      Text pre = (!hasConstructor || constructor != u"Array" || !tag.empty())
                     ? prefix(hasConstructor, constructor, tag, "Array", size)
                     : Text();
      // Indices are left out because formatArray() shows the elements; otherwise each would appear
      // twice.
      keys = ownKeys(object, true);
      open = pre + u"[";
      close = ascii("]");
      if (array->Length() == 0 && keys.empty()) return open + close;
      extras = Extras::kArray;
      contents = Contents::kArray;
    } else if (object->IsSet() || object->IsMap()) {
      bool map = object->IsMap();
      // The copy is made by the engine, so an iterator that a script has replaced is not called. A
      // map's copy has two items for each entry, hence the division below.
      items = map ? object.As<v8::Map>()->AsArray()
                  : object.As<v8::Set>()->AsArray();
      size_t size = items->Length() / (map ? 2 : 1);
      Text pre = prefix(hasConstructor, constructor, tag, map ? "Map" : "Set",
                        ascii("(" + std::to_string(size) + ")"));
      keys = ownKeys(object, false);
      if (size == 0 && keys.empty()) return pre + u"{}";
      open = pre + u"{";
      contents = map ? Contents::kMap : Contents::kSet;
    } else if (object->IsTypedArray()) {
      v8::Local<v8::TypedArray> array = object.As<v8::TypedArray>();
      keys = ownKeys(object, true);
      Text pre = prefix(hasConstructor, constructor, tag, "TypedArray",
                        ascii("(" + std::to_string(array->Length()) + ")"));
      open = pre + u"[";
      close = ascii("]");
      if (array->Length() == 0 && keys.empty()) return open + close;
      extras = Extras::kArray;
      contents = Contents::kTypedArray;
    } else if (object->IsMapIterator() || object->IsSetIterator()) {
      // A preview leaves the iterator where it stands. Calling next() instead would use up entries
      // that the script still expects.
      if (!object->PreviewEntries(&iteratorPairs).ToLocal(&items)) {
        items = v8::Array::New(_isolate);
      }
      keys = ownKeys(object, false);
      Text kind = ascii(object->IsMapIterator() ? "Map" : "Set");
      open =
          u"[" + kind + ascii(iteratorPairs ? " Entries] {" : " Iterator] {");
      contents = Contents::kIterator;
    } else {
      keys = ownKeys(object, false);
      // The common case of a plain object, which needs no class name. An arguments object also has
      // Object as its constructor, and the other types listed can be made to, so they are kept for
      // their own branches below.
      if (hasConstructor && constructor == u"Object" &&
          !object->IsNativeError() && !object->IsArgumentsObject() &&
          !object->IsPromise() && !object->IsDate() && !object->IsRegExp()) {
        if (!tag.empty())
          open = prefix(true, constructor, tag, "Object") + u"{";
        if (keys.empty()) return open + u"}";
      } else if (object->IsFunction()) {
        base = functionBase(object.As<v8::Function>(), hasConstructor,
                            constructor, tag);
        if (keys.empty()) return base;
      } else if (object->IsRegExp()) {
        base = regExpText(object.As<v8::RegExp>());
        Text pre = prefix(hasConstructor, constructor, tag, "RegExp");
        if (pre != u"RegExp ") base = pre + base;
        // A regular expression past the depth limit still shows its pattern, without its extra
        // properties, where other objects would shrink to their class name.
        if (keys.empty() || (recurseTimes > _depth)) return base;
      } else if (object->IsDate()) {
        double time = object.As<v8::Date>()->ValueOf();
        // An invalid date holds NaN, which isoDate() must not be given.
        base = std::isnan(time) ? ascii("Invalid Date") : isoDate(time);
        // The class is shown just when it is not the usual one: a plain date is the bare ISO text,
        // one of a subclass Day has "Day " in front.
        Text pre = prefix(hasConstructor, constructor, tag, "Date");
        if (pre != u"Date ") base = pre + base;
        if (keys.empty()) return base;
      } else if (object->IsNativeError()) {
        base = errorBase(object, hasConstructor, constructor, &keys);
        if (keys.empty()) return base;
      } else if (object->IsArrayBuffer() || object->IsSharedArrayBuffer()) {
        bool shared = object->IsSharedArrayBuffer();
        open = prefix(hasConstructor, constructor, tag,
                      shared ? "SharedArrayBuffer" : "ArrayBuffer") +
               u"{";
        contents = Contents::kArrayBuffer;
        size_t length = shared
                            ? object.As<v8::SharedArrayBuffer>()->ByteLength()
                            : object.As<v8::ArrayBuffer>()->ByteLength();
        // byteLength is a getter on the prototype and so not among the own keys. The engine's
        // value is taken, which a script cannot have replaced.
        leading.emplace_back(
            "byteLength",
            v8::Number::New(_isolate, static_cast<double>(length)));
      } else if (object->IsDataView()) {
        v8::Local<v8::DataView> view = object.As<v8::DataView>();
        open = prefix(hasConstructor, constructor, tag, "DataView") + u"{";
        leading.emplace_back(
            "byteLength",
            v8::Number::New(_isolate, static_cast<double>(view->ByteLength())));
        leading.emplace_back(
            "byteOffset",
            v8::Number::New(_isolate, static_cast<double>(view->ByteOffset())));
        leading.emplace_back("buffer", view->Buffer());
      } else if (object->IsPromise()) {
        open = prefix(hasConstructor, constructor, tag, "Promise") + u"{";
        contents = Contents::kPromise;
      } else if (object->IsWeakSet() || object->IsWeakMap()) {
        open = prefix(hasConstructor, constructor, tag,
                      object->IsWeakSet() ? "WeakSet" : "WeakMap") +
               u"{";
        contents = Contents::kWeak;
      } else if (object->IsNumberObject() || object->IsStringObject() ||
                 object->IsBooleanObject() || object->IsBigIntObject() ||
                 object->IsSymbolObject()) {
        // Each character of a String object is an own enumerable property under its index. They
        // are left out since the base text shows the string already.
        if (object->IsStringObject()) keys = ownKeys(object, true);
        base = boxedBase(object, hasConstructor, constructor, tag);
        if (keys.empty()) return base;
      } else if (object->IsArgumentsObject()) {
        // The arguments are listed by their keys, and a digit cannot start a bare key, so f(7)
        // shows [Arguments] { '0': 7 }.
        open = ascii("[Arguments] {");
        if (keys.empty()) return open + u"}";
      } else {
        Text pre = prefix(hasConstructor, constructor, tag, "Object");
        if (keys.empty()) return pre + u"{}";
        open = pre + u"{";
      }
    }

    // With a depth of 0 the root passes (0 > 0 is false) and shows its entries, while the objects
    // inside it, at level 1, are cut to a name such as [Foo] or [Array].
    if ((recurseTimes > _depth) || recurseTimes > kMaxNesting ||
        _spent > kBudget) {
      Text name = prefix(hasConstructor, constructor, tag, "Object");
      // Takes off the space at the end of the prefix. The form for a null prototype has brackets
      // of its own, so no second pair is put around it.
      name.pop_back();
      return hasConstructor ? u"[" + name + u"]" : name;
    }
    ++recurseTimes;
    // From here to the pop below there must be no return, or later objects would be compared with
    // a path that no longer holds.
    _seen.push_back(object);
    // Stays at the level of the object entered last once the nested calls return;
    // reduceToSingleString() compares it with the level of the list it is laying out.
    _currentDepth = recurseTimes;
    std::vector<Text> output;
    switch (contents) {
      case Contents::kArray:
        formatArray(object.As<v8::Array>(), recurseTimes, &output);
        break;
      case Contents::kTypedArray:
        formatTypedArray(object.As<v8::TypedArray>(), &output);
        break;
      case Contents::kSet:
        formatCollection(items, false, recurseTimes, &output);
        break;
      case Contents::kMap:
        formatCollection(items, true, recurseTimes, &output);
        break;
      case Contents::kIterator:
        formatCollection(items, false, recurseTimes, &output);
        break;
      case Contents::kArrayBuffer: {
        // The shared pointer keeps the memory alive while the bytes are read.
        std::shared_ptr<v8::BackingStore> store =
            object->IsArrayBuffer()
                ? object.As<v8::ArrayBuffer>()->GetBackingStore()
                : object.As<v8::SharedArrayBuffer>()->GetBackingStore();
        output.push_back(arrayBufferContents(
            static_cast<const uint8_t*>(store->Data()), store->ByteLength()));
        break;
      }
      case Contents::kPromise: {
        v8::Local<v8::Promise> promise = object.As<v8::Promise>();
        // The result may be asked for only once the promise is settled, so the state has to be
        // tested first.
        if (promise->State() == v8::Promise::kPending) {
          output.push_back(ascii("<pending>"));
        } else {
          _indentation += 2;
          Text result = formatValue(promise->Result(), recurseTimes);
          _indentation -= 2;
          output.push_back(promise->State() == v8::Promise::kRejected
                               ? ascii("<rejected> ") + result
                               : result);
        }
        break;
      }
      case Contents::kWeak:
        output.push_back(ascii("<items unknown>"));
        break;
      case Contents::kNone:
        break;
    }
    for (auto& entry : leading) {
      output.push_back(
          formatNamedValue(entry.first, entry.second, recurseTimes));
    }
    for (v8::Local<v8::Value> key : keys) {
      output.push_back(formatNamedProperty(object, key, recurseTimes));
    }
    // Has to come after the entries are formatted, as a cycle is found while they are. For o =
    // {self: o}, the entry becomes [Circular *1] and the object gets the number 1, so the whole
    // reads <ref *1> { self: [Circular *1] }.
    for (auto& entry : _circular) {
      if (entry.first == object) {
        Text reference = ascii("<ref *" + std::to_string(entry.second) + ">");
        base = base.empty() ? reference : reference + u" " + base;
        break;
      }
    }
    _seen.pop_back();
    // The array is handed over so that columns of numbers can be aligned to the right. The other
    // kinds pass an empty handle.
    Text result = reduceToSingleString(
        output, base, open, close, extras, recurseTimes,
        contents == Contents::kArray || contents == Contents::kTypedArray
            ? object
            : v8::Local<v8::Object>());
    // The text of a nested object is counted again as part of each object around it, so in deep
    // graphs the budget is used up before the output itself reaches that size.
    _spent += result.size();
    return result;
  }

  // Whether element i of an array is a number or a bigint (read without
  // running script); such arrays align their columns to the right.
  bool numericElement(v8::Local<v8::Object> array, uint32_t i) {
    // The elements of a typed array are numeric by definition; an entry past its length is a
    // property or a note.
    if (array->IsTypedArray()) return i < array.As<v8::TypedArray>()->Length();
    v8::Local<v8::String> key;
    if (!v8::Integer::NewFromUnsigned(_isolate, i)
             ->ToString(_context)
             .ToLocal(&key)) {
      return false;
    }
    v8::Local<v8::Value> value = dataProperty(_context, array, key, true);
    return !value.IsEmpty() && (value->IsNumber() || value->IsBigInt());
  }

  // Sets short entries in columns, one text for each row. When columns would not help, it returns
  // the entries unchanged, and the caller sees from the equal count that one line is still
  // possible.
  std::vector<Text> groupArrayElements(const std::vector<Text>& output,
                                       v8::Local<v8::Object> array) {
    size_t totalLength = 0;
    size_t maxLength = 0;
    size_t outputLength = output.size();
    // The "... more items" entry is not set in a column.
    if (outputLength > _maxArrayLength) --outputLength;
    const size_t separatorSpace = 2;
    std::vector<size_t> dataLength(outputLength);
    for (size_t i = 0; i < outputLength; ++i) {
      size_t length = output[i].size();
      dataLength[i] = length;
      totalLength += length + separatorSpace;
      if (maxLength < length) maxLength = length;
    }
    size_t actualMax = maxLength + separatorSpace;
    // Columns need room for three of the widest cells. Beyond that, either the entries are at most
    // six units long, or their total is more than five times the widest cell, so that one long
    // entry among a few short ones does not stretch the grid.
    if (actualMax * 3 + _indentation < static_cast<size_t>(_breakLength) &&
        (static_cast<double>(totalLength) / actualMax > 5 || maxLength <= 6)) {
      double approxCharHeights = 2.5;
      // Aims at a block somewhat wider than tall. For the numbers 0 to 99 and a break length of
      // 80: the total is 390 and the widest cell 4, so averageBias is sqrt(4 - 3.9), about 0.32,
      // biasedMax is 1, and columnsByArea is round(sqrt(250)), that is 16. The smallest of 16, 20,
      // 12 and 15 is 12, so there are nine rows, the last with four numbers.
      double averageBias = std::sqrt(
          actualMax - static_cast<double>(totalLength) / output.size());
      double biasedMax = std::max(actualMax - 3 - averageBias, 1.0);
      double columnsByArea = std::round(
          std::sqrt(approxCharHeights * biasedMax * outputLength) / biasedMax);
      // The third bound, 12, is below the fourth, so no row has more than 12 entries. The second
      // keeps the widest row within the break length.
      size_t columns = static_cast<size_t>(std::min(
          {columnsByArea,
           std::floor(static_cast<double>(_breakLength - _indentation) /
                      actualMax),
           3.0 * 4, 15.0}));
      if (columns <= 1) return output;
      std::vector<size_t> maxLineLength;
      // A column is as wide as its own longest entry and the separator, so one long entry widens
      // just the column it stands in.
      for (size_t i = 0; i < columns; ++i) {
        size_t lineLength = 0;
        for (size_t j = i; j < outputLength; j += columns) {
          if (dataLength[j] > lineLength) lineLength = dataLength[j];
        }
        maxLineLength.push_back(lineLength + separatorSpace);
      }
      // Numbers line up on their last digit, provided that each entry passes the test; a single
      // string in the array puts the whole grid back to the left.
      bool padStart = !array.IsEmpty();
      for (size_t i = 0; padStart && i < output.size(); ++i) {
        if (!numericElement(array, static_cast<uint32_t>(i))) padStart = false;
      }
      std::vector<Text> grouped;
      for (size_t i = 0; i < outputLength; i += columns) {
        size_t max = std::min(i + columns, outputLength);
        Text line;
        size_t j = i;
        // The last cell of a row is written apart below: its comma comes from
        // reduceToSingleString(), which joins the rows as entries. In a column four wide, 1
        // becomes " 1, " and 10 becomes "10, ".
        for (; j < max - 1; ++j) {
          Text cell = output[j] + u", ";
          Text pad = spaces(static_cast<int>(maxLineLength[j - i]) -
                            static_cast<int>(cell.size()));
          line += padStart ? pad + cell : cell + pad;
        }
        if (padStart) {
          // Without the separator, which this cell does not carry. On the left-aligned side the
          // last cell gets no padding, so rows do not end in spaces.
          int width = static_cast<int>(maxLineLength[j - i] - separatorSpace);
          line +=
              spaces(width - static_cast<int>(output[j].size())) + output[j];
        } else {
          line += output[j];
        }
        grouped.push_back(line);
      }
      // The note about further items gets a row of its own.
      if (outputLength < output.size()) grouped.push_back(output[outputLength]);
      return grouped;
    }
    return output;
  }

  // Joins the entries either on one line or one to a line. Columns, a deep nesting, too much text
  // or a line break inside an entry lead to the second form. base, when there is one, stands
  // before the opening brace.
  Text reduceToSingleString(std::vector<Text> output, const Text& base,
                            const Text& open, const Text& close, Extras extras,
                            int recurseTimes, v8::Local<v8::Object> array) {
    // Taken before the grouping: a smaller count afterwards means that the entries are now rows,
    // which must not be joined on one line again.
    size_t entries = output.size();
    if (extras == Extras::kArray && entries > 6) {
      output = groupArrayElements(output, array);
    }
    // The difference is how far below this list the object entered last lies. For {a: {b: {c: {d:
    // 1}}}}, shown in full, c is entered at level 4: b (3) and a (2) fit on one line, but the root
    // (1) has a difference of 3 and is split.
    if (_currentDepth - recurseTimes < 3 && entries == output.size()) {
      // Allows for the braces, the base and the indentation. For [1, 2, 3] at the top level start
      // is 3 + 0 + 1 + 0 + 10 = 14; belowBreakLength() adds 3 for the separators and 3 for the
      // text, and 20 is well below 80.
      size_t start =
          output.size() + _indentation + open.size() + base.size() + 10;
      if (belowBreakLength(output, start, base)) {
        Text joined;
        for (size_t i = 0; i < output.size(); ++i) {
          if (i != 0) joined += u", ";
          joined += output[i];
        }
        if (joined.find(u'\n') == Text::npos) {
          return (base.empty() ? Text() : base + u" ") + open + u" " + joined +
                 u" " + close;
        }
      }
    }
    // The closing brace stands at the indentation of the list itself, the entries two columns
    // further in.
    Text indentation = u"\n" + spaces(_indentation);
    Text out =
        (base.empty() ? Text() : base + u" ") + open + indentation + u"  ";
    for (size_t i = 0; i < output.size(); ++i) {
      if (i != 0) out += u"," + indentation + u"  ";
      out += output[i];
    }
    return out + indentation + close;
  }

  // start covers what surrounds the entries. A base with a line break in it, such as an error's
  // stack, rules out one line whatever the length.
  bool belowBreakLength(const std::vector<Text>& output, size_t start,
                        const Text& base) {
    size_t total = output.size() + start;
    if (total + output.size() > static_cast<size_t>(_breakLength)) return false;
    for (const Text& entry : output) {
      total += entry.size();
      if (total > static_cast<size_t>(_breakLength)) return false;
    }
    return base.find(u'\n') == Text::npos;
  }

  v8::Isolate* _isolate;
  v8::Local<v8::Context> _context;
  // The highest level whose entries are shown; 0 shows those of the root alone.
  int _depth;
  size_t _maxArrayLength;
  int _breakLength;
  bool _showHidden;
  bool _showProxy;
  // The column at which the lines of the object being formatted start, in steps of two.
  int _indentation = 0;
  int _currentDepth = 0;
  // Grows as objects are finished, and is compared with kBudget before another one is opened.
  size_t _spent = 0;
  // The path from the root to the current object, used as a stack.
  std::vector<v8::Local<v8::Object>> _seen;
  // Objects that a reference was made to, with their numbers. An entry stays once made, so a
  // number is not given to a second object.
  std::vector<std::pair<v8::Local<v8::Object>, int>> _circular;
};

// Whether String(value) would use a built-in toString: then %s shows the
// view instead. Found by walking the prototypes to the first own toString,
// without running script.
bool hasBuiltInToString(v8::Local<v8::Context> context,
                        v8::Local<v8::Object> object) {
  v8::Isolate* isolate = context->GetIsolate();
  // String(proxy) would run traps, so the decision is made on the target. A revoked proxy counts
  // as built in and goes to the view, where it can be shown without an exception.
  while (object->IsProxy()) {
    v8::Local<v8::Value> target = object.As<v8::Proxy>()->GetTarget();
    if (!target->IsObject()) return true;
    object = target.As<v8::Object>();
  }
  v8::Local<v8::String> toString = newKey(isolate, "toString");
  // A toString of the object's own was put there by a script and is to be used.
  if (object->HasOwnProperty(context, toString).FromMaybe(false)) return false;
  v8::Local<v8::Value> current = object->GetPrototype();
  for (int hops = 0; hops < 64 && current->IsObject(); ++hops) {
    v8::Local<v8::Object> holder = current.As<v8::Object>();
    if (holder->HasOwnProperty(context, toString).FromMaybe(false)) {
      // The holder of toString is a prototype, and its constructor tells whose. A class Foo with a
      // toString method gives Foo, which is not in the list, so its method is called; an instance
      // of a class without one leads on to Object and gets the view.
      v8::Local<v8::Value> constructor =
          dataProperty(context, holder, newKey(isolate, "constructor"), true);
      if (constructor.IsEmpty() || !constructor->IsFunction()) return false;
      Text name;
      v8::Local<v8::Value> functionName =
          constructor.As<v8::Function>()->GetName();
      if (functionName->IsString())
        name = textOf(isolate, functionName.As<v8::String>());
      static const char* const kBuiltIns[] = {"Object",
                                              "Function",
                                              "Array",
                                              "Number",
                                              "Boolean",
                                              "String",
                                              "Symbol",
                                              "Date",
                                              "Promise",
                                              "RegExp",
                                              "Error",
                                              "AggregateError",
                                              "EvalError",
                                              "RangeError",
                                              "ReferenceError",
                                              "SyntaxError",
                                              "TypeError",
                                              "URIError",
                                              "ArrayBuffer",
                                              "SharedArrayBuffer",
                                              "DataView",
                                              "Map",
                                              "BigInt",
                                              "Set",
                                              "WeakMap",
                                              "WeakSet",
                                              "Uint8Array",
                                              "Int8Array",
                                              "Uint16Array",
                                              "Int16Array",
                                              "Uint32Array",
                                              "Int32Array",
                                              "Float32Array",
                                              "Float64Array",
                                              "Uint8ClampedArray",
                                              "BigUint64Array",
                                              "BigInt64Array",
                                              "WeakRef",
                                              "FinalizationRegistry"};
      for (const char* builtIn : kBuiltIns) {
        if (name == ascii(builtIn)) return true;
      }
      return false;
    }
    current = holder->GetPrototype();
  }
  // No toString on the chain, as with Object.create(null), where String(value) would throw. The
  // view handles such an object.
  return true;
}

// The white space and line terminators of the language, the byte order mark U+FEFF included, which
// parseInt and parseFloat skip at the start.
bool isJsSpace(char16_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r' || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// parseInt(text) with no radix.
double parseInteger(const Text& text) {
  // Reads the longest run of digits at the start and ignores what follows: "12px" is 12, " -0x1F"
  // is -31, and "px" or a bare "0x" is NaN.
  size_t i = 0;
  while (i < text.size() && isJsSpace(text[i])) ++i;
  double sign = 1;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    if (text[i] == '-') sign = -1;
    ++i;
  }
  int radix = 10;
  if (i + 1 < text.size() && text[i] == '0' &&
      (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    radix = 16;
    i += 2;
  }
  std::string digits;
  for (; i < text.size(); ++i) {
    char16_t c = text[i];
    // 99 lies above both radixes and so ends the number at the first character that is no digit or
    // letter.
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'z' ? c - 'a' + 10
                : c >= 'A' && c <= 'Z' ? c - 'A' + 10
                                       : 99;
    if (digit >= radix) break;
    digits.push_back(static_cast<char>(c));
  }
  if (digits.empty()) return NAN;
  double value =
      radix == 10 ? strtod(digits.c_str(), nullptr)
                  : static_cast<double>(strtoull(digits.c_str(), nullptr, 16));
  // Fifteen hex digits are 60 bits and fit. A longer number could pass the 64-bit limit, at which
  // strtoull stops counting, so it is built up in a double, which loses low digits instead.
  if (radix == 16 && digits.size() > 15) {
    value = 0;
    for (char c : digits)
      value = value * 16 + strtol(std::string(1, c).c_str(), nullptr, 16);
  }
  return sign * value;
}

// parseFloat(text).
double parseDecimal(const Text& text) {
  size_t i = 0;
  while (i < text.size() && isJsSpace(text[i])) ++i;
  // Collects just the characters that belong to a decimal number, so strtod() does not get to see
  // forms such as hex or "nan" that it would accept and parseFloat does not.
  std::string literal;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    literal.push_back(static_cast<char>(text[i++]));
  }
  if (text.compare(i, 8, u"Infinity") == 0) {
    return literal == "-" ? -INFINITY : INFINITY;
  }
  // Counts the digits on both sides of the point, so "5." and ".5" are numbers and "." is NaN.
  size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    literal.push_back(static_cast<char>(text[i++]));
    ++digits;
  }
  if (i < text.size() && text[i] == '.') {
    literal.push_back('.');
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      literal.push_back(static_cast<char>(text[i++]));
      ++digits;
    }
  }
  if (digits == 0) return NAN;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    // The exponent is read ahead and added once it has a digit: "1e5" is 100000, while "1e" and
    // "1e+" are 1.
    size_t mark = i + 1;
    std::string exponent = "e";
    if (mark < text.size() && (text[mark] == '+' || text[mark] == '-')) {
      exponent.push_back(static_cast<char>(text[mark++]));
    }
    size_t exponentDigits = 0;
    while (mark < text.size() && text[mark] >= '0' && text[mark] <= '9') {
      exponent.push_back(static_cast<char>(text[mark++]));
      ++exponentDigits;
    }
    if (exponentDigits > 0) literal += exponent;
  }
  return strtod(literal.c_str(), nullptr);
}

// What String(value) gives. Symbols are taken first because the ordinary conversion throws for
// them. The conversion of an object can run script; false means that it failed, and its exception
// is left for the caller.
bool stringOf(v8::Isolate* isolate, v8::Local<v8::Value> value, Text* out) {
  if (value->IsSymbol()) {
    *out = symbolText(isolate, value.As<v8::Symbol>());
    return true;
  }
  v8::Local<v8::String> string;
  if (!value->ToString(isolate->GetCurrentContext()).ToLocal(&string))
    return false;
  *out = textOf(isolate, string);
  return true;
}

}  // namespace

// Null for a data property, which is how formatProperty() tells it from an accessor. The texts are
// literals, so the pointer stays valid.
const char16_t* accessorText(const OwnProperty& property) {
  if (property.getter)
    return property.setter ? u"[Getter/Setter]" : u"[Getter]";
  return property.setter ? u"[Setter]" : nullptr;
}

// Reads the descriptor instead of the property, since reading an accessor would call its getter.
// On a proxy the request itself would run a trap, so dataProperty() stops before one.
OwnProperty readOwnProperty(v8::Local<v8::Context> context,
                            v8::Local<v8::Object> object,
                            v8::Local<v8::Name> key) {
  v8::Isolate* isolate = context->GetIsolate();
  OwnProperty property;
  v8::Local<v8::Value> descriptor;
  if (!object->GetOwnPropertyDescriptor(context, key).ToLocal(&descriptor) ||
      !descriptor->IsObject()) {
    return property;
  }
  property.exists = true;
  // The descriptor is a plain object made by the engine; only its own
  // fields are read, so nothing on Object.prototype is consulted.
  v8::Local<v8::Object> fields = descriptor.As<v8::Object>();
  // Gives an empty handle for a field that the descriptor lacks, which is not the same as a field
  // holding undefined.
  auto field = [&](const char* name) {
    v8::Local<v8::String> fieldKey = newKey(isolate, name);
    v8::Local<v8::Value> value;
    if (!fields->HasOwnProperty(context, fieldKey).FromMaybe(false) ||
        !fields->Get(context, fieldKey).ToLocal(&value)) {
      return v8::Local<v8::Value>();
    }
    return value;
  };
  v8::Local<v8::Value> enumerable = field("enumerable");
  property.enumerable = !enumerable.IsEmpty() && enumerable->IsTrue();
  property.value = field("value");
  // A data property has a value field even when it holds undefined, so an empty handle here marks
  // an accessor. Of its two halves, one that is not defined is present as undefined.
  if (property.value.IsEmpty()) {
    v8::Local<v8::Value> get = field("get");
    v8::Local<v8::Value> set = field("set");
    property.getter = !get.IsEmpty() && !get->IsUndefined();
    property.setter = !set.IsEmpty() && !set->IsUndefined();
  }
  return property;
}

// Appends to out and uses a new Inspector for each call, so circular numbers start at 1 again and
// the budget is fresh for each value.
void inspectValue(v8::Isolate* isolate, v8::Local<v8::Value> value,
                  const InspectOptions& options, std::u16string* out) {
  Inspector inspector(isolate, options);
  *out += inspector.format(value);
}

// Formats the arguments from index first on, as console.log does: a leading string may hold %
// directives, and what is left over follows after spaces. Returns false when a conversion has
// thrown; the exception is then pending, and out may already hold part of the text.
bool formatArguments(v8::Isolate* isolate,
                     const v8::FunctionCallbackInfo<v8::Value>& info, int first,
                     std::u16string* out) {
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  int count = info.Length();
  if (first >= count) return true;
  // The index of the last argument used. While the format is read it starts at the format string
  // itself, so info[++a] is the next one to show.
  int a = first;
  Text join;
  InspectOptions defaults;
  auto view = [&](v8::Local<v8::Value> value, const InspectOptions& options) {
    Text text;
    inspectValue(isolate, value, options, &text);
    return text;
  };
  if (info[first]->IsString()) {
    Text format = textOf(isolate, info[first].As<v8::String>());
    // A lone string is no format: "100%%" keeps both signs.
    if (count - first == 1) {
      *out += format;
      return true;
    }
    // Where the part of the format not yet copied begins. It stays 0 until a directive has been
    // handled, which is tested after the loop.
    size_t lastPos = 0;
    // Stops before the last unit, so a % at the very end is plain text.
    for (size_t i = 0; i + 1 < format.size(); ++i) {
      if (format[i] != u'%') continue;
      char16_t next = format[++i];
      // Once the arguments are used up, directives stay as they are written, except for %%: "%s
      // %s" with the one argument "a" gives "a %s".
      if (a + 1 != count) {
        Text temp;
        switch (next) {
          case u's': {
            v8::Local<v8::Value> argument = info[++a];
            if (argument->IsNumber()) {
              temp = numberText(isolate, argument.As<v8::Number>()->Value());
            } else if (argument->IsBigInt()) {
              temp = bigIntText(isolate, argument);
            } else if (!argument->IsObject() ||
                       !hasBuiltInToString(context,
                                           argument.As<v8::Object>())) {
              if (!stringOf(isolate, argument, &temp)) return false;
            } else {
              InspectOptions shallow;
              // Objects inside the argument show by name, which keeps %s short.
              shallow.depth = 0;
              temp = view(argument, shallow);
            }
            break;
          }
          case u'j': {
            v8::Local<v8::Value> argument = info[++a];
            // Stringify can run script, such as a toJSON method, and can fail. Catching the
            // exception here makes it possible to tell a cycle from the other failures.
            v8::TryCatch tryCatch(isolate);
            v8::Local<v8::String> json;
            if (v8::JSON::Stringify(context, argument).ToLocal(&json)) {
              temp = textOf(isolate, json);
            } else if (!tryCatch.CanContinue()) {
              tryCatch.ReThrow();
              return false;
            } else {
              // A cycle shows as [Circular]; other failures go to the caller.
              Text message;
              v8::Local<v8::Value> exception = tryCatch.Exception();
              bool cyclic = false;
              if (exception->IsNativeError()) {
                v8::Local<v8::String> text;
                if (exception->ToString(context).ToLocal(&text)) {
                  // The engine has no type of its own for this failure, so it is known by the
                  // words of its message.
                  cyclic = textOf(isolate, text).find(u"circular structure") !=
                           Text::npos;
                }
              }
              if (!cyclic) {
                tryCatch.ReThrow();
                return false;
              }
              temp = ascii("[Circular]");
            }
            break;
          }
          case u'd':
          case u'i':
          case u'f': {
            v8::Local<v8::Value> argument = info[++a];
            // %d and %i keep all digits of a bigint and its n. With %f it goes through its text to
            // parseDecimal() and comes out as a number.
            if (argument->IsBigInt() && next != u'f') {
              temp = bigIntText(isolate, argument);
            } else if (argument->IsSymbol()) {
              // Converting a symbol to a number throws, so NaN is written without trying.
              temp = ascii("NaN");
            } else if (next == u'd') {
              // The conversion of Number(value), which takes the whole text, where %i and %f read
              // as far as they can: "42.5px" gives NaN with %d, 42 with %i and 42.5 with %f.
              double number;
              if (argument->IsBigInt()) {
                number = argument.As<v8::BigInt>()->Int64Value();
              } else if (!argument->NumberValue(context).To(&number)) {
                return false;
              }
              temp = numberText(isolate, number);
            } else {
              Text text;
              if (!stringOf(isolate, argument, &text)) return false;
              temp = numberText(isolate, next == u'i' ? parseInteger(text)
                                                      : parseDecimal(text));
            }
            break;
          }
          case u'O':
            temp = view(info[++a], defaults);
            break;
          case u'o': {
            InspectOptions hidden;
            hidden.showHidden = true;
            hidden.showProxy = true;
            hidden.depth = 4;
            temp = view(info[++a], hidden);
            break;
          }
          case u'c':
            // The argument, meant as styling, is used up and nothing is printed for it; temp stays
            // empty.
            ++a;
            break;
          case u'%':
            *out += format.substr(lastPos, i - lastPos);
            // The copy above ended with the first of the two signs; starting after the second
            // drops it.
            lastPos = i + 1;
            continue;
          default:
            // An unknown letter takes no argument. lastPos is not moved, so the text is copied
            // later together with what follows.
            continue;
        }
        // i stands on the directive's letter and i - 1 on its %, so this is the plain text since
        // the last directive, left out when there is none.
        if (lastPos != i - 1) *out += format.substr(lastPos, i - 1 - lastPos);
        *out += temp;
        lastPos = i + 1;
      } else if (next == u'%') {
        *out += format.substr(lastPos, i - lastPos);
        lastPos = i + 1;
      }
    }
    // If no directive was handled, a still points at the format string, and the loop below prints
    // it as the first argument with no space before it. Otherwise a moves past the last one used,
    // and what is left is set off by spaces: "%s" with "x" and "y" gives "x y".
    if (lastPos != 0) {
      ++a;
      join = u" ";
      if (lastPos < format.size()) *out += format.substr(lastPos);
    }
  }
  for (; a < count; ++a) {
    *out += join;
    v8::Local<v8::Value> value = info[a];
    // A string at the top level is printed bare; inside an object or array the view puts it in
    // quotes.
    if (value->IsString()) {
      *out += textOf(isolate, value.As<v8::String>());
    } else {
      *out += view(value, defaults);
    }
    join = u" ";
  }
  return true;
}
