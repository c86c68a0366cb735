#include "tasks/ValueCodec.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/Bytes.h"
#include "base/Errors.h"
#include "base/SharedBlock.h"
#include "base/Strings.h"
#include "runtime/ScriptExceptionScope.h"
#include "tasks/ChildTask.h"
#include "tasks/TaskPeers.h"

namespace {

// Buffers and views this large are not copied into the packet: the channel
// writes them from their own memory (and copies only what the pipe does
// not take at once).
constexpr size_t kSharedPieceLength = 64 * 1024;

// Native stack the recursion may use, whatever the depth: a second guard
// for builds whose frames are far larger than usual (sanitizers).
constexpr uintptr_t kMaxStackBytes = 4 * 1024 * 1024;

uintptr_t stackPosition() {
  return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
}

// The bytes of 128 and above, a word at a time: Latin-1 text is mostly
// ASCII, which needs no widening at all.
size_t countHighBytes(const uint8_t* bytes, size_t length) {
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  size_t i = 0;
  uint64_t any = 0;
  for (; i + 32 <= length; i += 32) {
    uint64_t words[4];
    memcpy(words, bytes + i, 32);
    any |= (words[0] | words[1] | words[2] | words[3]) & kHighBits;
  }
  for (; i < length; ++i) any |= bytes[i] & 0x80;
  if (any == 0) return 0;
  size_t high = 0;
  for (i = 0; i + 8 <= length; i += 8) {
    uint64_t word;
    memcpy(&word, bytes + i, 8);
    high += static_cast<size_t>(__builtin_popcountll(word & kHighBits));
  }
  for (; i < length; ++i) high += bytes[i] >> 7;
  return high;
}

class Encoder {
 public:
  Encoder(Task* task, int32_t peer, PacketBuffer* out)
      : _task(task),
        _isolate(task->isolate()),
        _context(_isolate->GetCurrentContext()),
        _peer(peer),
        _out(out),
        _start(out->size()),
        _stackBase(stackPosition()) {}

  // False when the value cannot be sent; the buffer is then as it was.
  bool run(v8::Local<v8::Value> value) {
    write(value, 0);
    return finish();
  }

  // An array of these values, without making one.
  bool runList(const v8::Local<v8::Value>* values, size_t count) {
    if (!fits(count, 8 + count * 4)) return finish();
    tag(ValueTag::Array);
    int32(static_cast<int32_t>(count));
    for (size_t i = 0; i < count && !_abandoned; ++i) write(values[i], 1);
    return finish();
  }

  bool finish() {
    if (!_abandoned) return true;
    _out->resize(_start);
    // The references counted for functions already written go back, as
    // the message they were written for is never sent.
    TaskPeers* peers = TaskPeers::of(_task);
    for (exportid_t id : _exported) peers->releaseExport(_peer, id);
    return false;
  }

  v8::Local<v8::Value> exception() const {
    if (_exception.IsEmpty()) return v8::Local<v8::Value>();
    return _exception.Get(_isolate);
  }

 private:
  // A count the wire holds in 4 bytes, and `bytes` more room; false (the
  // encoding abandoned) when either is too much.
  bool fits(size_t count, size_t bytes) {
    if (count > INT32_MAX) abandon("Value too large to send to another task");
    return room(bytes);
  }

  bool room(size_t bytes) {
    if (_abandoned) return false;
    if (_out->payloadSize() - _start + bytes > kMaxEncodedSize) {
      abandon("Value too large to send to another task");
      return false;
    }
    return true;
  }

  // Writes the tag and count of an array or object of `count` entries,
  // each taking at least `each` bytes; false (abandoned) when they cannot
  // be sent.
  bool beginList(ValueTag kind, size_t count, size_t each) {
    if (!fits(count, 8 + count * each)) {
      return false;
    }
    tag(kind);
    int32(static_cast<int32_t>(count));
    return true;
  }

  void abandon(const char* text) {
    if (_abandoned) return;
    _abandoned = true;
    _exception.Reset(_isolate,
                     newError(_isolate, text, ErrorKind::kRangeError));
  }

