/*
 * Checks and takes apart packet payloads by type, and writes their fields. readPayload chooses the
 * layout and draws the fields in order from a PayloadReader, whose first failure makes all later
 * reads fail. Values are passed on as pointers into the caller's data, so that data must outlive
 * the Payload.
 */
#include "tasks/TaskProtocol.h"

#include <cstring>

// Defined by exclusion, so a type added later counts as a request unless it is listed here.
bool isRequestMessage(int32_t type) {
  return type != kResolvePromise && type != kRejectPromise &&
         type != kReleaseExport && type != kReleaseImport;
}

bool isAnsweredRequest(int32_t type) {
  return type == kInvokeExport || type == kExecute || type == kGetStatistics ||
         type == kGetExports;
}

bool PayloadReader::int32(int32_t* value) {
  // _offset never passes _length, so the subtraction cannot wrap; with 3 bytes left the read
  // fails.
  if (_failed || _length - _offset < sizeof(int32_t)) {
    _failed = true;
    return false;
  }
  // memcpy because the field may lie at an unaligned address.
  memcpy(value, _data + _offset, sizeof(int32_t));
  _offset += sizeof(int32_t);
  return true;
}

bool PayloadReader::flag(bool* value) {
  if (_failed || _offset == _length) {
    _failed = true;
    return false;
  }
  *value = _data[_offset++] != 0;
  return true;
}

bool PayloadReader::rest(const char** data, size_t* length) {
  if (_failed) return false;
  *data = _data + _offset;
  *length = _length - _offset;
  _offset = _length;
  return true;
}

bool readPayload(int32_t type, const char* data, size_t length,
                 Payload* payload) {
  PayloadReader reader(data, length);
  switch (type) {
    case kResolvePromise:
    case kRejectPromise:
    case kExecute:
      return reader.promiseId(&payload->promise) &&
             reader.rest(&payload->value, &payload->valueLength);
    case kInvokeExport:
      // At least 8 bytes are needed: a payload of 20 leaves 12 for the value, one of 8 leaves it
      // empty.
      return reader.promiseId(&payload->promise) &&
             reader.exportId(&payload->exportId) &&
             reader.rest(&payload->value, &payload->valueLength);
    case kReleaseExport:
    case kReleaseImport:
      return reader.exportId(&payload->exportId) && reader.atEnd();
    case kSetTrusted:
      return reader.flag(&payload->flag) && reader.atEnd();
    case kActivate:
      return reader.atEnd();
    case kExit:
      return true;
    case kGetStatistics:
    case kGetExports:
      return reader.promiseId(&payload->promise) && reader.atEnd();
    case kSetImports:
      return reader.rest(&payload->value, &payload->valueLength);
    default:
      return false;
  }
}

void PayloadWriter::int32(int32_t value) {
  _out->append(&value, sizeof(value));
}

void PayloadWriter::flag(bool value) {
  char byte = value ? 1 : 0;
  _out->append(&byte, 1);
}

void reservePromiseId(PacketBuffer* payload) {
  PayloadWriter(payload).promiseId(0);
}

void fillPromiseId(PacketBuffer* payload, promiseid_t id) {
  // Overwrites the first 4 bytes, which must exist already.
  memcpy(payload->data(), &id, sizeof(id));
}
