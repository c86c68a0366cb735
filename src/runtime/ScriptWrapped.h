// ScriptWrapped: a native object paired with one script object.
//
// The native object starts with one native hold (_refCount 1) and a strong
// handle to its script object. release() drops a hold; at 0 the handle turns
// weak and the engine's collector decides when the pair dies: onCollected()
// runs in the weak callback (T may hide the default, which deletes at once).
//
// Methods are functions made for each instance. Their data value is the
// script object itself, which holds the native pointer in an internal field,
// so a method taken off its object keeps that object (and the native object
// behind it) alive for as long as the method can still be called. Tagged
// classes (those recognised when passed back as arguments) keep a type tag in
// field 0 and the pointer in field 1.
#pragma once

#include <v8.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>

#include "base/Check.h"
#include "runtime/Task.h"

struct ScriptMethod {
  const char* name;
  v8::FunctionCallback callback;
};

struct ScriptProperty {
  const char* name;
  v8::FunctionCallback getter;
};

// Builds the script object of a wrapped native (any class, also those
// without a reference count). With a tag, field 0 holds the tag and field 1
// the pointer; without, field 0 holds the pointer. Empty when the script is
// out of stack (the RangeError is then pending).
v8::Local<v8::Object> makeWrapperObject(v8::Isolate* isolate, void* native,
                                        const void* tag,
                                        const ScriptMethod* methods,
                                        size_t methodCount,
                                        const ScriptProperty* properties,
                                        size_t propertyCount);

// A method of a wrapper object (its data the object itself, see above), and
// an accessor (setter null for a read-only one), for wrappers whose object
// is made elsewhere.
void addMethod(v8::Local<v8::Context> context, v8::Local<v8::Object> object,
               const char* name, v8::FunctionCallback callback);
void addAccessor(v8::Local<v8::Context> context, v8::Local<v8::Object> object,
                 const char* name, v8::FunctionCallback getter,
                 v8::FunctionCallback setter);

// Adds the function `name` to a template (a global, or an object such as
// `File`): how every service installs its functions and every wrapped class
// its constructor.
void installFunction(v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> global,
                     const char* name, v8::FunctionCallback callback);

// The native pointer of a wrapper object (field 0, or field 1 with a tag);
// null when value is not such an object or carries another tag.
void* unwrapObject(v8::Local<v8::Value> value, const void* tag);

// The native pointer bound to a method or getter call.
inline void* boundNative(const v8::FunctionCallbackInfo<v8::Value>& info,
                         const void* tag) {
  return unwrapObject(info.Data(), tag);
}

template <class T>
class ScriptWrapped {
 public:
  // Takes one more native hold (an operation in flight); while any hold is
  // left the script object stays strong. Once the script object is gone
  // (collected, or the task ended) only the count changes.
  void retain() {
    if (_refCount++ == 0 && !_object.IsEmpty()) _object.ClearWeak();
  }

  void release() {
    ISLE_CHECK(_refCount >= 1);
    if (--_refCount != 0) return;
    if (_object.IsEmpty()) {
      // The script object could not be made (the script ran out of stack),
      // or is gone already (the last hold of an operation in flight ended
      // after collection): nothing can reach this native any more.
      static_cast<T*>(this)->onCollected();
      return;
    }
    _object.SetWeak(static_cast<T*>(this), onWeak,
                    v8::WeakCallbackType::kParameter);
  }

  // Called once the script object has been collected. Classes that must wait
  // for something else (a closing handle) hide this one.
  void onCollected() { delete static_cast<T*>(this); }

  // Called when the task ends while the object is still alive; _object has
  // been released. Classes with event-loop handles hide this one.
  void onTaskEnd() { delete static_cast<T*>(this); }

  // The native object bound to a method call, or null.
  static T* from(const v8::FunctionCallbackInfo<v8::Value>& info) {
    return static_cast<T*>(boundNative(info, T::kTag));
  }

  // A script method or getter of T, as its table lists it: method<Fn>
  // finds the native object the call is bound to (a call on anything else
  // does nothing), opens a handle scope and runs Fn(self, info). Every
  // callback of a wrapped class starts this way, written once here.
  typedef void (*Method)(T* self,
                         const v8::FunctionCallbackInfo<v8::Value>& info);
  template <Method Fn>
  static void method(const v8::FunctionCallbackInfo<v8::Value>& info) {
    T* self = from(info);
    if (self == nullptr) return;
    v8::HandleScope handleScope(info.GetIsolate());
    Fn(self, info);
  }

  Task* _task;
  int32_t _refCount = 1;
  v8::Global<v8::Object> _object;

 protected:
  explicit ScriptWrapped(Task* task) : _task(task) {
    _task->registerNative(static_cast<T*>(this), &destroyAtTaskEnd);
  }
  ~ScriptWrapped() {
    _task->unregisterNative(static_cast<T*>(this));
    _object.Reset();
  }

  // Makes the script object and holds it strongly in _object.
  template <size_t M, size_t P>
  v8::Local<v8::Object> wrap(const ScriptMethod (&methods)[M],
                             const ScriptProperty (&properties)[P]) {
    v8::Local<v8::Object> object =
        makeWrapperObject(_task->isolate(), static_cast<T*>(this), T::kTag,
                          methods, M, properties, P);
    _object.Reset(_task->isolate(), object);
    return object;
  }
  template <size_t M>
  v8::Local<v8::Object> wrap(const ScriptMethod (&methods)[M]) {
    v8::Local<v8::Object> object =
        makeWrapperObject(_task->isolate(), static_cast<T*>(this), T::kTag,
                          methods, M, nullptr, 0);
    _object.Reset(_task->isolate(), object);
    return object;
  }

 private:
  static void destroyAtTaskEnd(void* native) {
    T* self = static_cast<T*>(native);
    self->_object.Reset();
    self->onTaskEnd();
  }

  static void onWeak(const v8::WeakCallbackInfo<T>& info) {
    T* self = info.GetParameter();
    self->_object.Reset();
    self->onCollected();
  }
};
