// HttpServer.file(path, request, options): a file as an answer, by the
// rules of StaticFile.h. The answer is a plain object {status, headers,
// body} the handler returns as it is (or changes): the body of a 200 or
// 206 is an HttpFile, which the connection sends with sendfile where it
// can; 304 has no body and 416 a short text.
#include "http/HttpFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/Errors.h"
#include "base/FileBytes.h"
#include "base/Strings.h"
#include "http/HttpParser.h"
#include "http/StaticFile.h"
#include "runtime/CallbackScope.h"

namespace {

// A request header's value as bytes: from an object of names, or from a
// list of [name, value] pairs (the first of the name).
bool requestHeader(v8::Local<v8::Context> context, v8::Local<v8::Value> headers,
                   const char* name, std::string* out, bool* present) {
  // False means a V8 call gave no value, and the caller should then return at once. A header that
  // is missing is not a failure: the result is true with *present false and *out untouched.
  v8::Isolate* isolate = context->GetIsolate();
  *present = false;
  if (!headers->IsObject()) return true;
  v8::Local<v8::Value> value;
  if (headers->IsArray()) {
    v8::Local<v8::Array> list = headers.As<v8::Array>();
    for (uint32_t i = 0; i < list->Length(); ++i) {
      v8::Local<v8::Value> pair;
      v8::Local<v8::Value> key;
      if (!list->Get(context, i).ToLocal(&pair)) return false;
      if (!pair->IsArray() ||
          !pair.As<v8::Array>()->Get(context, 0).ToLocal(&key))
        continue;
      std::string text;
      // equalsLower folds only the text, so name must be given in lower case: "Range" in the list
      // matches "range".
      if (!key->IsString() || !toUtf8(isolate, key, &text) ||
          !equalsLower(text.data(), text.size(), name)) {
        continue;
      }
      if (!pair.As<v8::Array>()->Get(context, 1).ToLocal(&value)) return false;
      // The first match ends the search even when its value is not a string; a later pair of the
      // same name is not tried.
      break;
    }
  } else {
    v8::Local<v8::Object> object = headers.As<v8::Object>();
    v8::Local<v8::String> key = newKey(isolate, name);
    bool own = false;
    // Only own properties count, so a name found on the prototype is not taken for a header. The
    // key is looked up exactly, without the case folding that lists get.
    if (!object->HasOwnProperty(context, key).To(&own)) return false;
    if (own && !object->Get(context, key).ToLocal(&value)) return false;
  }
  // Empty when no name matched. A value that is not a string, such as an array, counts as absent
  // too.
  if (value.IsEmpty() || !value->IsString()) return true;
  *present = true;
  stringToBytes(isolate, value.As<v8::String>(), out);
  return true;
}

// One [name, value] entry of the answer's header list. A value that can't be made into a string
// becomes the empty string, so both slots are filled.
v8::Local<v8::Array> pair(v8::Isolate* isolate, const char* name,
                          const std::string& value) {
  v8::Local<v8::Value> both[2] = {newUtf8String(isolate, name),
                                  v8::Local<v8::Value>()};
  v8::Local<v8::String> text;
  if (!newByteString(isolate, value.data(), value.size()).ToLocal(&text)) {
    text = v8::String::Empty(isolate);
  }
  both[1] = text;
  return v8::Array::New(isolate, both, 2);
}

}  // namespace

// The tag of file objects: the address of a static no other class shares.
const void* const HttpFile::kTag = &HttpFile::kTag;

HttpFile::~HttpFile() {
  // Negative when no file was ever attached or take() has handed it on; closing is then the
  // taker's duty.
  if (_fd >= 0) close(_fd);
}

HttpFile* HttpFile::from(v8::Local<v8::Value> value) {
  return static_cast<HttpFile*>(unwrapObject(value, kTag));
}

int HttpFile::take() {
  int fd = _fd;
  // Clearing the field makes the handover happen once: a second take() gets -1 and the destructor
  // leaves the descriptor alone.
  _fd = -1;
  return fd;
}

