// TextEncoder and TextDecoder (UTF-8 only), atob and btoa.
//
// A TextDecoder keeps its whole state in three internal fields, so it owns
// no native memory: field 0 tags the object as a decoder, field 1 holds the
// flags (fatal, ignoreBOM, and whether the start of the stream is behind
// it), field 2 the bytes of a character still incomplete at the end of a
// streaming call (at most three, packed with their count). Those bytes are
// a valid beginning of a character, so decoding them again in front of the
// next chunk gives what one pass over both would give.
//
// Decoding and base64 are the pure codecs of base/TextCodecs.
#include <string>

#include "base/Errors.h"
#include "base/Strings.h"
#include "base/TextCodecs.h"
#include "globals/Globals.h"

namespace {

// Only the address matters: decoderConstruct stores it in the tag field and decoderOf compares
// against it. The value is never read.
const char kDecoderTag = 0;

// Bits that share one integer field. A fatal decoder that ignores the BOM holds 1 + 2 = 3, and 7
// while it is in the middle of a stream.
enum DecoderFlags : int32_t {
  kFatal = 1,
  kIgnoreBom = 2,
  kStarted = 4,  // output has begun: a later U+FEFF is content
};

// kFields comes last so that it equals the number of fields; a new field has to be inserted before
// it. makeClass allocates that many, and decoderOf checks for the same count.
enum DecoderField : int { kTagField, kFlagsField, kPendingField, kFields };

v8::Local<v8::String> key(v8::Isolate* isolate, const char* name) {
  return newKey(isolate, name);
}

// The bytes of an ArrayBuffer, a SharedArrayBuffer or any view on one.
// False when value is none of these.
bool bufferBytes(v8::Local<v8::Value> value, const uint8_t** data,
                 size_t* length) {
  // A view may cover only part of its buffer, so both its offset and its own length count: a view
  // of 8 bytes at offset 4 of a 16-byte buffer yields the store's start plus 4, and a length of 8.
  if (value->IsArrayBufferView()) {
    v8::Local<v8::ArrayBufferView> view = value.As<v8::ArrayBufferView>();
    std::shared_ptr<v8::BackingStore> store = view->Buffer()->GetBackingStore();
    *data = static_cast<const uint8_t*>(store->Data()) + view->ByteOffset();
    *length = view->ByteLength();
    return true;
  }
  std::shared_ptr<v8::BackingStore> store;
  if (value->IsArrayBuffer()) {
    store = value.As<v8::ArrayBuffer>()->GetBackingStore();
  } else if (value->IsSharedArrayBuffer()) {
    store = value.As<v8::SharedArrayBuffer>()->GetBackingStore();
  } else {
    return false;
  }
  *data = static_cast<const uint8_t*>(store->Data());
  *length = store->ByteLength();
  return true;
}

// A boolean option of an options object; absent means false.
bool option(v8::Isolate* isolate, v8::Local<v8::Value> options,
            const char* name, bool* result) {
  *result = false;
  // Undefined and null count as an empty options object. A return of false means an exception is
  // pending and the caller must stop, whereas an option that is absent returns true with a false
  // result.
  if (options->IsUndefined() || options->IsNull()) return true;
  if (!options->IsObject()) {
    throwError(isolate, "The options argument must be an object",
               ErrorKind::kTypeError);
    return false;
  }
  v8::Local<v8::Value> value;
  // This read can run a getter of the caller's object, so options are observed in the order they
  // are asked for.
  if (!options.As<v8::Object>()
           ->Get(isolate->GetCurrentContext(), key(isolate, name))
           .ToLocal(&value)) {
    return false;
  }
  *result = value->BooleanValue(isolate);
  return true;
}

v8::Local<v8::Object> decoderOf(
    const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Local<v8::Object> self = info.This();
  // The count is checked first because reading an internal field an object does not have is an
  // error in the engine. It is not enough by itself: TextEncoder objects have the same number of
  // fields, and only the tag tells them apart.
  if (self->InternalFieldCount() != kFields) return v8::Local<v8::Object>();
  v8::Local<v8::Value> tag = self->GetInternalField(kTagField);
  if (!tag->IsExternal() || tag.As<v8::External>()->Value() !=
                                static_cast<const void*>(&kDecoderTag)) {
    return v8::Local<v8::Object>();
  }
  return self;
}

int32_t intField(v8::Local<v8::Object> self, int field) {
  v8::Local<v8::Value> value = self->GetInternalField(field);
  // A field without an integer reads as 0, which means no flags set and no bytes pending.
  return value->IsInt32() ? value.As<v8::Int32>()->Value() : 0;
}

// A function made from a template can also be called without new, and then there is no fresh
// instance to set up. On false the TypeError is already thrown.
bool requireConstruct(const v8::FunctionCallbackInfo<v8::Value>& info,
                      const char* name) {
  if (info.IsConstructCall()) return true;
  throwError(info.GetIsolate(),
             std::string("Class constructor ") + name +
                 " cannot be invoked without 'new'",
             ErrorKind::kTypeError);
  return false;
}

// --- TextEncoder

void encoderConstruct(const v8::FunctionCallbackInfo<v8::Value>& info) {
  // An encoder has no state, so nothing follows the check, and its internal fields stay unset.
  requireConstruct(info, "TextEncoder");
}

// Shared by both classes. It does not look at the receiver, because the answer is the same for
// either.
void encodingGetter(const v8::FunctionCallbackInfo<v8::Value>& info) {
  info.GetReturnValue().Set(key(info.GetIsolate(), "utf-8"));
}

// The argument as a string; undefined (or nothing) is the empty string.
bool inputString(const v8::FunctionCallbackInfo<v8::Value>& info,
                 v8::Local<v8::String>* out) {
  v8::Isolate* isolate = info.GetIsolate();
  // Only a missing or undefined argument becomes the empty string; null is converted and gives
  // "null".
  if (info[0]->IsUndefined()) {
    *out = v8::String::Empty(isolate);
    return true;
  }
  return info[0]->ToString(isolate->GetCurrentContext()).ToLocal(out);
}

void encode(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope handleScope(isolate);
  v8::Local<v8::String> text;
  if (!inputString(info, &text)) return;
  // Lone surrogates take three bytes, as their replacement U+FFFD does.
  size_t length = static_cast<size_t>(text->Utf8Length(isolate));
  // The buffer is sized exactly from the measured length, so the array covers all of it. For an
  // empty string the write is skipped and the result is an array of length zero.
  v8::Local<v8::ArrayBuffer> buffer = v8::ArrayBuffer::New(isolate, length);
  if (length > 0) {
    writeUtf8(isolate, text, static_cast<char*>(buffer->Data()), length);
  }
  info.GetReturnValue().Set(v8::Uint8Array::New(buffer, 0, length));
}

void encodeInto(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope handleScope(isolate);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::String> text;
  // The conversion can run script through toString, so it comes before the destination's address
  // and length are taken.
  if (!inputString(info, &text)) return;
  if (!info[1]->IsUint8Array()) {
    throwError(isolate, "encodeInto(): the destination must be a Uint8Array",
               ErrorKind::kTypeError);
    return;
  }
  v8::Local<v8::Uint8Array> destination = info[1].As<v8::Uint8Array>();
  std::shared_ptr<v8::BackingStore> store =
      destination->Buffer()->GetBackingStore();
  char* data = static_cast<char*>(store->Data()) + destination->ByteOffset();
  size_t capacity = destination->ByteLength();
  int read = 0;
  int written = 0;
  // With no room or no text nothing is written, and both counts are reported as 0.
  if (capacity > 0 && text->Length() > 0) {
    // Only whole characters are written; read counts UTF-16 code units.
    written = static_cast<int>(writeUtf8(isolate, text, data, capacity, &read));
  }
  v8::Local<v8::Object> result = v8::Object::New(isolate);
  setField(context, result, key(isolate, "read"),
           v8::Integer::New(isolate, read));
  setField(context, result, key(isolate, "written"),
           v8::Integer::New(isolate, written));
  info.GetReturnValue().Set(result);
}

// --- TextDecoder

// The labels of UTF-8, compared after trimming and lower-casing.
bool isUtf8Label(std::string label) {
  const char* space = " \t\n\f\r";
  // A label that is empty or only whitespace has no first character to find and is rejected here,
  // so the search for the last one below always succeeds. " UTF-8\n" has its text at positions 1
  // to 5 and becomes "utf-8".
  size_t start = label.find_first_not_of(space);
  if (start == std::string::npos) return false;
  label = label.substr(start, label.find_last_not_of(space) - start + 1);
  for (char& c : label) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return label == "utf-8" || label == "utf8" || label == "unicode-1-1-utf-8" ||
         label == "unicode11utf8" || label == "unicode20utf8" ||
         label == "x-unicode20utf8";
}

void decoderConstruct(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope handleScope(isolate);
  if (!requireConstruct(info, "TextDecoder")) return;
  // Without a label the decoder is UTF-8. A given label is only checked and not stored, since
  // there is a single encoding to choose.
  if (!info[0]->IsUndefined()) {
    std::string label;
    if (!toUtf8(isolate, info[0], &label)) return;
    if (!isUtf8Label(label)) {
      throwError(isolate,
                 "The encoding label provided ('" + label +
                     "') is invalid or not supported (only UTF-8 is).",
                 ErrorKind::kRangeError);
      return;
    }
  }
  bool fatal;
  bool ignoreBom;
  // Both options are read before a field is set, so a constructor that throws leaves an object
  // without the tag, which decoderOf does not accept.
  if (!option(isolate, info[1], "fatal", &fatal) ||
      !option(isolate, info[1], "ignoreBOM", &ignoreBom)) {
    return;
  }
  v8::Local<v8::Object> self = info.This();
  self->SetInternalField(
      kTagField, v8::External::New(isolate, const_cast<char*>(&kDecoderTag)));
  self->SetInternalField(
      kFlagsField, v8::Integer::New(isolate, (fatal ? kFatal : 0) |
                                                 (ignoreBom ? kIgnoreBom : 0)));
  self->SetInternalField(kPendingField, v8::Integer::New(isolate, 0));
}

void decode(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope handleScope(isolate);
  v8::Local<v8::Object> self = decoderOf(info);
  if (self.IsEmpty()) {
    throwError(isolate, "decode(): the receiver is not a TextDecoder",
               ErrorKind::kTypeError);
    return;
  }
  const uint8_t* data = nullptr;
  size_t length = 0;
  if (!info[0]->IsUndefined() && !bufferBytes(info[0], &data, &length)) {
    throwError(isolate,
               "decode(): the input must be an ArrayBuffer or a view "
               "on one",
               ErrorKind::kTypeError);
    return;
  }
  bool stream;
  if (!option(isolate, info[1], "stream", &stream)) return;

  // The state is loaded into locals and written back further down, after decoding. The casts
  // between signed and unsigned keep all bits of the pending value.
  int32_t flags = intField(self, kFlagsField);
  uint32_t pending = static_cast<uint32_t>(intField(self, kPendingField));
  Utf8Decoder decoder((flags & kFatal) != 0, pending);
  std::u16string text;
  bool ok = decoder.decode(data, length, stream, &text);
  // The stream ends with a call that does not stream, or with an error.
  bool ended = !ok || !stream;
  size_t skip = 0;
  // A leading U+FEFF is dropped once per stream. If its bytes EF BB and BF arrive in two streaming
  // calls, the first yields no text and leaves kStarted clear, so the second still recognizes the
  // mark.
  if (!(flags & (kIgnoreBom | kStarted)) && !text.empty()) {
    if (text[0] == 0xFEFF) skip = 1;
  }
  // Set even when the only output was the skipped mark, so a second U+FEFF is kept as content. The
  // order with the next line matters: a call that ends the stream must leave the flag clear for
  // the following one.
  if (!text.empty()) flags |= kStarted;
  if (ended) flags &= ~kStarted;
  // The state is saved before the error is thrown, so after invalid data the decoder has no
  // pending bytes and starts a new stream with the next call.
  self->SetInternalField(kFlagsField, v8::Integer::New(isolate, flags));
  self->SetInternalField(
      kPendingField,
      v8::Integer::New(isolate,
                       ended ? 0 : static_cast<int32_t>(decoder.pending())));
  if (!ok) {
    throwError(isolate, "The encoded data was not valid for encoding utf-8",
               ErrorKind::kTypeError);
    return;
  }
  v8::Local<v8::String> result;
  if (!v8::String::NewFromTwoByte(
           isolate, reinterpret_cast<const uint16_t*>(text.data() + skip),
           v8::NewStringType::kNormal, static_cast<int>(text.size() - skip))
           .ToLocal(&result)) {
    throwError(isolate, "decode(): the text is too long for a string",
               ErrorKind::kRangeError);
    return;
  }
  info.GetReturnValue().Set(result);
}

void fatalGetter(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Local<v8::Object> self = decoderOf(info);
  if (self.IsEmpty()) return;
  // decode changes only kStarted in this field, so the fatal and ignoreBOM bits keep what the
  // constructor was given.
  info.GetReturnValue().Set((intField(self, kFlagsField) & kFatal) != 0);
}

void ignoreBomGetter(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Local<v8::Object> self = decoderOf(info);
  if (self.IsEmpty()) return;
  info.GetReturnValue().Set((intField(self, kFlagsField) & kIgnoreBom) != 0);
}

// --- base64

bool stringArgument(const v8::FunctionCallbackInfo<v8::Value>& info,
                    const char* name, v8::Local<v8::String>* out) {
  v8::Isolate* isolate = info.GetIsolate();
  // Here the number of arguments counts, unlike in inputString: btoa() throws, while
  // btoa(undefined) encodes the text "undefined".
  if (info.Length() < 1) {
    throwError(isolate, std::string(name) + "(): 1 argument required",
               ErrorKind::kTypeError);
    return false;
  }
  return info[0]->ToString(isolate->GetCurrentContext()).ToLocal(out);
}

void btoa(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope handleScope(isolate);
  v8::Local<v8::String> text;
  if (!stringArgument(info, "btoa", &text)) return;
  std::u16string units = toUtf16(isolate, text);
  std::string bytes;
  bytes.reserve(units.size());
  for (char16_t unit : units) {
    // Each code unit must fit one byte, so "é" (U+00E9) becomes the single byte E9 and encodes as
    // "6Q==", while "€" (U+20AC) throws. Characters beyond U+FFFF fail as well, because both of
    // their surrogates are above 0xFF.
    if (unit > 0xFF) {
      throwError(isolate, "btoa(): the string has a character outside Latin-1",
                 ErrorKind::kError, "InvalidCharacterError");
      return;
    }
    bytes.push_back(static_cast<char>(unit));
  }
  std::string out;
  encodeBase64(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
               &out);
  v8::Local<v8::String> result;
  if (newByteString(isolate, out.data(), out.size()).ToLocal(&result)) {
    info.GetReturnValue().Set(result);
  }
}

void atob(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope handleScope(isolate);
  v8::Local<v8::String> text;
  if (!stringArgument(info, "atob", &text)) return;
  std::u16string units = toUtf16(isolate, text);
  std::string out;
  // The whole input is decoded before a result is made, so invalid text at the end throws and no
  // partial output is returned.
  bool valid = decodeBase64(units.data(), units.size(), &out);
  if (!valid) {
    throwError(isolate, "atob(): the string is not valid base64",
               ErrorKind::kError, "InvalidCharacterError");
    return;
  }
  v8::Local<v8::String> result;
  if (newByteString(isolate, out.data(), out.size()).ToLocal(&result)) {
    info.GetReturnValue().Set(result);
  }
}

// A class whose prototype has the given methods and read-only accessors.
v8::Local<v8::FunctionTemplate> makeClass(
    v8::Isolate* isolate, const char* name, v8::FunctionCallback construct,
    std::initializer_list<std::pair<const char*, v8::FunctionCallback>> methods,
    std::initializer_list<std::pair<const char*, v8::FunctionCallback>>
        getters) {
  v8::Local<v8::FunctionTemplate> type =
      v8::FunctionTemplate::New(isolate, construct);
  type->SetClassName(key(isolate, name));
  // Both classes get the decoder's field count, although only decoders fill the fields.
  type->InstanceTemplate()->SetInternalFieldCount(kFields);
  v8::Local<v8::ObjectTemplate> prototype = type->PrototypeTemplate();
  // The signature makes the engine check the receiver before a callback runs: a method or getter
  // taken from the prototype and called on an object not created from this template throws a
  // TypeError.
  v8::Local<v8::Signature> signature = v8::Signature::New(isolate, type);
  for (const auto& method : methods) {
    prototype->Set(
        key(isolate, method.first),
        v8::FunctionTemplate::New(isolate, method.second,
                                  v8::Local<v8::Value>(), signature));
  }
  for (const auto& getter : getters) {
    prototype->SetAccessorProperty(
        key(isolate, getter.first),
        v8::FunctionTemplate::New(isolate, getter.second,
                                  v8::Local<v8::Value>(), signature));
  }
  return type;
}

}  // namespace

// Puts the classes and functions on the global template, so they appear in contexts created from
// it afterwards.
void installEncoding(v8::Isolate* isolate,
                     v8::Local<v8::ObjectTemplate> global) {
  global->Set(key(isolate, "TextEncoder"),
              makeClass(isolate, "TextEncoder", encoderConstruct,
                        {{"encode", encode}, {"encodeInto", encodeInto}},
                        {{"encoding", encodingGetter}}));
  global->Set(
      key(isolate, "TextDecoder"),
      makeClass(isolate, "TextDecoder", decoderConstruct, {{"decode", decode}},
                {{"encoding", encodingGetter},
                 {"fatal", fatalGetter},
                 {"ignoreBOM", ignoreBomGetter}}));
  // Unlike the class methods, atob and btoa have no signature, so they can be called with any
  // receiver or none.
  global->Set(key(isolate, "atob"), v8::FunctionTemplate::New(isolate, atob));
  global->Set(key(isolate, "btoa"), v8::FunctionTemplate::New(isolate, btoa));
}
