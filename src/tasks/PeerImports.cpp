/*
 * Follows import proxies from creation to collection through one heap record each. make() puts the
 * record in a table that owns it, called() makes the proxy's handle strong, and acknowledged() or
 * dropCalls() makes it weak again. Script can give the reference back early through release();
 * otherwise onCollected() queues that release and onCollectionEnd() flushes it. A released record
 * stays in the table until its function is collected, so the table's size and the released count
 * must change together.
 */
#include "tasks/PeerImports.h"

#include "base/Strings.h"
#include "runtime/CallbackScope.h"
#include "runtime/Statistics.h"
#include "tasks/Neighbour.h"
#include "tasks/Neighbours.h"

namespace {

// release(proxy): lets go of an import proxy now instead of at its
// collection. Anything else, or a proxy released before, is left alone.
void releaseGlobal(Task* task,
                   const v8::FunctionCallbackInfo<v8::Value>& info) {
  info.GetReturnValue().Set(task->part<PeerImports>()->release(info[0]));
}

}  // namespace

void PeerImports::install(v8::Isolate* isolate,
                          v8::Local<v8::ObjectTemplate> global) {
  global->Set(newKey(isolate, "release"),
              v8::FunctionTemplate::New(isolate, taskFunction<releaseGlobal>));
}

PeerImports::PeerImports(Task* task)
    : TaskPart(task), _isolate(task->isolate()) {
  v8::HandleScope scope(_isolate);
  _key.Set(_isolate, v8::Private::ForApi(_isolate, newKey(_isolate, "import")));
  _isolate->AddGCEpilogueCallback(onCollectionEnd, this);
}

PeerImports::~PeerImports() {
  _isolate->RemoveGCEpilogueCallback(onCollectionEnd, this);
  // Deleting a record also resets its handle, so no weak callback can arrive later with a freed
  // record.
  for (ImportRecord* record : _imports) delete record;
  _imports.clear();
  _released = 0;
  counted();
}

// Released proxies still fill a slot: with 5 records of which 2 are released, the count is 3.
// _released must not exceed the table's size, or the unsigned subtraction wraps.
void PeerImports::counted() const {
  Statistics::set(Counter::kImports,
                  static_cast<int64_t>(_imports.size() - _released));
}

void PeerImports::watch(ImportRecord* record) {
  record->_function.SetWeak(record, onCollected,
                            v8::WeakCallbackType::kParameter);
}

v8::Local<v8::Function> PeerImports::make(int32_t peer, exportid_t id,
                                          v8::FunctionCallback call) {
  v8::EscapableHandleScope scope(_isolate);
  v8::Local<v8::Context> context = _isolate->GetCurrentContext();
  ImportRecord* record = new ImportRecord;
  // The proxy's own data is its record: a call reads nothing else.
  v8::Local<v8::External> data = v8::External::New(_isolate, record);
  v8::Local<v8::Function> proxy;
  // The record is stored twice: as the function's data, which a call reads, and under the private
  // key, where find() can reach it from a plain value. On failure it is not in the table yet, so
  // deleting it is enough.
  if (!v8::Function::New(context, call, data, 0).ToLocal(&proxy) ||
      proxy->SetPrivate(context, _key.Get(_isolate), data).IsNothing()) {
    delete record;
    return v8::Local<v8::Function>();
  }
  record->_function.Reset(_isolate, proxy);
  record->_exportId = id;
  record->_peer = peer;
  record->_imports = this;
  record->_index = _imports.size();
  watch(record);
  _imports.push_back(record);
  counted();
  return scope.Escape(proxy);
}

ImportRecord* PeerImports::find(v8::Local<v8::Value> value) {
  if (value.IsEmpty() || !value->IsFunction()) return nullptr;
  v8::Local<v8::Value> stored;
  // A function without the key yields undefined here, which the external check turns into null.
  if (!value.As<v8::Object>()
           ->GetPrivate(_isolate->GetCurrentContext(), _key.Get(_isolate))
           .ToLocal(&stored) ||
      !stored->IsExternal()) {
    return nullptr;
  }
  return static_cast<ImportRecord*>(stored.As<v8::External>()->Value());
}