  // Remembers the first exception a script getter or trap threw.
  void caught(v8::TryCatch& tryCatch) {
    if (_exception.IsEmpty() && tryCatch.HasCaught() &&
        !tryCatch.Exception().IsEmpty()) {
      _exception.Reset(_isolate, tryCatch.Exception());
    }
    tryCatch.Reset();
  }

  void append(const void* bytes, size_t length) { _out->append(bytes, length); }

  void tag(ValueTag t) {
    int32_t value = static_cast<int32_t>(t);
    append(&value, 4);
  }

  void int32(int32_t value) { append(&value, 4); }

  // Latin-1 characters: copied as they are, then widened in place to UTF-8
  // when any of them is 128 or above (mostly none is).
  void writeOneByteString(v8::Local<v8::String> string, bool tagged) {
    size_t length = static_cast<size_t>(string->Length());
    if (!room(8 + length)) return;
    if (tagged) tag(ValueTag::String);
    size_t at = _out->size() + 4;
    _out->resize(at + length);
    uint8_t* bytes = reinterpret_cast<uint8_t*>(_out->data() + at);
    if (length != 0) {
      string->WriteOneByte(_isolate, bytes, 0, static_cast<int>(length),
                           v8::String::NO_NULL_TERMINATION);
    }
    size_t high = countHighBytes(bytes, length);
    if (high != 0) {
      if (!room(high)) return;
      _out->resize(at + length + high);
      bytes = reinterpret_cast<uint8_t*>(_out->data() + at);
      size_t to = length + high;
      for (size_t from = length; from-- > 0;) {
        uint8_t c = bytes[from];
        if (c < 0x80) {
          bytes[--to] = c;
        } else {
          bytes[--to] = static_cast<uint8_t>(0x80 | (c & 0x3F));
          bytes[--to] = static_cast<uint8_t>(0xC0 | (c >> 6));
        }
      }
    }
    int32_t written = static_cast<int32_t>(length + high);
    memcpy(_out->data() + at - 4, &written, 4);
  }

  // The recursive step: only nesting values stay here, so each level of a
  // deep value costs little stack.
  void write(v8::Local<v8::Value> value, int depth) {
    if (_abandoned) return;
    // The commonest leaves first, by the engine's cheapest checks (the
    // string check is inline): each check further down is a call.
    if (value->IsString()) {
      writeString(value.As<v8::String>());
      return;
    }
    if (value->IsInt32()) {
      if (!room(8)) return;
      tag(ValueTag::Int32);
      int32(value.As<v8::Int32>()->Value());
      return;
    }
    if (value->IsArray()) {
      writeArray(value.As<v8::Array>(), depth);
    } else if (value->IsFunction() || !value->IsObject()) {
      writeLeaf(value);
    } else if (value->IsNativeError()) {
      writeError(value.As<v8::Object>(), depth);
    } else if (value->IsMap() || value->IsSet()) {
      writeCollection(value.As<v8::Object>(), depth);
    } else if (value->IsArrayBuffer() || value->IsArrayBufferView() ||
               value->IsDate() || value->IsRegExp()) {
      writeBuiltin(value.As<v8::Object>());
    } else {
      writeObject(value.As<v8::Object>(), depth);
    }
  }

