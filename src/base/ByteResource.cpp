#include "base/ByteResource.h"

#include <cstdlib>
#include <new>
#include <unordered_set>

namespace {

// Every live resource, so that one of ours can be told from the engine's
// own external strings without type information. A process runs one task
// on one thread.
std::unordered_set<const v8::String::ExternalOneByteStringResource*>&
liveResources() {
  static std::unordered_set<const v8::String::ExternalOneByteStringResource*>
      resources;
  return resources;
}

// Bytes held by resources whose strings the engine has not disposed of.
// The engine is told of them, but it only collects for external memory
// through incremental marking, which a script busy in one long turn never
// lets finish: a loop of large reads would hold every buffer it ever read.
// So past a budget above what was held after the last collection one is
// asked for at once.
constexpr size_t kCollectionBudget = 32 << 20;
size_t heldBytes = 0;
size_t collectionPoint = kCollectionBudget;

void collectIfDue(v8::Isolate* isolate, size_t adding) {
  if (heldBytes + adding <= collectionPoint) return;
  isolate->MemoryPressureNotification(v8::MemoryPressureLevel::kCritical);
  // Strings still reachable keep their bytes; the next collection waits for
  // another budget's worth, so holding many costs no collection per string.
  collectionPoint = heldBytes + kCollectionBudget;
}

}  // namespace

ByteResource::ByteResource(v8::Isolate* isolate, char* data, size_t length,
                           size_t capacity, Release release)
    : _isolate(isolate),
      _data(data),
      _length(length),
      _capacity(capacity),
      _release(release) {}

ByteResource::~ByteResource() { _release(_data, _capacity); }

v8::MaybeLocal<v8::String> ByteResource::newString(v8::Isolate* isolate,
                                                   char* data, size_t length,
                                                   size_t capacity,
                                                   Release release) {
  // The engine disposes of nothing it refuses, and makes an empty string
  // without keeping the resource.
  if (length == 0 || length > static_cast<size_t>(v8::String::kMaxLength)) {
    release(data, capacity);
    if (length == 0) return v8::String::Empty(isolate);
    return v8::MaybeLocal<v8::String>();
  }
  collectIfDue(isolate, capacity);
  ByteResource* resource =
      new (std::nothrow) ByteResource(isolate, data, length, capacity, release);
  if (resource == nullptr) {
    release(data, capacity);
    return v8::MaybeLocal<v8::String>();
  }
  v8::Local<v8::String> string;
  if (!v8::String::NewExternalOneByte(isolate, resource).ToLocal(&string)) {
    delete resource;
    return v8::MaybeLocal<v8::String>();
  }
  resource->track();
  return string;
}

ByteResource* ByteResource::of(v8::Local<v8::String> string) {
  if (!string->IsExternalOneByte()) return nullptr;
  const v8::String::ExternalOneByteStringResource* resource =
      string->GetExternalOneByteStringResource();
  if (liveResources().count(resource) == 0) return nullptr;
  // Ours, and the string that holds it is alive: the data never changes.
  return static_cast<ByteResource*>(
      const_cast<v8::String::ExternalOneByteStringResource*>(resource));
}

ByteResource* ByteResource::share(v8::Isolate* isolate,
                                  v8::Local<v8::String> string) {
  if (ByteResource* resource = of(string)) return resource;
  // Strings still in the young generation may not be made external.
  if (!string->IsOneByte() ||
      static_cast<size_t>(string->Length()) < kMinimumLength ||
      !string->CanMakeExternal()) {
    return nullptr;
  }
  size_t length = static_cast<size_t>(string->Length());
  collectIfDue(isolate, length);
  char* data = static_cast<char*>(malloc(length));
  if (data == nullptr) return nullptr;
  string->WriteOneByte(isolate, reinterpret_cast<uint8_t*>(data), 0,
                       static_cast<int>(length),
                       v8::String::NO_NULL_TERMINATION);
  ByteResource* resource =
      new (std::nothrow) ByteResource(isolate, data, length, length, freeData);
  if (resource == nullptr) {
    free(data);
    return nullptr;
  }
  if (!string->MakeExternal(resource)) {
    delete resource;
    return nullptr;
  }
  resource->track();
  return resource;
}

void ByteResource::track() {
  liveResources().insert(this);
  heldBytes += _capacity;
  _isolate->AdjustAmountOfExternalAllocatedMemory(
      static_cast<int64_t>(_capacity));
}

void ByteResource::freeData(char* data, size_t) { free(data); }

void ByteResource::release() {
  if (--_refCount == 0) delete this;
}

void ByteResource::Dispose() {
  liveResources().erase(this);
  heldBytes -= _capacity;
  // Once many have gone, the budget counts from what is still held.
  if (heldBytes + kCollectionBudget < collectionPoint) {
    collectionPoint = heldBytes + kCollectionBudget;
  }
  _isolate->AdjustAmountOfExternalAllocatedMemory(
      -static_cast<int64_t>(_capacity));
  release();
}
