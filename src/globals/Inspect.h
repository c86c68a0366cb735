// Text of values for console output, in the form Node.js users know from
// console.log: format strings (%s %d %i %f %j %o %O %c %%) and a readable,
// bounded view of any value.
//
// The view never runs script: no getter is called (accessors show as
// [Getter], [Setter] or [Getter/Setter]), proxies show their target,
// collections and typed arrays are read through the engine, and cycles
// show as [Circular *n] with <ref *n> on the object they lead back to.
// Only the format directives that convert by definition (%s of an object
// with its own toString, %d, %i, %f and %j) call into script, as they do
// in Node.js; an exception there is left pending for the caller.
//
// Limits: nesting beyond the depth (2, or 4 for %o) shows as [Object] or
// [Array]; 100 entries per array, map or set and 10,000 characters per
// string are shown, then "... n more"; lines break at 80 columns.
#pragma once

#include <v8.h>

#include <string>

struct InspectOptions {
  static constexpr int kUnlimited = 1 << 30;
  // Levels shown below the value: 0 shows only its own entries, -1 not
  // even those (an object is just named), kUnlimited all of them.
  int depth = 2;
  bool showHidden = false;
  bool showProxy = false;
  size_t maxArrayLength = 100;  // entries of arrays, maps and sets shown
  int breakLength = 80;         // columns before a list breaks into lines
};

// An own property read through its descriptor, so no getter runs.
struct OwnProperty {
  bool exists = false;
  bool enumerable = false;
  v8::Local<v8::Value> value;  // empty for an accessor
  bool getter = false;
  bool setter = false;
};
OwnProperty readOwnProperty(v8::Local<v8::Context> context,
                            v8::Local<v8::Object> object,
                            v8::Local<v8::Name> key);
// The value of a data property found on the object or its prototypes (only
// its own, with ownOnly), read without running script: empty when absent
// or when it is an accessor.
v8::Local<v8::Value> dataProperty(v8::Local<v8::Context> context,
                                  v8::Local<v8::Object> object,
                                  v8::Local<v8::Name> key, bool ownOnly);
// How an accessor property shows ("[Getter]", "[Setter]" or
// "[Getter/Setter]"); null for a data property.
const char16_t* accessorText(const OwnProperty& property);

// The text console.log writes for its arguments, starting at first; false
// with an exception pending when a conversion the format asks for threw.
bool formatArguments(v8::Isolate* isolate,
                     const v8::FunctionCallbackInfo<v8::Value>& info, int first,
                     std::u16string* out);

// The view of one value.
void inspectValue(v8::Isolate* isolate, v8::Local<v8::Value> value,
                  const InspectOptions& options, std::u16string* out);
