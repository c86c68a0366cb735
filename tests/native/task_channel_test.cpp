// Packet framing: reassembly however the bytes are split, and real pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tasks/PacketChannel.h"

namespace {

struct Packet {
  int32_t type;
  std::string payload;
};

struct Received {
  std::vector<Packet> packets;
  int ends = 0;
  int stalls = 0;
};

void collect(int32_t type, const char* data, size_t length, void* user) {
  static_cast<Received*>(user)->packets.push_back(
      {type, std::string(data, length)});
}

void countEnd(void* user) { ++static_cast<Received*>(user)->ends; }
void countStall(void* user) { ++static_cast<Received*>(user)->stalls; }

std::string frame(int32_t type, const std::string& payload) {
  std::string bytes(12, '\0');
  uint64_t length = payload.size();
  memcpy(&bytes[0], &type, 4);
  memcpy(&bytes[4], &length, 8);
  return bytes + payload;
}

TEST(TaskChannel, HeaderIsTwelveLittleEndianBytes) {
  std::string bytes = frame(0x01020304, "ab");
  const unsigned char expected[] = {4, 3, 2, 1, 2, 0,   0,
                                    0, 0, 0, 0, 0, 'a', 'b'};
  ASSERT_EQ(bytes.size(), sizeof(expected));
  EXPECT_EQ(0, memcmp(bytes.data(), expected, sizeof(expected)));
}

TEST(TaskChannel, DeliversWhateverTheSplit) {
  std::string stream = frame(1, "") + frame(2, "hello") + frame(-7, "") +
                       frame(99, std::string(300, 'x')) + frame(3, "z");
  // Every split into two reads, and the stream a byte at a time.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    PacketChannel channel;
    Received received;
    channel.setCallback(collect, &received);
    channel.receive(stream.data(), cut);
    channel.receive(stream.data() + cut, stream.size() - cut);
    ASSERT_EQ(received.packets.size(), 5u) << "cut at " << cut;
    EXPECT_EQ(received.packets[0].type, 1);
    EXPECT_EQ(received.packets[0].payload, "");
    EXPECT_EQ(received.packets[1].payload, "hello");
    EXPECT_EQ(received.packets[2].type, -7);
    EXPECT_EQ(received.packets[3].type, 99);
    EXPECT_EQ(received.packets[3].payload, std::string(300, 'x'));
    EXPECT_EQ(received.packets[4].payload, "z");
    EXPECT_EQ(channel.bufferedBytes(), 0u);
  }
  PacketChannel channel;
  Received received;
  channel.setCallback(collect, &received);
  for (size_t i = 0; i < stream.size(); ++i) {
    size_t before = received.packets.size();
    channel.receive(stream.data() + i, 1);
    // A packet appears exactly when its last byte arrives.
    EXPECT_LE(received.packets.size(), before + 1);
  }
  EXPECT_EQ(received.packets.size(), 5u);
}

TEST(TaskChannel, HeaderSplitAfterFiveBytesIsDeliveredOnce) {
  std::string bytes = frame(4, "abc");
  PacketChannel channel;
  Received received;
  channel.setCallback(collect, &received);
  channel.receive(bytes.data(), 5);
  EXPECT_TRUE(received.packets.empty());
  channel.receive(bytes.data() + 5, bytes.size() - 6);
  EXPECT_TRUE(received.packets.empty());
  channel.receive(bytes.data() + bytes.size() - 1, 1);
  ASSERT_EQ(received.packets.size(), 1u);
  EXPECT_EQ(received.packets[0].payload, "abc");
}

TEST(TaskChannel, WithoutCallbackPacketsAreDropped) {
  PacketChannel channel;
  std::string bytes = frame(1, "one") + frame(2, "two");
  channel.receive(bytes.data(), bytes.size());
  EXPECT_EQ(channel.bufferedBytes(), 0u);
  channel.receive(bytes.data(), 7);
  EXPECT_EQ(channel.bufferedBytes(), 7u);
}

