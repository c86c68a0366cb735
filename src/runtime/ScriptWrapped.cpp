#include "runtime/ScriptWrapped.h"

#include "base/Strings.h"

v8::Local<v8::Object> makeWrapperObject(v8::Isolate* isolate, void* native,
                                        const void* tag,
                                        const ScriptMethod* methods,
                                        size_t methodCount,
                                        const ScriptProperty* properties,
                                        size_t propertyCount) {
  v8::EscapableHandleScope scope(isolate);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  // The template must provide two internal fields for a tagged class and one for an untagged one:
  // they are written by index below, and unwrapObject compares the exact count.
  v8::Local<v8::ObjectTemplate> objectTemplate =
      Task::get(isolate)->wrapperTemplate(tag);
  v8::Local<v8::Object> object;
  // Instantiation fails only when the script is out of stack; the
  // RangeError stays pending and the caller gets an empty handle.
  if (!objectTemplate->NewInstance(context).ToLocal(&object)) {
    return v8::Local<v8::Object>();
  }
  if (tag) {
    object->SetInternalField(
        0, v8::External::New(isolate, const_cast<void*>(tag)));
    object->SetInternalField(1, v8::External::New(isolate, native));
  } else {
    object->SetInternalField(0, v8::External::New(isolate, native));
  }
  for (size_t i = 0; i < methodCount; ++i) {
    addMethod(context, object, methods[i].name, methods[i].callback);
  }
  for (size_t i = 0; i < propertyCount; ++i) {
    addAccessor(context, object, properties[i].name, properties[i].getter,
                nullptr);
  }
  return scope.Escape(object);
}

void addMethod(v8::Local<v8::Context> context, v8::Local<v8::Object> object,
               const char* name, v8::FunctionCallback callback) {
  v8::Local<v8::Function> function;
  if (!v8::Function::New(context, callback, object).ToLocal(&function)) return;
  v8::Local<v8::String> key = newKey(context->GetIsolate(), name);
  // A function made from a callback has no name of its own; this one shows in stack traces.
  function->SetName(key);
  setField(context, object, key, function);
}

void addAccessor(v8::Local<v8::Context> context, v8::Local<v8::Object> object,
                 const char* name, v8::FunctionCallback getter,
                 v8::FunctionCallback setter) {
  v8::Local<v8::Function> get;
  v8::Local<v8::Function> set;
  // Both functions are made before the property is defined, so a failure leaves no half-built
  // accessor. With a null setter, set stays empty and the property is read-only.
  if (!v8::Function::New(context, getter, object).ToLocal(&get) ||
      (setter != nullptr &&
       !v8::Function::New(context, setter, object).ToLocal(&set))) {
    return;
  }
  object->SetAccessorProperty(newKey(context->GetIsolate(), name), get, set);
}

void installFunction(v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> global,
                     const char* name, v8::FunctionCallback callback) {
  global->Set(newKey(isolate, name),
              v8::FunctionTemplate::New(isolate, callback));
}

void* unwrapObject(v8::Local<v8::Value> value, const void* tag) {
  if (value.IsEmpty() || !value->IsObject()) return nullptr;
  v8::Local<v8::Object> object = value.As<v8::Object>();
  int fields = object->InternalFieldCount();
  if (tag) {
    // The count is checked before a field is read, since reading an index the object does not have
    // is an error in the engine.
    if (fields != 2) return nullptr;
    v8::Local<v8::Value> field0 = object->GetInternalField(0);
    // Tags are compared by address, not content, so each tagged class needs a tag object of its
    // own.
    if (!field0->IsExternal() || field0.As<v8::External>()->Value() != tag) {
      return nullptr;
    }
    v8::Local<v8::Value> field1 = object->GetInternalField(1);
    return field1->IsExternal() ? field1.As<v8::External>()->Value() : nullptr;
  }
  // A tagged wrapper has two fields, so looking it up without its tag gives null.
  if (fields != 1) return nullptr;
  v8::Local<v8::Value> field0 = object->GetInternalField(0);
  return field0->IsExternal() ? field0.As<v8::External>()->Value() : nullptr;
}
