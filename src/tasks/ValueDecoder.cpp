#include "tasks/ValueDecoder.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/Bytes.h"
#include "base/Errors.h"
#include "base/SharedBlock.h"
#include "base/Strings.h"
#include "runtime/Task.h"
#include "tasks/PacketChannel.h"

namespace {

using ValueFormat::kMaxStackBytes;
using ValueFormat::kSharedPieceLength;
using ValueFormat::stackPosition;

// What the engine allocates for what the decoder makes, charged to the
// budget's bytes before it is made: upper bounds, so that a message within
// its budget grows the heap by a small multiple of its charge at most (the
// table of hostile shapes in the codec test holds the decoder to that).
//
// An object, array, map, set or view itself; a date.
constexpr uint64_t kObjectCost = 64;
constexpr uint64_t kDateCost = 128;
// A string's header; its bytes count too (a two-byte string may take
// twice its UTF-8 bytes).
constexpr uint64_t kStringCost = 16;
// A named property: its field, and the shape, descriptor and transition
// the engine makes for it when no earlier object had that shape (or its
// entry in a dictionary); its name is copied into the table of
// internalized names as well.
constexpr uint64_t kPropertyCost = 96;
constexpr uint64_t kNameCost = 32;
// An element slot of a fast array or object.
constexpr uint64_t kSlotCost = 8;
// An element kept in a dictionary, and the dictionary itself.
constexpr uint64_t kSparseCost = 48;
constexpr uint64_t kDictionaryCost = 128;
// An entry of a Map or Set, whose table doubles as it grows.
constexpr uint64_t kEntryCost = 64;
// An ArrayBuffer and the record of its backing store (its bytes count too).
constexpr uint64_t kBufferCost = 160;
constexpr uint64_t kErrorCost = 256;
// An import proxy: the function and its record.
constexpr uint64_t kProxyCost = 768;

// How the engine keeps an object's elements, as it decides (V8's
// ShouldConvertToSlowElements): a fast backing store grown to about 1.5
// times the largest index, while each new index lies within kMaxGap of the
// capacity and the store stays small or dense enough; otherwise a
// dictionary. An object with a few large indices is charged the whole
// store the engine makes for them.
class ElementsCost {
 public:
  // The cost of adding an element at index.
  uint64_t add(uint32_t index) {
    uint64_t cost = 0;
    if (_sparse) {
      cost = kSparseCost;
    } else if (index < _capacity) {
      cost = 0;
    } else {
      uint64_t grown = uint64_t(index) + 1 + (uint64_t(index) + 1) / 2 + 16;
      if (index - _capacity >= kMaxGap ||
          (grown > kMaxUncheckedFast && grown >= kDenseFactor * (_used + 1))) {
        // The present elements move into a dictionary.
        _sparse = true;
        cost = kDictionaryCost + kSparseCost * (_used + 1);
      } else {
        cost = (grown - _capacity) * kSlotCost;
        _capacity = grown;
      }
    }
    ++_used;
    return cost;
  }

 private:
  static constexpr uint64_t kMaxGap = 1024;
  static constexpr uint64_t kMaxUncheckedFast = 5000;
  // A larger fast store needs at least one element in this many slots.
  static constexpr uint64_t kDenseFactor = 27;
  uint64_t _capacity = 0;
  uint64_t _used = 0;
  bool _sparse = false;
};

class Decoder {
 public:
  Decoder(Task* task, DecoderDelegate* delegate, const char* data,
          size_t length)
      : _task(task),
        _isolate(task->isolate()),
        _context(_isolate->GetCurrentContext()),
        _delegate(delegate),
        _data(data),
        _length(length),
        _stackBase(stackPosition()),
        _budget(delegate->decodeBudget()) {}

  // What the message would have made too much of, or null.
  const char* refused() const { return _refused; }
  const DecodeBudget& made() const { return _made; }
  uint64_t bound() const { return _bound; }

  v8::Local<v8::Value> read(int depth) {
    if (_offset >= _length) return v8::Undefined(_isolate);
    int32_t tag;
    if (!take(&tag, 4)) return v8::Undefined(_isolate);
    if (tag == static_cast<int32_t>(ValueTag::Array)) return readArray(depth);
    if (tag == static_cast<int32_t>(ValueTag::Object)) return readObject(depth);
    if (tag == static_cast<int32_t>(ValueTag::Map) ||
        tag == static_cast<int32_t>(ValueTag::Set)) {
      return readCollection(tag, depth);
    }
    if (tag == static_cast<int32_t>(ValueTag::Error)) return readError(depth);
    return readLeaf(tag);
  }

