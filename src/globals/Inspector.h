// The Inspector: the view of one value (InspectView.cpp walks values and
// objects, InspectKinds.cpp lists the entries and bases of the built-in
// kinds). Inside the globals layer only; the console uses Inspect.h.
#pragma once

#include <v8.h>

#include <string>
#include <utility>
#include <vector>

#include "globals/Inspect.h"
#include "globals/InspectText.h"

constexpr size_t kMaxStringLength = 10000;
constexpr size_t kMinLineWidth = 16;
// Nesting shown at most, whatever the depth asked for: the view recurses
// on the native stack.
constexpr int kMaxNesting = 256;
// Past this many characters of output, every further object is shown by
// its name only, so a huge graph cannot make the text grow without bound.
constexpr size_t kBudget = size_t(1) << 26;

enum class Extras { kObject, kArray };

// Whether a constructor's name is one of the engine's built-in classes:
// their toString is known, and their prototypes are not listed.
bool isBuiltInConstructor(const Text& name);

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
  Text formatValue(v8::Local<v8::Value> value, int recurseTimes);

  Text circularIndex(v8::Local<v8::Object> object);

  Text formatProxy(v8::Local<v8::Proxy> proxy, int recurseTimes);

  // A quoted string; fullLength is the length of the whole string when
  // text holds only its first kMaxStringLength units.
  Text formatString(const Text& value, bool quoted, size_t fullLength = 0);

  Text formatPrimitive(v8::Local<v8::Value> value);

  // The name of the nearest constructor data property on the prototype
  // chain, or false when the object has no prototype. With protoProps (for
  // showHidden), the non-function properties of the prototypes on the way
  // there go into it, unless the first one is a built-in class's own.
  bool constructorName(v8::Local<v8::Object> object, Text* name,
                       int recurseTimes = 0,
                       std::vector<Text>* protoProps = nullptr);

  // The properties of holder and up to two prototypes above it, until a
  // built-in class's prototype, that main does not have itself (nor a
  // prototype nearer to it), functions left out.
  void prototypeProperties(v8::Local<v8::Object> main,
                           v8::Local<v8::Object> holder, int recurseTimes,
                           std::vector<Text>* output);

  // Symbol.toStringTag when it is a string data property that is not an
  // own enumerable one (which is listed anyway).
  Text toStringTag(v8::Local<v8::Object> object);

  static Text prefix(bool hasConstructor, const Text& constructor,
                     const Text& tag, const char* fallback,
                     const Text& size = Text());

  // Own keys: enumerable ones (all of them with showHidden), strings first,
  // then symbols; indices are left out when skipIndices.
  std::vector<v8::Local<v8::Value>> ownKeys(v8::Local<v8::Object> object,
                                            bool skipIndices);

  OwnProperty readProperty(v8::Local<v8::Object> object,
                           v8::Local<v8::Name> key);

  Text keyText(v8::Local<v8::Value> key, bool enumerable);

  Text formatProperty(const OwnProperty& property, int recurseTimes);

  Text formatNamedProperty(v8::Local<v8::Object> object,
                           v8::Local<v8::Value> key, int recurseTimes);

  Text formatNamedValue(const char* name, v8::Local<v8::Value> value,
                        int recurseTimes);

  // --- lists of entries

  void formatArray(v8::Local<v8::Array> array, int recurseTimes,
                   std::vector<Text>* output);

  // The elements, and with showHidden what the getters of the view give.
  void formatTypedArray(v8::Local<v8::TypedArray> array, int recurseTimes,
                        std::vector<Text>* output);

  void formatCollection(v8::Local<v8::Array> items, bool pairs,
                        int recurseTimes, std::vector<Text>* output);

  // The entries of an entries() iterator: each pair as a two-element list.
  void formatIteratorPairs(v8::Local<v8::Array> items, int recurseTimes,
                           std::vector<Text>* output);

  Text arrayBufferContents(const uint8_t* data, size_t length);

  // --- bases

  Text functionBase(v8::Local<v8::Function> function, bool hasConstructor,
                    const Text& constructor, const Text& tag);

  Text errorBase(v8::Local<v8::Object> error, bool hasConstructor,
                 const Text& constructor,
                 std::vector<v8::Local<v8::Value>>* keys);

  Text boxedBase(v8::Local<v8::Object> object, bool hasConstructor,
                 const Text& constructor, const Text& tag);

  Text regExpText(v8::Local<v8::RegExp> regexp);

  // --- one object

  enum class Contents {
    kNone,
    kArray,
    kTypedArray,
    kSet,
    kMap,
    kIterator,
    kArrayBuffer,
    kPromise,
    kWeak
  };

  Text formatRaw(v8::Local<v8::Object> object, int recurseTimes);

  // The property key of element index ("0", "1", ...); false when the
  // engine cannot make it.
  bool indexKey(uint32_t index, v8::Local<v8::String>* key);

  // Whether element i of an array is a number or a bigint (read without
  // running script); such arrays align their columns to the right.
  bool numericElement(v8::Local<v8::Object> array, uint32_t i);

  std::vector<Text> groupArrayElements(const std::vector<Text>& output,
                                       v8::Local<v8::Object> array);

  Text reduceToSingleString(std::vector<Text> output, const Text& base,
                            const Text& open, const Text& close, Extras extras,
                            int recurseTimes, v8::Local<v8::Object> array);

  bool belowBreakLength(const std::vector<Text>& output, size_t start,
                        const Text& base);

  v8::Isolate* _isolate;
  v8::Local<v8::Context> _context;
  int _depth;
  size_t _maxArrayLength;
  int _breakLength;
  bool _showHidden;
  bool _showProxy;
  int _indentation = 0;
  int _currentDepth = 0;
  size_t _spent = 0;
  std::vector<v8::Local<v8::Object>> _seen;
  std::vector<std::pair<v8::Local<v8::Object>, int>> _circular;
};
