// Exports, imports and remote calls.
//
// A function that is encoded for a neighbour becomes an export: an id in
// _exports, kept in a hidden `export` property of the function, with one
// reference counted per encoding, by neighbour. The neighbour decodes it as
// an import proxy (a fresh function and ImportRecord each time). The proxy
// is weak while no call through it is waiting for its acknowledgement
// (kReleaseImport) and strong otherwise; when the collector takes it, the
// release (kReleaseExport) gives one reference back, and the export goes
// when its last reference has. release(proxy) sends that release at once
// and leaves the proxy unusable.
//
// Exports are found by id and imports carry their record in the proxy
// itself, so each call, release and collection costs the same however many
// there are.
//
// A call of a proxy sends kInvokeExport [promise, export, array(receiver,
// args...)]; the callee acknowledges with kReleaseImport and then answers
// the promise. A call is served only for a neighbour that holds the export.
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/Errors.h"
#include "base/Strings.h"
#include "runtime/ScriptExceptionScope.h"
#include "runtime/Task.h"
#include "tasks/TaskPeers.h"
#include "tasks/ValueCodec.h"

namespace {

// More arguments than a script call could take are refused.
constexpr uint32_t kMaxArguments = 65535;

const char kReleasedCall[] = "This proxy was released; it cannot be called.";

}  // namespace

exportid_t TaskPeers::exportFunction(v8::Local<v8::Function> function,
                                     int32_t peer) {
  v8::HandleScope handleScope(_isolate);
  v8::Local<v8::Context> context = _isolate->GetCurrentContext();
  v8::Local<v8::Private> key = _exportKey.Get(_isolate);
  ExportRecord* record = nullptr;
  exportid_t id = 0;
  v8::Local<v8::Value> stored;
  if (function->GetPrivate(context, key).ToLocal(&stored) &&
      stored->IsInt32()) {
    auto entry = _exports.find(stored.As<v8::Int32>()->Value());
    // The id may have been given to another function since this one's
    // export was dropped.
    if (entry != _exports.end() &&
        entry->second->_function.Get(_isolate) == function) {
      id = entry->first;
      record = entry->second;
    }
  }
  if (record == nullptr) {
    do {
      id = _nextExportId;
      _nextExportId =
          static_cast<exportid_t>(static_cast<uint32_t>(_nextExportId) + 1);
    } while (_exports.count(id) != 0);
    record = new ExportRecord;
    record->_function.Reset(_isolate, function);
    function->SetPrivate(context, key, v8::Integer::New(_isolate, id))
        .FromMaybe(false);
    _exports[id] = record;
    countTables();
  }
  ++record->_count;
  ++record->_holders[peer];
  return id;
}

bool TaskPeers::releaseExport(int32_t peer, exportid_t id) {
  auto entry = _exports.find(id);
  if (entry == _exports.end()) return false;
  ExportRecord* record = entry->second;
  auto holder = record->_holders.find(peer);
  if (holder == record->_holders.end()) return false;
  if (--holder->second <= 0) record->_holders.erase(holder);
  if (--record->_count <= 0) {
    _exports.erase(entry);
    delete record;
    countTables();
  }
  return true;
}

void TaskPeers::releasePeerReferences(int32_t peer) {
  for (auto entry = _exports.begin(); entry != _exports.end();) {
    ExportRecord* record = entry->second;
    auto holder = record->_holders.find(peer);
    if (holder != record->_holders.end()) {
      record->_count -= holder->second;
      record->_holders.erase(holder);
    }
    if (record->_count <= 0) {
      entry = _exports.erase(entry);
      delete record;
    } else {
      ++entry;
    }
  }
  countTables();
}

void TaskPeers::dropCalledImports(ChildTask* peer) {
  // Calls through imports of that neighbour will never be acknowledged;
  // their proxies may be collected again.
  for (ImportRecord* record : peer->_calledImports) {
    if (record->_pending > 0) {
      record->_pending = 0;
      record->_function.SetWeak(record, onImportCollected,
                                v8::WeakCallbackType::kParameter);
    }
  }
  peer->_calledImports.clear();
}