 private:
  __attribute__((noinline)) v8::Local<v8::Value> readLeaf(int32_t tag) {
    switch (static_cast<ValueTag>(tag)) {
      case ValueTag::Undefined:
        return v8::Undefined(_isolate);
      case ValueTag::Null:
        return v8::Null(_isolate);
      case ValueTag::Boolean: {
        char byte;
        if (!take(&byte, 1)) break;
        return v8::Boolean::New(_isolate, byte != 0);
      }
      case ValueTag::Int32: {
        int32_t value;
        if (!take(&value, 4)) break;
        return v8::Integer::New(_isolate, value);
      }
      case ValueTag::Uint32: {
        uint32_t value;
        if (!take(&value, 4)) break;
        return v8::Integer::NewFromUnsigned(_isolate, value);
      }
      case ValueTag::Number: {
        double value;
        if (!take(&value, 8)) break;
        return v8::Number::New(_isolate, value);
      }
      case ValueTag::String:
        return readString();
      case ValueTag::Function: {
        exportid_t id;
        if (!take(&id, 4) || !charge(0, 1, kProxyCost)) break;
        v8::Local<v8::Function> proxy;
        if (!_delegate->importFunction(id).ToLocal(&proxy)) break;
        return proxy;
      }
      case ValueTag::ArrayBuffer:
      case ValueTag::View:
      case ValueTag::Date:
      case ValueTag::BigInt:
      case ValueTag::RegExp:
        return readBuiltin(static_cast<ValueTag>(tag));
      default:
        malformed();
        break;
    }
    return v8::Undefined(_isolate);
  }

  // Every value that makes something on the heap is charged here first,
  // so one message decodes to no more than the budget allows, however
  // small it is on the wire.
  bool charge(uint64_t objects, uint64_t proxies, uint64_t bytes) {
    _made.objects += objects;
    _made.proxies += proxies;
    _made.bytes += bytes;
    if (_made.objects > _budget.objects) {
      _refused = "objects";
      _bound = _budget.objects;
    } else if (_made.proxies > _budget.proxies) {
      _refused = "functions";
      _bound = _budget.proxies;
    } else if (_made.bytes > _budget.bytes) {
      _refused = "bytes";
      _bound = _budget.bytes;
    } else {
      return true;
    }
    malformed();
    return false;
  }

  // Everything after a malformed field reads as undefined.
  void malformed() {
    _offset = _length;
    _failed = true;
  }

  bool take(void* out, size_t size) {
    if (_length - _offset < size) {
      malformed();
      return false;
    }
    memcpy(out, _data + _offset, size);
    _offset += size;
    return true;
  }

  // An int32 byte count and then that many bytes of the buffer, for the
  // one object (a buffer, a view, a regular expression) they make, which
  // is charged with them: each byte `perByte` times, and `cost` besides.
  bool takeBytes(const char** bytes, size_t* length, uint64_t perByte,
                 uint64_t cost) {
    int32_t count;
    if (!take(&count, 4)) return false;
    if (count < 0 || _length - _offset < static_cast<size_t>(count)) {
      malformed();
      return false;
    }
    if (!charge(1, 0, perByte * static_cast<uint64_t>(count) + cost))
      return false;
    *bytes = _data + _offset;
    *length = static_cast<size_t>(count);
    _offset += *length;
    return true;
  }

  // Who holds a block an array buffer was made over, and what it counted.
  struct Adopted {
    SharedBlock* block;
    TaskWatchdog* watchdog;
  };

  static void releaseAdopted(void*, size_t length, void* data) {
    Adopted* adopted = static_cast<Adopted*>(data);
    adopted->watchdog->releaseExternal(length);
    adopted->block->release();
    delete adopted;
  }

