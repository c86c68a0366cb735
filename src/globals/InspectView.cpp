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
#include <algorithm>
#include <cmath>
#include <vector>

#include "base/Strings.h"
#include "globals/Inspect.h"
#include "globals/Inspector.h"

// Looks key up without running script: each object on the prototype chain is asked for its own
// descriptor, and the first one that has the key decides the result. An accessor found there gives
// an empty handle, the same as no property, so callers must test IsEmpty() first. With ownOnly the
// search ends at the object itself.
v8::Local<v8::Value> dataProperty(v8::Local<v8::Context> context,
                                  v8::Local<v8::Object> object,
                                  v8::Local<v8::Name> key, bool ownOnly) {
  v8::Local<v8::Value> current = object;
  // The hop limit bounds the walk on very long chains. A proxy ends it because asking a proxy for
  // a descriptor or its prototype could run a trap.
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

// Entry point of the recursion: primitives, proxies and repeated objects are settled here, and
// whatever is left goes to formatRaw. recurseTimes is the nesting level of the value, compared
// with _depth further down.
Text Inspector::formatValue(v8::Local<v8::Value> value, int recurseTimes) {
  if (!value->IsObject()) return formatPrimitive(value);
  if (value->IsProxy()) {
    if (_showProxy) return formatProxy(value.As<v8::Proxy>(), recurseTimes);
    // The target stands for the proxy: no trap runs.
    while (value->IsProxy()) {
      // A proxy may wrap another proxy, so the loop goes on until a real object is reached. A
      // revoked proxy has no target object, which ends the loop with a fixed text.
      value = value.As<v8::Proxy>()->GetTarget();
      if (!value->IsObject()) return ascii("<Revoked Proxy>");
    }
  }
  v8::Local<v8::Object> object = value.As<v8::Object>();
  // _seen holds the objects that are open on the path from the root to this value, not all objects
  // met so far. An object that appears twice side by side is therefore written out twice, and one
  // that contains itself becomes a circular mark.
  for (v8::Local<v8::Object> seen : _seen) {
    if (seen == object)
      return ascii("[Circular *") + circularIndex(object) + u']';
  }
  return formatRaw(object, recurseTimes);
}

// Gives an object its number the first time something refers back to it, starting at 1, and the
// same number after that. formatRaw looks in the same list once the object's entries are done, to
// put the matching <ref *1> in front of it.
Text Inspector::circularIndex(v8::Local<v8::Object> object) {
  for (auto& entry : _circular) {
    if (entry.first == object) return ascii(std::to_string(entry.second));
  }
  int index = static_cast<int>(_circular.size()) + 1;
  _circular.emplace_back(object, index);
  return ascii(std::to_string(index));
}

// Shows target and handler as a two-entry list. The proxy is not put in _seen, so a handler that
// leads back to its own proxy is stopped by the two limits tested first, not by the circular
// check.
Text Inspector::formatProxy(v8::Local<v8::Proxy> proxy, int recurseTimes) {
  if ((recurseTimes > _depth) || recurseTimes > kMaxNesting) {
    return ascii("Proxy [Array]");
  }
  // Both parts will stand two columns further in if the list is broken over lines, and nested text
  // needs that indentation while it is being made. It must be restored before
  // reduceToSingleString, which indents the closing bracket with it.
  _indentation += 2;
  std::vector<Text> output = {
      formatValue(proxy->GetTarget(), recurseTimes + 1),
      formatValue(proxy->GetHandler(), recurseTimes + 1)};
  _indentation -= 2;
  return reduceToSingleString(output, Text(), ascii("Proxy ["), ascii("]"),
                              Extras::kArray, recurseTimes + 1,
                              v8::Local<v8::Object>());
}

// Quotes a string, cutting it at kMaxStringLength. fullLength is the length of the real string
// when value is just its beginning; a smaller number is raised to the size of value, so the count
// of characters left out cannot underflow.
Text Inspector::formatString(const Text& value, bool quoted,
                             size_t fullLength) {
  if (!quoted) return value;
  Text text = value;
  Text trailer;
  if (fullLength < text.size()) fullLength = text.size();
  if (fullLength > kMaxStringLength) {
    size_t remaining = fullLength - kMaxStringLength;
    text.resize(kMaxStringLength);
    trailer = ascii("... ") + plural(remaining, "more character");
  }
  // Long text with line breaks is shown one line per piece.
  if (text.size() > kMinLineWidth &&
      static_cast<int>(text.size()) > _breakLength - _indentation - 4 &&
      text.find(u'\n') != Text::npos && text.find(u'\n') + 1 < text.size()) {
    // Each piece keeps its line break and is quoted by itself: "one\ntwo" becomes 'one\n' + and,
    // on the next line, 'two'. A text whose first break is its last character does not get here,
    // as it would give a single piece.
    Text out;
    Text joint = ascii(" +\n") + spaces(_indentation + 2);
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find(u'\n', start);
      end = end == Text::npos ? text.size() : end + 1;
      if (start != 0) out += joint;
      // quote picks the quotation mark for each piece separately, so one line of a text may come
      // in single quotes and the next in double quotes.
      out += quote(text.substr(start, end - start));
      start = end;
    }
    return out + trailer;
  }
  return quote(text) + trailer;
}

