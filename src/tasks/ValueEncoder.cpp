#include "tasks/ValueEncoder.h"

#include <cstring>
#include <memory>
#include <vector>

#include "base/Bytes.h"
#include "base/Errors.h"
#include "base/Strings.h"
#include "runtime/ScriptExceptionScope.h"
#include "runtime/Task.h"

namespace {

using ValueFormat::kMaxStackBytes;
using ValueFormat::kSharedPieceLength;
using ValueFormat::stackPosition;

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
  Encoder(Task* task, EncoderDelegate* delegate, PacketBuffer* out)
      : _task(task),
        _isolate(task->isolate()),
        _context(_isolate->GetCurrentContext()),
        _delegate(delegate),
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
    for (exportid_t id : _exported) _delegate->releaseExport(id);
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
      exportid_t id = _delegate->exportFunction(value.As<v8::Function>());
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
    int written = static_cast<int>(writeUtf8(
        _isolate, string, _out->data() + at + 4, static_cast<size_t>(length)));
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
  EncoderDelegate* _delegate;
  PacketBuffer* _out;
  size_t _start;
  uintptr_t _stackBase;
  bool _abandoned = false;
  v8::Global<v8::Value> _exception;
  std::vector<exportid_t> _exported;
};

}  // namespace

bool encodeValue(Task* task, EncoderDelegate* delegate, PacketBuffer* buffer,
                 v8::Local<v8::Value> value, v8::Local<v8::Value>* exception) {
  *exception = v8::Local<v8::Value>();
  if (value.IsEmpty()) return false;
  // The encoder's nesting steps keep handle scopes of their own; what it
  // makes at the top (the exception) belongs to the caller.
  Encoder encoder(task, delegate, buffer);
  bool done = encoder.run(value);
  *exception = encoder.exception();
  return done;
}

bool encodeList(Task* task, EncoderDelegate* delegate, PacketBuffer* buffer,
                const v8::Local<v8::Value>* values, size_t count,
                v8::Local<v8::Value>* exception) {
  *exception = v8::Local<v8::Value>();
  Encoder encoder(task, delegate, buffer);
  bool done = encoder.runList(values, count);
  *exception = encoder.exception();
  return done;
}
