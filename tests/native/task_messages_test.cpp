// The message dispatcher's checks on who sent what: requests only a parent
// may make, answers only for requests sent to that neighbour, calls only
// of exports that neighbour holds, malformed packets from either side.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "base/Strings.h"
#include "runtime/Task.h"
#include "support/TaskTest.h"
#include "tasks/ChildTask.h"
#include "tasks/Neighbours.h"
#include "tasks/PeerExports.h"
#include "tasks/PeerGlobals.h"
#include "tasks/PeerMessages.h"
#include "tasks/ValueEncoder.h"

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
    ASSERT_EQ(neighbours()->addChild(child), 1);
    other = new ChildTask(task.get());
    ASSERT_EQ(neighbours()->addChild(other), 2);
  }

  void deliver(ChildTask* from, MessageType type, const std::string& payload) {
    // The channel's callbacks take the Neighbour.
    Neighbour* neighbour = from;
    PeerMessages::onPacket(type, payload.data(), payload.size(), neighbour);
  }

  Neighbours* neighbours() { return task->part<Neighbours>(); }
  PeerExports* exports() { return task->part<PeerExports>(); }
  PeerMessages* messages() { return task->part<PeerMessages>(); }

  ChildTask* child = nullptr;
  ChildTask* other = nullptr;
};

TEST_F(TaskMessages, ParentRequestsFromAChildAreDropped) {
  deliver(child, kSetTrusted, std::string(1, '\1'));
  EXPECT_FALSE(task->trusted());
  deliver(child, kSetImports, std::string("\1\0\0\0", 4));
  EXPECT_TRUE(task->part<PeerGlobals>()->imports().IsEmpty());
  // Would end the process if it were obeyed.
  deliver(child, kExit, "");
  // Malformed releases from a child are dropped, not fatal.
  deliver(child, kReleaseExport, "ab");
  deliver(child, kReleaseImport, "abcdef");
  deliver(child, kGetExports, "");
  deliver(child, static_cast<MessageType>(-3), "x");
  deliver(child, static_cast<MessageType>(12), "");

  ChildTask* parent = new ChildTask(task.get());
  parent->setId(0);
  neighbours()->setParent(parent);
  // A parent's malformed packet is dropped too.
  deliver(parent, kSetTrusted, std::string(2, '\7'));
  EXPECT_FALSE(task->trusted());
  deliver(parent, kSetTrusted, std::string(1, '\7'));
  EXPECT_TRUE(task->trusted());
}

TEST_F(TaskMessages, AnswersSettleOnlyRequestsToTheirSender) {
  v8::HandleScope handleScope(isolate);
  v8::Context::Scope contextScope(task->context());
  v8::Local<v8::Promise> promise;
  promiseid_t id = task->newPromise(child->id(), &promise);
  deliver(other, kResolvePromise,
          int32Bytes(id) + std::string("\3\0\0\0\5\0\0\0", 8));
  EXPECT_EQ(promise->State(), v8::Promise::kPending);
  deliver(child, kResolvePromise,
          int32Bytes(id) + std::string("\3\0\0\0\5\0\0\0", 8));
  ASSERT_EQ(promise->State(), v8::Promise::kFulfilled);
  EXPECT_EQ(promise->Result()->Int32Value(task->context()).FromJust(), 5);
  EXPECT_FALSE(task->promiseOwnedBy(id, child->id()));
  // Short answers are ignored.
  deliver(child, kRejectPromise, "ab");
}

TEST_F(TaskMessages, NeighbourGoneRejectsWhatWaitsAndDropsWhatItHeld) {
  v8::HandleScope handleScope(isolate);
  v8::Context::Scope contextScope(task->context());
  v8::Local<v8::Promise> promise;
  task->newPromise(child->id(), &promise);
  PacketBuffer bytes;
  v8::Local<v8::Value> exception;
  PeerCodec toChild(task.get(), 1);
  PeerCodec toOther(task.get(), 2);
  ASSERT_TRUE(encodeValue(task.get(), &toChild, &bytes,
                          run("[() => 1, () => 2]"), &exception));
  ASSERT_TRUE(
      encodeValue(task.get(), &toOther, &bytes, run("() => 3"), &exception));
  EXPECT_EQ(exports()->size(), 3u);
  messages()->peerGone(child);
  ASSERT_EQ(promise->State(), v8::Promise::kRejected);
  v8::String::Utf8Value message(isolate, promise->Result());
  EXPECT_STREQ(*message, "Error: The task ended before answering.");
  // What the other neighbour holds stays.
  EXPECT_EQ(exports()->size(), 1u);
  // A request to a neighbour that has gone fails at once.
  v8::Local<v8::Promise> late =
      EncodedPacket(task.get(), child, kGetExports).request();
  EXPECT_EQ(late->State(), v8::Promise::kRejected);
}

TEST_F(TaskMessages, CallsAreServedOnlyForHoldersOfTheExport) {
  v8::HandleScope handleScope(isolate);
  v8::Context::Scope contextScope(task->context());
  run("globalThis.calls = 0;");
  // Encoded for neighbour 2 alone.
  exportid_t id = exports()->add(run("() => ++calls").As<v8::Function>(), 2);
  std::string call = int32Bytes(7) + int32Bytes(id) +
                     std::string("\7\0\0\0\1\0\0\0\0\0\0\0", 12);
  // Neighbour 1 was never given the function: it guesses the id in vain.
  deliver(child, kInvokeExport, call);
  EXPECT_EQ(run("calls")->Int32Value(task->context()).FromJust(), 0);
  deliver(other, kInvokeExport, call);
  EXPECT_EQ(run("calls")->Int32Value(task->context()).FromJust(), 1);
  // Nor can it release what it does not hold.
  deliver(child, kReleaseExport, int32Bytes(id));
  EXPECT_EQ(exports()->size(), 1u);
  deliver(other, kReleaseExport, int32Bytes(id));
  EXPECT_EQ(exports()->size(), 0u);
  // Calls shorter than their ids are ignored.
  deliver(other, kInvokeExport, "abc");
}

}  // namespace
