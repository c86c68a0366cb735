// ValueDecoder: reads script values in the binary form of ValueFormat.h.
//
// The decoder never reads outside its buffer: malformed or truncated input
// yields undefined for whatever is left; a value of the later tags that is
// malformed (a byte count that is no multiple of its element size, an
// unknown view kind, a regular expression the engine refuses, an error
// whose name or message is not a string) is undefined. Everything it makes
// is charged against the delegate's budget first; a message that would
// make more is refused whole.
#pragma once

#include <v8.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/TaskLimits.h"
#include "tasks/ValueFormat.h"

class Task;

// What the decoder asks of whoever it decodes for, in the manner of
// v8::ValueDeserializer::Delegate.
class DecoderDelegate {
 public:
  // The function that stands for the sender's export `id` (empty: the
  // value reads as undefined).
  virtual v8::MaybeLocal<v8::Function> importFunction(exportid_t id) = 0;
  // What one message may decode to.
  virtual DecodeBudget decodeBudget() = 0;
  // The message would decode to more than `bound` of `what` ("objects",
  // "functions", "bytes"); the decoder gives back nothing for it.
  virtual void refuse(const char* what, uint64_t bound) = 0;
  // A message was decoded within the budget, charged `made` of it.
  virtual void decoded(const DecodeBudget& made) {}

 protected:
  ~DecoderDelegate() = default;
};

// Decodes one value from the start of data; bytes after it are ignored.
// Empty when the message was refused.
v8::Local<v8::Value> decodeValue(Task* task, DecoderDelegate* delegate,
                                 const char* data, size_t length);

// The elements of the array at the start of data, appended to *values in
// the caller's handle scope (missing ones as undefined); false when data
// does not hold an array or the message was refused.
bool decodeList(Task* task, DecoderDelegate* delegate, const char* data,
                size_t length, std::vector<v8::Local<v8::Value>>* values);
