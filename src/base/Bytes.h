// Bytes: script byte containers (ArrayBuffer, typed arrays, DataView) seen
// from native code, and Uint8Arrays made over native memory.
#pragma once

#include <v8.h>

#include <cstddef>
#include <memory>

// The bytes a script value holds when it is an ArrayBuffer or a view of one
// (only the view's window). The backing store keeps them alive for as long
// as the ByteView lives, even if the script detaches the buffer.
struct ByteView {
  std::shared_ptr<v8::BackingStore> _store;
  const char* _data = nullptr;
  size_t _length = 0;

  // False, leaving the view empty, for any other value.
  bool set(v8::Local<v8::Value> value);
};

// An ArrayBuffer over data[0, length), which it takes over: data came from
// malloc and is freed when the engine lets go of the buffer (possibly on
// another thread). Short data is copied and freed at once. On failure data
// is freed and the handle is empty.
v8::Local<v8::ArrayBuffer> newArrayBufferOver(v8::Isolate* isolate, char* data,
                                              size_t length);
// An ArrayBuffer holding a copy of data[0, length); empty when memory for it
// cannot be had (never a process-ending failure).
v8::Local<v8::ArrayBuffer> newArrayBufferCopy(v8::Isolate* isolate,
                                              const char* data, size_t length);

// The same as a Uint8Array over the whole buffer.
v8::Local<v8::Uint8Array> newUint8ArrayOver(v8::Isolate* isolate, char* data,
                                            size_t length);
v8::Local<v8::Uint8Array> newUint8ArrayCopy(v8::Isolate* isolate,
                                            const char* data, size_t length);
