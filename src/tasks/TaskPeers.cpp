/*
 * Sets up and tears down a task's record of its neighbours, packs values into packets for them and
 * connects a child to its parent. The record is made on first use and destroyed by endOfTask,
 * which the constructor registers with the task. EncodedPacket builds its payload in the record's
 * shared request buffer and sends it through a ChildTask or as a request with a promise.
 * Neighbours are found by peer id, where 0 means the parent, so addChild never gives out 0.
 */
#include "tasks/TaskPeers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "base/Strings.h"
#include "runtime/Statistics.h"
#include "tasks/ValueCodec.h"

TaskPeers* TaskPeers::make(Task* task) {
  task->_peers = new TaskPeers(task);
  return static_cast<TaskPeers*>(task->_peers);
}

TaskPeers::TaskPeers(Task* task) : _task(task), _isolate(task->isolate()) {
  v8::HandleScope scope(_isolate);
  _exportKey.Set(_isolate,
                 v8::Private::ForApi(_isolate, newKey(_isolate, "export")));
  _importKey.Set(_isolate,
                 v8::Private::ForApi(_isolate, newKey(_isolate, "import")));
  task->registerNative(this, &TaskPeers::endOfTask);
  _isolate->AddGCEpilogueCallback(onCollectionEnd, this);
}

TaskPeers::~TaskPeers() {}

void TaskPeers::countTables() const {
  Statistics::set(Counter::kExports, static_cast<int64_t>(_exports.size()));
  // Released proxies stay in _imports until they are collected, so they are subtracted: 5 records
  // with 2 released count as 3.
  Statistics::set(Counter::kImports,
                  static_cast<int64_t>(_imports.size() - _releasedImports));
}

void TaskPeers::clearTables() {
  for (auto& entry : _exports) delete entry.second;
  _exports.clear();
  for (ImportRecord* record : _imports) delete record;
  _imports.clear();
  // Has to return to 0 together with the emptied list, or the unsigned subtraction in countTables
  // would wrap round.
  _releasedImports = 0;
  countTables();
}

void TaskPeers::endOfTask(void* native) {
  TaskPeers* peers = static_cast<TaskPeers*>(native);
  Task* task = peers->_task;
  // Must come before the delete, since a later collection would otherwise call onCollectionEnd
  // with a freed pointer. The function and the data have to be the pair given to
  // AddGCEpilogueCallback.
  peers->_isolate->RemoveGCEpilogueCallback(onCollectionEnd, peers);
  peers->clearTables();
  // Only the pointers are forgotten; the ChildTasks are not deleted here.
  peers->_children.clear();
  peers->_parent = nullptr;
  // Nothing may find the peers from here on.
  task->_peers = nullptr;
  delete peers;
}

// _payload refers into _borrowed, so _borrowed has to stay declared before it in the class:
// members are initialised in that order.
EncodedPacket::EncodedPacket(Task* task, ChildTask* peer, size_t reserved)
    : _task(task),
      _peer(peer),
      _borrowed(&TaskPeers::of(task)->_request),
      _payload(_borrowed.get()) {
  _payload.resize(reserved);
}

// A value that was encoded leaves any getter's exception stored for rethrow() after sending; only
// a failure throws at once.
bool EncodedPacket::check(bool encoded) {
  if (encoded) return true;
  if (!_exception.IsEmpty()) _task->isolate()->ThrowException(_exception);
  _exception.Clear();
  return false;
}

bool EncodedPacket::encode(v8::Local<v8::Value> value) {
  v8::Local<v8::Value> exception;
  bool encoded = encodeValue(_task, _peer->_id, &_payload, value, &exception);
  // Only the first exception is kept. If an earlier value's getter threw and a later value fails
  // to encode, check throws the earlier one.
  if (_exception.IsEmpty()) _exception = exception;
  return check(encoded);
}

bool EncodedPacket::encodeList(const v8::Local<v8::Value>* values,
                               size_t count) {
  v8::Local<v8::Value> exception;
  // The leading :: picks the free function; without it the name would mean this member.
  bool encoded =
      ::encodeList(_task, _peer->_id, &_payload, values, count, &exception);
  if (_exception.IsEmpty()) _exception = exception;
  return check(encoded);
}

void EncodedPacket::rethrow() {
  if (!_exception.IsEmpty()) _task->isolate()->ThrowException(_exception);
  _exception.Clear();
}

void EncodedPacket::send(MessageType type) {
  _peer->send(type, &_payload);
  rethrow();
}

v8::Local<v8::Promise> EncodedPacket::request(MessageType type) {
  // The packet must have been made with at least 4 reserved bytes, as the promise id is written
  // over the start of the payload.
  v8::Local<v8::Promise> promise =
      TaskPeers::of(_task)->sendRequest(_peer, type, &_payload);
  rethrow();
  return promise;
}