  __attribute__((noinline)) void writeLeaf(v8::Local<v8::Value> value) {
    if (value->IsUndefined()) {
      if (room(4)) tag(ValueTag::Undefined);
    } else if (value->IsNull()) {
      if (room(4)) tag(ValueTag::Null);
    } else if (value->IsBoolean()) {
      if (!room(5)) return;
      tag(ValueTag::Boolean);
      char byte = value->IsTrue() ? 1 : 0;
      append(&byte, 1);
    } else if (value->IsUint32()) {
      if (!room(8)) return;
      tag(ValueTag::Uint32);
      uint32_t number = value.As<v8::Uint32>()->Value();
      append(&number, 4);
    } else if (value->IsNumber()) {
      if (!room(12)) return;
      tag(ValueTag::Number);
      double number = value.As<v8::Number>()->Value();
      append(&number, 8);
    } else if (value->IsFunction()) {
      if (!room(8)) return;
      exportid_t id =
          TaskPeers::of(_task)->exportFunction(value.As<v8::Function>(), _peer);
      _exported.push_back(id);
      tag(ValueTag::Function);
      int32(id);
    } else if (value->IsBigInt()) {
      writeBigInt(value.As<v8::BigInt>());
    } else {
      // A symbol, or another kind the format has no tag for.
      v8::HandleScope scope(_isolate);
      v8::TryCatch tryCatch(_isolate);
      v8::Local<v8::String> text;
      if (!value->ToString(_context).ToLocal(&text)) {
        text = v8::String::Empty(_isolate);
      }
      writeString(text);
    }
  }

  // Kept out of the recursive caller, whose frame stays small.
  __attribute__((noinline)) void writeString(v8::Local<v8::String> string,
                                             bool tagged = true) {
    if (string->IsOneByte()) {
      writeOneByteString(string, tagged);
      return;
    }
    // Lone surrogates become U+FFFD, which Utf8Length counts alike.
    int length = string->Utf8Length(_isolate);
    if (!room(8 + static_cast<size_t>(length))) return;
    if (tagged) tag(ValueTag::String);
    size_t at = _out->size();
    _out->resize(at + 4 + static_cast<size_t>(length));
    int written = length == 0
                      ? 0
                      : string->WriteUtf8(_isolate, _out->data() + at + 4,
                                          length, nullptr,
                                          v8::String::NO_NULL_TERMINATION |
                                              v8::String::REPLACE_INVALID_UTF8);
    _out->resize(at + 4 + static_cast<size_t>(written));
    memcpy(_out->data() + at, &written, 4);
  }

  bool enter(int depth) {
    if (depth >= kMaxNestingDepth ||
        _stackBase - stackPosition() > kMaxStackBytes) {
      abandon(
          "Value nested too deeply to send to another task (is it cyclic?)");
      return false;
    }
    return true;
  }

  // Kept out of the recursive caller, whose frame stays small.
  __attribute__((noinline)) void writeArray(v8::Local<v8::Array> array,
                                            int depth) {
    if (!enter(depth)) return;
    uint32_t length = array->Length();
    // Every element takes at least its tag; a huge sparse array fails here
    // rather than after billions of reads.
    if (!beginList(ValueTag::Array, length, 4)) return;
    for (uint32_t i = 0; i < length && !_abandoned; ++i) {
      v8::HandleScope scope(_isolate);
      v8::TryCatch tryCatch(_isolate);
      v8::Local<v8::Value> element;
      if (!array->Get(_context, i).ToLocal(&element)) {
        caught(tryCatch);
        element = v8::Undefined(_isolate);
      }
      write(element, depth + 1);
    }
  }

  // Kept out of the recursive caller, whose frame stays small.
  __attribute__((noinline)) void writeObject(v8::Local<v8::Object> object,
                                             int depth) {
    if (!enter(depth)) return;
    v8::HandleScope scope(_isolate);
    v8::Local<v8::Array> names;
    {
      v8::TryCatch tryCatch(_isolate);
      if (!object
               ->GetOwnPropertyNames(
                   _context,
                   static_cast<v8::PropertyFilter>(v8::ONLY_ENUMERABLE |
                                                   v8::SKIP_SYMBOLS),
                   v8::KeyConversionMode::kKeepNumbers)
               .ToLocal(&names)) {
        caught(tryCatch);
        names = v8::Array::New(_isolate, 0);
      }
    }
    uint32_t count = names->Length();
    if (count == 0) {
      // An object with nothing to list may still be an error made by
      // hand or by another realm; one that carries a stack trace is sent
      // as a description, like a native error.
      v8::TryCatch tryCatch(_isolate);
      v8::Local<v8::Value> trace;
      if (object->Get(_context, newKey(_isolate, "stackTrace"))
              .ToLocal(&trace) &&
          !trace->IsUndefined()) {
        writeDescription(object, depth);
        return;
      }
      caught(tryCatch);
    }
    if (!beginList(ValueTag::Object, count, 8)) return;
    for (uint32_t i = 0; i < count && !_abandoned; ++i) {
      v8::HandleScope inner(_isolate);
      v8::TryCatch tryCatch(_isolate);
      v8::Local<v8::Value> key;
      v8::Local<v8::Value> value;
      if (!names->Get(_context, i).ToLocal(&key)) {
        caught(tryCatch);
        key = v8::String::Empty(_isolate);
      }
      write(key, depth + 1);
      if (!object->Get(_context, key).ToLocal(&value)) {
        caught(tryCatch);
        value = v8::Undefined(_isolate);
      }
      write(value, depth + 1);
    }
  }