v8::Local<v8::Function> TaskPeers::makeImport(int32_t peer, exportid_t id) {
  v8::EscapableHandleScope scope(_isolate);
  v8::Local<v8::Context> context = _isolate->GetCurrentContext();
  ImportRecord* record = new ImportRecord;
  // The proxy's own data is its record: a call reads nothing else.
  v8::Local<v8::External> data = v8::External::New(_isolate, record);
  v8::Local<v8::Function> proxy;
  if (!v8::Function::New(context, invokeImport, data, 0).ToLocal(&proxy) ||
      proxy->SetPrivate(context, _importKey.Get(_isolate), data).IsNothing()) {
    delete record;
    return v8::Local<v8::Function>();
  }
  record->_function.Reset(_isolate, proxy);
  record->_exportId = id;
  record->_taskId = peer;
  record->_peers = this;
  record->_pending = 0;
  record->_index = _imports.size();
  record->_function.SetWeak(record, onImportCollected,
                            v8::WeakCallbackType::kParameter);
  _imports.push_back(record);
  countTables();
  return scope.Escape(proxy);
}

ImportRecord* TaskPeers::importOf(v8::Local<v8::Value> value) {
  if (value.IsEmpty() || !value->IsFunction()) return nullptr;
  v8::Local<v8::Value> stored;
  if (!value.As<v8::Object>()
           ->GetPrivate(_isolate->GetCurrentContext(), _importKey.Get(_isolate))
           .ToLocal(&stored) ||
      !stored->IsExternal()) {
    return nullptr;
  }
  return static_cast<ImportRecord*>(stored.As<v8::External>()->Value());
}

bool TaskPeers::releaseProxy(v8::Local<v8::Value> value) {
  ImportRecord* record = importOf(value);
  if (record == nullptr || record->_released) return false;
  record->_released = true;
  ++_releasedImports;
  countTables();
  sendReleaseExport(record->_taskId, record->_exportId);
  return true;
}

void TaskPeers::invokeImport(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  Task* task = Task::get(isolate);
  v8::HandleScope handleScope(isolate);
  // Imports are decoded before an activation replaces the context; the
  // promise and any error must come from the task's current context, where
  // the calling script runs, or `instanceof` would fail there.
  TaskContextScope contextScope(task);
  v8::Local<v8::Context> context = contextScope.context();
  ImportRecord* record =
      static_cast<ImportRecord*>(info.Data().As<v8::External>()->Value());
  exportid_t id = record->_exportId;
  int32_t peerId = record->_taskId;
  if (record->_released) {
    v8::Local<v8::Promise::Resolver> resolver;
    if (!v8::Promise::Resolver::New(context).ToLocal(&resolver)) return;
    resolver->Reject(context, newError(isolate, kReleasedCall)).IsNothing();
    info.GetReturnValue().Set(resolver->GetPromise());
    return;
  }

  TaskPeers* peers = TaskPeers::of(task);
  ChildTask* peer = peers->findPeer(peerId);
  if (peer == nullptr) {
    ScriptExceptionScope exceptionScope(task);
    throwError(isolate, "Invoking a function on a nonexistant task.");
    return;
  }

  // A plain call hands the engine's default receiver, a global object of
  // this task; sent along, it would export every function of the global
  // (Task, File, exit ...) to the neighbour.
  v8::Local<v8::Value> receiver = info.This();
  if (task->isGlobalObject(receiver)) receiver = v8::Undefined(isolate);
  size_t count = static_cast<size_t>(info.Length()) + 1;
  v8::Local<v8::Value> inPlace[8];
  std::vector<v8::Local<v8::Value>> many;
  v8::Local<v8::Value>* elements = inPlace;
  if (count > 8) {
    many.resize(count);
    elements = many.data();
  }
  elements[0] = receiver;
  for (size_t i = 1; i < count; ++i)
    elements[i] = info[static_cast<int>(i - 1)];

  EncodedPacket packet(task, peer, sizeof(promiseid_t) + sizeof(exportid_t));
  memcpy(packet.data() + sizeof(promiseid_t), &id, sizeof(id));
  if (!packet.encodeList(elements, count)) return;
  if (record->_pending++ == 0) record->_function.ClearWeak();
  peer->_calledImports.push_back(record);
  info.GetReturnValue().Set(packet.request(kInvokeExport));
}

void TaskPeers::serveCall(ChildTask* peer, const char* data, size_t length) {
  if (length < sizeof(promiseid_t) + sizeof(exportid_t)) return;
  promiseid_t promise;
  exportid_t id;
  memcpy(&promise, data, sizeof(promise));
  memcpy(&id, data + sizeof(promise), sizeof(id));
  v8::Local<v8::Value> result;
  v8::Local<v8::Value> failure;
  {
    v8::TryCatch tryCatch(_isolate);
    result = invokeExport(peer, id, data + 8, length - 8);
    if (tryCatch.HasCaught()) {
      failure = describeException(_task, tryCatch);
      result.Clear();
    }
  }
  if (!failure.IsEmpty()) {
    sendReject(peer, promise, failure);
  } else {
    sendResolve(peer, promise, result);
  }
}

