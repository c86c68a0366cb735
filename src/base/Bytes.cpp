#include "base/Bytes.h"

#include <cstdlib>
#include <cstring>

namespace {

// Copies below this are cheaper than a backing store of their own.
constexpr size_t kOwnStoreLength = 4096;

void freeStore(void* data, size_t, void*) { free(data); }

void freeToAllocator(void* data, size_t length, void* allocator) {
  static_cast<v8::ArrayBuffer::Allocator*>(allocator)->Free(data, length);
}

}  // namespace

bool ByteView::set(v8::Local<v8::Value> value) {
  _store.reset();
  _data = nullptr;
  _length = 0;
  size_t offset = 0;
  v8::Local<v8::ArrayBuffer> buffer;
  if (value->IsArrayBuffer()) {
    buffer = value.As<v8::ArrayBuffer>();
    _length = buffer->ByteLength();
  } else if (value->IsArrayBufferView()) {
    v8::Local<v8::ArrayBufferView> view = value.As<v8::ArrayBufferView>();
    // Buffer() moves a small view's bytes off the engine's heap, so the
    // pointer below stays valid.
    buffer = view->Buffer();
    offset = view->ByteOffset();
    _length = view->ByteLength();
  } else {
    return false;
  }
  _store = buffer->GetBackingStore();
  // A detached buffer holds nothing, whatever the view says.
  if (_store->Data() == nullptr || offset + _length > _store->ByteLength()) {
    _length = 0;
    return true;
  }
  _data = static_cast<const char*>(_store->Data()) + offset;
  return true;
}

v8::Local<v8::ArrayBuffer> newArrayBufferOver(v8::Isolate* isolate, char* data,
                                              size_t length) {
  if (length < kOwnStoreLength) {
    v8::Local<v8::ArrayBuffer> buffer = v8::ArrayBuffer::New(isolate, length);
    if (length != 0) memcpy(buffer->Data(), data, length);
    free(data);
    return buffer;
  }
  std::shared_ptr<v8::BackingStore> store =
      v8::ArrayBuffer::NewBackingStore(data, length, freeStore, nullptr);
  return v8::ArrayBuffer::New(isolate, std::move(store));
}

v8::Local<v8::ArrayBuffer> newArrayBufferCopy(v8::Isolate* isolate,
                                              const char* data, size_t length) {
  if (length < kOwnStoreLength) {
    v8::Local<v8::ArrayBuffer> buffer = v8::ArrayBuffer::New(isolate, length);
    if (length != 0) memcpy(buffer->Data(), data, length);
    return buffer;
  }
  // Memory from the isolate's allocator (which counts it against the
  // task's limit), not zeroed first, and a failure that is a result.
  v8::ArrayBuffer::Allocator* allocator = isolate->GetArrayBufferAllocator();
  void* copy = allocator->AllocateUninitialized(length);
  if (copy == nullptr) return v8::Local<v8::ArrayBuffer>();
  memcpy(copy, data, length);
  std::shared_ptr<v8::BackingStore> store = v8::ArrayBuffer::NewBackingStore(
      copy, length, freeToAllocator, allocator);
  return v8::ArrayBuffer::New(isolate, std::move(store));
}

namespace {

v8::Local<v8::Uint8Array> wholeArray(v8::Local<v8::ArrayBuffer> buffer) {
  if (buffer.IsEmpty()) return v8::Local<v8::Uint8Array>();
  return v8::Uint8Array::New(buffer, 0, buffer->ByteLength());
}

}  // namespace

v8::Local<v8::Uint8Array> newUint8ArrayOver(v8::Isolate* isolate, char* data,
                                            size_t length) {
  return wholeArray(newArrayBufferOver(isolate, data, length));
}

v8::Local<v8::Uint8Array> newUint8ArrayCopy(v8::Isolate* isolate,
                                            const char* data, size_t length) {
  return wholeArray(newArrayBufferCopy(isolate, data, length));
}