  // An ArrayBuffer of bytes in the packet: large ones of a packet that has
  // a block of its own keep their place in it (the block is held for them,
  // and counted against the task's limit like any buffer), the rest are
  // copied. Only bytes that fill most of the block are kept in place, so a
  // small buffer never holds a far larger packet alive.
  v8::Local<v8::ArrayBuffer> bufferOf(const char* bytes, size_t length) {
    SharedBlock* block = PacketChannel::deliveredBlock();
    if (length >= kSharedPieceLength && block != nullptr &&
        length >= block->size() / 2 && block->contains(bytes, length) &&
        _task->watchdog().reserveExternal(length)) {
      block->retain();
      Adopted* adopted = new Adopted{block, &_task->watchdog()};
      std::shared_ptr<v8::BackingStore> store =
          v8::ArrayBuffer::NewBackingStore(const_cast<char*>(bytes), length,
                                           releaseAdopted, adopted);
      return v8::ArrayBuffer::New(_isolate, std::move(store));
    }
    return newArrayBufferCopy(_isolate, bytes, length);
  }

  static size_t elementSize(ViewKind kind) {
    switch (kind) {
      case ViewKind::Int16:
      case ViewKind::Uint16:
        return 2;
      case ViewKind::Int32:
      case ViewKind::Uint32:
      case ViewKind::Float32:
        return 4;
      case ViewKind::Float64:
      case ViewKind::BigInt64:
      case ViewKind::BigUint64:
        return 8;
      default:
        return 1;
    }
  }

  v8::Local<v8::Value> newView(ViewKind kind, v8::Local<v8::ArrayBuffer> buffer,
                               size_t length) {
    size_t count = length / elementSize(kind);
    switch (kind) {
      case ViewKind::Int8:
        return v8::Int8Array::New(buffer, 0, count);
      case ViewKind::Uint8:
        return v8::Uint8Array::New(buffer, 0, count);
      case ViewKind::Uint8Clamped:
        return v8::Uint8ClampedArray::New(buffer, 0, count);
      case ViewKind::Int16:
        return v8::Int16Array::New(buffer, 0, count);
      case ViewKind::Uint16:
        return v8::Uint16Array::New(buffer, 0, count);
      case ViewKind::Int32:
        return v8::Int32Array::New(buffer, 0, count);
      case ViewKind::Uint32:
        return v8::Uint32Array::New(buffer, 0, count);
      case ViewKind::Float32:
        return v8::Float32Array::New(buffer, 0, count);
      case ViewKind::Float64:
        return v8::Float64Array::New(buffer, 0, count);
      case ViewKind::BigInt64:
        return v8::BigInt64Array::New(buffer, 0, count);
      case ViewKind::BigUint64:
        return v8::BigUint64Array::New(buffer, 0, count);
      case ViewKind::DataView:
        return v8::DataView::New(buffer, 0, length);
    }
    return v8::Local<v8::Value>();
  }

  // The tags whose payload holds no other values.
  __attribute__((noinline)) v8::Local<v8::Value> readBuiltin(ValueTag tag) {
    v8::EscapableHandleScope scope(_isolate);
    v8::Local<v8::Value> result;
    switch (tag) {
      case ValueTag::ArrayBuffer: {
        const char* bytes;
        size_t length;
        if (!takeBytes(&bytes, &length, 1, kBufferCost)) break;
        v8::Local<v8::ArrayBuffer> buffer = bufferOf(bytes, length);
        if (buffer.IsEmpty()) break;
        result = buffer;
        break;
      }
      case ValueTag::View: {
        int32_t kind;
        const char* bytes;
        size_t length;
        if (!take(&kind, 4)) break;
        if (kind < 0 || kind > static_cast<int32_t>(ViewKind::DataView) ||
            !takeBytes(&bytes, &length, 1, kBufferCost + kObjectCost) ||
            length % elementSize(static_cast<ViewKind>(kind)) != 0) {
          malformed();
          break;
        }
        v8::Local<v8::ArrayBuffer> buffer = bufferOf(bytes, length);
        if (buffer.IsEmpty()) break;
        result = newView(static_cast<ViewKind>(kind), buffer, length);
        break;
      }
      case ValueTag::Date: {
        double time;
        if (!take(&time, 8) || !charge(1, 0, kDateCost)) break;
        v8::Local<v8::Value> date;
        if (v8::Date::New(_context, time).ToLocal(&date)) result = date;
        break;
      }
      case ValueTag::BigInt: {
        int32_t sign;
        int32_t words;
        if (!take(&sign, 4) || !take(&words, 4)) break;
        // The engine's limit on a BigInt's size is far below this, and
        // NewFromWords refuses what lies between.
        if ((sign != 0 && sign != 1) || words < 0 || words > (1 << 24) ||
            (_length - _offset) / 8 < static_cast<size_t>(words)) {
          malformed();
          break;
        }
        if (!charge(0, 0, kStringCost + uint64_t(words) * 8)) break;
        std::vector<uint64_t> bits(static_cast<size_t>(words));
        if (words != 0) memcpy(bits.data(), _data + _offset, size_t(words) * 8);
        _offset += size_t(words) * 8;
        v8::TryCatch tryCatch(_isolate);
        v8::Local<v8::BigInt> value;
        if (!v8::BigInt::NewFromWords(_context, sign, words, bits.data())
                 .ToLocal(&value)) {
          malformed();
          break;
        }
        result = value;
        break;
      }
      case ValueTag::RegExp: {
        const char* bytes;
        size_t length;
        int32_t flags;
        // The source becomes a string, and the expression an object
        // holding it and its flags.
        if (!takeBytes(&bytes, &length, 2, kStringCost + 2 * kObjectCost) ||
            !take(&flags, 4)) {
          break;
        }
        v8::Local<v8::String> source;
        // The linear engine is not enabled here; a source or flags the
        // engine refuses makes the value malformed.
        if (flags < 0 || flags >= (1 << v8::RegExp::kFlagCount) ||
            (flags & v8::RegExp::kLinear) != 0 ||
            !newUtf8String(_isolate, bytes, length).ToLocal(&source)) {
          malformed();
          break;
        }
        v8::TryCatch tryCatch(_isolate);
        v8::Local<v8::RegExp> regExp;
        if (!v8::RegExp::New(_context, source,
                             static_cast<v8::RegExp::Flags>(flags))
                 .ToLocal(&regExp)) {
          malformed();
          break;
        }
        result = regExp;
        break;
      }
      default:
        malformed();
        break;
    }
    if (result.IsEmpty()) return scope.Escape(v8::Undefined(_isolate));
    return scope.Escape(result);
  }