  // A byte count and the bytes, the payload of ArrayBuffer and the views.
  void writeBytes(size_t length, const void* bytes) {
    int32(static_cast<int32_t>(length));
    if (length != 0) append(bytes, length);
  }

  __attribute__((noinline)) void writeBigInt(v8::Local<v8::BigInt> value) {
    int words = value->WordCount();
    if (!room(12 + size_t(words) * 8)) return;
    std::vector<uint64_t> bits(static_cast<size_t>(words));
    int sign = 0;
    value->ToWordsArray(&sign, &words, bits.data());
    tag(ValueTag::BigInt);
    int32(sign != 0 ? 1 : 0);
    int32(words);
    if (words != 0) append(bits.data(), size_t(words) * 8);
  }

  // ArrayBuffer, the typed arrays and DataView, Date and RegExp: values
  // whose payload holds no other values.
  __attribute__((noinline)) void writeBuiltin(v8::Local<v8::Object> object) {
    if (object->IsArrayBuffer()) {
      v8::Local<v8::ArrayBuffer> buffer = object.As<v8::ArrayBuffer>();
      size_t length = buffer->ByteLength();
      if (!fits(length, 8 + length)) {
        return;
      }
      tag(ValueTag::ArrayBuffer);
      if (length >= kSharedPieceLength) {
        int32(static_cast<int32_t>(length));
        std::shared_ptr<v8::BackingStore> store = buffer->GetBackingStore();
        const char* bytes = static_cast<const char*>(store->Data());
        _out->appendShared(std::move(store), bytes, length);
      } else {
        writeBytes(length, length != 0 ? buffer->Data() : nullptr);
      }
    } else if (object->IsArrayBufferView()) {
      // Only the view's window travels, never the rest of its buffer.
      v8::Local<v8::ArrayBufferView> view = object.As<v8::ArrayBufferView>();
      size_t length = view->ByteLength();
      if (!fits(length, 12 + length)) {
        return;
      }
      tag(ValueTag::View);
      int32(static_cast<int32_t>(viewKind(view)));
      int32(static_cast<int32_t>(length));
      ByteView bytes;
      if (length >= kSharedPieceLength && bytes.set(view) &&
          bytes._length == length) {
        _out->appendShared(std::move(bytes._store), bytes._data, length);
        return;
      }
      size_t at = _out->size();
      _out->resize(at + length);
      if (length != 0) view->CopyContents(_out->data() + at, length);
    } else if (object->IsDate()) {
      if (!room(12)) return;
      tag(ValueTag::Date);
      double time = object.As<v8::Date>()->ValueOf();
      append(&time, 8);
    } else {
      v8::HandleScope scope(_isolate);
      v8::Local<v8::RegExp> regExp = object.As<v8::RegExp>();
      if (!room(8)) return;
      tag(ValueTag::RegExp);
      writeString(regExp->GetSource(), false);
      if (!room(4)) return;
      int32(static_cast<int32_t>(regExp->GetFlags()));
    }
  }

