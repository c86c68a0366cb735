// PeerMessages: what each packet from a neighbour means to the task that
// receives it, how requests are sent and answered, and what becomes of the
// requests and references of a neighbour that ends or breaks.
//
// Every neighbour's channel hands its packets to onPacket, which reads
// each payload by the table of TaskProtocol.h. A request's promise id is
// recorded with the neighbour it went to; only that neighbour's answer
// settles it, and when that neighbour ends, every request still waiting on
// it is rejected with "The task ended before answering.". Answers whose
// value is a promise are deferred until it settles. A call of an import
// proxy sends kInvokeExport [promise, export, array(receiver, args...)];
// the callee acknowledges with kReleaseImport and then answers the
// promise; a call is served only for a neighbour that holds the export.
// Values cross through the codec with a PeerCodec for the neighbour. A part
// of the task (Task::part), made on first use.
#pragma once

#include <v8.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/Reusable.h"
#include "runtime/Reports.h"
#include "runtime/Task.h"
#include "tasks/TaskProtocol.h"
#include "tasks/ValueDecoder.h"
#include "tasks/ValueEncoder.h"

class Neighbour;

class PeerMessages : public TaskPart {
 public:
  explicit PeerMessages(Task* task) : TaskPart(task) {}

  // The callbacks of a neighbour's channel; userData is the Neighbour.
  // Each packet:
  static void onPacket(int32_t type, const char* data, size_t length,
                       void* userData);
  // The neighbour took nothing it is owed within its stall timeout: it is
  // broken.
  static void onStalled(void* userData);
  // The parent's end of the pipe has closed.
  static void onParentGone(void* userData);

  // What a call of an import proxy runs: a request to its neighbour.
  static void callProxy(Task* task,
                        const v8::FunctionCallbackInfo<v8::Value>& info);

  void sendResolve(Neighbour* peer, promiseid_t id, v8::Local<v8::Value> value);
  void sendReject(Neighbour* peer, promiseid_t id, v8::Local<v8::Value> value);
  // Sends an answered request whose payload starts with room for the
  // promise id (reservePromiseId) and returns the promise its answer
  // settles (in the caller's handle scope).
  v8::Local<v8::Promise> sendRequest(Neighbour* peer, MessageType type,
                                     PacketBuffer* payload);
  // The neighbour has ended: rejects what waits on it and drops what it
  // held.
  void peerGone(Neighbour* peer);
  // The neighbour sent what it must not (a message beyond its decode
  // budget, a stall): it is ended and treated as gone. The report reads
  // before + the peer's name + after.
  void breakPeer(Neighbour* peer, ReportKind kind, const char* before,
                 const char* after);

  // The payload requests are built in (EncodedPacket borrows it).
  Reusable<PacketBuffer>* requestBuffer() { return &_request; }

 private:
  void handle(Neighbour* peer, int32_t type, const Payload& payload);
  // The payload's value (undefined when it was left out); empty when the
  // message was refused, which has broken the sender.
  v8::Local<v8::Value> decode(Neighbour* peer, const Payload& payload);
  void settleAnswer(Neighbour* peer, int32_t type, const Payload& payload);
  void runExecute(Neighbour* peer, const Payload& payload);
  void serveCall(Neighbour* peer, const Payload& payload);
  v8::Local<v8::Value> invokeExport(Neighbour* peer, const Payload& payload);
  void sendAnswer(Neighbour* peer, promiseid_t id, v8::Local<v8::Value> value,
                  MessageType type);
  void sendPromiseMessage(Neighbour* peer, MessageType type, promiseid_t id,
                          v8::Local<v8::Value> value);
  static void answerFulfilled(Task* task,
                              const v8::FunctionCallbackInfo<v8::Value>& info);
  static void answerRejected(Task* task,
                             const v8::FunctionCallbackInfo<v8::Value>& info);
  static void answerDeferred(Task* task,
                             const v8::FunctionCallbackInfo<v8::Value>& info,
                             MessageType type);

  // The receiver and arguments of the call being served, and the payloads
  // of an answer and of a request being sent.
  Reusable<std::vector<v8::Local<v8::Value>>> _callValues;
  Reusable<PacketBuffer> _answer;
  Reusable<PacketBuffer> _request;
};

// The codec's delegate for the values exchanged with one neighbour: its
// functions are exports it holds (PeerExports), its exports arrive as
// proxies (PeerImports), a message from it decodes within its budget (the
// task's default without a neighbour), and one that would not breaks it.
class PeerCodec final : public EncoderDelegate, public DecoderDelegate {
 public:
  PeerCodec(Task* task, int32_t peer) : _task(task), _peer(peer) {}

  exportid_t exportFunction(v8::Local<v8::Function> function) override;
  void releaseExport(exportid_t id) override;
  v8::MaybeLocal<v8::Function> importFunction(exportid_t id) override;
  DecodeBudget decodeBudget() override;
  void refuse(const char* what, uint64_t bound) override;

 private:
  Task* _task;
  int32_t _peer;
};

// A payload for a neighbour built in the order of the table: an answered
// request's promise id first (filled in by request()), then its fields and
// values. "Encode, rethrow on failure, send" for the calls that carry
// script values: encode() appends a value; when it cannot be sent (a
// RangeError) the exception is thrown, nothing will be sent, and the
// caller returns. send() and request() send the packet and then throw the
// first exception a getter raised while encoding (the value went with
// undefined in that place).
class EncodedPacket {
 public:
  EncodedPacket(Task* task, Neighbour* peer, MessageType type);

  void exportId(exportid_t id) { PayloadWriter(&_payload).exportId(id); }
  bool encode(v8::Local<v8::Value> value);
  bool encodeList(const v8::Local<v8::Value>* values, size_t count);
  // Sends a message that is not an answered request.
  void send();
  // Sends an answered request; the promise its answer settles.
  v8::Local<v8::Promise> request();

 private:
  bool check(bool encoded);
  void rethrow();

  Task* _task;
  Neighbour* _peer;
  MessageType _type;
  PeerCodec _codec;
  Borrowed<PacketBuffer> _borrowed;
  PacketBuffer& _payload;
  v8::Local<v8::Value> _exception;
};
