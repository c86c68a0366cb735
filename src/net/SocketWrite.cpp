// The write path of Socket: one WriteRequest per write (the request and
// its bytes in one block, or the request over bytes that live elsewhere),
// tried at once with uv_try_write and left to the loop for what the kernel
// did not take. A write holds its socket until its completion has run.
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/BlockPool.h"
#include "base/Strings.h"
#include "net/Socket.h"
#include "runtime/CallbackScope.h"

namespace {

// Write requests between 16 and 64 KiB use blocks of one size, a few of
// which are kept for reuse; reads use larger blocks of their own, kept the
// same way. Allocating and freeing them one by one makes the C library grow
// and trim its heap around them, and every fresh page faults and is cleared
// again: on a busy connection that cost as much as the copies.
constexpr size_t kBlockSize = 65536 + sizeof(WriteRequest);
constexpr size_t kSmallestBlock = 16384;
BlockPool<32> writeBlocks(kBlockSize);

bool usesBlock(size_t size) {
  return size >= kSmallestBlock && size <= kBlockSize;
}

void* takeBlock(size_t size) {
  if (!usesBlock(size)) return malloc(size);
  size_t capacity;
  return writeBlocks.take(kBlockSize, &capacity);
}

void giveBlock(void* block, size_t size) {
  if (usesBlock(size)) {
    writeBlocks.give(block, kBlockSize);
  } else {
    free(block);
  }
}

}  // namespace

WriteRequest* WriteRequest::create(size_t length, promiseid_t id,
                                   Completion completion) {
  void* memory = takeBlock(sizeof(WriteRequest) + length);
  if (memory == nullptr) return nullptr;
  WriteRequest* request = new (memory) WriteRequest;
  request->_request.data = promiseData(id);
  request->_completion = completion;
  request->_length = length;
  return request;
}

WriteRequest* WriteRequest::create(ByteResource* shared, promiseid_t id,
                                   Completion completion) {
  WriteRequest* request = create(size_t{0}, id, completion);
  if (request == nullptr) return nullptr;
  shared->retain();
  request->_shared = shared;
  request->_length = shared->length();
  return request;
}

WriteRequest* WriteRequest::create(const ByteView& view, promiseid_t id,
                                   Completion completion) {
  WriteRequest* request = create(size_t{0}, id, completion);
  if (request == nullptr) return nullptr;
  request->_store = view._store;
  request->_storeData = view._data;
  request->_length = view._length;
  return request;
}

WriteRequest* WriteRequest::create(std::string* owned, promiseid_t id,
                                   Completion completion) {
  WriteRequest* request = create(size_t{0}, id, completion);
  if (request == nullptr) return nullptr;
  request->_owned.swap(*owned);
  request->_length = request->_owned.size();
  return request;
}

void WriteRequest::destroy(WriteRequest* request) {
  size_t size = sizeof(WriteRequest);
  if (request->_shared != nullptr) {
    request->_shared->release();
  } else if (request->_store) {
    request->_store.reset();
  } else if (!request->_owned.empty()) {
    // Freed with the request.
  } else {
    size += request->_length;
  }
  request->~WriteRequest();
  giveBlock(request, size);
}

// ---- writing ---------------------------------------------------------------

void Socket::write(Socket* socket,
                   const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  Task* task = socket->_task;
  promiseid_t id = task->newPromise();
  info.GetReturnValue().Set(task->getPromise(id));
  ByteView view;
  if (view.set(info[0])) {
    socket->writeView(id, view);
    return;
  }
  if (!info[0]->IsString()) {
    task->rejectPromise(id, v8::Integer::New(isolate, -2));
    return;
  }
  v8::Local<v8::String> string = info[0].As<v8::String>();
  if (socket->_tls != nullptr) {
    socket->writeTls(id, string);
    return;
  }
  // A string over received or read bytes is written from those bytes.
  if (ByteResource* shared = ByteResource::share(isolate, string)) {
    WriteRequest* request =
        WriteRequest::create(shared, id, &Socket::settleWrite);
    int error = request == nullptr ? UV_ENOMEM : socket->startWrite(request);
    if (error != 0) socket->rejectWithError(id, "uv_write: ", error);
    return;
  }
  // The bytes go straight into the request, so the string is copied once.
  ByteMeasure measure = measureBytes(isolate, string);
  WriteRequest* request =
      WriteRequest::create(measure.length, id, &Socket::settleWrite);
  if (request == nullptr) {
    socket->rejectWithError(id, "uv_write: ", UV_ENOMEM);
    return;
  }
  writeBytes(isolate, string, measure, request->bytes());
  int error = socket->startWrite(request);
  if (error != 0) socket->rejectWithError(id, "uv_write: ", error);
}

void Socket::writeView(promiseid_t id, const ByteView& view) {
  if (_tls != nullptr) {
    writeTlsBytes(id, view._data, view._length);
    return;
  }
  // Small writes are copied; large ones are written from the buffer itself.
  WriteRequest* request;
  if (view._length < ByteResource::kMinimumLength) {
    request = WriteRequest::create(view._length, id, &Socket::settleWrite);
    if (request != nullptr && view._length != 0) {
      memcpy(request->bytes(), view._data, view._length);
    }
  } else {
    request = WriteRequest::create(view, id, &Socket::settleWrite);
  }
  int error = request == nullptr ? UV_ENOMEM : startWrite(request);
  if (error != 0) rejectWithError(id, "uv_write: ", error);
}

int Socket::startWrite(WriteRequest* request) {
  uv_buf_t buffer;
  buffer.base = const_cast<char*>(request->payload());
  buffer.len = request->_length;
  // Mostly the kernel takes the bytes at once. Written here, a plain write
  // needs no request: a finished request would make libuv change the
  // socket's poll registration, one more system call per write. Its promise
  // is settled now, from the script's call; the reactions run once that
  // returns. Other completions (a TLS shutdown) wait for the loop as ever.
  if (request->_completion == &Socket::settleWrite && buffer.len != 0) {
    int written = uv_try_write(stream(), &buffer, 1);
    if (written == static_cast<int>(buffer.len)) {
      promiseid_t id = request->promiseId();
      WriteRequest::destroy(request);
      if (id != -1)
        _task->resolvePromiseInScript(id,
                                      v8::Integer::New(_task->isolate(), 0));
      return 0;
    }
    // The rest, or all of it on a refusal, the usual way (which also gives
    // the usual errors).
    if (written > 0) {
      buffer.base += written;
      buffer.len -= static_cast<size_t>(written);
    }
  }
  int error = uv_write(&request->_request, stream(), &buffer, 1, onWritten);
  if (error != 0) {
    WriteRequest::destroy(request);
    return error;
  }
  hold();
  return 0;
}

void Socket::onWritten(uv_write_t* uvRequest, int status) {
  WriteRequest* request = reinterpret_cast<WriteRequest*>(uvRequest);
  Socket* socket = static_cast<Socket*>(uvRequest->handle->data);
  promiseid_t id = request->promiseId();
  WriteRequest::Completion completion = request->_completion;
  WriteRequest::destroy(request);
  Task* task = socket->_task;
  if (task->hasContext()) {
    CallbackScope scope(task, CallbackScope::kCallerCatches);
    (socket->*completion)(id, status);
  }
  socket->drop();
}

void Socket::settleWrite(promiseid_t id, int status) {
  if (id == -1) return;
  if (status < 0) {
    rejectWithError(id, "uv_write: ", status);
  } else {
    _task->resolvePromise(id, v8::Integer::New(_task->isolate(), 0));
  }
}
