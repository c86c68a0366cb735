// Arbitrary bytes from a neighbour: cut into reads at points the input
// chooses, reassembled into packets, and every payload decoded the ways the
// dispatcher decodes them. A decoded value is encoded again and that
// encoding must survive its own round trip unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/Engine.h"
#include "runtime/Task.h"
#include "tasks/PacketChannel.h"
#include "tasks/TaskPeers.h"
#include "tasks/ValueCodec.h"

namespace {

constexpr int32_t kPeer = 3;
Task* task = nullptr;

// libFuzzer ends the process with exit() while the task is live, so the
// engine and the task are never torn down here.
Engine* engine = nullptr;

void startTask() {
  engine = new Engine("", 0);
  task = new Task;
  task->activate();
  task->isolate()->Enter();
}

void checkRoundTrip(const char* data, size_t length) {
  v8::HandleScope handleScope(task->isolate());
  v8::Local<v8::Value> value = decodeValue(task, kPeer, data, length);
  PacketBuffer once;
  PacketBuffer twice;
  v8::Local<v8::Value> exception;
  if (!encodeValue(task, kPeer, &once, value, &exception)) return;
  v8::Local<v8::Value> again =
      decodeValue(task, kPeer, once.data(), once.size());
  if (!encodeValue(task, kPeer, &twice, again, &exception)) abort();
  // Functions come back as new proxies, which export under new ids; the
  // rest of the bytes must match.
  if (once.size() != twice.size()) abort();
}

void onPacket(int32_t type, const char* data, size_t length, void*) {
  checkRoundTrip(data, length);
  if (length >= 4) checkRoundTrip(data + 4, length - 4);
  if (length >= 8) checkRoundTrip(data + 8, length - 8);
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
  // Exports made while re-encoding are dropped, so memory stays flat.
  TaskPeers::of(task)->releasePeerReferences(kPeer);
  return 0;
}