  __attribute__((noinline)) v8::Local<v8::Value> readCollection(int32_t tag,
                                                                int depth) {
    int32_t count;
    if (!take(&count, 4) || !enter(depth) || !charge(1, 0, kObjectCost)) {
      return v8::Undefined(_isolate);
    }
    bool isMap = tag == static_cast<int32_t>(ValueTag::Map);
    v8::EscapableHandleScope scope(_isolate);
    v8::Local<v8::Map> map;
    v8::Local<v8::Set> set;
    if (isMap) {
      map = v8::Map::New(_isolate);
    } else {
      set = v8::Set::New(_isolate);
    }
    // Map.prototype.set and friends are not called: the engine's own
    // operations cannot be replaced by a script.
    for (int32_t i = 0; i < count && _offset < _length && !_failed; ++i) {
      v8::HandleScope inner(_isolate);
      if (!charge(0, 0, kEntryCost)) break;
      v8::Local<v8::Value> key = read(depth + 1);
      if (isMap) {
        if (_failed) break;
        v8::Local<v8::Value> value = read(depth + 1);
        map->Set(_context, key, value).IsEmpty();
      } else {
        set->Add(_context, key).IsEmpty();
      }
    }
    if (isMap) return scope.Escape(map);
    return scope.Escape(set);
  }

  __attribute__((noinline)) v8::Local<v8::Value> readError(int depth) {
    int32_t flags;
    if (!take(&flags, 4) || !enter(depth) || !charge(1, 0, kErrorCost)) {
      return v8::Undefined(_isolate);
    }
    v8::EscapableHandleScope scope(_isolate);
    v8::Local<v8::Value> name = read(depth + 1);
    v8::Local<v8::Value> message = read(depth + 1);
    v8::Local<v8::Value> stack = read(depth + 1);
    v8::Local<v8::Value> cause;
    if ((flags & kErrorHasCause) != 0) cause = read(depth + 1);
    if (_failed || (flags & ~kErrorHasCause) != 0 || !name->IsString() ||
        !message->IsString() || !(stack->IsString() || stack->IsUndefined())) {
      malformed();
      return scope.Escape(v8::Undefined(_isolate));
    }
    v8::Local<v8::String> text = message.As<v8::String>();
    std::string type;
    toUtf8(_isolate, name, &type);
    v8::Local<v8::Value> made;
    bool named = true;
    if (type == "TypeError") {
      made = v8::Exception::TypeError(text);
    } else if (type == "RangeError") {
      made = v8::Exception::RangeError(text);
    } else if (type == "ReferenceError") {
      made = v8::Exception::ReferenceError(text);
    } else if (type == "SyntaxError") {
      made = v8::Exception::SyntaxError(text);
    } else {
      made = v8::Exception::Error(text);
      named = type == "Error";
    }
    if (made.IsEmpty() || !made->IsObject())
      return scope.Escape(v8::Undefined(_isolate));
    v8::Local<v8::Object> error = made.As<v8::Object>();
    // As the engine's own constructors make them: not enumerable.
    auto define = [&](const char* key, v8::Local<v8::Value> value) {
      error
          ->DefineOwnProperty(_context, newKey(_isolate, key), value,
                              v8::DontEnum)
          .FromMaybe(false);
    };
    if (!named) define("name", name);
    define("stack", stack);
    if (!cause.IsEmpty()) define("cause", cause);
    return scope.Escape(error);
  }

