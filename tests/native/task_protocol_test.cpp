// The payload table: what the reader takes from each type's payload, that
// a payload cut short anywhere in its fields is refused without a read
// outside it, and that the writer lays fields out as the reader reads them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tasks/PacketBuffer.h"
#include "tasks/TaskProtocol.h"

namespace {

std::string int32Bytes(int32_t value) {
  return std::string(reinterpret_cast<const char*>(&value), 4);
}

// The payload in a heap block of exactly its size, so that a read past its
// end is one past the allocation (which the sanitizer build catches). The
// value it names is copied to *value; payload->value is not kept.
bool readExactly(int32_t type, const std::string& bytes, Payload* payload,
                 std::string* value = nullptr) {
  std::unique_ptr<char[]> copy(new char[bytes.size() + 1]);
  memcpy(copy.get(), bytes.data(), bytes.size());
  bool read = readPayload(type, bytes.empty() ? nullptr : copy.get(),
                          bytes.size(), payload);
  // What the value span names must lie inside the copy.
  if (read && payload->valueLength != 0) {
    EXPECT_GE(payload->value, copy.get());
    EXPECT_LE(payload->value + payload->valueLength, copy.get() + bytes.size());
  }
  if (read && value != nullptr) {
    *value = std::string(payload->value, payload->valueLength);
  }
  payload->value = nullptr;
  return read;
}

// A valid payload of each type; `fixed` is how many of its first bytes are
// fields of a fixed size (the rest is its value).
struct Case {
  MessageType type;
  std::string bytes;
  size_t fixed;
};

const std::string kValue("\3\0\0\0\5\0\0\0", 8);  // the encoded 5

std::vector<Case> validPayloads() {
  return {
      {kResolvePromise, int32Bytes(7) + kValue, 4},
      {kRejectPromise, int32Bytes(7) + kValue, 4},
      {kInvokeExport, int32Bytes(7) + int32Bytes(3) + kValue, 8},
      {kReleaseExport, int32Bytes(3), 4},
      {kReleaseImport, int32Bytes(3), 4},
      {kSetTrusted, std::string(1, '\1'), 1},
      {kActivate, "", 0},
      {kExecute, int32Bytes(7) + kValue, 4},
      {kGetStatistics, int32Bytes(7), 4},
      {kSetImports, kValue, 0},
      {kGetExports, int32Bytes(7), 4},
  };
}

TEST(TaskProtocol, EachTypeReadsTheFieldsOfTheTable) {
  Payload payload;
  std::string value;
  ASSERT_TRUE(readExactly(kInvokeExport,
                          int32Bytes(7) + int32Bytes(-2) + kValue, &payload,
                          &value));
  EXPECT_EQ(payload.promise, 7);
  EXPECT_EQ(payload.exportId, -2);
  EXPECT_EQ(value, kValue);

  Payload answer;
  ASSERT_TRUE(readExactly(kResolvePromise, int32Bytes(9), &answer));
  EXPECT_EQ(answer.promise, 9);
  // The value left out: undefined.
  EXPECT_EQ(answer.valueLength, 0u);

  Payload release;
  ASSERT_TRUE(readExactly(kReleaseImport, int32Bytes(12), &release));
  EXPECT_EQ(release.exportId, 12);

  Payload trusted;
  ASSERT_TRUE(readExactly(kSetTrusted, std::string(1, '\7'), &trusted));
  EXPECT_TRUE(trusted.flag);
  ASSERT_TRUE(readExactly(kSetTrusted, std::string(1, '\0'), &trusted));
  EXPECT_FALSE(trusted.flag);

  Payload imports;
  ASSERT_TRUE(readExactly(kSetImports, kValue, &imports, &value));
  EXPECT_EQ(value, kValue);

  // Exit's payload is not read at all.
  Payload exit;
  EXPECT_TRUE(readExactly(kExit, "whatever", &exit));
}

TEST(TaskProtocol, EveryTruncationOfTheFieldsIsRefused) {
  for (const Case& c : validPayloads()) {
    Payload whole;
    ASSERT_TRUE(readExactly(c.type, c.bytes, &whole)) << c.type;
    for (size_t length = 0; length < c.fixed; ++length) {
      Payload cut;
      EXPECT_FALSE(readExactly(c.type, c.bytes.substr(0, length), &cut))
          << "type " << c.type << " cut to " << length;
    }
    // Cut inside the value, the fields are whole and the value is the rest
    // (the decoder reads what is missing as undefined; see task_codec).
    for (size_t length = c.fixed; length < c.bytes.size(); ++length) {
      Payload cut;
      ASSERT_TRUE(readExactly(c.type, c.bytes.substr(0, length), &cut))
          << "type " << c.type << " cut to " << length;
      EXPECT_EQ(cut.promise, whole.promise);
      EXPECT_EQ(cut.exportId, whole.exportId);
      EXPECT_EQ(cut.valueLength, length - c.fixed);
    }
  }
}

TEST(TaskProtocol, FixedPayloadsRefuseMoreBytes) {
  for (const Case& c : validPayloads()) {
    if (c.bytes.size() != c.fixed) continue;
    Payload longer;
    EXPECT_FALSE(readExactly(c.type, c.bytes + "x", &longer)) << c.type;
  }
}

TEST(TaskProtocol, UnknownTypesAreRefused) {
  for (int32_t type : {-1, 12, 1000, INT32_MIN}) {
    Payload payload;
    EXPECT_FALSE(isMessageType(type));
    EXPECT_FALSE(readExactly(type, int32Bytes(1) + kValue, &payload)) << type;
  }
}

TEST(TaskProtocol, WrittenFieldsReadBack) {
  PacketBuffer bytes;
  reservePromiseId(&bytes);
  PayloadWriter writer(&bytes);
  writer.exportId(41);
  bytes.append(kValue.data(), kValue.size());
  fillPromiseId(&bytes, 1234);
  Payload payload;
  std::string value;
  ASSERT_TRUE(readExactly(kInvokeExport,
                          std::string(bytes.data(), bytes.size()), &payload,
                          &value));
  EXPECT_EQ(payload.promise, 1234);
  EXPECT_EQ(payload.exportId, 41);
  EXPECT_EQ(value, kValue);

  PacketBuffer flag;
  PayloadWriter(&flag).flag(true);
  EXPECT_EQ(std::string(flag.data(), flag.size()), std::string(1, '\1'));
}

TEST(TaskProtocol, RequestsAndAnsweredRequests) {
  // Back-pressure holds everything but answers and releases.
  for (int32_t type = 0; type <= kLastMessageType; ++type) {
    bool answerOrRelease = type == kResolvePromise || type == kRejectPromise ||
                           type == kReleaseExport || type == kReleaseImport;
    EXPECT_EQ(isRequestMessage(type), !answerOrRelease) << type;
  }
  for (MessageType type :
       {kInvokeExport, kExecute, kGetStatistics, kGetExports}) {
    EXPECT_TRUE(isAnsweredRequest(type)) << type;
  }
  for (MessageType type : {kResolvePromise, kReleaseExport, kSetTrusted,
                           kActivate, kExit, kSetImports}) {
    EXPECT_FALSE(isAnsweredRequest(type)) << type;
  }
}

}  // namespace
