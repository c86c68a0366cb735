// The value view of the built-in kinds: the entries of arrays, typed
// arrays, maps, sets and array buffers, and the base text in front of
// functions, errors, boxed primitives and regular expressions. Read through
// the engine's own accessors, so no script runs.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "base/Strings.h"
#include "globals/Inspector.h"

bool isBuiltInConstructor(const Text& name) {
  static const char* const kBuiltIns[] = {
      "Object",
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
      "FinalizationRegistry",
  };
  for (const char* builtIn : kBuiltIns) {
    if (name == ascii(builtIn)) return true;
  }
  return false;
}

// Puts elements and runs of holes into output until limit entries are there. The limit counts the
// whole vector, so output must come in empty for the full number to be shown.
void Inspector::formatArray(v8::Local<v8::Array> array, int recurseTimes,
                            std::vector<Text>* output) {
  uint32_t length = array->Length();
  size_t limit = length < _maxArrayLength ? length : _maxArrayLength;
  // The index keys, ascending: holes show as runs of empty items.
  std::vector<uint32_t> indices;
  v8::Local<v8::Array> names;
  // Asks for the keys that exist instead of trying each index, so a sparse array is not walked
  // hole by hole. kKeepNumbers keeps index keys as numbers, and the first key that is not a number
  // ends the list.
  if (array
          ->GetPropertyNames(_context, v8::KeyCollectionMode::kOwnOnly,
                             static_cast<v8::PropertyFilter>(
                                 v8::ONLY_ENUMERABLE | v8::SKIP_SYMBOLS),
                             v8::IndexFilter::kIncludeIndices,
                             v8::KeyConversionMode::kKeepNumbers)
          .ToLocal(&names)) {
    for (uint32_t i = 0; i < names->Length(); ++i) {
      v8::Local<v8::Value> name;
      if (!names->Get(_context, i).ToLocal(&name) || !name->IsNumber()) break;
      double index = name.As<v8::Number>()->Value();
      if (index >= length) break;
      indices.push_back(static_cast<uint32_t>(index));
      // One key more than the limit is enough, since each key yields at least one entry.
      if (indices.size() > limit) break;
    }
  }
  // First index not yet accounted for. A key beyond it means a gap, which becomes a single entry:
  // [1, , , 4] has keys 0 and 3 and gives 1, a run of 2 empty items, and 4.
  uint64_t next = 0;
  for (uint32_t index : indices) {
    if (output->size() >= limit) break;
    if (index != next) {
      output->push_back(u"<" + plural(index - next, "empty item") + u">");
      next = index;
      if (output->size() >= limit) break;
    }
    v8::Local<v8::String> key;
    if (!indexKey(index, &key)) break;
    output->push_back(formatProperty(readProperty(array, key), recurseTimes));
    ++next;
  }
  // With room left in output the keys ran out first, so what remains is a trailing gap: new
  // Array(5) has no keys and becomes one run of 5. With output full, what remains is counted as
  // further items: a dense array of 150 shows 100 and 50 more at the default limit.
  uint64_t remaining = length - next;
  if (output->size() < limit) {
    if (remaining > 0)
      output->push_back(u"<" + plural(remaining, "empty item") + u">");
  } else if (remaining > 0) {
    output->push_back(ascii("... ") + plural(remaining, "more item"));
  }
}