  // Kept out of the recursive caller, whose frame stays small.
  __attribute__((noinline)) v8::Local<v8::Value> readString() {
    int32_t length;
    if (!take(&length, 4)) return v8::Undefined(_isolate);
    if (length < 0 || _length - _offset < static_cast<size_t>(length)) {
      malformed();
      return v8::Undefined(_isolate);
    }
    const char* bytes = _data + _offset;
    _offset += static_cast<size_t>(length);
    // The engine's empty string and one-character strings are shared.
    uint64_t cost = length < 2 ? 0 : kStringCost;
    if (!charge(0, 0, cost + static_cast<uint64_t>(length)))
      return v8::Undefined(_isolate);
    v8::Local<v8::String> string;
    if (!newUtf8String(_isolate, bytes, static_cast<size_t>(length))
             .ToLocal(&string)) {
      return v8::Undefined(_isolate);
    }
    // A string the engine keeps two bytes a character may take up to twice
    // its UTF-8 bytes: the rest is charged once it is known (the string
    // itself is no larger than the message).
    if (!string->IsOneByte() && !charge(0, 0, static_cast<uint64_t>(length)))
      return v8::Undefined(_isolate);
    return string;
  }

  bool enter(int depth) {
    if (depth < kMaxNestingDepth &&
        _stackBase - stackPosition() <= kMaxStackBytes) {
      return true;
    }
    malformed();
    return false;
  }

  // Kept out of the recursive caller, whose frame stays small.
  // Reads the elements of an array whose tag has been read; returns the
  // length the array has, which may exceed the elements present.
  size_t readElements(int depth, std::vector<v8::Local<v8::Value>>* elements) {
    int32_t count;
    if (!take(&count, 4) || !enter(depth) || !charge(1, 0, kObjectCost) ||
        count <= 0) {
      return 0;
    }
    // A count of more elements than the whole message could hold (each
    // takes at least 4 bytes) is clipped to that, so a few bytes never make
    // an array that costs gigabytes; missing elements read as undefined.
    // The array is charged its whole length, present or not, as the engine
    // makes a store for all of it (half again when elements are missing,
    // as it grows the store it had).
    size_t length = static_cast<size_t>(count);
    if (length > _length / 4) length = _length / 4;
    if (!charge(0, 0, kSlotCost * uint64_t(length))) return 0;
    size_t most = (_length - _offset) / 4;
    elements->reserve(length < most ? length : most);
    for (size_t i = 0; i < length && _offset < _length; ++i) {
      elements->push_back(read(depth + 1));
    }
    if (length > elements->size() &&
        !charge(0, 0, kSlotCost * uint64_t(length) / 2 + 16 * kSlotCost)) {
      return 0;
    }
    return length;
  }

  __attribute__((noinline)) v8::Local<v8::Value> readArray(int depth) {
    v8::EscapableHandleScope scope(_isolate);
    std::vector<v8::Local<v8::Value>> elements;
    size_t length = readElements(depth, &elements);
    v8::Local<v8::Array> array =
        v8::Array::New(_isolate, elements.data(), elements.size());
    if (length > elements.size()) {
      array
          ->Set(_context, newKey(_isolate, "length"),
                v8::Integer::New(_isolate, static_cast<int32_t>(length)))
          .FromMaybe(false);
    }
    return scope.Escape(array);
  }

 public:
  // The top-level value's elements when it is an array; false otherwise.
  bool readList(std::vector<v8::Local<v8::Value>>* values) {
    int32_t tag;
    if (!take(&tag, 4) || tag != static_cast<int32_t>(ValueTag::Array))
      return false;
    size_t length = readElements(0, values);
    values->resize(length, v8::Undefined(_isolate));
    return true;
  }

