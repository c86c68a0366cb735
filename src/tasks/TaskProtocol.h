// TaskProtocol: the packets two tasks exchange: their types, what each
// payload holds, and the one reader and writer of payload fields.
//
// The framing is PacketChannel's (a type and a length before each
// payload), the values ValueFormat's. Payloads (all integers 4 bytes
// little-endian; "value" is one encoded value, left out when it would be
// undefined or null):
//   0 resolve     promise id [value]      6 activate    empty
//   1 reject      promise id [value]      7 execute     promise id [value]
//   2 invoke      promise id, export id,  8 exit        ignored
//                 array(receiver, args)   9 statistics  promise id
//   3 release export   export id         10 set imports value
//   4 release import   export id         11 get exports promise id
//   5 set trusted 1 byte
// Types 5 to 11 are requests only a parent makes. A request answered by a
// promise (invoke, execute, statistics, get exports) starts with the id of
// that promise; its answer (resolve or reject) carries the same id back.
// A payload that does not fit its type's layout is malformed (readPayload):
// too short, or longer than a layout of fixed size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/PromiseTable.h"
#include "tasks/PacketBuffer.h"
#include "tasks/ValueFormat.h"

// Packet types exchanged between tasks.
enum MessageType : int32_t {
  kResolvePromise = 0,
  kRejectPromise = 1,
  kInvokeExport = 2,
  kReleaseExport = 3,
  kReleaseImport = 4,
  kSetTrusted = 5,
  kActivate = 6,
  kExecute = 7,
  kExit = 8,
  kGetStatistics = 9,
  kSetImports = 10,
  kGetExports = 11,
};

constexpr int32_t kLastMessageType = kGetExports;

inline bool isMessageType(int32_t type) {
  return type >= 0 && type <= kLastMessageType;
}

// Which packets back-pressure may hold back (RequestGate.h): all but
// answers and releases.
bool isRequestMessage(int32_t type);

// The requests whose payload starts with the id of the promise that their
// answer settles.
bool isAnsweredRequest(int32_t type);

// The fields of one payload, as the table lays them out for its type;
// those its type has not are left as they are.
struct Payload {
  promiseid_t promise = 0;
  exportid_t exportId = 0;
  bool flag = false;
  // The encoded value (for invoke, the array of receiver and arguments):
  // the rest of the payload, empty when it was left out.
  const char* value = nullptr;
  size_t valueLength = 0;
};

// Reads the fields of a payload one after another; a field that finds too
// few bytes fails, and so does every field after it. Nothing is read
// outside [data, data + length).
class PayloadReader {
 public:
  PayloadReader(const char* data, size_t length)
      : _data(data), _length(length) {}

  bool promiseId(promiseid_t* id) { return int32(id); }
  bool exportId(exportid_t* id) { return int32(id); }
  bool flag(bool* value);
  // Whatever is left (an encoded value, or nothing); it is read whole.
  bool rest(const char** data, size_t* length);
  // No field failed and every byte has been read.
  bool atEnd() const { return !_failed && _offset == _length; }

 private:
  bool int32(int32_t* value);

  const char* _data;
  size_t _length;
  size_t _offset = 0;
  bool _failed = false;
};

// Reads a payload of a known type by the table; false when the type is
// unknown or the payload does not fit its layout.
bool readPayload(int32_t type, const char* data, size_t length,
                 Payload* payload);

// Appends the fields of a payload to a PacketBuffer in the order of the
// table; encoded values follow through the encoder.
class PayloadWriter {
 public:
  explicit PayloadWriter(PacketBuffer* out) : _out(out) {}

  void promiseId(promiseid_t id) { int32(id); }
  void exportId(exportid_t id) { int32(id); }
  void flag(bool value);

 private:
  void int32(int32_t value);

  PacketBuffer* _out;
};

// An answered request's promise id leads its payload: room for it is kept
// when the payload starts, and it is filled in once the promise is made.
void reservePromiseId(PacketBuffer* payload);
void fillPromiseId(PacketBuffer* payload, promiseid_t id);
