// The value encoding byte for byte, the decoder on malformed input, and
// what the codec asks of its delegate: through a delegate of the test's
// own, and through the peers' delegate (PeerCodec) where the export and
// import tables are what is checked.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/Strings.h"
#include "runtime/Task.h"
#include "support/TaskTest.h"
#include "tasks/PeerExports.h"
#include "tasks/PeerImports.h"
#include "tasks/PeerMessages.h"
#include "tasks/ValueDecoder.h"
#include "tasks/ValueEncoder.h"

namespace {

// Checks the value codec from both ends: script values are turned into bytes that are compared as
// hex text, and hand-written hex is decoded and rendered back to text by a script function. The
// fixture's helpers carry this path, while tests that expect a refusal, a thrown exception or a
// second neighbour call encodeValue directly. Functions are the one kind of value here that leaves
// state behind, since writing one adds to the export table reached through peers(), counted per
// neighbour id. Bytes are thus checked together with that table, above all after a refused value,
// which must leave both as they were.
constexpr int32_t kPeer = 5;

std::string hex(const PacketBuffer& bytes) {
  std::string text;
  // Room for a space, two digits and the terminating zero.
  char part[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Without the cast, a byte such as FF would be passed as -1 where char is signed and format as
    // FFFFFFFF, which the small buffer would then cut short.
    snprintf(part, sizeof(part), i == 0 ? "%02X" : " %02X",
             static_cast<unsigned char>(bytes.data()[i]));
    text += part;
  }
  return text;
}

std::vector<char> unhex(const std::string& text) {
  std::vector<char> bytes;
  for (size_t i = 0; i + 1 < text.size() + 1; i += 3) {
    bytes.push_back(
        static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// The test's own delegate: functions export as ids counted from 0, exports
// arrive as functions that do nothing, and every call is recorded.
class RecordingDelegate : public EncoderDelegate, public DecoderDelegate {
 public:
  explicit RecordingDelegate(v8::Isolate* isolate) : _isolate(isolate) {}

  exportid_t exportFunction(v8::Local<v8::Function>) override {
    exported.push_back(nextId);
    return nextId++;
  }
  void releaseExport(exportid_t id) override { released.push_back(id); }
  v8::MaybeLocal<v8::Function> importFunction(exportid_t id) override {
    imported.push_back(id);
    return v8::Function::New(_isolate->GetCurrentContext(),
                             [](const v8::FunctionCallbackInfo<v8::Value>&) {});
  }
  DecodeBudget decodeBudget() override { return budget; }
  void refuse(const char* what, uint64_t bound) override {
    refusals.push_back(std::string(what) + " " + std::to_string(bound));
  }
  void decoded(const DecodeBudget& made) override { charged = made; }

  DecodeBudget budget;
  // What the last message decoded within the budget was charged.
  DecodeBudget charged;
  exportid_t nextId = 0;
  std::vector<exportid_t> exported;
  std::vector<exportid_t> released;
  std::vector<exportid_t> imported;
  std::vector<std::string> refusals;

 private:
  v8::Isolate* _isolate;
};

// Every test body runs with a handle scope and the task's context entered.
#define ENTER_TASK                      \
  v8::HandleScope handleScope(isolate); \
  v8::Context::Scope contextScope(task->context())

class TaskCodec : public TaskTest {
 protected:
  void SetUp() override {
    TaskTest::SetUp();
    recording.reset(new RecordingDelegate(isolate));
  }

  // The test's delegate.
  RecordingDelegate* codec() { return recording.get(); }

  // Encodes what source evaluates to through the test's delegate.
  bool encodeSource(PacketBuffer* bytes, const char* source,
                    v8::Local<v8::Value>* exception) {
    return encodeValue(task.get(), codec(), bytes, run(source), exception);
  }

  std::string encode(const std::string& source,
                     EncoderDelegate* through = nullptr) {
    PacketBuffer bytes;
    v8::Local<v8::Value> exception;
    EXPECT_TRUE(encodeValue(task.get(), through ? through : codec(), &bytes,
                            run(source), &exception))
        << source;
    EXPECT_TRUE(exception.IsEmpty()) << source;
    return hex(bytes);
  }

  v8::Local<v8::Value> decode(const std::string& hexText,
                              DecoderDelegate* through = nullptr) {
    std::vector<char> bytes =
        hexText.empty() ? std::vector<char>() : unhex(hexText);
    return decodeValue(task.get(), through ? through : codec(), bytes.data(),
                       bytes.size());
  }

  // The decoded value as the script sees it, through a checking function.
  std::string show(v8::Local<v8::Value> value) {
    v8::Local<v8::Value> show = run(
        "(v) => { const f = (x) => x === undefined ? 'u' : Object.is(x, -0) ? "
        "'-0' :"
        " Array.isArray(x) ? '[' + Array.from(x, f).join(',') + ']' :"
        " typeof x === 'object' && x !== null ?"
        " '{' + Object.keys(x).map((k) => k + ':' + f(x[k])).join(',') + '}' :"
        " typeof x === 'string' ? JSON.stringify(x) : String(x); return f(v); "
        "}");
    v8::Local<v8::Value> text =
        show.As<v8::Function>()
            ->Call(task->context(), v8::Undefined(isolate), 1, &value)
            .ToLocalChecked();
    v8::String::Utf8Value utf8(isolate, text);
    return std::string(*utf8, utf8.length());
  }

  PeerExports* exports() { return task->part<PeerExports>(); }
  PeerImports* imports() { return task->part<PeerImports>(); }

  std::unique_ptr<RecordingDelegate> recording;
};

TEST_F(TaskCodec, ByteLayout) {
  ENTER_TASK;
  const struct {
    const char* source;
    const char* bytes;
  } cases[] = {
      {"undefined", "00 00 00 00"},
      {"null", "01 00 00 00"},
      {"true", "02 00 00 00 01"},
      {"false", "02 00 00 00 00"},
      {"7", "03 00 00 00 07 00 00 00"},
      {"-1", "03 00 00 00 FF FF FF FF"},
      {"2147483648", "04 00 00 00 00 00 00 80"},
      {"4294967295", "04 00 00 00 FF FF FF FF"},
      {"1.5", "05 00 00 00 00 00 00 00 00 00 F8 3F"},
      {"-0", "05 00 00 00 00 00 00 00 00 00 00 80"},
      {"4294967296", "05 00 00 00 00 00 00 00 00 00 F0 41"},
      {"-2147483649", "05 00 00 00 00 00 20 00 00 00 E0 C1"},
      {"''", "06 00 00 00 00 00 00 00"},
      {"'\\u00e9'", "06 00 00 00 02 00 00 00 C3 A9"},
      {"'\\ud800'", "06 00 00 00 03 00 00 00 EF BF BD"},
      {"'a\\u00ff\\u0080b'", "06 00 00 00 06 00 00 00 61 C3 BF C2 80 62"},
      {"'\\u20ac'", "06 00 00 00 03 00 00 00 E2 82 AC"},
      {"Symbol('s')", "06 00 00 00 00 00 00 00"},
      {"[1, 'a']",
       "07 00 00 00 02 00 00 00 03 00 00 00 01 00 00 00 06 00 00 00 01 00 00 "
       "00 61"},
      {"[, 1]", "07 00 00 00 02 00 00 00 00 00 00 00 03 00 00 00 01 00 00 00"},
      {"[]", "07 00 00 00 00 00 00 00"},
      {"({a: 1})",
       "08 00 00 00 01 00 00 00 06 00 00 00 01 00 00 00 61 03 00 00 00 01 00 "
       "00 00"},
      {"(() => { const o = {a: 1, [Symbol()]: 2};"
       " Object.defineProperty(o, 'b', {value: 3, enumerable: false}); return "
       "o; })()",
       "08 00 00 00 01 00 00 00 06 00 00 00 01 00 00 00 61 03 00 00 00 01 00 "
       "00 00"},
      {"({3: true})",
       "08 00 00 00 01 00 00 00 03 00 00 00 03 00 00 00 02 00 00 00 01"},
      {"({})", "08 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.source), c.bytes) << c.source;
}

TEST_F(TaskCodec, AppendsAfterWhatTheBufferHolds) {
  ENTER_TASK;
  PacketBuffer bytes;
  bytes.append("hdr", 3);
  v8::Local<v8::Value> exception;
  ASSERT_TRUE(
      encodeValue(task.get(), codec(), &bytes, run("null"), &exception));
  EXPECT_EQ(hex(bytes), "68 64 72 01 00 00 00");
  EXPECT_FALSE(encodeValue(task.get(), codec(), &bytes, v8::Local<v8::Value>(),
                           &exception));
  EXPECT_EQ(bytes.size(), 7u);
}

TEST_F(TaskCodec, SameFunctionTwiceIsOneExportCountedTwice) {
  ENTER_TASK;
  PeerCodec peer(task.get(), kPeer);
  EXPECT_EQ(encode("(() => { const f = () => 1; globalThis.f = f; return [f, "
                   "{g: f}]; })()",
                   &peer),
            "07 00 00 00 02 00 00 00 09 00 00 00 00 00 00 00 "
            "08 00 00 00 01 00 00 00 06 00 00 00 01 00 00 00 67 09 00 00 00 00 "
            "00 00 00");
  ASSERT_EQ(exports()->size(), 1u);
  EXPECT_EQ(exports()->references(0), 2);
  EXPECT_EQ(exports()->references(0, kPeer), 2);
  // Encoded again, for another neighbour: still the same id.
  PeerCodec other(task.get(), 9);
  EXPECT_EQ(encode("f", &other), "09 00 00 00 00 00 00 00");
  EXPECT_EQ(exports()->references(0), 3);
  // A neighbour can give back only what it holds.
  EXPECT_TRUE(exports()->release(9, 0));
  EXPECT_FALSE(exports()->release(9, 0));
  EXPECT_TRUE(exports()->release(kPeer, 0));
  EXPECT_TRUE(exports()->release(kPeer, 0));
  EXPECT_EQ(exports()->size(), 0u);
  // Dropped and sent again: a new id.
  EXPECT_EQ(encode("f", &peer), "09 00 00 00 01 00 00 00");
}

TEST_F(TaskCodec, LaterTagsByteLayout) {
  ENTER_TASK;
  const struct {
    const char* source;
    const char* bytes;
  } cases[] = {
      {"new ArrayBuffer(2)", "0A 00 00 00 02 00 00 00 00 00"},
      {"new Uint8Array([1, 2, 255])",
       "0B 00 00 00 01 00 00 00 03 00 00 00 01 02 FF"},
      // A view's window only, whatever the buffer around it holds.
      {"new Uint8Array(new Uint8Array([9, 1, 2, 3, 9]).buffer, 1, 3)",
       "0B 00 00 00 01 00 00 00 03 00 00 00 01 02 03"},
      {"new Int8Array([-1])", "0B 00 00 00 00 00 00 00 01 00 00 00 FF"},
      {"new Uint16Array([0x102])", "0B 00 00 00 04 00 00 00 02 00 00 00 02 01"},
      {"new Float64Array([1.5])",
       "0B 00 00 00 08 00 00 00 08 00 00 00 00 00 00 00 00 00 F8 3F"},
      {"new BigUint64Array(0)", "0B 00 00 00 0A 00 00 00 00 00 00 00"},
      {"new DataView(new ArrayBuffer(4), 1, 2)",
       "0B 00 00 00 0B 00 00 00 02 00 00 00 00 00"},
      {"new Date(1)", "0C 00 00 00 00 00 00 00 00 00 F0 3F"},
      {"new Map([[1, 'a']])",
       "0D 00 00 00 01 00 00 00 03 00 00 00 01 00 00 00 06 00 00 00 01 00 00 "
       "00 61"},
      {"new Set([null, true])",
       "0E 00 00 00 02 00 00 00 01 00 00 00 02 00 00 00 01"},
      {"0n", "0F 00 00 00 00 00 00 00 00 00 00 00"},
      {"-1n", "0F 00 00 00 01 00 00 00 01 00 00 00 01 00 00 00 00 00 00 00"},
      {"2n ** 64n",
       "0F 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 00 00 00 00 01 00 00 "
       "00 00 00 00 00"},
      {"/a/gi", "10 00 00 00 01 00 00 00 61 03 00 00 00"},
      {"(() => { const e = new RangeError('m'); e.stack = 's'; return e; })()",
       "11 00 00 00 00 00 00 00 "
       "06 00 00 00 0A 00 00 00 52 61 6E 67 65 45 72 72 6F 72 "
       "06 00 00 00 01 00 00 00 6D 06 00 00 00 01 00 00 00 73"},
      {"(() => { const e = new Error('', {cause: 1}); e.stack = undefined; "
       "return e; })()",
       "11 00 00 00 01 00 00 00 06 00 00 00 05 00 00 00 45 72 72 6F 72 "
       "06 00 00 00 00 00 00 00 00 00 00 00 03 00 00 00 01 00 00 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.source), c.bytes) << c.source;
}

TEST_F(TaskCodec, MalformedLaterTagsAreRefused) {
  ENTER_TASK;
  const char* cases[] = {
      "0A 00 00 00 05 00 00 00 01 02",        // bytes missing
      "0A 00 00 00 FF FF FF FF",              // negative count
      "0B 00 00 00 0C 00 00 00 00 00 00 00",  // no such view kind
      "0B 00 00 00 FF FF FF FF 00 00 00 00",
      "0B 00 00 00 04 00 00 00 03 00 00 00 01 02 03",  // not whole elements
      "0B 00 00 00 09 00 00 00 04 00 00 00 01 02 03 04",
      "0C 00 00 00 00 00 00 00",                 // a short double
      "0F 00 00 00 02 00 00 00 00 00 00 00",     // sign neither 0 nor 1
      "0F 00 00 00 00 00 00 00 FF FF FF 7F 00",  // more words than bytes
      "0F 00 00 00 00 00 00 00 FF FF FF FF",
      "10 00 00 00 01 00 00 00 28 00 00 00 00",  // a source the engine refuses
      "10 00 00 00 01 00 00 00 61 40 00 00 00",  // the linear engine's flag
      "10 00 00 00 01 00 00 00 61 00 01 00 00",  // no such flag
      "10 00 00 00 01 00 00 00 61",
      // An error whose name is not a string, with an unknown flag, or
      // whose stack is a number.
      "11 00 00 00 00 00 00 00 03 00 00 00 01 00 00 00 06 00 00 00 00 00 00 00 "
      "00 00 00 00",
      "11 00 00 00 02 00 00 00 06 00 00 00 00 00 00 00 06 00 00 00 00 00 00 00 "
      "00 00 00 00",
      "11 00 00 00 00 00 00 00 06 00 00 00 00 00 00 00 06 00 00 00 00 00 00 00 "
      "03 00 00 00 01 00 00 00",
      "12 00 00 00",  // past the last tag
  };
  for (const char* c : cases) EXPECT_EQ(show(decode(c)), "u") << c;
  // Inside an array, a malformed value leaves undefined from there on.
  EXPECT_EQ(
      show(decode("07 00 00 00 02 00 00 00 0B 00 00 00 0C 00 00 00 00 00 00 00 "
                  "03 00 00 00 01 00 00 00")),
      "[u,u]");
  // Counts beyond the bytes present stop at the end of the buffer.
  v8::Local<v8::Value> map =
      decode("0D 00 00 00 FF FF FF 7F 03 00 00 00 01 00 00 00");
  ASSERT_TRUE(map->IsMap());
  EXPECT_EQ(map.As<v8::Map>()->Size(), 1u);
  v8::Local<v8::Value> set =
      decode("0E 00 00 00 FF FF FF 7F 03 00 00 00 01 00 00 00");
  ASSERT_TRUE(set->IsSet());
  EXPECT_EQ(set.As<v8::Set>()->Size(), 1u);
}

TEST_F(TaskCodec, LaterTagsAreChargedToTheDecodeBudget) {
  ENTER_TASK;
  // What the engine makes, in bytes: the array 64 and 8 a slot, the date
  // 128, the buffer its length and 160.
  codec()->budget.bytes = 64 + 2 * 8 + 128 + 100 + 160;
  codec()->budget.objects = 3;
  std::string zeros;
  for (int i = 0; i < 100; ++i) zeros += " 00";
  // Within the budget: a date and a buffer of 100 bytes in an array.
  v8::Local<v8::Value> within = decode(
      "07 00 00 00 02 00 00 00 0C 00 00 00 00 00 00 00 00 00 00 00 "
      "0A 00 00 00 64 00 00 00" +
      zeros);
  ASSERT_FALSE(within.IsEmpty());
  EXPECT_TRUE(within->IsArray());
  // One byte more (a buffer of 309 bytes alone), or a fourth object: the
  // message is refused whole.
  std::string more;
  for (int i = 0; i < 309; ++i) more += " 00";
  EXPECT_TRUE(decode("0A 00 00 00 35 01 00 00" + more).IsEmpty());
  EXPECT_TRUE(
      decode("07 00 00 00 03 00 00 00 0C 00 00 00 00 00 00 00 00 00 00 00 "
             "0E 00 00 00 00 00 00 00 0D 00 00 00 00 00 00 00")
          .IsEmpty());
  // The delegate heard of each refusal, with the bound that was passed.
  EXPECT_EQ(codec()->refusals,
            (std::vector<std::string>{"bytes 468", "objects 3"}));
}

TEST_F(TaskCodec, ErrorsTravelAsErrorsAndHandMadeOnesAsDescriptions) {
  ENTER_TASK;
  v8::Local<v8::Value> value =
      run("new TypeError('bad', {cause: new Error('why')})");
  PacketBuffer bytes;
  v8::Local<v8::Value> exception;
  ASSERT_TRUE(encodeValue(task.get(), codec(), &bytes, value, &exception));
  EXPECT_EQ(bytes.data()[0], static_cast<char>(ValueTag::Error));
  v8::Local<v8::Value> decoded =
      decodeValue(task.get(), codec(), bytes.data(), bytes.size());
  ASSERT_TRUE(decoded->IsNativeError());
  v8::Local<v8::Value> check =
      run("(e, o) => [e instanceof TypeError, e.message, e.stack === o.stack,"
          " e.cause instanceof Error, e.cause.message, Object.keys(e).length]");
  v8::Local<v8::Value> args[] = {decoded, value};
  EXPECT_EQ(show(check.As<v8::Function>()
                     ->Call(task->context(), v8::Undefined(isolate), 2, args)
                     .ToLocalChecked()),
            "[true,\"bad\",true,true,\"why\",0]");
  // An object with nothing enumerable but a stack trace is taken for an
  // error made by hand and sent as its description.
  PacketBuffer described;
  ASSERT_TRUE(encodeValue(
      task.get(), codec(), &described,
      run("(() => { const o = {}; Object.defineProperty(o, 'stackTrace',"
          " {value: []}); return o; })()"),
      &exception));
  EXPECT_EQ(described.data()[0], static_cast<char>(ValueTag::Object));
  v8::Local<v8::Value> description =
      decodeValue(task.get(), codec(), described.data(), described.size());
  ASSERT_TRUE(description->IsObject());
  EXPECT_FALSE(description->IsNativeError());
  v8::Local<v8::Array> keys = description.As<v8::Object>()
                                  ->GetOwnPropertyNames(task->context())
                                  .ToLocalChecked();
  ASSERT_GE(keys->Length(), 4u);
  EXPECT_EQ(show(keys->Get(task->context(), 0).ToLocalChecked()),
            "\"message\"");
}

TEST_F(TaskCodec, CyclicAndDeepCollectionsAreRefusedLikeObjects) {
  ENTER_TASK;
  const char* sources[] = {
      "(() => { const m = new Map(); m.set(1, [m]); return m; })()",
      "(() => { const s = new Set(); s.add({s}); return s; })()",
      "(() => { const e = new Error('x'); e.cause = e; return e; })()",
      "(() => { let v = 1; for (let i = 0; i < 2000; ++i) v = new Map([[v, "
      "v]]); return v; })()",
  };
  for (const char* source : sources) {
    PacketBuffer bytes;
    v8::Local<v8::Value> exception;
    EXPECT_FALSE(
        encodeValue(task.get(), codec(), &bytes, run(source), &exception))
        << source;
    ASSERT_FALSE(exception.IsEmpty()) << source;
    EXPECT_EQ(bytes.size(), 0u) << source;
  }
  // Nesting far deeper than any encoder writes stops at the limit.
  std::vector<char> deep;
  for (int i = 0; i < 200000; ++i) {
    const char level[] = {13, 0, 0, 0, 1, 0, 0, 0, 17, 0, 0, 0,
                          1,  0, 0, 0, 6, 0, 0, 0, 0,  0, 0, 0,
                          6,  0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0};
    deep.insert(deep.end(), level, level + sizeof(level));
  }
  EXPECT_TRUE(
      decodeValue(task.get(), codec(), deep.data(), deep.size())->IsMap());
}

TEST_F(TaskCodec, UnsendableValuesAppendNothingAndHoldNothing) {
  ENTER_TASK;
  const char* sources[] = {
      "(() => { const o = {f() {}}; o.self = o; return o; })()",
      "(() => { const a = [() => 2]; a.push(a); return a; })()",
      "(() => { let v = []; for (let i = 0; i < 2000; ++i) v = [v]; return v; "
      "})()",
      "(() => { const a = []; a.length = 4e9; return a; })()",
  };
  PeerCodec peer(task.get(), kPeer);
  for (const char* source : sources) {
    PacketBuffer bytes;
    bytes.append("x", 1);
    v8::Local<v8::Value> exception;
    EXPECT_FALSE(
        encodeValue(task.get(), &peer, &bytes, run(source), &exception))
        << source;
    ASSERT_FALSE(exception.IsEmpty()) << source;
    EXPECT_TRUE(exception->IsNativeError()) << source;
    EXPECT_EQ(bytes.size(), 1u) << source;
    EXPECT_EQ(exports()->size(), 0u) << source;
  }
  // Just within the limit is fine, and decodes to the same value.
  std::string nested =
      "(() => { let v = 1; for (let i = 0; i < 999; ++i) v = [v]; return v; "
      "})()";
  PacketBuffer bytes;
  v8::Local<v8::Value> exception;
  ASSERT_TRUE(
      encodeValue(task.get(), codec(), &bytes, run(nested), &exception));
  PacketBuffer again;
  ASSERT_TRUE(
      encodeValue(task.get(), codec(), &again,
                  decodeValue(task.get(), codec(), bytes.data(), bytes.size()),
                  &exception));
  EXPECT_EQ(hex(again), hex(bytes));
}

TEST_F(TaskCodec, ThrowingGetterIsWrittenAsUndefined) {
  ENTER_TASK;
  PacketBuffer bytes;
  v8::Local<v8::Value> exception;
  ASSERT_TRUE(encodeValue(task.get(), codec(), &bytes,
                          run("({a: 1, get b() { throw 42; }, c: [2, 3]})"),
                          &exception));
  ASSERT_FALSE(exception.IsEmpty());
  EXPECT_EQ(show(exception), "42");
  EXPECT_EQ(hex(bytes),
            "08 00 00 00 03 00 00 00 "
            "06 00 00 00 01 00 00 00 61 03 00 00 00 01 00 00 00 "
            "06 00 00 00 01 00 00 00 62 00 00 00 00 "
            "06 00 00 00 01 00 00 00 63 07 00 00 00 02 00 00 00 "
            "03 00 00 00 02 00 00 00 03 00 00 00 03 00 00 00");
}

TEST_F(TaskCodec, Decoding) {
  ENTER_TASK;
  const struct {
    const char* bytes;
    const char* shown;
  } cases[] = {
      {"", "u"},
      {"02 00 00 00 07", "true"},
      {"04 00 00 00 00 00 00 80", "2147483648"},
      {"04 00 00 00 FF FF FF FF", "4294967295"},
      {"05 00 00 00 00 00 00 00 00 00 00 80", "-0"},
      {"05 00 00 00 01 00 00 00 00 00 F8 7F", "NaN"},
      {"06 00 00 00 02 00 00 00 C3 A9", "\"\xC3\xA9\""},
      // A value followed by more bytes: the rest is ignored.
      {"03 00 00 00 05 00 00 00 FF FF 01", "5"},
      // Fewer elements than the count: the rest are undefined.
      {"07 00 00 00 03 00 00 00 03 00 00 00 01 00 00 00", "[1,u,u]"},
      {"07 00 00 00 FF FF FF FF", "[]"},
      {"08 00 00 00 02 00 00 00 06 00 00 00 01 00 00 00 61 01 00 00 00",
       "{a:null}"},
      // Malformed input: undefined from the fault on.
      {"0A 00 00 00", "u"},
      {"FF FF FF FF", "u"},
      {"03 00 00 00 01 00", "u"},
      {"02 00 00 00", "u"},
      {"06 00 00 00 FF FF FF FF 61", "u"},
      {"06 00 00 00 10 00 00 00 61 62", "u"},
      {"07 00 00 00 03 00 00 00 03 00 00 00 01 00 00 00 0B 00 00 00 03 00 00 "
       "00 02 00 00 00",
       "[1,u,u]"},
      {"08 00 00 00 01 00 00 00 06 00 00 00 09 00 00 00 61", "{}"},
      // A key that is not a string or number.
      {"08 00 00 00 01 00 00 00 08 00 00 00 00 00 00 00 03 00 00 00 01 00 00 "
       "00",
       "{}"},
      {"08 00 00 00 01 00 00 00 01 00 00 00 03 00 00 00 01 00 00 00",
       "{null:1}"},
      {"08 00 00 00 01 00 00 00 06 00 00 00 09 00 00 00 5F 5F 70 72 6F 74 6F "
       "5F 5F "
       "08 00 00 00 00 00 00 00",
       "{__proto__:{}}"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(show(decode(c.bytes)), c.shown) << c.bytes;
}

TEST_F(TaskCodec, HugeCountsAndDeepNestingAreSafe) {
  ENTER_TASK;
  // A count far beyond the bytes present is clipped to what they could hold.
  v8::Local<v8::Value> array = decode("07 00 00 00 FF FF FF 7F 01 00 00 00");
  ASSERT_TRUE(array->IsArray());
  EXPECT_EQ(array.As<v8::Array>()->Length(), 3u);
  v8::Local<v8::Value> object = decode("08 00 00 00 FF FF FF 7F");
  EXPECT_TRUE(object->IsObject());
  // Nesting far deeper than any encoder writes stops at the limit.
  std::vector<char> bytes;
  for (int i = 0; i < 200000; ++i) {
    const char level[] = {7, 0, 0, 0, 1, 0, 0, 0};
    bytes.insert(bytes.end(), level, level + 8);
  }
  v8::Local<v8::Value> deep =
      decodeValue(task.get(), codec(), bytes.data(), bytes.size());
  EXPECT_TRUE(deep->IsArray());
}

TEST_F(TaskCodec, FunctionsBecomeImportProxies) {
  ENTER_TASK;
  PeerCodec peer(task.get(), kPeer);
  v8::Local<v8::Value> value = decode(
      "07 00 00 00 02 00 00 00 09 00 00 00 04 00 00 00 "
      "09 00 00 00 04 00 00 00",
      &peer);
  ASSERT_TRUE(value->IsArray());
  v8::Local<v8::Value> first =
      value.As<v8::Array>()->Get(task->context(), 0).ToLocalChecked();
  v8::Local<v8::Value> second =
      value.As<v8::Array>()->Get(task->context(), 1).ToLocalChecked();
  EXPECT_TRUE(first->IsFunction());
  EXPECT_FALSE(first->StrictEquals(second));
  ASSERT_EQ(imports()->size(), 2u);
  ImportRecord* record = imports()->find(first);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->exportId(), 4);
  EXPECT_EQ(record->peer(), kPeer);
  EXPECT_EQ(record->pending(), 0);
  EXPECT_EQ(imports()->find(run("() => 1")), nullptr);
}

TEST_F(TaskCodec, FunctionsCrossThroughTheDelegate) {
  ENTER_TASK;
  // Each function written asks the delegate for its id, in order.
  EXPECT_EQ(encode("(() => { const f = () => 1; return [f, f, () => 2]; })()"),
            "07 00 00 00 03 00 00 00 09 00 00 00 00 00 00 00 "
            "09 00 00 00 01 00 00 00 09 00 00 00 02 00 00 00");
  EXPECT_EQ(codec()->exported, (std::vector<exportid_t>{0, 1, 2}));
  EXPECT_TRUE(codec()->released.empty());
  // Each id read asks it for the function that stands for it.
  v8::Local<v8::Value> value = decode(
      "07 00 00 00 02 00 00 00 09 00 00 00 07 00 00 00 "
      "09 00 00 00 03 00 00 00");
  EXPECT_EQ(codec()->imported, (std::vector<exportid_t>{7, 3}));
  v8::Local<v8::Value> check =
      run("(a) => a.length === 2 && a.every((f) => typeof f === 'function')");
  EXPECT_TRUE(check.As<v8::Function>()
                  ->Call(task->context(), v8::Undefined(isolate), 1, &value)
                  .ToLocalChecked()
                  ->IsTrue());
  // The codec made nothing of the peers' own.
  EXPECT_EQ(task->findPart<PeerExports>(), nullptr);
  EXPECT_EQ(task->findPart<PeerImports>(), nullptr);
}

TEST_F(TaskCodec, AbandonedEncodingGivesEveryExportBack) {
  ENTER_TASK;
  PacketBuffer bytes;
  v8::Local<v8::Value> exception;
  EXPECT_FALSE(encodeSource(
      &bytes,
      "(() => { const a = [() => 1, {g: () => 2}]; a.push(a); return a; })()",
      &exception));
  EXPECT_EQ(bytes.size(), 0u);
  // The cycle is written down to the nesting limit, its functions each
  // time: every one of them goes back.
  EXPECT_GT(codec()->exported.size(), 2u);
  EXPECT_EQ(codec()->released, codec()->exported);
  // The same for a list.
  codec()->exported.clear();
  codec()->released.clear();
  v8::Local<v8::Value> values[] = {run("() => 3"),
                                   run("(() => { const o = {}; o.o = o; "
                                       "return o; })()")};
  EXPECT_FALSE(encodeList(task.get(), codec(), &bytes, values, 2, &exception));
  EXPECT_EQ(codec()->exported.size(), 1u);
  EXPECT_EQ(codec()->released, codec()->exported);
}

TEST_F(TaskCodec, ARefusedMessageReachesTheDelegateOnce) {
  ENTER_TASK;
  codec()->budget.proxies = 1;
  const char* twoFunctions =
      "07 00 00 00 02 00 00 00 09 00 00 00 01 00 00 00 "
      "09 00 00 00 02 00 00 00";
  EXPECT_TRUE(decode(twoFunctions).IsEmpty());
  EXPECT_EQ(codec()->refusals, (std::vector<std::string>{"functions 1"}));
  // Only what was within the budget was asked for.
  EXPECT_EQ(codec()->imported, (std::vector<exportid_t>{1}));
  std::vector<char> bytes = unhex(twoFunctions);
  std::vector<v8::Local<v8::Value>> values;
  EXPECT_FALSE(
      decodeList(task.get(), codec(), bytes.data(), bytes.size(), &values));
  EXPECT_TRUE(values.empty());
  EXPECT_EQ(codec()->refusals.size(), 2u);
}

TEST_F(TaskCodec, EveryTruncationDecodesCleanly) {
  ENTER_TASK;
  PacketBuffer bytes;
  v8::Local<v8::Value> exception;
  ASSERT_TRUE(encodeSource(
      &bytes,
      "[1, -0, 2 ** 40, 'h\\u00e9', null, true, {a: [undefined]},"
      " new Map([[1, new Set([2])]]), new Uint16Array([1, 2]),"
      " new ArrayBuffer(3), new Date(5), 12n, /x/g, new RangeError('r'),"
      " () => 1]",
      &exception));
  for (size_t length = 0; length < bytes.size(); ++length) {
    std::vector<char> cut(bytes.data(), bytes.data() + length);
    v8::Local<v8::Value> value =
        decodeValue(task.get(), codec(), cut.data(), cut.size());
    // Whatever is missing reads as undefined; nothing is refused.
    ASSERT_FALSE(value.IsEmpty()) << length;
    PacketBuffer again;
    EXPECT_TRUE(encodeValue(task.get(), codec(), &again, value, &exception))
        << length;
  }
  EXPECT_TRUE(codec()->refusals.empty());
}

}  // namespace

namespace {

// The engine's heap and the memory outside it (array buffers), after full
// collections.
size_t heapInUse(v8::Isolate* isolate) {
  isolate->LowMemoryNotification();
  v8::HeapStatistics statistics;
  isolate->GetHeapStatistics(&statistics);
  return statistics.used_heap_size() + statistics.external_memory();
}

}  // namespace

// Shapes that cost the engine far more than their bytes on the wire (or
// than counting elements and properties would say): each decodes, within
// a budget, to no more than a small fixed multiple of what it was charged.
TEST_F(TaskCodec, HostileShapesDecodeWithinAFixedMultipleOfTheirCharge) {
  ENTER_TASK;
  constexpr double kMultiple = 2.0;
  constexpr size_t kSlack = 256 * 1024;
  codec()->budget.bytes = uint64_t(1) << 32;
  codec()->budget.objects = uint64_t(1) << 32;
  codec()->budget.proxies = uint64_t(1) << 32;
  const char* shapes[] = {
      // A few large indices: the engine sizes the store by the largest.
      "Array.from({length: 1000}, () => ({0: 0, 1023: 0, 2046: 0, 3100: 0}))",
      "Array.from({length: 1000}, () => ({4999: 0}))",
      "Array.from({length: 1000}, () => ({'0': 0, '1000': 0, '2000': 0}))",
      // Far indices and dense ones.
      "Array.from({length: 2000}, (_, i) => ({[4000000000 - i]: i, 7: 1}))",
      "Array.from({length: 200}, () => Object.fromEntries(Array.from({length: "
      "500}, (_, j) => [j, j])))",
      // Names no two objects share, and many objects with none.
      "Array.from({length: 300}, (_, i) => "
      "Object.fromEntries(Array.from({length: 60}, (_, j) => ['k' + i + '_' + "
      "j, j])))",
      "Array.from({length: 100000}, () => ({}))",
      "Array.from({length: 100000}, () => [])",
      "Array.from({length: 50000}, (_, i) => ({id: i, name: 'n' + i}))",
      // Strings one byte a character on the wire and two in the engine.
      "Array.from({length: 200}, () => 'a'.repeat(5000) + '\u20ac')",
      "Array.from({length: 100000}, (_, i) => 'k' + i)",
      // The later tags.
      "new Map(Array.from({length: 100000}, (_, i) => [i, i]))",
      "new Set(Array.from({length: 100000}, (_, i) => 'v' + i))",
      "Array.from({length: 2000}, (_, i) => BigInt(i) << 4000n)",
      "Array.from({length: 2000}, (_, i) => new RegExp('a' + i + "
      "'b'.repeat(50)))",
      "Array.from({length: 5000}, (_, i) => new Error('e' + i))",
      "Array.from({length: 5000}, () => new Uint8Array(16))",
      "Array.from({length: 5000}, () => new DataView(new ArrayBuffer(8)))",
      "Array.from({length: 50000}, (_, i) => new Date(i))",
      "Array.from({length: 5000}, () => () => 1)",
  };
  for (const char* source : shapes) {
    PacketBuffer bytes;
    v8::Local<v8::Value> exception;
    {
      v8::HandleScope scope(isolate);
      ASSERT_TRUE(
          encodeValue(task.get(), codec(), &bytes, run(source), &exception))
          << source;
    }
    size_t before = heapInUse(isolate);
    v8::Local<v8::Value> value =
        decodeValue(task.get(), codec(), bytes.data(), bytes.size());
    ASSERT_FALSE(value.IsEmpty()) << source;
    size_t after = heapInUse(isolate);
    uint64_t charged = codec()->charged.bytes;
    size_t grown = after > before ? after - before : 0;
    printf("%-100.100s wire %8zu charged %10llu heap %10zu (%.2f)\n", source,
           bytes.size(), static_cast<unsigned long long>(charged), grown,
           charged != 0 ? static_cast<double>(grown) / charged : 0.0);
    EXPECT_LE(static_cast<double>(grown), kMultiple * charged + kSlack)
        << source;
  }
  // A message made by hand, no encoder writes: a 1 MiB string, then arrays
  // nested to the end of the message, each claiming as many elements as
  // the whole message could hold. The engine would make a store for every
  // claim: the message is refused.
  std::vector<char> nested(1 << 20, 0);
  auto put = [&](size_t at, int32_t value) { memcpy(&nested[at], &value, 4); };
  constexpr int kLevels = 900;
  size_t filler = nested.size() - 8 - 8 - kLevels * 8;
  put(0, static_cast<int32_t>(ValueTag::Array));
  put(4, 2);
  put(8, static_cast<int32_t>(ValueTag::String));
  put(12, static_cast<int32_t>(filler));
  for (int level = 0; level < kLevels; ++level) {
    size_t at = 16 + filler + level * 8;
    put(at, static_cast<int32_t>(ValueTag::Array));
    put(at + 4, 0x7FFFFFFF);
  }
  codec()->budget.bytes = 64 * 1024 * 1024;
  codec()->refusals.clear();
  EXPECT_TRUE(
      decodeValue(task.get(), codec(), nested.data(), nested.size()).IsEmpty());
  EXPECT_EQ(codec()->refusals, (std::vector<std::string>{"bytes 67108864"}));
}