  static ViewKind viewKind(v8::Local<v8::ArrayBufferView> view) {
    if (view->IsUint8Array()) return ViewKind::Uint8;
    if (view->IsInt8Array()) return ViewKind::Int8;
    if (view->IsUint8ClampedArray()) return ViewKind::Uint8Clamped;
    if (view->IsInt16Array()) return ViewKind::Int16;
    if (view->IsUint16Array()) return ViewKind::Uint16;
    if (view->IsInt32Array()) return ViewKind::Int32;
    if (view->IsUint32Array()) return ViewKind::Uint32;
    if (view->IsFloat32Array()) return ViewKind::Float32;
    if (view->IsFloat64Array()) return ViewKind::Float64;
    if (view->IsBigInt64Array()) return ViewKind::BigInt64;
    if (view->IsBigUint64Array()) return ViewKind::BigUint64;
    return ViewKind::DataView;
  }

  // Map and Set: their entries in order, read without running script
  // (AsArray reads the internal table, not an overridable iterator).
  __attribute__((noinline)) void writeCollection(v8::Local<v8::Object> object,
                                                 int depth) {
    if (!enter(depth)) return;
    v8::HandleScope scope(_isolate);
    bool isMap = object->IsMap();
    v8::Local<v8::Array> entries = isMap ? object.As<v8::Map>()->AsArray()
                                         : object.As<v8::Set>()->AsArray();
    uint32_t length = entries->Length();
    uint32_t count = isMap ? length / 2 : length;
    if (!fits(count, 8 + size_t(length) * 4)) {
      return;
    }
    tag(isMap ? ValueTag::Map : ValueTag::Set);
    int32(static_cast<int32_t>(count));
    for (uint32_t i = 0; i < length && !_abandoned; ++i) {
      v8::HandleScope inner(_isolate);
      v8::Local<v8::Value> element;
      if (!entries->Get(_context, i).ToLocal(&element)) {
        element = v8::Undefined(_isolate);
      }
      write(element, depth + 1);
    }
  }

  // A property read for an error's fields; a getter that throws gives
  // undefined and its exception is remembered like any other.
  v8::Local<v8::Value> errorField(v8::Local<v8::Object> error,
                                  const char* name) {
    v8::TryCatch tryCatch(_isolate);
    v8::Local<v8::Value> value;
    if (!error->Get(_context, newKey(_isolate, name)).ToLocal(&value)) {
      caught(tryCatch);
      return v8::Undefined(_isolate);
    }
    return value;
  }

  // The text of an error field: strings as they are, anything else but
  // undefined converted (a conversion that throws gives the empty string).
  v8::Local<v8::Value> errorText(v8::Local<v8::Object> error, const char* name,
                                 bool keepUndefined) {
    v8::Local<v8::Value> value = errorField(error, name);
    if (value->IsString() || (keepUndefined && value->IsUndefined()))
      return value;
    if (value->IsUndefined()) return v8::String::Empty(_isolate);
    v8::TryCatch tryCatch(_isolate);
    v8::Local<v8::String> text;
    if (value->IsSymbol() || !value->ToString(_context).ToLocal(&text)) {
      caught(tryCatch);
      return v8::String::Empty(_isolate);
    }
    return text;
  }

  // An error passed as a value: its name, message, stack and, when it has
  // one of its own, its cause, which may be anything (another error too).
  __attribute__((noinline)) void writeError(v8::Local<v8::Object> error,
                                            int depth) {
    if (!enter(depth)) return;
    v8::HandleScope scope(_isolate);
    v8::Local<v8::Value> name = errorText(error, "name", false);
    v8::Local<v8::Value> message = errorText(error, "message", false);
    v8::Local<v8::Value> stack = errorText(error, "stack", true);
    v8::Local<v8::String> causeKey = newKey(_isolate, "cause");
    bool hasCause;
    {
      v8::TryCatch tryCatch(_isolate);
      hasCause = error->HasOwnProperty(_context, causeKey).FromMaybe(false);
      caught(tryCatch);
    }
    if (!room(8)) return;
    tag(ValueTag::Error);
    int32(hasCause ? kErrorHasCause : 0);
    writeString(name.As<v8::String>());
    writeString(message.As<v8::String>());
    if (stack->IsString()) {
      writeString(stack.As<v8::String>());
    } else if (room(4)) {
      tag(ValueTag::Undefined);
    }
    if (hasCause) write(errorField(error, "cause"), depth + 1);
  }

