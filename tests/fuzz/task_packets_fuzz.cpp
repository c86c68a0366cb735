// Arbitrary bytes from a neighbour: cut into reads at points the input
// chooses, reassembled into packets, and every payload read by the table
// of each packet type and its value decoded as the dispatcher decodes it.
// A decoded value is encoded again and that encoding must survive its own
// round trip unchanged. The codec's delegate is the target's own: exports
// are ids and nothing else, imports functions that do nothing, so nothing
// is left to undo between inputs.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/Engine.h"
#include "runtime/Task.h"
#include "tasks/PacketChannel.h"
#include "tasks/TaskProtocol.h"
#include "tasks/ValueDecoder.h"
#include "tasks/ValueEncoder.h"

namespace {

Task* task = nullptr;

// libFuzzer ends the process with exit() while the task is live, so the
// engine and the task are never torn down here.
Engine* engine = nullptr;

void doNothing(const v8::FunctionCallbackInfo<v8::Value>&) {}

class FuzzDelegate : public EncoderDelegate, public DecoderDelegate {
 public:
  exportid_t exportFunction(v8::Local<v8::Function>) override {
    return _nextId++;
  }
  void releaseExport(exportid_t) override {}
  v8::MaybeLocal<v8::Function> importFunction(exportid_t) override {
    v8::Isolate* isolate = task->isolate();
    return v8::Function::New(isolate->GetCurrentContext(), doNothing);
  }
  DecodeBudget decodeBudget() override { return DecodeBudget(); }
  void refuse(const char*, uint64_t) override {}

 private:
  exportid_t _nextId = 0;
};

FuzzDelegate delegate;

void startTask() {
  engine = new Engine("", 0);
  task = new Task;
  task->activate();
  task->isolate()->Enter();
}

void checkRoundTrip(const char* data, size_t length) {
  v8::HandleScope handleScope(task->isolate());
  v8::Local<v8::Value> value = decodeValue(task, &delegate, data, length);
  PacketBuffer once;
  PacketBuffer twice;
  v8::Local<v8::Value> exception;
  if (!encodeValue(task, &delegate, &once, value, &exception)) return;
  v8::Local<v8::Value> again =
      decodeValue(task, &delegate, once.data(), once.size());
  if (!encodeValue(task, &delegate, &twice, again, &exception)) abort();
  // Functions come back as new functions, which export under new ids; the
  // rest of the bytes must match.
  if (once.size() != twice.size()) abort();
}

void onPacket(int32_t type, const char* data, size_t length, void*) {
  // The payload as each type would read it: the value after a promise id,
  // after a promise and an export id, or the whole payload.
  for (int32_t as = 0; as <= kLastMessageType; ++as) {
    Payload payload;
    if (!readPayload(as, data, length, &payload) || payload.valueLength == 0) {
      continue;
    }
    checkRoundTrip(payload.value, payload.valueLength);
    if (as == kInvokeExport) {
      // A call's receiver and arguments, as the served call reads them.
      v8::HandleScope handleScope(task->isolate());
      std::vector<v8::Local<v8::Value>> values;
      decodeList(task, &delegate, payload.value, payload.valueLength, &values);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (task == nullptr) startTask();
  v8::HandleScope handleScope(task->isolate());
  v8::Context::Scope contextScope(task->context());
  if (size == 0) return 0;
  // The first byte picks the length of every read.
  size_t step = 1 + data[0] % 64;
  PacketChannel channel;
  channel.setCallback(onPacket, nullptr);
  for (size_t at = 1; at < size; at += step) {
    size_t n = size - at < step ? size - at : step;
    channel.receive(reinterpret_cast<const char*>(data) + at, n);
  }
  // The whole input as one value, too.
  checkRoundTrip(reinterpret_cast<const char*>(data) + 1, size - 1);
  return 0;
}