v8::Local<v8::Value> TaskPeers::invokeExport(ChildTask* peer, exportid_t id,
                                             const char* data, size_t length) {
  v8::EscapableHandleScope scope(_isolate);
  v8::Local<v8::Context> context = _isolate->GetCurrentContext();
  auto entry = _exports.find(id);
  // Only a neighbour that was handed the export may call it; ids are easy
  // to guess.
  bool held =
      entry != _exports.end() && entry->second->_holders.count(peer->_id) != 0;
  v8::Local<v8::Value> result;
  if (!held) {
    fprintf(stdout,
            "%s: That's not an export we have (exportId=%d, exports = %zu)\n",
            _task->name().c_str(), id, _exports.size());
  } else {
    v8::Local<v8::Function> function = entry->second->_function.Get(_isolate);
    // Element 0 is the receiver, the rest are the arguments: in the list
    // kept for that, unless a call served from inside this one has it.
    Borrowed<std::vector<v8::Local<v8::Value>>> borrowed(&_callValues);
    std::vector<v8::Local<v8::Value>>& values = borrowed.get();
    decodeList(_task, peer->_id, data, length, &values);
    // A refused message has broken the caller; nothing is called for it.
    if (peer->_gone) return v8::Local<v8::Value>();
    v8::Local<v8::Value> receiver =
        values.empty() ? v8::Undefined(_isolate).As<v8::Value>() : values[0];
    size_t argc = values.empty() ? 0 : values.size() - 1;
    if (argc > kMaxArguments) {
      throwError(_isolate, "Too many arguments in a remote call",
                 ErrorKind::kRangeError);
    } else if (!function
                    ->Call(context, receiver, static_cast<int>(argc),
                           argc == 0 ? nullptr : values.data() + 1)
                    .ToLocal(&result)) {
      result.Clear();
    }
  }
  peer->send(kReleaseImport, &id, sizeof(id));
  if (result.IsEmpty()) return result;
  return scope.Escape(result);
}

void TaskPeers::sendReleaseExport(int32_t peerId, exportid_t id) {
  ChildTask* peer = findPeer(peerId);
  if (peer != nullptr) peer->send(kReleaseExport, &id, sizeof(id));
}

void TaskPeers::queueReleaseExport(int32_t peerId, exportid_t id) {
  ChildTask* peer = findPeer(peerId);
  if (peer == nullptr) return;
  if (peer->_queuedReleases.empty()) _releasingPeers.push_back(peerId);
  peer->queueRelease(id);
}

void TaskPeers::onCollectionEnd(v8::Isolate*, v8::GCType, v8::GCCallbackFlags,
                                void* data) {
  TaskPeers* peers = static_cast<TaskPeers*>(data);
  if (peers->_releasingPeers.empty()) return;
  std::vector<int32_t> releasing;
  releasing.swap(peers->_releasingPeers);
  for (int32_t id : releasing) {
    ChildTask* peer = peers->findPeer(id);
    if (peer != nullptr && !peer->_queuedReleases.empty())
      peer->flushReleases();
  }
}

void TaskPeers::releaseImport(ChildTask* peer, exportid_t id) {
  if (peer->_calledImports.empty()) return;
  ImportRecord* record = peer->_calledImports.front();
  // Acknowledgements come in the order of the calls; one that does not fit
  // the oldest call is a confused neighbour's and is dropped.
  if (record->_exportId != id) return;
  peer->_calledImports.pop_front();
  if (record->_pending > 0 && --record->_pending == 0) {
    record->_function.SetWeak(record, onImportCollected,
                              v8::WeakCallbackType::kParameter);
  }
}

void TaskPeers::onImportCollected(
    const v8::WeakCallbackInfo<ImportRecord>& info) {
  ImportRecord* record = info.GetParameter();
  TaskPeers* peers = record->_peers;
  record->_function.Reset();
  if (record->_released) {
    --peers->_releasedImports;
  } else {
    peers->queueReleaseExport(record->_taskId, record->_exportId);
  }
  // The last record takes this one's place.
  ImportRecord* last = peers->_imports.back();
  peers->_imports[record->_index] = last;
  last->_index = record->_index;
  peers->_imports.pop_back();
  delete record;
  peers->countTables();
}