void HttpFile::serve(Task* task,
                     const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  std::string path;
  if (!toUtf8(isolate, info[0], &path)) return;
  // open would stop at a NUL while contentTypeOf sees the whole string: "a.txt", NUL, ".png" would
  // open a.txt and be typed by the other ending.
  if (path.find('\0') != std::string::npos) return;
  // The request's method and the headers the rules read.
  FileRequest request;
  // request keeps bare pointers into these four strings, so they are declared out here to outlive
  // judgeFileRequest.
  std::string ifNoneMatch;
  std::string ifModifiedSince;
  std::string range;
  std::string ifRange;
  if (info[1]->IsObject()) {
    v8::Local<v8::Object> object = info[1].As<v8::Object>();
    v8::Local<v8::Value> method;
    v8::Local<v8::Value> headers;
    if (!object->Get(context, newKey(isolate, "method")).ToLocal(&method) ||
        !object->Get(context, newKey(isolate, "headers")).ToLocal(&headers)) {
      return;
    }
    // A missing method counts as GET. The comparison is exact, so "get" matches neither name.
    std::string name = "GET";
    if (!method->IsUndefined() && !toUtf8(isolate, method, &name)) return;
    request.head = name == "HEAD";
    request.get = name == "GET" || name == "HEAD";
    bool present;
    if (!requestHeader(context, headers, "if-none-match", &ifNoneMatch,
                       &present))
      return;
    // Set only when present, so an empty header (a pointer with length 0) stays distinct from an
    // absent one.
    if (present)
      request.ifNoneMatch = ifNoneMatch.data(),
      request.ifNoneMatchLength = ifNoneMatch.size();
    if (!requestHeader(context, headers, "if-modified-since", &ifModifiedSince,
                       &present))
      return;
    if (present) {
      request.ifModifiedSince = ifModifiedSince.data();
      request.ifModifiedSinceLength = ifModifiedSince.size();
    }
    if (!requestHeader(context, headers, "range", &range, &present)) return;
    if (present)
      request.range = range.data(), request.rangeLength = range.size();
    if (!requestHeader(context, headers, "if-range", &ifRange, &present))
      return;
    if (present)
      request.ifRange = ifRange.data(), request.ifRangeLength = ifRange.size();
  }
  // Returning without a value gives the script undefined; the same goes for a file that can't be
  // opened.
  if (!request.get) return;
  std::string cacheControl;
  std::string contentType;
  // A flag of its own, because an empty cacheControl string still sends the header, whereas an
  // empty contentType falls back to the type found by path.
  bool hasCacheControl = false;
  if (info[2]->IsObject()) {
    v8::Local<v8::Object> options = info[2].As<v8::Object>();
    v8::Local<v8::Value> value;
    if (!options->Get(context, newKey(isolate, "cacheControl")).ToLocal(&value))
      return;
    if (!value->IsUndefined() && !value->IsNull()) {
      if (!toUtf8(isolate, value, &cacheControl)) return;
      hasCacheControl = true;
    }
    if (!options->Get(context, newKey(isolate, "contentType")).ToLocal(&value))
      return;
    if (!value->IsUndefined() && !value->IsNull() &&
        !toUtf8(isolate, value, &contentType))
      return;
  }
  struct stat status;
  // A symbolic link as the last part is refused, as File.openFile does.
  int fd = openRegularFile(path.c_str(), O_NOFOLLOW, &status);
  if (fd < 0) return;
  // Milliseconds with a fraction: 5 s and 250000000 ns give 5250.
  double modified = static_cast<double>(status.st_mtim.tv_sec) * 1000 +
                    static_cast<double>(status.st_mtim.tv_nsec) / 1e6;
  uint64_t size = static_cast<uint64_t>(status.st_size);
  FileAnswer answer;
  judgeFileRequest(request, size, modified, &answer);

  std::vector<v8::Local<v8::Value>> headers;
  headers.push_back(pair(isolate, "ETag", answer.etag));
  headers.push_back(pair(isolate, "Last-Modified", answer.lastModified));
  if (hasCacheControl)
    headers.push_back(pair(isolate, "Cache-Control", cacheControl));
  headers.push_back(pair(isolate, "Accept-Ranges", "bytes"));
  v8::Local<v8::Value> body = v8::String::Empty(isolate);
  // No HttpFile is made for 304 or 416, so nothing else would close fd.
  if (answer.status == 304) {
    close(fd);
  } else if (answer.status == 416) {
    close(fd);
    headers.push_back(
        pair(isolate, "Content-Type", "text/plain; charset=utf-8"));
    headers.push_back(
        pair(isolate, "Content-Range", "bytes */" + std::to_string(size)));
    body = newUtf8String(isolate, "416 Range Not Satisfiable\n");
  } else {
    const char* type = contentTypeOf(path.data(), path.size());
    headers.push_back(pair(isolate, "Content-Type",
                           contentType.empty() ? type : contentType));
    headers.push_back(pair(isolate, "X-Content-Type-Options", "nosniff"));
    // The last position is inclusive, hence the -1: first 100, length 50 and size 1000 give "bytes
    // 100-149/1000".
    if (answer.status == 206) {
      headers.push_back(
          pair(isolate, "Content-Range",
               "bytes " + std::to_string(answer.first) + "-" +
                   std::to_string(answer.first + answer.length - 1) + "/" +
                   std::to_string(size)));
    }
    HttpFile* file = new HttpFile(task);
    static const ScriptMethod kMethods[] = {{"close", method<closeNow>}};
    v8::Local<v8::Object> object = file->wrap(kMethods);
    if (object.IsEmpty()) {
      // The file's _fd is still -1 here, so its destructor would not close this descriptor.
      close(fd);
      file->release();
      return;
    }
    file->_fd = fd;
    file->_offset = answer.first;
    file->_length = answer.length;
    // The field is a bare pointer and must not point into contentType, which ends with this call.
    // A type given in the options therefore appears in the headers only.
    file->_contentType = type;
    body = object;
    file->release();
  }
  v8::Local<v8::Object> result = v8::Object::New(isolate);
  setField(context, result, newKey(isolate, "status"),
           v8::Integer::New(isolate, answer.status));
  // A list of pairs, one of the two shapes requestHeader reads.
  setField(context, result, newKey(isolate, "headers"),
           v8::Array::New(isolate, headers.data(), headers.size()));
  setField(context, result, newKey(isolate, "body"), body);
  info.GetReturnValue().Set(result);
}

void HttpFile::closeNow(HttpFile* self,
                        const v8::FunctionCallbackInfo<v8::Value>& info) {
  // Going through take() makes a repeated close(), or one after a connection took the descriptor,
  // do nothing; a take() after close() gets -1.
  int fd = self->take();
  if (fd >= 0) close(fd);
}