TEST(TaskChannel, HugeLengthEndsTheStream) {
  PacketChannel channel;
  Received received;
  channel.setCallback(collect, &received);
  channel.setEndCallback(countEnd);
  std::string bytes(12, '\0');
  uint64_t length = UINT64_MAX - 4;  // would wrap around if added to 12
  memcpy(&bytes[4], &length, 8);
  bytes += frame(1, "after");
  channel.receive(bytes.data(), bytes.size());
  EXPECT_TRUE(received.packets.empty());
  EXPECT_EQ(received.ends, 1);
  EXPECT_FALSE(channel.isOpen());
  channel.receive(bytes.data() + 12, bytes.size() - 12);
  EXPECT_TRUE(received.packets.empty());
}

// Two channels joined as parent and child are: two one-way pipes with a
// bulk socket beside them, the pipes alone, or a socket pair (where the
// system cuts pipes down, and a parent outside the program).
enum class Joined { kSocket, kPipes, kPipesAndBulk };

std::string joinedName(const ::testing::TestParamInfo<Joined>& info) {
  switch (info.param) {
    case Joined::kSocket:
      return "Socket";
    case Joined::kPipes:
      return "Pipes";
    case Joined::kPipesAndBulk:
      return "PipesAndBulk";
  }
  return "";
}

const auto kJoinings =
    ::testing::Values(Joined::kSocket, Joined::kPipes, Joined::kPipesAndBulk);

class TaskChannelPipe : public ::testing::TestWithParam<Joined> {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, uv_loop_init(&loop));
    int readFds[2];
    int writeFds[2];
    int bulkFds[2] = {-1, -1};
    if (GetParam() != Joined::kSocket) {
      int down[2];
      int up[2];
      ASSERT_EQ(0, pipe(down));
      ASSERT_EQ(0, pipe(up));
      // As the task pipes ask for (best effort there too).
      fcntl(down[0], F_SETPIPE_SZ, 1024 * 1024);
      fcntl(up[0], F_SETPIPE_SZ, 1024 * 1024);
      readFds[0] = up[0];
      writeFds[0] = down[1];
      readFds[1] = down[0];
      writeFds[1] = up[1];
      if (GetParam() == Joined::kPipesAndBulk) {
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, bulkFds));
      }
    } else {
      int fds[2];
      ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
      for (int i = 0; i < 2; ++i) readFds[i] = writeFds[i] = fds[i];
    }
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(0, ends[i].init(&loop));
      ASSERT_EQ(0, ends[i].open(readFds[i], writeFds[i], bulkFds[i]));
      ends[i].setCallback(collect, &received[i]);
      ends[i].setEndCallback(countEnd);
    }
  }
  void TearDown() override {
    for (PacketChannel& end : ends) end.close();
    uv_run(&loop, UV_RUN_DEFAULT);
    EXPECT_EQ(0, uv_loop_close(&loop));
  }
  // Runs the loop until `side` has `count` packets (bounded by turns).
  void runUntil(int side, size_t count) {
    for (int turn = 0; turn < 10000 && received[side].packets.size() < count;
         ++turn) {
      uv_run(&loop, UV_RUN_ONCE);
    }
  }
  // Runs the loop for about `milliseconds`, a timer keeping it awake.
  void runFor(uint64_t milliseconds) {
    uv_update_time(&loop);
    uint64_t end = uv_now(&loop) + milliseconds;
    uv_timer_t tick;
    uv_timer_init(&loop, &tick);
    uv_timer_start(
        &tick, [](uv_timer_t*) {}, 10, 10);
    while (uv_now(&loop) < end) uv_run(&loop, UV_RUN_ONCE);
    uv_close(reinterpret_cast<uv_handle_t*>(&tick), nullptr);
    uv_run(&loop, UV_RUN_NOWAIT);
  }

  uv_loop_t loop;
  PacketChannel ends[2];
  Received received[2];
};

INSTANTIATE_TEST_SUITE_P(PipesAndSocket, TaskChannelPipe, kJoinings,
                         joinedName);

