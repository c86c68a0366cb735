// ByteResource: the bytes behind a large byte string, kept outside the
// engine's heap so that received or read data becomes a string without a
// copy, and such a string can be written out again without one.
//
// Ownership: the resource owns its buffer and counts references. The string
// holds one from creation until the engine disposes of it; each operation
// that still reads the bytes (a write in flight) holds another. The buffer
// goes back through the release function given at creation when the last
// reference is dropped. A resource is made either with its string, over a
// buffer filled by a read, or for an existing string, which the engine then
// turns into an external one in place. The engine is told of the buffer's size
// while the string holds it, so that collection keeps pace with the memory it
// frees.
#pragma once

#include <v8.h>

#include <cstddef>

class ByteResource final : public v8::String::ExternalOneByteStringResource {
 public:
  typedef void (*Release)(char* data, size_t capacity);

  // Payloads shorter than this are copied into an ordinary string: below it
  // the bookkeeping of an external string costs more than the copy.
  static constexpr size_t kMinimumLength = 16384;

  // A one-byte string over data[0, length) that takes ownership of data (a
  // buffer of capacity bytes, handed back through release). On failure
  // (too long, no memory) data has been released already.
  static v8::MaybeLocal<v8::String> newString(v8::Isolate* isolate, char* data,
                                              size_t length, size_t capacity,
                                              Release release);
  // The resource behind string when it was made by newString, else null.
  static ByteResource* of(v8::Local<v8::String> string);
  // The same, but a long one-byte string the engine has kept through a
  // collection (one likely to be written again) is first moved into a
  // resource of its own. Null when the caller is to copy the string.
  static ByteResource* share(v8::Isolate* isolate,
                             v8::Local<v8::String> string);

  // The release function for a buffer from malloc.
  static void freeData(char* data, size_t capacity);

  // A reference for an operation that reads the bytes after the string may
  // have gone; dropped with release().
  void retain() { ++_refCount; }
  void release();

  const char* data() const override { return _data; }
  size_t length() const override { return _length; }
  // Called by the engine once the string is gone.
  void Dispose() override;

 private:
  ByteResource(v8::Isolate* isolate, char* data, size_t length, size_t capacity,
               Release release);
  ~ByteResource() override;
  // Counts the resource, now owned by its string, as live and held.
  void track();

  v8::Isolate* _isolate;
  char* _data;
  size_t _length;
  size_t _capacity;
  Release _release;
  int _refCount = 1;
};