void Inspector::formatTypedArray(v8::Local<v8::TypedArray> array,
                                 int recurseTimes, std::vector<Text>* output) {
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
  if (!_showHidden) return;
  // What the view's getters would give, read from the engine; the buffer
  // is named with its size only unless it has properties of its own.
  auto number = [&](size_t value) {
    return numberText(_isolate, static_cast<double>(value));
  };
  // Derived from the data when there is any: 3 elements in 24 bytes make 8. An empty array has
  // nothing to divide, and 0 sends it to the lookup by type below, where the types not named take
  // 8 bytes.
  size_t elementSize = length == 0 ? 0 : array->ByteLength() / length;
  if (elementSize == 0) {
    elementSize = array->IsUint8Array() || array->IsInt8Array() ||
                          array->IsUint8ClampedArray()
                      ? 1
                  : array->IsUint16Array() || array->IsInt16Array() ? 2
                  : array->IsUint32Array() || array->IsInt32Array() ||
                          array->IsFloat32Array()
                      ? 4
                      : 8;
  }
  output->push_back(u"[BYTES_PER_ELEMENT]: " + number(elementSize));
  output->push_back(u"[length]: " + number(length));
  output->push_back(u"[byteLength]: " + number(array->ByteLength()));
  output->push_back(u"[byteOffset]: " + number(array->ByteOffset()));
  v8::Local<v8::ArrayBuffer> buffer = array->Buffer();
  Text bufferText;
  if (ownKeys(buffer, false).empty()) {
    bufferText = ascii(buffer->IsSharedArrayBuffer() ? "SharedArrayBuffer"
                                                     : "ArrayBuffer") +
                 u" { byteLength: " + number(buffer->ByteLength()) + u" }";
  } else {
    // The buffer is printed in full as a nested value, two columns deeper; the indentation has to
    // be restored for whatever is printed next.
    _indentation += 2;
    bufferText = formatValue(buffer, recurseTimes);
    _indentation -= 2;
  }
  output->push_back(u"[buffer]: " + bufferText);
}

// items is a flat list, key then value: [k1, v1, k2, v2] gives two bracketed pairs. An odd item at
// the end is dropped by the division.
void Inspector::formatIteratorPairs(v8::Local<v8::Array> items,
                                    int recurseTimes,
                                    std::vector<Text>* output) {
  size_t count = items->Length() / 2;
  size_t shown = count < _maxArrayLength ? count : _maxArrayLength;
  _indentation += 2;
  for (size_t i = 0; i < shown; ++i) {
    std::vector<Text> pair;
    for (uint32_t at = 0; at < 2; ++at) {
      v8::Local<v8::Value> value;
      if (!items->Get(_context, static_cast<uint32_t>(2 * i) + at)
               .ToLocal(&value)) {
        value = v8::Undefined(_isolate);
      }
      pair.push_back(formatValue(value, recurseTimes));
    }
    output->push_back(reduceToSingleString(pair, Text(), ascii("["), ascii("]"),
                                           Extras::kArray, recurseTimes,
                                           v8::Local<v8::Object>()));
  }
  _indentation -= 2;
  if (count > shown) {
    output->push_back(ascii("... ") + plural(count - shown, "more item"));
  }
}