TEST_P(TaskChannelPipe, PacketsArriveInOrderBothWays) {
  ASSERT_EQ(0, ends[0].start());
  ASSERT_EQ(0, ends[1].start());
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  EXPECT_EQ(0, ends[0].send(5, nullptr, 0));
  EXPECT_EQ(0, ends[0].send(6, big.data(), big.size()));
  EXPECT_EQ(0, ends[0].send(7, "end", 3));
  EXPECT_EQ(0, ends[1].send(8, "back", 4));
  runUntil(1, 3);
  runUntil(0, 1);
  ASSERT_EQ(received[1].packets.size(), 3u);
  EXPECT_EQ(received[1].packets[0].type, 5);
  EXPECT_EQ(received[1].packets[0].payload, "");
  EXPECT_EQ(received[1].packets[1].payload, big);
  EXPECT_EQ(received[1].packets[2].payload, "end");
  ASSERT_EQ(received[0].packets.size(), 1u);
  EXPECT_EQ(received[0].packets[0].payload, "back");
}

std::string pattern(size_t size, int seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + seed);
  return bytes;
}

// Large payloads (which may cross on the bulk socket) and small packets,
// plain and with shared pieces, keep their order and their bytes, also
// when sent while a delivery runs (gathered).
TEST_P(TaskChannelPipe, LargeAndSmallKeepTheirOrder) {
  ASSERT_EQ(0, ends[0].start());
  ASSERT_EQ(0, ends[1].start());
  auto shared = std::make_shared<std::string>(pattern(2 * 1024 * 1024 + 3, 5));
  std::vector<std::string> expected;
  auto sendAll = [&](PacketChannel& end) {
    expected.clear();
    for (int round = 0; round < 3; ++round) {
      std::string small = "small " + std::to_string(round);
      std::string large =
          pattern(PacketChannel::kBulkPayload + round * 100001, round);
      ASSERT_EQ(0, end.send(10, small.data(), small.size()));
      ASSERT_EQ(0, end.send(11, large.data(), large.size()));
      PacketBuffer pieces;
      pieces.append("head", 4);
      pieces.appendShared(shared, shared->data(), shared->size());
      pieces.append("tail", 4);
      ASSERT_EQ(0, end.send(12, &pieces));
      expected.push_back(small);
      expected.push_back(large);
      expected.push_back("head" + *shared + "tail");
    }
    ASSERT_EQ(0, end.send(13, "", 0));
    expected.push_back("");
  };
  sendAll(ends[0]);
  runUntil(1, expected.size());
  ASSERT_EQ(received[1].packets.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(received[1].packets[i].type,
              i + 1 == expected.size() ? 13 : 10 + int(i % 3));
    EXPECT_TRUE(received[1].packets[i].payload == expected[i])
        << "packet " << i;
  }
  // The other way, sent from within a delivery.
  static PacketChannel* replier;
  static std::vector<std::string>* replies;
  replier = &ends[1];
  std::vector<std::string> sentBack;
  replies = &sentBack;
  ends[1].setCallback(
      [](int32_t type, const char* data, size_t length, void* user) {
        collect(type, data, length, user);
        std::string back = type == 1
                               ? pattern(PacketChannel::kBulkPayload * 2, 9)
                               : std::string("ok");
        replies->push_back(back);
        replier->send(20 + type, back.data(), back.size());
      },
      &received[1]);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(0, ends[0].send(i % 2, "?", 1));
  runUntil(0, 4);
  ASSERT_EQ(received[0].packets.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(received[0].packets[i].type, 20 + int(i % 2));
    EXPECT_TRUE(received[0].packets[i].payload == sentBack[i]) << "reply " << i;
  }
}

TEST_P(TaskChannelPipe, DrainTakesLargePacketsToo) {
  ASSERT_EQ(0, ends[0].start());
  ASSERT_EQ(0, ends[1].start());
  std::string large = pattern(PacketChannel::kBulkPayload + 5, 1);
  ASSERT_EQ(0, ends[0].send(1, "first", 5));
  ASSERT_EQ(0, ends[0].send(2, large.data(), large.size()));
  ASSERT_EQ(0u, ends[0].unwrittenBytes());
  ends[1].drain();
  ASSERT_EQ(received[1].packets.size(), 2u);
  EXPECT_EQ(received[1].packets[0].payload, "first");
  EXPECT_TRUE(received[1].packets[1].payload == large);
}