void PeerImports::called(Neighbour* peer, ImportRecord* record) {
  // Only the step from 0 to 1 clears the weakness. After two calls, the first acknowledgement
  // leaves 1 pending and the proxy strong; the second makes it weak again.
  if (record->_pending++ == 0) record->_function.ClearWeak();
  peer->calledImports().push_back(record);
}

void PeerImports::acknowledged(Neighbour* peer, exportid_t id) {
  std::deque<ImportRecord*>& calls = peer->calledImports();
  if (calls.empty()) return;
  ImportRecord* record = calls.front();
  // Acknowledgements come in the order of the calls; one that does not fit
  // the oldest call is a confused neighbour's and is dropped.
  if (record->_exportId != id) return;
  calls.pop_front();
  if (record->_pending > 0 && --record->_pending == 0) watch(record);
}

void PeerImports::dropCalls(Neighbour* peer) {
  // Calls through imports of that neighbour will never be acknowledged;
  // their proxies may be collected again.
  for (ImportRecord* record : peer->calledImports()) {
    // A record is listed once per call; its first entry zeroes the count, so later entries do not
    // set the handle weak again.
    if (record->_pending > 0) {
      record->_pending = 0;
      watch(record);
    }
  }
  peer->calledImports().clear();
}

bool PeerImports::release(v8::Local<v8::Value> value) {
  ImportRecord* record = find(value);
  if (record == nullptr || record->_released) return false;
  record->_released = true;
  ++_released;
  counted();
  Neighbour* peer = task()->part<Neighbours>()->find(record->_peer);
  if (peer != nullptr) peer->sendRelease(kReleaseExport, record->_exportId);
  return true;
}

void PeerImports::queueRelease(int32_t peerId, exportid_t id) {
  Neighbours* neighbours = task()->findPart<Neighbours>();
  Neighbour* peer = neighbours != nullptr ? neighbours->find(peerId) : nullptr;
  if (peer == nullptr) return;
  // Tested before this release is queued, so a neighbour already waiting for a flush is not listed
  // twice.
  if (!peer->hasQueuedReleases()) _releasingPeers.push_back(peerId);
  peer->queueRelease(id);
}

void PeerImports::onCollectionEnd(v8::Isolate*, v8::GCType, v8::GCCallbackFlags,
                                  void* data) {
  PeerImports* imports = static_cast<PeerImports*>(data);
  if (imports->_releasingPeers.empty()) return;
  std::vector<int32_t> releasing;
  // The list is emptied before flushing, so ids added meanwhile wait for the next collection's
  // end.
  releasing.swap(imports->_releasingPeers);
  Neighbours* neighbours = imports->task()->findPart<Neighbours>();
  if (neighbours == nullptr) return;
  for (int32_t id : releasing) {
    Neighbour* peer = neighbours->find(id);
    if (peer != nullptr && peer->hasQueuedReleases()) peer->flushReleases();
  }
}

// V8 requires the handle to be reset here and allows no other use of its API, so the release is
// only queued.
void PeerImports::onCollected(const v8::WeakCallbackInfo<ImportRecord>& info) {
  ImportRecord* record = info.GetParameter();
  PeerImports* imports = record->_imports;
  record->_function.Reset();
  // The neighbour already has this release. Size and _released both drop by one, so the count
  // stays the same.
  if (record->_released) {
    --imports->_released;
  } else {
    imports->queueRelease(record->_peer, record->_exportId);
  }
  // The last record takes this one's place.
  ImportRecord* last = imports->_imports.back();
  // With 4 records and index 1 collected, the record at 3 moves to 1 and takes that index. When
  // the collected record is itself the last, both assignments change nothing.
  imports->_imports[record->_index] = last;
  last->_index = record->_index;
  imports->_imports.pop_back();
  delete record;
  imports->counted();
}
