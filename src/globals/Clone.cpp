// structuredClone: a deep copy through the engine's own serializer, the
// one the web platform's algorithm describes (cycles, Map, Set, Date,
// RegExp, typed arrays, errors). Functions, symbols and native objects
// cannot be copied: the call throws a DOMException named DataCloneError.
#include <cstdlib>
#include <string>

#include "base/Errors.h"
#include "base/Strings.h"
#include "globals/Globals.h"

namespace {

class CloneDelegate : public v8::ValueSerializer::Delegate,
                      public v8::ValueDeserializer::Delegate {
 public:
  explicit CloneDelegate(v8::Isolate* isolate) : _isolate(isolate) {}

  void ThrowDataCloneError(v8::Local<v8::String> message) override {
    std::string text;
    {
      v8::TryCatch tryCatch(_isolate);
      toUtf8(_isolate, message, &text);
    }
    throwError(_isolate, text, ErrorKind::kError, "DataCloneError");
  }

 private:
  v8::Isolate* _isolate;
};

void structuredClone(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope handleScope(isolate);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  if (info.Length() < 1) {
    throwError(isolate, "structuredClone(): 1 argument required",
               ErrorKind::kTypeError);
    return;
  }
  CloneDelegate delegate(isolate);
  std::pair<uint8_t*, size_t> data;
  {
    v8::ValueSerializer serializer(isolate, &delegate);
    serializer.WriteHeader();
    if (!serializer.WriteValue(context, info[0]).FromMaybe(false)) return;
    data = serializer.Release();
  }
  v8::Local<v8::Value> copy;
  bool copied;
  {
    v8::ValueDeserializer deserializer(isolate, data.first, data.second,
                                       &delegate);
    copied = deserializer.ReadHeader(context).FromMaybe(false) &&
             deserializer.ReadValue(context).ToLocal(&copy);
  }
  // The serializer's buffer comes from the default delegate's realloc.
  free(data.first);
  if (copied) info.GetReturnValue().Set(copy);
}

}  // namespace

void installStructuredClone(v8::Isolate* isolate,
                            v8::Local<v8::ObjectTemplate> global) {
  global->Set(newKey(isolate, "structuredClone"),
              v8::FunctionTemplate::New(isolate, structuredClone));
}