// A marked header is only ever sent for a large payload: one for nothing
// ends the stream, and on a channel without a bulk socket the mark makes
// the length too large, which ends it too.
TEST_P(TaskChannelPipe, MarkedHeaderForNothingEndsTheStream) {
  std::string header(12, '\0');
  uint64_t marked = PacketChannel::kBulkFlag;
  memcpy(&header[4], &marked, 8);
  ends[1].receive(header.data(), header.size());
  EXPECT_TRUE(received[1].packets.empty());
  EXPECT_EQ(received[1].ends, 1);
  EXPECT_FALSE(ends[1].isOpen());
}

TEST_P(TaskChannelPipe, EndOfStreamClosesOnceAndSendsFail) {
  ASSERT_EQ(0, ends[1].start());
  ends[0].close();
  ends[0].close();
  for (int turn = 0; turn < 100 && received[1].ends == 0; ++turn) {
    uv_run(&loop, UV_RUN_ONCE);
  }
  EXPECT_EQ(received[1].ends, 1);
  EXPECT_FALSE(ends[1].isOpen());
  ends[1].close();
  // Refused at once; the block is freed (the leak checker would say).
  EXPECT_LT(ends[1].send(1, "lost", 4), 0);
  EXPECT_LT(ends[0].send(1, "lost", 4), 0);
}

TEST_P(TaskChannelPipe, DrainReadsWhatIsLeftWithoutTheLoop) {
  ASSERT_EQ(0, ends[1].start());
  ASSERT_EQ(0, ends[0].send(1, "first", 5));
  ASSERT_EQ(0, ends[0].send(2, "second", 6));
  // The writes went straight to the pipe; no loop turn has read them.
  ends[1].drain();
  ASSERT_EQ(received[1].packets.size(), 2u);
  EXPECT_EQ(received[1].packets[1].payload, "second");
}

// Type 1 is a request here. Side 0 owes side 1 more than the bound of
// answers, so side 1's request waits; a peer that takes nothing for the
// stall timeout is reported once, one that takes its answers is served.
bool isTypeOne(int32_t type) { return type == 1; }

class TaskChannelWatch : public TaskChannelPipe {
 protected:
  void owe(bool reads) {
    ends[0].gate().setRequestTypes(isTypeOne);
    ends[0].gate().setStallCallback(countStall, &received[0]);
    ends[0].gate().setStallTimeout(300);
    ASSERT_EQ(0, ends[0].start());
    if (reads) {
      ASSERT_EQ(0, ends[1].start());
    }
    std::string answer(1024 * 1024, 'a');
    for (int i = 0; i < 12; ++i)
      ASSERT_EQ(0, ends[0].send(2, answer.data(), answer.size()));
    EXPECT_GT(ends[0].unwrittenBytes(), RequestGate::kOwedBytes);
    ASSERT_EQ(0, ends[1].send(1, "ask", 3));
    runFor(700);
  }
};

INSTANTIATE_TEST_SUITE_P(PipesAndSocket, TaskChannelWatch, kJoinings,
                         joinedName);

TEST_P(TaskChannelWatch, PeerTakingNothingIsReportedOnce) {
  owe(false);
  EXPECT_EQ(received[0].stalls, 1);
  EXPECT_TRUE(received[0].packets.empty());
}

TEST_P(TaskChannelWatch, PeerTakingItsAnswersIsServed) {
  owe(true);
  EXPECT_EQ(received[0].stalls, 0);
  ASSERT_EQ(received[0].packets.size(), 1u);
  EXPECT_EQ(received[0].packets[0].payload, "ask");
  EXPECT_EQ(received[1].packets.size(), 12u);
}

}  // namespace