  // Kept out of the recursive caller, whose frame stays small.
  __attribute__((noinline)) void writeDescription(v8::Local<v8::Value> error,
                                                  int depth) {
    v8::HandleScope scope(_isolate);
    v8::Local<v8::Object> description =
        describeError(_task, v8::Exception::CreateMessage(_isolate, error));
    // A description always has its own keys, so this cannot loop.
    writeObject(description, depth);
  }

  Task* _task;
  v8::Isolate* _isolate;
  v8::Local<v8::Context> _context;
  int32_t _peer;
  PacketBuffer* _out;
  size_t _start;
  uintptr_t _stackBase;
  bool _abandoned = false;
  v8::Global<v8::Value> _exception;
  std::vector<exportid_t> _exported;
};

class Decoder {
 public:
  Decoder(Task* task, int32_t peer, const char* data, size_t length)
      : _task(task),
        _isolate(task->isolate()),
        _context(_isolate->GetCurrentContext()),
        _peer(peer),
        _data(data),
        _length(length),
        _stackBase(stackPosition()) {
    ChildTask* neighbour = TaskPeers::of(task)->findPeer(peer);
    _budget =
        neighbour != nullptr ? neighbour->_decodeBudget : task->_decodeBudget;
  }

  // What the message would have made too much of, or null.
  const char* refused() const { return _refused; }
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
        if (!take(&id, 4) || !charge(0, 1, 0)) break;
        v8::Local<v8::Function> proxy =
            TaskPeers::of(_task)->makeImport(_peer, id);
        if (proxy.IsEmpty()) break;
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
  // is charged with them.
  bool takeBytes(const char** bytes, size_t* length) {
    int32_t count;
    if (!take(&count, 4)) return false;
    if (count < 0 || _length - _offset < static_cast<size_t>(count)) {
      malformed();
      return false;
    }
    if (!charge(1, 0, static_cast<uint64_t>(count))) return false;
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
        if (!takeBytes(&bytes, &length)) break;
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
            !takeBytes(&bytes, &length) ||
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
        if (!take(&time, 8) || !charge(1, 0, 0)) break;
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
        if (!charge(0, 0, uint64_t(words) * 8)) break;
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
        if (!takeBytes(&bytes, &length) || !take(&flags, 4)) break;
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
    if (!take(&count, 4) || !enter(depth) || !charge(1, 0, 0)) {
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
      if (!charge(0, 0, 8)) break;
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
    if (!take(&flags, 4) || !enter(depth) || !charge(1, 0, 0)) {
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
    v8::String::Utf8Value kind(_isolate, name);
    std::string type(*kind != nullptr ? *kind : "", kind.length());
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
    if (!charge(0, 0, static_cast<uint64_t>(length)))
      return v8::Undefined(_isolate);
    v8::Local<v8::String> string;
    if (!newUtf8String(_isolate, bytes, static_cast<size_t>(length))
             .ToLocal(&string)) {
      return v8::Undefined(_isolate);
    }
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
    if (!take(&count, 4) || !enter(depth) || !charge(1, 0, 0) || count <= 0) {
      return 0;
    }
    // Each element takes at least 4 bytes, which bounds what a false count
    // can make us reserve.
    size_t most = (_length - _offset) / 4;
    if (!charge(
            0, 0,
            8 * uint64_t(static_cast<size_t>(count) < most ? count : most))) {
      return 0;
    }
    elements->reserve(
        static_cast<size_t>(count) < most ? static_cast<size_t>(count) : most);
    for (int32_t i = 0; i < count && _offset < _length; ++i) {
      elements->push_back(read(depth + 1));
    }
    // The missing elements read as undefined. A count of more elements than
    // the whole buffer could hold is clipped to that, so a few bytes never
    // make an array that costs gigabytes to send on.
    size_t length = static_cast<size_t>(count);
    if (length > _length / 4) length = _length / 4;
    return length > elements->size() ? length : elements->size();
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
    if (!take(&count, 4) || !enter(depth) || !charge(1, 0, 0)) {
      return v8::Undefined(_isolate);
    }
    v8::EscapableHandleScope scope(_isolate);
    v8::Local<v8::Object> object = v8::Object::New(_isolate);
    for (int32_t i = 0; i < count && _offset < _length; ++i) {
      v8::HandleScope inner(_isolate);
      if (!charge(0, 0, 8)) break;
      v8::Local<v8::Value> key = read(depth + 1);
      if (_failed) break;
      v8::Local<v8::Value> value = read(depth + 1);
      // Defined, not assigned: a key such as "__proto__" makes an own
      // property and never reaches a setter.
      if (key->IsString()) {
        object->CreateDataProperty(_context, key.As<v8::Name>(), value)
            .FromMaybe(false);
      } else if (key->IsUint32() &&
                 key.As<v8::Uint32>()->Value() != UINT32_MAX) {
        object
            ->CreateDataProperty(_context, key.As<v8::Uint32>()->Value(), value)
            .FromMaybe(false);
      } else if (!key->IsObject()) {
        // Primitives convert without running script.
        v8::Local<v8::String> name;
        if (key->ToString(_context).ToLocal(&name)) {
          object->CreateDataProperty(_context, name, value).FromMaybe(false);
        }
      }
      // Object keys are dropped: converting one could run script.
    }
    return scope.Escape(object);
  }

  Task* _task;
  v8::Isolate* _isolate;
  v8::Local<v8::Context> _context;
  int32_t _peer;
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

// A refused message breaks its sender; the caller gets nothing.
void refuse(Task* task, int32_t peer, const Decoder& decoder) {
  char why[128];
  snprintf(why, sizeof(why), ": it would decode to more than %llu %s",
           static_cast<unsigned long long>(decoder.bound()), decoder.refused());
  TaskPeers* peers = TaskPeers::of(task);
  peers->breakPeer(peers->findPeer(peer), "refused a message from ", why);
}

}  // namespace

bool encodeValue(Task* task, int32_t peer, PacketBuffer* buffer,
                 v8::Local<v8::Value> value, v8::Local<v8::Value>* exception) {
  *exception = v8::Local<v8::Value>();
  if (value.IsEmpty()) return false;
  // The encoder's nesting steps keep handle scopes of their own; what it
  // makes at the top (the exception) belongs to the caller.
  Encoder encoder(task, peer, buffer);
  bool done = encoder.run(value);
  *exception = encoder.exception();
  return done;
}

bool encodeList(Task* task, int32_t peer, PacketBuffer* buffer,
                const v8::Local<v8::Value>* values, size_t count,
                v8::Local<v8::Value>* exception) {
  *exception = v8::Local<v8::Value>();
  Encoder encoder(task, peer, buffer);
  bool done = encoder.runList(values, count);
  *exception = encoder.exception();
  return done;
}

bool decodeList(Task* task, int32_t peer, const char* data, size_t length,
                std::vector<v8::Local<v8::Value>>* values) {
  Decoder decoder(task, peer, data, length);
  bool found = decoder.readList(values);
  if (decoder.refused() == nullptr) return found;
  values->clear();
  refuse(task, peer, decoder);
  return false;
}

v8::Local<v8::Value> decodeValue(Task* task, int32_t peer, const char* data,
                                 size_t length) {
  v8::EscapableHandleScope scope(task->isolate());
  Decoder decoder(task, peer, data, length);
  v8::Local<v8::Value> value = decoder.read(0);
  if (decoder.refused() == nullptr) return scope.Escape(value);
  refuse(task, peer, decoder);
  return v8::Local<v8::Value>();
}
