/*
 * Looks up a task's neighbours by number and builds the handle for its parent. connectToParent
 * wraps a given descriptor in a libuv pipe, ties the native object to a script object and starts
 * reading; findPeer answers 0 with _parent and looks up other numbers in _children, giving null
 * for an unknown one.
 */
#include "ChildTask.h"

#include "Task.h"

ChildTask* Task::findPeer(int32_t id) const {
  if (id == 0) return _parent;
  auto child = _children.find(id);
  return child == _children.end() ? nullptr : child->second;
}

namespace {

void onAlloc(uv_handle_t*, size_t suggested, uv_buf_t* buf) {
  buf->base = new char[suggested];
  buf->len = suggested;
}

void onRead(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  delete[] buf->base;
  if (nread < 0) uv_close(reinterpret_cast<uv_handle_t*>(stream), nullptr);
}

}  // namespace

ChildTask* Task::connectToParent(int fd) {
  v8::Isolate::Scope isolateScope(_isolate);
  v8::HandleScope handleScope(_isolate);
  v8::Local<v8::Context> context = v8::Context::New(_isolate);
  v8::Context::Scope contextScope(context);
  v8::Local<v8::ObjectTemplate> objectTemplate = v8::ObjectTemplate::New(_isolate);
  // The slot must be reserved before the instance is made; it holds the pointer that leads from
  // the script object back to the ChildTask.
  objectTemplate->SetInternalFieldCount(1);
  ChildTask* parent = new ChildTask;
  v8::Local<v8::Object> object = objectTemplate->NewInstance(context).ToLocalChecked();
  object->SetInternalField(0, v8::External::New(_isolate, parent));
  parent->_object.Reset(_isolate, object);
  parent->_task = this;
  parent->_id = 0;
  uv_pipe_init(_loop, &parent->_pipe, 1);
  uv_pipe_open(&parent->_pipe, fd);
  uv_read_start(reinterpret_cast<uv_stream_t*>(&parent->_pipe), onAlloc, onRead);
  return parent;
}
