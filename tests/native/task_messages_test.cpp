// The message dispatcher's checks on who sent what: requests only a parent
// may make, answers only for requests sent to that neighbour, calls only
// of exports that neighbour holds, malformed packets from a child.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "base/Strings.h"
#include "runtime/Task.h"
#include "support/TaskTest.h"
#include "tasks/ChildTask.h"
#include "tasks/TaskPeers.h"
#include "tasks/ValueCodec.h"

namespace {

std::string int32Bytes(int32_t value) {
  return std::string(reinterpret_cast<const char*>(&value), 4);
}

class TaskMessages : public TaskTest {
 protected:
  void SetUp() override {
    TaskTest::SetUp();
    // Neighbours without a pipe: what they are sent is dropped.
    child = new ChildTask(task.get());
    child->_id = 1;
    peers()->_children[1] = child;
    other = new ChildTask(task.get());
    other->_id = 2;
    peers()->_children[2] = other;
  }

  void deliver(ChildTask* from, MessageType type, const std::string& payload) {
    TaskPeers::handleMessage(type, payload.data(), payload.size(), from);
  }

  TaskPeers* peers() { return TaskPeers::of(task.get()); }

  ChildTask* child = nullptr;
  ChildTask* other = nullptr;
};

TEST_F(TaskMessages, ParentRequestsFromAChildAreDropped) {
  deliver(child, kSetTrusted, std::string(1, '\1'));
  EXPECT_FALSE(task->trusted());
  deliver(child, kSetImports, std::string("\1\0\0\0", 4));
  EXPECT_TRUE(task->_importsValue.IsEmpty());
  // Would end the process if it were obeyed.
  deliver(child, kExit, "");
  // Malformed releases from a child are dropped, not fatal.
  deliver(child, kReleaseExport, "ab");
  deliver(child, kReleaseImport, "abcdef");
  deliver(child, kGetExports, "");
  deliver(child, static_cast<MessageType>(-3), "x");
  deliver(child, static_cast<MessageType>(12), "");

  ChildTask* parent = new ChildTask(task.get());
  parent->_id = 0;
  peers()->_parent = parent;
  deliver(parent, kSetTrusted, std::string(1, '\7'));
  EXPECT_TRUE(task->trusted());
}

TEST_F(TaskMessages, AnswersSettleOnlyRequestsToTheirSender) {
  v8::HandleScope handleScope(isolate);
  v8::Context::Scope contextScope(task->context());
  v8::Local<v8::Promise> promise;
  promiseid_t id = task->newPromise(child->_id, &promise);
  deliver(other, kResolvePromise,
          int32Bytes(id) + std::string("\3\0\0\0\5\0\0\0", 8));
  EXPECT_EQ(promise->State(), v8::Promise::kPending);
  deliver(child, kResolvePromise,
          int32Bytes(id) + std::string("\3\0\0\0\5\0\0\0", 8));
  ASSERT_EQ(promise->State(), v8::Promise::kFulfilled);
  EXPECT_EQ(promise->Result()->Int32Value(task->context()).FromJust(), 5);
  EXPECT_FALSE(task->promiseOwnedBy(id, child->_id));
  // Short answers are ignored.
  deliver(child, kRejectPromise, "ab");
}

TEST_F(TaskMessages, NeighbourGoneRejectsWhatWaitsAndDropsWhatItHeld) {
  v8::HandleScope handleScope(isolate);
  v8::Context::Scope contextScope(task->context());
  v8::Local<v8::Promise> promise;
  task->newPromise(child->_id, &promise);
  PacketBuffer bytes;
  v8::Local<v8::Value> exception;
  ASSERT_TRUE(encodeValue(task.get(), 1, &bytes, run("[() => 1, () => 2]"),
                          &exception));
  ASSERT_TRUE(encodeValue(task.get(), 2, &bytes, run("() => 3"), &exception));
  EXPECT_EQ(peers()->_exports.size(), 3u);
  peers()->peerGone(child);
  ASSERT_EQ(promise->State(), v8::Promise::kRejected);
  v8::String::Utf8Value message(isolate, promise->Result());
  EXPECT_STREQ(*message, "Error: The task ended before answering.");
  // What the other neighbour holds stays.
  EXPECT_EQ(peers()->_exports.size(), 1u);
  // A request to a neighbour that has gone fails at once.
  PacketBuffer payload;
  payload.resize(4);
  v8::Local<v8::Promise> late =
      peers()->sendRequest(child, kGetExports, &payload);
  EXPECT_EQ(late->State(), v8::Promise::kRejected);
}

TEST_F(TaskMessages, CallsAreServedOnlyForHoldersOfTheExport) {
  v8::HandleScope handleScope(isolate);
  v8::Context::Scope contextScope(task->context());
  run("globalThis.calls = 0;");
  PacketBuffer bytes;
  v8::Local<v8::Value> exception;
  ASSERT_TRUE(
      encodeValue(task.get(), 2, &bytes, run("() => ++calls"), &exception));
  exportid_t id = peers()->_exports.begin()->first;
  std::string call = int32Bytes(7) + int32Bytes(id) +
                     std::string("\7\0\0\0\1\0\0\0\0\0\0\0", 12);
  // Neighbour 1 was never given the function: it guesses the id in vain.
  deliver(child, kInvokeExport, call);
  EXPECT_EQ(run("calls")->Int32Value(task->context()).FromJust(), 0);
  deliver(other, kInvokeExport, call);
  EXPECT_EQ(run("calls")->Int32Value(task->context()).FromJust(), 1);
  // Nor can it release what it does not hold.
  deliver(child, kReleaseExport, int32Bytes(id));
  EXPECT_EQ(peers()->_exports.size(), 1u);
  deliver(other, kReleaseExport, int32Bytes(id));
  EXPECT_TRUE(peers()->_exports.empty());
  // Calls shorter than their ids are ignored.
  deliver(other, kInvokeExport, "abc");
}

}  // namespace