 private:
  // Kept out of the recursive caller, whose frame stays small.
  __attribute__((noinline)) v8::Local<v8::Value> readObject(int depth) {
    int32_t count;
    if (!take(&count, 4) || !enter(depth) || !charge(1, 0, kObjectCost)) {
      return v8::Undefined(_isolate);
    }
    v8::EscapableHandleScope scope(_isolate);
    v8::Local<v8::Object> object = v8::Object::New(_isolate);
    ElementsCost elements;
    for (int32_t i = 0; i < count && _offset < _length; ++i) {
      v8::HandleScope inner(_isolate);
      v8::Local<v8::Value> key = read(depth + 1);
      if (_failed) break;
      // Primitives convert without running script; object keys are
      // dropped, since converting one could.
      // An array index, as a number or as its text, is an element of the
      // object, which the engine may keep in a store sized by the largest
      // index; any other name is a named property.
      uint32_t index = UINT32_MAX;
      v8::Local<v8::Name> name;
      if (key->IsUint32() && key.As<v8::Uint32>()->Value() != UINT32_MAX) {
        index = key.As<v8::Uint32>()->Value();
      } else if (key->IsString()) {
        name = key.As<v8::Name>();
      } else if (!key->IsObject()) {
        v8::Local<v8::String> text;
        if (key->ToString(_context).ToLocal(&text)) name = text;
      }
      v8::Local<v8::Uint32> asIndex;
      if (!name.IsEmpty() && name->ToArrayIndex(_context).ToLocal(&asIndex)) {
        index = asIndex->Value();
        name = v8::Local<v8::Name>();
      }
      uint64_t cost = 0;
      if (index != UINT32_MAX) {
        cost = elements.add(index);
      } else if (!name.IsEmpty()) {
        v8::Local<v8::String> text = name.As<v8::String>();
        cost = kPropertyCost + kNameCost +
               uint64_t(text->Length()) * (text->IsOneByte() ? 1 : 2);
      }
      if (!charge(0, 0, cost)) break;
      v8::Local<v8::Value> value = read(depth + 1);
      // Defined, not assigned: a key such as "__proto__" makes an own
      // property and never reaches a setter.
      if (index != UINT32_MAX) {
        object->CreateDataProperty(_context, index, value).FromMaybe(false);
      } else if (!name.IsEmpty()) {
        object->CreateDataProperty(_context, name, value).FromMaybe(false);
      }
    }
    return scope.Escape(object);
  }

  Task* _task;
  v8::Isolate* _isolate;
  v8::Local<v8::Context> _context;
  DecoderDelegate* _delegate;
  const char* _data;
  size_t _length;
  size_t _offset = 0;
  uintptr_t _stackBase;
  bool _failed = false;
  DecodeBudget _budget;
  DecodeBudget _made{0, 0, 0};
  const char* _refused = nullptr;
  uint64_t _bound = 0;
};

// A refused message: the delegate hears of it, the caller gets nothing.
// What it made is garbage now, up to its whole budget: the collector is
// asked to take it at once, so that a run of refused messages cannot pile
// their leavings up before it would look.
void refuse(Task* task, DecoderDelegate* delegate, const Decoder& decoder) {
  delegate->refuse(decoder.refused(), decoder.bound());
  task->isolate()->MemoryPressureNotification(
      v8::MemoryPressureLevel::kCritical);
}

}  // namespace

bool decodeList(Task* task, DecoderDelegate* delegate, const char* data,
                size_t length, std::vector<v8::Local<v8::Value>>* values) {
  Decoder decoder(task, delegate, data, length);
  bool found = decoder.readList(values);
  if (decoder.refused() == nullptr) {
    delegate->decoded(decoder.made());
    return found;
  }
  values->clear();
  refuse(task, delegate, decoder);
  return false;
}

v8::Local<v8::Value> decodeValue(Task* task, DecoderDelegate* delegate,
                                 const char* data, size_t length) {
  v8::EscapableHandleScope scope(task->isolate());
  Decoder decoder(task, delegate, data, length);
  v8::Local<v8::Value> value = decoder.read(0);
  if (decoder.refused() == nullptr) {
    delegate->decoded(decoder.made());
    return scope.Escape(value);
  }
  refuse(task, delegate, decoder);
  return v8::Local<v8::Value>();
}