namespace {

// release(proxy): lets go of an import proxy now instead of at its
// collection. Anything else, or a proxy released before, is left alone.
void releaseGlobal(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope handleScope(isolate);
  // Without an argument info[0] is undefined, which is no proxy, so the script gets false.
  info.GetReturnValue().Set(
      TaskPeers::of(Task::get(isolate))->releaseProxy(info[0]));
}

}  // namespace

void TaskPeers::install(v8::Isolate* isolate,
                        v8::Local<v8::ObjectTemplate> global) {
  global->Set(newKey(isolate, "release"),
              v8::FunctionTemplate::New(isolate, releaseGlobal));
}

ChildTask* TaskPeers::findPeer(int32_t id) const {
  // A parent that has gone is still pointed to by _parent, so its _gone flag decides.
  if (id == 0) return _parent != nullptr && !_parent->_gone ? _parent : nullptr;
  auto child = _children.find(id);
  return child == _children.end() ? nullptr : child->second;
}

int32_t TaskPeers::addChild(ChildTask* child) {
  int32_t id;
  do {
    id = _nextChildId;
    // Unsigned arithmetic avoids signed overflow: after 2147483647 comes -2147483648, then up to
    // -1, and 0 is skipped to 1. The loop passes over ids still in use.
    _nextChildId =
        static_cast<int32_t>(static_cast<uint32_t>(_nextChildId) + 1);
    if (_nextChildId == 0) _nextChildId = 1;
  } while (_children.count(id) != 0);
  _children[id] = child;
  return id;
}

namespace {

// The ends of the parent's pipe in a child: descriptor 0 to read, 3 to
// write and the bulk socket on 4 for a pair of one-way pipes, or a socket
// on 0 both ways (a parent whose pipes would be cut down passes its socket
// on 3 and 4 as well; those copies are not needed).
void parentPipeEnds(int* readFd, int* writeFd, int* bulkFd) {
  *readFd = 0;
  *writeFd = 0;
  *bulkFd = -1;
  struct stat in;
  struct stat out;
  struct stat bulk;
  bool hasBulk = fstat(4, &bulk) == 0 && S_ISSOCK(bulk.st_mode);
  // If either descriptor cannot be examined the defaults stand: descriptor 0 both ways and no bulk
  // socket.
  if (fstat(0, &in) != 0 || fstat(3, &out) != 0) return;
  if (S_ISFIFO(in.st_mode) && S_ISFIFO(out.st_mode)) {
    *writeFd = 3;
    if (hasBulk) *bulkFd = 4;
  } else if (S_ISSOCK(in.st_mode) && in.st_dev == out.st_dev &&
             in.st_ino == out.st_ino) {
    // Equal device and inode numbers show that 3 is the same socket as 0. A copy left open would
    // keep the socket open after descriptor 0 is closed.
    close(3);
    if (hasBulk && bulk.st_dev == in.st_dev && bulk.st_ino == in.st_ino)
      close(4);
  }
}

}  // namespace

ChildTask* TaskPeers::connectToParent() {
  v8::Isolate::Scope isolateScope(_isolate);
  v8::HandleScope handleScope(_isolate);
  // A context of its own only when the task has none yet (a context costs
  // a good part of a child's start).
  v8::Local<v8::Context> context =
      !_task->hasContext() ? v8::Context::New(_isolate) : _task->context();
  v8::Context::Scope contextScope(context);
  // Its native hold is kept for the whole task.
  ChildTask* parent = new ChildTask(_task);
  v8::Local<v8::Object> object;
  if (_task->wrapperTemplate(ChildTask::kTag)
          ->NewInstance(context)
          .ToLocal(&object)) {
    // The tag in field 0 tells what kind of native field 1 points to. The const_cast is there
    // because External::New takes a plain void*.
    object->SetInternalField(
        0, v8::External::New(_isolate, const_cast<void*>(ChildTask::kTag)));
    object->SetInternalField(1, v8::External::New(_isolate, parent));
    parent->_object.Reset(_isolate, object);
    _task->_parentValue.Reset(_isolate, object);
  }
  parent->_id = 0;
  if (parent->_channel.init(_task->loop()) != 0) {
    fflush(stdout);
    fputs("uv_pipe_init failed\n", stderr);
  }
  // The callbacks are all in place before start(), so that the first packet read already finds its
  // handler.
  parent->_channel.setCallback(handleMessage, parent);
  parent->_channel.gate().setRequestTypes(isRequestMessage);
  parent->_channel.gate().setStallCallback(onPeerStalled, parent);
  parent->_channel.setEndCallback(ChildTask::onParentGone);
  int readFd;
  int writeFd;
  int bulkFd;
  parentPipeEnds(&readFd, &writeFd, &bulkFd);
  if (parent->_channel.open(readFd, writeFd, bulkFd) != 0) {
    fflush(stdout);
    fputs("uv_pipe_open failed\n", stderr);
  }
  parent->_channel.start();
  _parent = parent;
  return parent;
}
