// HttpFile: an open file as an answer's body (the script object that
// HttpServer.file() puts in the answers it makes). It holds the descriptor
// and the range to send until a connection takes them, once; a file never
// sent is closed when its object is collected or the task ends.
#pragma once

#include <v8.h>

#include <cstdint>

#include "runtime/ScriptWrapped.h"

class HttpFile : public ScriptWrapped<HttpFile> {
 public:
  static const void* const kTag;

  explicit HttpFile(Task* task) : ScriptWrapped<HttpFile>(task) {}
  ~HttpFile();

  // HttpServer.file(path, request, options) (a static of the constructor).
  static void serve(Task* task,
                    const v8::FunctionCallbackInfo<v8::Value>& info);

  // The file behind a body value, or null.
  static HttpFile* from(v8::Local<v8::Value> value);

  // Hands the descriptor over (the caller closes it); -1 when it was
  // taken already.
  int take();

  uint64_t offset() const { return _offset; }
  // The bytes to send: the whole file, or the range asked for.
  uint64_t length() const { return _length; }
  const char* contentType() const { return _contentType; }

 private:
  // close(): gives the descriptor back now, for an answer not sent after
  // all.
  static void closeNow(HttpFile* self,
                       const v8::FunctionCallbackInfo<v8::Value>& info);

  int _fd = -1;
  uint64_t _offset = 0;
  uint64_t _length = 0;
  const char* _contentType = "application/octet-stream";
};
