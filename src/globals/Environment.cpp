// env: the process environment as a frozen object, for trusted tasks. It is
// built on the first read in each context, from the environment as it is
// then (nothing in the process changes it afterwards), and kept on the
// global object under a private key so that every read gives the same one.
#include <uv.h>

#include <cstring>

#include "base/Errors.h"
#include "base/Strings.h"
#include "globals/Globals.h"

namespace {

void environmentGetter(v8::Local<v8::Name>,
                       const v8::PropertyCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Private> key =
      v8::Private::ForApi(isolate, newKey(isolate, "isle.env"));
  v8::Local<v8::Object> holder = info.Holder();
  v8::Local<v8::Value> cached;
  if (holder->GetPrivate(context, key).ToLocal(&cached) && cached->IsObject()) {
    info.GetReturnValue().Set(cached);
    return;
  }
  // A null prototype: env.toString and the like are no variables.
  v8::Local<v8::Object> environment = v8::Object::New(isolate);
  if (!environment->SetPrototype(context, v8::Null(isolate)).FromMaybe(false)) {
    return;
  }
  uv_env_item_t* items = nullptr;
  int count = 0;
  if (uv_os_environ(&items, &count) == 0) {
    for (int i = 0; i < count; ++i) {
      v8::Local<v8::String> name;
      v8::Local<v8::String> value;
      if (!newUtf8String(isolate, items[i].name, strlen(items[i].name))
               .ToLocal(&name) ||
          !newUtf8String(isolate, items[i].value, strlen(items[i].value))
               .ToLocal(&value)) {
        continue;
      }
      setField(context, environment, name, value);
    }
    uv_os_free_environ(items, count);
  }
  if (!environment->SetIntegrityLevel(context, v8::IntegrityLevel::kFrozen)
           .FromMaybe(false)) {
    return;
  }
  holder->SetPrivate(context, key, environment).FromMaybe(false);
  info.GetReturnValue().Set(environment);
}

}  // namespace

void installEnvironment(v8::Isolate* isolate,
                        v8::Local<v8::ObjectTemplate> global) {
  global->SetAccessor(
      newKey(isolate, "env"), environmentGetter, nullptr,
      v8::Local<v8::Value>(), v8::DEFAULT,
      static_cast<v8::PropertyAttribute>(v8::ReadOnly | v8::DontDelete));
}
