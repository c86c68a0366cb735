// ValueCodec: the binary form of script values that cross between tasks.
//
// Every value is a 4-byte ValueTag followed by its payload; integers are
// 4 bytes and numbers 8-byte doubles, all little-endian; strings are UTF-8
// with a 4-byte byte length. Arrays and objects carry a 4-byte count and
// then their elements, or key/value pairs, encoded the same way. Errors
// travel as their error description (a plain object). Functions are not
// copied: they become exports of the sending task and travel as their
// export id; the receiver gets an import proxy in their place.
//
//   0 Undefined  -            5 Number    double
//   1 Null       -            6 String    int32 n, n bytes
//   2 Boolean    1 byte       7 Array     int32 n, n values
//   3 Int32      int32        8 Object    int32 n, n (key, value) pairs
//   4 Uint32     uint32       9 Function  exportid_t
//
// The encoder refuses values nested deeper than kMaxNestingDepth (which
// catches cycles) or larger than kMaxEncodedSize with a RangeError and then
// appends nothing. The decoder never reads outside its buffer: malformed or
// truncated input yields undefined for whatever is left.
#pragma once

#include <v8.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tasks/PacketChannel.h"
#include "runtime/Task.h"

enum class ValueTag : int32_t {
  Undefined = 0,
  Null = 1,
  Boolean = 2,
  Int32 = 3,
  Uint32 = 4,
  Number = 5,
  String = 6,
  Array = 7,
  Object = 8,
  Function = 9,
};

constexpr int kMaxNestingDepth = 1000;
constexpr size_t kMaxEncodedSize = size_t(1) << 30;

// Appends the encoding of value to *buffer; functions in it become exports
// held by `peer`. Returns false, having appended nothing, for an empty
// value or when the value cannot be sent (*exception then holds the
// RangeError). A property whose read threw is written as undefined and the
// first such exception is left in *exception while the result is true. The
// encoder never leaves an exception pending; the caller throws or reports.
bool encodeValue(Task* task, int32_t peer, PacketBuffer* buffer,
                 v8::Local<v8::Value> value,
                 v8::Local<v8::Value>* exception);

// encodeValue for an array of `count` values, without making the array.
bool encodeList(Task* task, int32_t peer, PacketBuffer* buffer,
                const v8::Local<v8::Value>* values, size_t count,
                v8::Local<v8::Value>* exception);

// The elements of the array at the start of data, appended to *values in
// the caller's handle scope (missing ones as undefined); false when data
// does not hold an array.
bool decodeList(Task* task, int32_t peer, const char* data, size_t length,
                std::vector<v8::Local<v8::Value>>* values);

// Decodes one value from the start of data; bytes after it are ignored.
// Functions become import proxies for exports of `peer`.
v8::Local<v8::Value> decodeValue(Task* task, int32_t peer, const char* data,
                                 size_t length);