// Entries of a set (step 1) or of a map (step 2), whose keys and values alternate in items: length
// 4 with pairs is 2 entries. The maximum applies to entries, not to items.
void Inspector::formatCollection(v8::Local<v8::Array> items, bool pairs,
                                 int recurseTimes, std::vector<Text>* output) {
  uint32_t step = pairs ? 2 : 1;
  size_t count = items->Length() / step;
  size_t shown = count < _maxArrayLength ? count : _maxArrayLength;
  _indentation += 2;
  for (size_t i = 0; i < shown; ++i) {
    v8::Local<v8::Value> key;
    if (!items->Get(_context, static_cast<uint32_t>(i * step)).ToLocal(&key)) {
      // Breaking instead of returning lets the indentation below be restored.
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

Text Inspector::arrayBufferContents(const uint8_t* data, size_t length) {
  Text out = ascii("[Uint8Contents]: <");
  size_t shown = length < _maxArrayLength ? length : _maxArrayLength;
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

// Gives [class A extends B] for classes and [Function: f] or its async and generator forms for the
// rest. hasConstructor false marks the value as having a null prototype.
Text Inspector::functionBase(v8::Local<v8::Function> function,
                             bool hasConstructor, const Text& constructor,
                             const Text& tag) {
  Text name;
  // An own name string wins, even over the name in the source. An accessor or a missing name comes
  // back empty, and then the engine's own record is used; an own name of another type leaves the
  // function anonymous.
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
  // Classes are told apart by source text. A method such as classify() {} also starts with
  // "class", so the part before the first brace must hold no parenthesis: here it is "ify() " and
  // the function form is used.
  if (code.compare(0, 5, u"class") == 0 && !code.empty() &&
      code.back() == u'}') {
    Text head =
        code.substr(5, code.find(u'{') == Text::npos ? 0 : code.find(u'{') - 5);
    if (code.find(u'{') != Text::npos && head.find(u'(') == Text::npos) {
      Text base = u"class " + (name.empty() ? ascii("(anonymous)") : name);
      if (hasConstructor && constructor != u"Function")
        base += u" [" + constructor + u"]";
      if (!tag.empty() && constructor != tag) base += u" [" + tag + u"]";
      if (hasConstructor) {
        // The prototype of a derived class is its parent class. A class without extends has
        // Function.prototype there, which is a function with an empty name, so the length check
        // drops it.
        v8::Local<v8::Value> parent = function->GetPrototype();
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
  Text type = ascii("Function");
  // Generator goes in front first and Async after it, so an async generator reads
  // AsyncGeneratorFunction.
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

// The stack text serves as the base. keys is changed in place: entries the stack already shows are
// taken out, cause and errors are put in, so the caller must list properties after this call.
Text Inspector::errorBase(v8::Local<v8::Object> error, bool hasConstructor,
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
      // A value that script changed after the stack was captured is not found in it, so its key
      // stays and the new value is shown.
      if (textIfString(read(listed, true), &value) &&
          stack.find(value) != Text::npos) {
        // erase invalidates the iterator; the break below leaves the loop before it is used again.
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
  // cause is not enumerable when the constructor sets it, so a listing of enumerable keys would
  // miss it; the listedKey check avoids showing it twice. The errors of an AggregateError are
  // handled alike.
  if (error->HasOwnProperty(_context, newKey(_isolate, "cause"))
          .FromMaybe(false) &&
      !listedKey("cause")) {
    keys->push_back(newKey(_isolate, "cause"));
  }
  v8::Local<v8::Value> errors = read("errors", false);
  if (!errors.IsEmpty() && errors->IsArray() && !listedKey("errors")) {
    keys->push_back(newKey(_isolate, "errors"));
  }
  // A subclass without a name of its own shows its class too.
  if (hasConstructor && constructor != name && !name.empty() &&
      stack.compare(0, name.size(), name) == 0 && name.size() >= 5 &&
      name.compare(name.size() - 5, 5, u"Error") == 0) {
    Text rest = stack.substr(name.size());
    // With name Error, class ValidationError contains it and "Error: bad" becomes
    // "ValidationError: bad"; class Oops does not and gives "Oops [Error]: bad".
    if (constructor.find(name) != Text::npos) {
      stack = constructor + rest;
    } else {
      stack = constructor + u" [" + name + u"]" + rest;
    }
  }
  // Stack frames are looked for after the message, so a message with a line starting "    at" does
  // not count as one. An error with no frames is put in brackets: [Error: bad].
  size_t from = 0;
  if (hasMessage && !message.empty()) {
    size_t at = stack.find(message);
    if (at != Text::npos) from = at + message.size();
  }
  if (stack.find(u"\n    at", from) == Text::npos) stack = u"[" + stack + u"]";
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

// object must be a boxed primitive: whatever is none of the first four kinds is cast to a symbol
// object.
Text Inspector::boxedBase(v8::Local<v8::Object> object, bool hasConstructor,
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
    value = ascii(object.As<v8::BooleanObject>()->ValueOf() ? "true" : "false");
  } else if (object->IsBigIntObject()) {
    type = "BigInt";
    value = bigIntText(_isolate, object.As<v8::BigIntObject>()->ValueOf());
  } else {
    type = "Symbol";
    value = symbolText(_isolate, object.As<v8::SymbolObject>()->ValueOf());
  }
  Text base = u"[" + ascii(type);
  // new Number(3) gives [Number: 3]; an instance of a subclass Foo gives [Number (Foo): 3].
  if (!hasConstructor) {
    base += ascii(" (null prototype)");
  } else if (constructor != ascii(type)) {
    base += u" (" + constructor + u")";
  }
  base += u": " + value + u"]";
  if (!tag.empty() && constructor != tag) base += u" [" + tag + u"]";
  return base;
}

// Source and flags come from the engine, so properties that script puts over source or flags have
// no effect.
Text Inspector::regExpText(v8::Local<v8::RegExp> regexp) {
  Text out = u"/" + textOf(_isolate, regexp->GetSource()) + u"/";
  int flags = regexp->GetFlags();
  struct Flag {
    int bit;
    char16_t letter;
  };
  // Table order is output order, which keeps the letters alphabetical whatever order the literal
  // used: /a/yg shows as /a/gy.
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
