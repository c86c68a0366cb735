// ValueEncoder: writes script values in the binary form of ValueFormat.h.
//
// The encoder refuses values nested deeper than kMaxNestingDepth (which
// catches cycles) or larger than kMaxEncodedSize with a RangeError and then
// appends nothing. It never leaves an exception pending; the caller throws
// or reports. A function in the value is the delegate's to export.
#pragma once

#include <v8.h>

#include <cstddef>

#include "tasks/PacketBuffer.h"
#include "tasks/ValueFormat.h"

class Task;

// What the encoder asks of whoever it encodes for, in the manner of
// v8::ValueSerializer::Delegate (the peers of a task implement it for one
// neighbour; tests and the fuzz target have their own).
class EncoderDelegate {
 public:
  // The id a function of the value travels as; each call counts one
  // reference the receiver will hold.
  virtual exportid_t exportFunction(v8::Local<v8::Function> function) = 0;
  // The encoding that wrote function `id` was abandoned: nothing is sent,
  // and the reference counted for it goes back.
  virtual void releaseExport(exportid_t id) = 0;

 protected:
  ~EncoderDelegate() = default;
};

// Appends the encoding of value to *buffer. Returns false, having appended
// nothing, for an empty value or when the value cannot be sent (*exception
// then holds the RangeError). A property whose read threw is written as
// undefined and the first such exception is left in *exception while the
// result is true.
bool encodeValue(Task* task, EncoderDelegate* delegate, PacketBuffer* buffer,
                 v8::Local<v8::Value> value, v8::Local<v8::Value>* exception);

// encodeValue for an array of `count` values, without making the array.
bool encodeList(Task* task, EncoderDelegate* delegate, PacketBuffer* buffer,
                const v8::Local<v8::Value>* values, size_t count,
                v8::Local<v8::Value>* exception);