Text Inspector::formatPrimitive(v8::Local<v8::Value> value) {
  if (value->IsString()) {
    // Only the part that is shown is copied out of a long string.
    v8::Local<v8::String> string = value.As<v8::String>();
    // At most kMaxStringLength + 1 units are copied, while the real length goes to formatString as
    // fullLength. A string five units over the limit thus still ends in "... 5 more characters",
    // though four of those five were not copied.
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
  // The kinds above cover the other primitives, so null is what remains.
  return ascii("null");
}

// Finds the name shown in front of an object by walking up from the object itself to the first own
// data property "constructor" that is a function with a non-empty name. Without one, the engine's
// own name for the object is used. Returns false, with name untouched, for an object without a
// prototype, which prefix then marks as such. When protoProps is given, it also receives the
// properties that prototypes add.
bool Inspector::constructorName(v8::Local<v8::Object> object, Text* name,
                                int recurseTimes,
                                std::vector<Text>* protoProps) {
  v8::Local<v8::Value> prototype = object->GetPrototype();
  if (prototype->IsNull()) return false;
  v8::Local<v8::String> key = newKey(_isolate, "constructor");
  v8::Local<v8::Value> current = object;
  v8::Local<v8::Object> firstProto;
  for (int hops = 0; hops < 64 && current->IsObject() && !current->IsProxy();
       ++hops) {
    v8::Local<v8::Object> holder = current.As<v8::Object>();
    v8::Local<v8::Value> constructor =
        dataProperty(_context, holder, key, true);
    if (!constructor.IsEmpty() && constructor->IsFunction()) {
      // The name as script sees it (a class may have been given another),
      // read only when it is a data property.
      v8::Local<v8::Value> functionName =
          dataProperty(_context, constructor.As<v8::Object>(),
                       newKey(_isolate, "name"), true);
      // A class with a static name method or getter has no string here, so the engine's name for
      // the function stands in; no getter is called.
      if (functionName.IsEmpty() || !functionName->IsString()) {
        functionName = constructor.As<v8::Function>()->GetName();
      }
      if (functionName->IsString() &&
          functionName.As<v8::String>()->Length() > 0) {
        *name = textOf(_isolate, functionName.As<v8::String>());
        // Decides whether the prototypes have something to list. A constructor found on the direct
        // prototype with a built-in name means an ordinary built-in object, and nothing is listed.
        // If it is found on the object itself or further up, or has another name, the listing
        // starts.
        if (protoProps != nullptr &&
            (firstProto != holder || !isBuiltInConstructor(*name))) {
          // firstProto is still empty when the object itself holds the constructor, as a class's
          // prototype object does. Passing the object as its own holder tells prototypeProperties
          // to step up one level before it lists anything.
          prototypeProperties(object,
                              firstProto.IsEmpty() ? object : firstProto,
                              recurseTimes, protoProps);
        }
        return true;
      }
    }
    current = holder->GetPrototype();
    // Remembers the direct prototype once, on the first step up, so that later hops can be told
    // apart from it.
    if (firstProto.IsEmpty() && current->IsObject()) {
      firstProto = current.As<v8::Object>();
    }
  }
  *name = textOf(_isolate, object->GetConstructorName());
  return true;
}

// Lists the properties of up to three prototypes of main, beginning at holder, or above it when
// holder is main. It stops at the end of the chain, at a proxy, or at a prototype whose
// constructor has a built-in name. Functions, "constructor" and keys that main has itself are left
// out.
void Inspector::prototypeProperties(v8::Local<v8::Object> main,
                                    v8::Local<v8::Object> holder,
                                    int recurseTimes,
                                    std::vector<Text>* output) {
  v8::Local<v8::String> constructorKey = newKey(_isolate, "constructor");
  // Keys of the prototypes already listed, which hide those above.
  std::vector<v8::Local<v8::Value>> listed;
  auto wasListed = [&](v8::Local<v8::Value> key) {
    for (v8::Local<v8::Value> other : listed) {
      if (other->StrictEquals(key)) return true;
    }
    return false;
  };
  for (int depth = 0; depth < 3; ++depth) {
    // The first holder is skipped over when it is main. Otherwise it is used as it is, since
    // constructorName has already looked at its constructor.
    if (depth != 0 || main == holder) {
      v8::Local<v8::Value> next = holder->GetPrototype();
      if (!next->IsObject() || next->IsProxy()) return;
      holder = next.As<v8::Object>();
      v8::Local<v8::Value> constructor =
          dataProperty(_context, holder, constructorKey, true);
      if (!constructor.IsEmpty() && constructor->IsFunction()) {
        v8::Local<v8::Value> name = constructor.As<v8::Function>()->GetName();
        if (name->IsString() &&
            isBuiltInConstructor(textOf(_isolate, name.As<v8::String>()))) {
          return;
        }
      }
    }
    bool saved = _showHidden;
    // ownKeys takes its filter from _showHidden, and the fields of a prototype, such as getters in
    // a class body, are usually not enumerable. The old setting is put back before any value is
    // formatted.
    _showHidden = true;
    std::vector<v8::Local<v8::Value>> keys = ownKeys(holder, false);
    _showHidden = saved;
    // formatRaw calls this before it puts main in _seen itself. Without the push, a prototype
    // property that refers back to main would be expanded instead of shown as circular.
    _seen.push_back(main);
    for (v8::Local<v8::Value> key : keys) {
      if (!key->IsName()) continue;
      if (key->StrictEquals(constructorKey) ||
          main->HasOwnProperty(_context, key.As<v8::Name>()).FromMaybe(false) ||
          wasListed(key)) {
        continue;
      }
      OwnProperty property = readProperty(holder, key.As<v8::Name>());
      if (!property.value.IsEmpty() && property.value->IsFunction()) continue;
      if (property.value.IsEmpty() && !property.getter && !property.setter) {
        property.value = v8::Undefined(_isolate);
      }
      output->push_back(keyText(key, property.enumerable) + u": " +
                        formatProperty(property, recurseTimes));
    }
    _seen.pop_back();
    // Added after the loop, not during it, so the keys of one prototype hide those of the
    // prototypes above it. Keys that were skipped are added too: a method hides a field of the
    // same name higher up.
    listed.insert(listed.end(), keys.begin(), keys.end());
  }
}

// Returns the Symbol.toStringTag text of an object, inherited or own, or empty text when it is
// missing, not a string, or behind a getter.
Text Inspector::toStringTag(v8::Local<v8::Object> object) {
  v8::Local<v8::Name> key = v8::Symbol::GetToStringTag(_isolate);
  v8::Local<v8::Value> tag = dataProperty(_context, object, key, false);
  if (tag.IsEmpty() || !tag->IsString()) return Text();
  OwnProperty own = readProperty(object, key);
  // An own enumerable tag is listed among the properties anyway, so it is not repeated in the
  // prefix. The test for undefined is needed because readProperty reports a missing key as an
  // enumerable undefined; without it every inherited tag would be dropped.
  if (own.enumerable && !own.value.IsEmpty() && !own.value->IsUndefined()) {
    return Text();
  }
  return textOf(_isolate, tag.As<v8::String>());
}

// Builds the text before the opening brace, which ends in one space in every case; formatRaw
// relies on that when it cuts the last character off. Examples are "Foo ", "Foo(2) [Tag] " and
// "[Object: null prototype] ". A tag equal to the name already shown is left out.
Text Inspector::prefix(bool hasConstructor, const Text& constructor,
                       const Text& tag, const char* fallback,
                       const Text& size) {
  if (!hasConstructor) {
    Text out = u"[" + ascii(fallback) + size + ascii(": null prototype] ");
    if (!tag.empty() && tag != ascii(fallback)) {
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

// Collects own keys in two passes, strings first and then symbols, since one call is made per
// kind. Without _showHidden, keys that are not enumerable are left out. A pass that fails adds
// nothing. Index keys come back as strings, so they pass the IsName tests of the callers.
std::vector<v8::Local<v8::Value>> Inspector::ownKeys(
    v8::Local<v8::Object> object, bool skipIndices) {
  std::vector<v8::Local<v8::Value>> keys;
  v8::PropertyFilter filter =
      _showHidden ? v8::ALL_PROPERTIES : v8::ONLY_ENUMERABLE;
  v8::IndexFilter indices = skipIndices ? v8::IndexFilter::kSkipIndices
                                        : v8::IndexFilter::kIncludeIndices;
  for (int pass = 0; pass < 2; ++pass) {
    v8::Local<v8::Array> names;
    v8::PropertyFilter kind = static_cast<v8::PropertyFilter>(
        filter | (pass == 0 ? v8::SKIP_SYMBOLS : v8::SKIP_STRINGS));
    if (!object
             ->GetPropertyNames(_context, v8::KeyCollectionMode::kOwnOnly, kind,
                                indices,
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

// Like readOwnProperty, but a key the object lacks reads as an enumerable undefined, so callers
// have a value to show.
OwnProperty Inspector::readProperty(v8::Local<v8::Object> object,
                                    v8::Local<v8::Name> key) {
  OwnProperty property = readOwnProperty(_context, object, key);
  if (!property.exists) {
    property.enumerable = true;
    property.value = v8::Undefined(_isolate);
  }
  return property;
}

// Writes a key by its kind: [Symbol(a)] for a symbol, [name] for a hidden property, name for a
// plain identifier and 'my-key' in quotes for the rest.
Text Inspector::keyText(v8::Local<v8::Value> key, bool enumerable) {
  if (key->IsSymbol()) {
    return u"[" + symbolText(_isolate, key.As<v8::Symbol>()) + u"]";
  }
  Text name;
  v8::Local<v8::String> string;
  if (key->ToString(_context).ToLocal(&string)) name = textOf(_isolate, string);
  // Set apart from a plain __proto__, which in an object literal would set the prototype instead
  // of naming a property.
  if (name == u"__proto__") return ascii("['__proto__']");
  if (!enumerable) return u"[" + escape(name, 0) + u"]";
  if (isIdentifier(name)) return name;
  return formatString(name, true);
}

// Shows the value of a property, or a mark such as [Getter] when it has an accessor; the getter is
// not called. The indentation is raised while the value is formatted, so its inner lines fall
// under the entry that holds it.
Text Inspector::formatProperty(const OwnProperty& property, int recurseTimes) {
  if (!property.value.IsEmpty() && !property.value->IsUndefined()) {
    _indentation += 2;
    Text text = formatValue(property.value, recurseTimes);
    _indentation -= 2;
    return text;
  }
  if (const char16_t* accessor = accessorText(property)) return accessor;
  return ascii("undefined");
}

Text Inspector::formatNamedProperty(v8::Local<v8::Object> object,
                                    v8::Local<v8::Value> key,
                                    int recurseTimes) {
  OwnProperty property =
      key->IsName() ? readProperty(object, key.As<v8::Name>()) : OwnProperty();
  if (property.value.IsEmpty() && !property.getter && !property.setter) {
    property.value = v8::Undefined(_isolate);
  }
  return keyText(key, property.enumerable) + u": " +
         formatProperty(property, recurseTimes);
}

Text Inspector::formatNamedValue(const char* name, v8::Local<v8::Value> value,
                                 int recurseTimes) {
  OwnProperty property;
  property.value = value;
  return ascii(name) + u": " + formatProperty(property, recurseTimes);
}

// Formats an object in three stages. First its kind selects the opening text, the brackets, the
// keys and the contents to read; objects with nothing to list return right there. Then come the
// limits on depth and size. Last, the entries are collected in order (contents, leading fields,
// own keys, prototype properties) and laid out by reduceToSingleString.
Text Inspector::formatRaw(v8::Local<v8::Object> object, int recurseTimes) {
  Text constructor;
  // With showHidden, the properties the prototypes add are listed too.
  std::vector<Text> protoProps;
  // The pointer is null unless hidden properties are asked for and this level will be expanded, so
  // no prototype is listed in vain.
  bool hasConstructor = constructorName(
      object, &constructor, recurseTimes,
      _showHidden && recurseTimes <= _depth ? &protoProps : nullptr);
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
  // An array or a typed array of length elements shows in brackets; true
  // when it has neither elements nor keys, so that "[]" is all it shows.
  auto opensList = [&](const Text& pre, size_t length, Contents kind) {
    // These outer variables are set even when the result is true, because the caller then returns
    // open + close. keys has to be filled before the call, as the result depends on it.
    open = pre + u"[";
    close = ascii("]");
    extras = Extras::kArray;
    contents = kind;
    // With showHidden a typed array lists its hidden fields even when
    // empty; any list lists the properties its prototypes add.
    return length == 0 && keys.empty() && protoProps.empty() &&
           !(kind == Contents::kTypedArray && _showHidden);
  };

  if (object->IsArray()) {
    v8::Local<v8::Array> array = object.As<v8::Array>();
    Text size = ascii("(" + std::to_string(array->Length()) + ")");
    // An ordinary array shows no name at all. A subclass shows as "Foo(2) [", and one without a
    // prototype as "[Array(2): null prototype] [".
    Text pre = (!hasConstructor || constructor != u"Array" || !tag.empty())
                   ? prefix(hasConstructor, constructor, tag, "Array", size)
                   : Text();
    // Indices are skipped here since formatArray writes the elements; what is left are extra named
    // properties and symbols.
    keys = ownKeys(object, true);
    if (opensList(pre, array->Length(), Contents::kArray)) return open + close;
  } else if (object->IsSet() || object->IsMap()) {
    bool map = object->IsMap();
    // A map comes back as one flat array, key, value, key, value, so its size is half the length:
    // six items are three pairs. A set has one item per member.
    items =
        map ? object.As<v8::Map>()->AsArray() : object.As<v8::Set>()->AsArray();
    size_t size = items->Length() / (map ? 2 : 1);
    Text pre = prefix(hasConstructor, constructor, tag, map ? "Map" : "Set",
                      ascii("(" + std::to_string(size) + ")"));
    keys = ownKeys(object, false);
    if (size == 0 && keys.empty() && protoProps.empty()) return pre + u"{}";
    open = pre + u"{";
    contents = map ? Contents::kMap : Contents::kSet;
  } else if (object->IsTypedArray()) {
    v8::Local<v8::TypedArray> array = object.As<v8::TypedArray>();
    keys = ownKeys(object, true);
    Text pre = prefix(hasConstructor, constructor, tag, "TypedArray",
                      ascii("(" + std::to_string(array->Length()) + ")"));
    if (opensList(pre, array->Length(), Contents::kTypedArray)) {
      return open + close;
    }
  } else if (object->IsMapIterator() || object->IsSetIterator()) {
    // The preview reads the remaining entries without advancing the iterator, so viewing does not
    // change what script gets from it next. iteratorPairs tells whether the items are key and
    // value in turn, as for entries().
    if (!object->PreviewEntries(&iteratorPairs).ToLocal(&items)) {
      items = v8::Array::New(_isolate);
    }
    keys = ownKeys(object, false);
    Text kind = ascii(object->IsMapIterator() ? "Map" : "Set");
    open = u"[" + kind + ascii(iteratorPairs ? " Entries] {" : " Iterator] {");
    contents = Contents::kIterator;
  } else {
    keys = ownKeys(object, false);
    // Other kinds can carry the constructor name "Object" too; an arguments object inherits from
    // Object.prototype, for one. They are excluded here so that they reach their own branches
    // below.
    if (hasConstructor && constructor == u"Object" &&
        !object->IsNativeError() && !object->IsArgumentsObject() &&
        !object->IsPromise() && !object->IsDate() && !object->IsRegExp()) {
      if (!tag.empty()) open = prefix(true, constructor, tag, "Object") + u"{";
      if (keys.empty() && protoProps.empty()) return open + u"}";
    } else if (object->IsFunction()) {
      base = functionBase(object.As<v8::Function>(), hasConstructor,
                          constructor, tag);
      if (keys.empty() && protoProps.empty()) return base;
    } else if (object->IsRegExp()) {
      base = regExpText(object.As<v8::RegExp>());
      Text pre = prefix(hasConstructor, constructor, tag, "RegExp");
      // The usual name says nothing that the literal does not, so the prefix appears just for a
      // subclass, a tag or a missing prototype.
      if (pre != u"RegExp ") base = pre + base;
      // Unlike other objects, a regular expression too deep in the tree still shows its text
      // instead of "[RegExp]"; the text is at hand and cannot nest.
      if ((keys.empty() && protoProps.empty()) || (recurseTimes > _depth)) {
        return base;
      }
    } else if (object->IsDate()) {
      double time = object.As<v8::Date>()->ValueOf();
      // NaN must be caught before isoDate, which converts the time to an integer.
      base = std::isnan(time) ? ascii("Invalid Date") : isoDate(time);
      Text pre = prefix(hasConstructor, constructor, tag, "Date");
      if (pre != u"Date ") base = pre + base;
      if (keys.empty() && protoProps.empty()) return base;
    } else if (object->IsNativeError()) {
      // keys is handed over by pointer, so whether it is empty is tested after the call, not
      // before.
      base = errorBase(object, hasConstructor, constructor, &keys);
      if (keys.empty() && protoProps.empty()) return base;
    } else if (object->IsArrayBuffer() || object->IsSharedArrayBuffer()) {
      bool shared = object->IsSharedArrayBuffer();
      open = prefix(hasConstructor, constructor, tag,
                    shared ? "SharedArrayBuffer" : "ArrayBuffer") +
             u"{";
      contents = Contents::kArrayBuffer;
      size_t length = shared ? object.As<v8::SharedArrayBuffer>()->ByteLength()
                             : object.As<v8::ArrayBuffer>()->ByteLength();
      leading.emplace_back(
          "byteLength", v8::Number::New(_isolate, static_cast<double>(length)));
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
      // The characters of a String object are own index properties. The keys are read again
      // without them, or 'ab' would be followed by entries for 0 and 1.
      if (object->IsStringObject()) keys = ownKeys(object, true);
      base = boxedBase(object, hasConstructor, constructor, tag);
      if (keys.empty() && protoProps.empty()) return base;
    } else if (object->IsArgumentsObject()) {
      open = ascii("[Arguments] {");
      if (keys.empty() && protoProps.empty()) return open + u"}";
    } else {
      Text pre = prefix(hasConstructor, constructor, tag, "Object");
      if (keys.empty() && protoProps.empty()) return pre + u"{}";
      open = pre + u"{";
    }
  }

  // Comes after the returns above, so an empty object shows as {} at any depth while a filled one
  // turns into [Foo]. kMaxNesting holds whatever depth was asked for, and kBudget shortens the
  // rest of a view that has already grown too large.
  if ((recurseTimes > _depth) || recurseTimes > kMaxNesting ||
      _spent > kBudget) {
    Text name = prefix(hasConstructor, constructor, tag, "Object");
    // Drops the space that prefix ends with. Without a constructor the text has its own brackets,
    // as in "[Object: null prototype]", so none are added.
    name.pop_back();
    return hasConstructor ? u"[" + name + u"]" : name;
  }
  // From here on recurseTimes is the level of the entries. _seen must hold the object before the
  // first entry is formatted, or a reference back to it would recurse until a limit stops it.
  ++recurseTimes;
  _seen.push_back(object);
  // Objects opened inside this one overwrite it and it is not set back, so afterwards it holds the
  // level of the object opened last. reduceToSingleString compares the two levels.
  _currentDepth = recurseTimes;
  std::vector<Text> output;
  switch (contents) {
    case Contents::kArray:
      formatArray(object.As<v8::Array>(), recurseTimes, &output);
      break;
    case Contents::kTypedArray:
      formatTypedArray(object.As<v8::TypedArray>(), recurseTimes, &output);
      break;
    case Contents::kSet:
      formatCollection(items, false, recurseTimes, &output);
      break;
    case Contents::kMap:
      formatCollection(items, true, recurseTimes, &output);
      break;
    case Contents::kIterator:
      if (iteratorPairs) {
        formatIteratorPairs(items, recurseTimes, &output);
      } else {
        formatCollection(items, false, recurseTimes, &output);
      }
      break;
    case Contents::kArrayBuffer: {
      // The shared pointer keeps the bytes alive while they are being written out.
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
    output.push_back(formatNamedValue(entry.first, entry.second, recurseTimes));
  }
  for (v8::Local<v8::Value> key : keys) {
    output.push_back(formatNamedProperty(object, key, recurseTimes));
  }
  output.insert(output.end(), protoProps.begin(), protoProps.end());
  // This has to wait until the entries are done, because the number is handed out when one of them
  // refers back to this object.
  for (auto& entry : _circular) {
    if (entry.first == object) {
      Text reference = ascii("<ref *" + std::to_string(entry.second) + ">");
      base = base.empty() ? reference : reference + u" " + base;
      break;
    }
  }
  _seen.pop_back();
  // The object goes along for real arrays and typed arrays, so that groupArrayElements can check
  // whether the elements are numbers.
  Text result = reduceToSingleString(
      output, base, open, close, extras, recurseTimes,
      contents == Contents::kArray || contents == Contents::kTypedArray
          ? object
          : v8::Local<v8::Object>());
  // Text of nested objects is counted again in each object around it, so deep structures use up
  // the budget faster than the length of the final text suggests.
  _spent += result.size();
  return result;
}

bool Inspector::indexKey(uint32_t index, v8::Local<v8::String>* key) {
  return v8::Integer::NewFromUnsigned(_isolate, index)
      ->ToString(_context)
      .ToLocal(key);
}

// Tells whether element i is a number or bigint, without calling a getter. Typed arrays hold
// nothing else, so a range check is enough. A hole, an accessor or an index past the end gives
// false.
bool Inspector::numericElement(v8::Local<v8::Object> array, uint32_t i) {
  if (array->IsTypedArray()) return i < array.As<v8::TypedArray>()->Length();
  v8::Local<v8::String> key;
  if (!indexKey(i, &key)) return false;
  v8::Local<v8::Value> value = dataProperty(_context, array, key, true);
  return !value.IsEmpty() && (value->IsNumber() || value->IsBigInt());
}

// Sets the entries of a long array in columns and returns one text per row, or the entries
// unchanged when columns do not fit or would not help. The caller notices the grouping by the
// changed number of entries.
std::vector<Text> Inspector::groupArrayElements(const std::vector<Text>& output,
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
  // Three of the widest columns must fit on a line. In addition the entries must be short (six
  // characters or less) or so even in length that their sum is more than five times the widest.
  if (actualMax * 3 + _indentation < static_cast<size_t>(_breakLength) &&
      (static_cast<double>(totalLength) / actualMax > 5 || maxLength <= 6)) {
    double approxCharHeights = 2.5;
    double averageBias =
        std::sqrt(actualMax - static_cast<double>(totalLength) / output.size());
    // The lower bound of 1 keeps the division below from dividing by zero or a negative number.
    // Ten one-digit entries give totalLength 30, actualMax 3, averageBias 0 and biasedMax 1; the
    // square root of 2.5 * 1 * 10 is 5, so they are set in two rows of five.
    double biasedMax = std::max(actualMax - 3 - averageBias, 1.0);
    double columnsByArea = std::round(
        std::sqrt(approxCharHeights * biasedMax * outputLength) / biasedMax);
    // The smallest limit wins: the estimate by area, what fits in the line width, and the fixed
    // caps of 12 and 15, of which 12 is the one that takes effect.
    size_t columns = static_cast<size_t>(
        std::min({columnsByArea,
                  std::floor(static_cast<double>(_breakLength - _indentation) /
                             actualMax),
                  3.0 * 4, 15.0}));
    if (columns <= 1) return output;
    std::vector<size_t> maxLineLength;
    for (size_t i = 0; i < columns; ++i) {
      size_t lineLength = 0;
      // Each column is as wide as its own longest entry plus the separator, not as wide as the
      // longest entry of the whole array.
      for (size_t j = i; j < outputLength; j += columns) {
        if (dataLength[j] > lineLength) lineLength = dataLength[j];
      }
      maxLineLength.push_back(lineLength + separatorSpace);
    }
    bool padStart = !array.IsEmpty();
    // Numbers are aligned to the right, so their last digits line up; one element of another type
    // turns the whole array to the left. An extra named property does so as well, as its position
    // lies past the last element.
    for (size_t i = 0; padStart && i < output.size(); ++i) {
      if (!numericElement(array, static_cast<uint32_t>(i))) padStart = false;
    }
    std::vector<Text> grouped;
    for (size_t i = 0; i < outputLength; i += columns) {
      size_t max = std::min(i + columns, outputLength);
      Text line;
      size_t j = i;
      for (; j < max - 1; ++j) {
        Text cell = output[j] + u", ";
        Text pad = spaces(static_cast<int>(maxLineLength[j - i]) -
                          static_cast<int>(cell.size()));
        line += padStart ? pad + cell : cell + pad;
      }
      // The last cell of a row has no ", " after it, so its width is taken without the separator.
      // When aligned to the left it gets no padding, which avoids trailing spaces.
      if (padStart) {
        int width = static_cast<int>(maxLineLength[j - i] - separatorSpace);
        line += spaces(width - static_cast<int>(output[j].size())) + output[j];
      } else {
        line += output[j];
      }
      grouped.push_back(line);
    }
    // The "... more items" entry follows on a row of its own.
    if (outputLength < output.size()) grouped.push_back(output[outputLength]);
    return grouped;
  }
  return output;
}

// Joins the entries on one line if all conditions hold, else puts each on its own line. The output
// is taken by value because grouping replaces it.
Text Inspector::reduceToSingleString(std::vector<Text> output, const Text& base,
                                     const Text& open, const Text& close,
                                     Extras extras, int recurseTimes,
                                     v8::Local<v8::Object> array) {
  size_t entries = output.size();
  if (extras == Extras::kArray && entries > 6) {
    output = groupArrayElements(output, array);
  }
  // The difference is how many levels lie between this object and the one opened last inside it.
  // With levels 1 to 4 nested in each other, the outermost has 4 - 1 = 3 and is broken, while the
  // next has 4 - 2 = 2 and may stay on one line. A changed number of entries means rows were made,
  // which must not be joined again.
  if (_currentDepth - recurseTimes < 3 && entries == output.size()) {
    // Counts what stands around the entries, with 10 as a margin. For a: 1 and b: 2 in plain
    // braces this is 2 + 0 + 1 + 0 + 10 = 13.
    size_t start =
        output.size() + _indentation + open.size() + base.size() + 10;
    if (belowBreakLength(output, start, base)) {
      Text joined;
      for (size_t i = 0; i < output.size(); ++i) {
        if (i != 0) joined += u", ";
        joined += output[i];
      }
      // A single entry with a line break, such as a nested object that was itself broken, forces
      // the long form.
      if (joined.find(u'\n') == Text::npos) {
        return (base.empty() ? Text() : base + u" ") + open + u" " + joined +
               u" " + close;
      }
    }
  }
  // Entries stand two columns deeper than the closing bracket, which matches the 2 that
  // formatProperty adds to _indentation while it formats a value.
  Text indentation = u"\n" + spaces(_indentation);
  Text out = (base.empty() ? Text() : base + u" ") + open + indentation + u"  ";
  for (size_t i = 0; i < output.size(); ++i) {
    if (i != 0) out += u"," + indentation + u"  ";
    out += output[i];
  }
  return out + indentation + close;
}

// Adds the entry lengths to start, plus one per entry for separators, and gives up as soon as the
// line width is passed. With start 13 and the entries a: 1 and b: 2 the total is 15 + 4 + 4 = 23,
// which fits in 80. A base of several lines, such as an error's stack, rules out one line too.
bool Inspector::belowBreakLength(const std::vector<Text>& output, size_t start,
                                 const Text& base) {
  size_t total = output.size() + start;
  if (total + output.size() > static_cast<size_t>(_breakLength)) return false;
  for (const Text& entry : output) {
    total += entry.size();
    if (total > static_cast<size_t>(_breakLength)) return false;
  }
  return base.find(u'\n') == Text::npos;
}

// Returns null when the property has neither getter nor setter; formatProperty uses that to tell
// an accessor from a plain undefined.
const char16_t* accessorText(const OwnProperty& property) {
  if (property.getter)
    return property.setter ? u"[Getter/Setter]" : u"[Getter]";
  return property.setter ? u"[Setter]" : nullptr;
}

// Reads a property through its descriptor, so a getter is reported but not called. A missing key
// or a failed lookup leaves exists false. The object must not be a proxy, whose trap would run
// here; dataProperty stops its walk before one.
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
  auto field = [&](const char* name) {
    return ownField(context, fields, newKey(isolate, name));
  };
  v8::Local<v8::Value> enumerable = field("enumerable");
  property.enumerable = !enumerable.IsEmpty() && enumerable->IsTrue();
  property.value = field("value");
  // A data descriptor has a value field even when the value is undefined, so an empty handle here
  // means an accessor. A missing half of the pair is present as undefined, hence the second test
  // on each.
  if (property.value.IsEmpty()) {
    v8::Local<v8::Value> get = field("get");
    v8::Local<v8::Value> set = field("set");
    property.getter = !get.IsEmpty() && !get->IsUndefined();
    property.setter = !set.IsEmpty() && !set->IsUndefined();
  }
  return property;
}

// Appends to out and keeps what is already there. Each call makes its own Inspector, so circular
// numbers and the size budget start afresh for every value.
void inspectValue(v8::Isolate* isolate, v8::Local<v8::Value> value,
                  const InspectOptions& options, std::u16string* out) {
  Inspector inspector(isolate, options);
  *out += inspector.format(value);
}
