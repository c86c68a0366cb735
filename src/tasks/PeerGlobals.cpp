#include "tasks/PeerGlobals.h"

#include "base/Strings.h"

namespace {

// parent, exports and imports: a value the task keeps (undefined while it
// has none).
template <v8::Local<v8::Value> (PeerGlobals::*Value)() const>
void valueGetter(v8::Local<v8::Name>,
                 const v8::PropertyCallbackInfo<v8::Value>& info) {
  PeerGlobals* globals = Task::get(info.GetIsolate())->part<PeerGlobals>();
  v8::Local<v8::Value> value = (globals->*Value)();
  if (!value.IsEmpty()) info.GetReturnValue().Set(value);
}

void exportsSetter(v8::Local<v8::Name>, v8::Local<v8::Value> value,
                   const v8::PropertyCallbackInfo<void>& info) {
  Task::get(info.GetIsolate())->part<PeerGlobals>()->setExports(value);
}

// Getter of an import turned global: reads the property of the same name
// from the task's imports value at the time of the read.
void importGetter(v8::Local<v8::Name> name,
                  const v8::PropertyCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Value> imports =
      Task::get(isolate)->part<PeerGlobals>()->imports();
  if (imports.IsEmpty() || !imports->IsObject()) return;
  v8::Local<v8::Value> value;
  if (imports.As<v8::Object>()
          ->Get(isolate->GetCurrentContext(), name)
          .ToLocal(&value)) {
    info.GetReturnValue().Set(value);
  }
}

// The accessors of the imports' own properties.
void installImports(v8::Isolate* isolate,
                    v8::Local<v8::ObjectTemplate> global) {
  Task* task = Task::get(isolate);
  PeerGlobals* globals = task->findPart<PeerGlobals>();
  if (globals == nullptr) return;
  v8::Local<v8::Value> imports = globals->imports();
  if (imports.IsEmpty() || !imports->IsObject()) return;
  // The names are listed in a context of their own when the task has none
  // yet (the first activation of a child).
  v8::Local<v8::Context> context =
      task->hasContext() ? task->context() : v8::Context::New(isolate);
  v8::Context::Scope contextScope(context);
  v8::TryCatch tryCatch(isolate);
  v8::Local<v8::Array> names;
  if (!imports.As<v8::Object>()->GetOwnPropertyNames(context).ToLocal(&names)) {
    return;
  }
  for (uint32_t i = 0; i < names->Length(); ++i) {
    v8::Local<v8::Value> name;
    v8::Local<v8::String> key;
    if (!names->Get(context, i).ToLocal(&name) ||
        !name->ToString(context).ToLocal(&key)) {
      continue;
    }
    global->SetAccessor(key, importGetter);
  }
}

}  // namespace

void PeerGlobals::install(v8::Isolate* isolate,
                          v8::Local<v8::ObjectTemplate> global) {
  installImports(isolate, global);
  global->SetAccessor(newKey(isolate, "parent"),
                      valueGetter<&PeerGlobals::parent>);
  global->SetAccessor(newKey(isolate, "exports"),
                      valueGetter<&PeerGlobals::exports>, exportsSetter);
  global->SetAccessor(newKey(isolate, "imports"),
                      valueGetter<&PeerGlobals::imports>);
}
