// crypto: getRandomValues and randomUUID on the TLS library's generator
// (OpenSSL's). Pure computation, so every task has it.
#include "net/Crypto.h"

#include <string>

#include "base/Strings.h"
#include "runtime/CallbackScope.h"
#include "runtime/ScriptHelpers.h"
#include "tls/Tls.h"

namespace {

// The most bytes one getRandomValues call fills, as in the web platform.
constexpr size_t kMaxRandomBytes = 65536;

// Fills the caller's array in place and returns that same array, not a copy. Both argument checks
// come before the first write, so a refused array keeps its contents.
void getRandomValues(Task*, const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Value> value = info[0];
  // Integer arrays only: random floats would not be uniform.
  if (!value->IsTypedArray() || value->IsFloat32Array() ||
      value->IsFloat64Array()) {
    throwError(isolate,
               "crypto.getRandomValues(): the argument must be an "
               "integer typed array",
               ErrorKind::kTypeError, "TypeMismatchError");
    return;
  }
  v8::Local<v8::TypedArray> array = value.As<v8::TypedArray>();
  // The limit counts bytes, not elements: a Uint32Array of 16384 elements is exactly 65536 bytes
  // and passes, one of 16385 is 65540 and throws.
  size_t length = array->ByteLength();
  if (length > kMaxRandomBytes) {
    std::string text = "crypto.getRandomValues(): " + std::to_string(length) +
                       " bytes asked for, at most 65536 can be given at once";
    throwError(isolate, text, ErrorKind::kError, "QuotaExceededError");
    return;
  }
  // An empty array skips the generator and is returned as it came.
  if (length > 0) {
    std::shared_ptr<v8::BackingStore> store =
        array->Buffer()->GetBackingStore();
    // Data() is the start of the whole buffer, so a view that begins further in needs its offset
    // added, or bytes outside it would be overwritten.
    unsigned char* bytes =
        static_cast<unsigned char*>(store->Data()) + array->ByteOffset();
    if (!randomBytes(bytes, length)) {
      throwError(isolate,
                 "crypto.getRandomValues(): the random generator failed",
                 ErrorKind::kError, "OperationError");
      return;
    }
  }
  info.GetReturnValue().Set(array);
}

void randomUUID(Task*, const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  unsigned char bytes[16];
  if (!randomBytes(bytes, sizeof(bytes))) {
    throwError(isolate, "crypto.randomUUID(): the random generator failed",
               ErrorKind::kError, "OperationError");
    return;
  }
  // The mask clears the high four bits before the version is set: 0xff becomes 0x4f, so the third
  // group starts with 4.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  // Only the top two bits are fixed here: 0xff becomes 0xbf, and the fourth group starts with 8,
  // 9, a or b.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122
  static const char kHex[] = "0123456789abcdef";
  // 32 hex digits, 4 hyphens and the terminating NUL.
  char text[37];
  size_t at = 0;
  for (int i = 0; i < 16; ++i) {
    // Hyphens go before these bytes, which gives groups of 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text[at++] = '-';
    text[at++] = kHex[bytes[i] >> 4];
    text[at++] = kHex[bytes[i] & 0x0f];
  }
  text[at] = '\0';
  info.GetReturnValue().Set(newUtf8String(isolate, text));
}

}  // namespace

void Crypto::install(v8::Isolate* isolate,
                     v8::Local<v8::ObjectTemplate> global) {
  v8::Local<v8::ObjectTemplate> crypto = v8::ObjectTemplate::New(isolate);
  crypto->Set(
      newKey(isolate, "getRandomValues"),
      v8::FunctionTemplate::New(isolate, taskFunction<getRandomValues>));
  crypto->Set(newKey(isolate, "randomUUID"),
              v8::FunctionTemplate::New(isolate, taskFunction<randomUUID>));
  global->Set(newKey(isolate, "crypto"), crypto);
}
