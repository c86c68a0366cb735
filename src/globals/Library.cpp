#include "globals/Library.h"

#include <unistd.h>
#include <uv.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/Errors.h"
#include "base/FileBytes.h"
#include "base/Strings.h"
#include "globals/Globals.h"
#include "globals/SimpleUrl.h"
#include "runtime/Program.h"
#include "runtime/ScriptExceptionScope.h"
#include "runtime/ScriptWrapped.h"
#include "runtime/Task.h"

namespace {

// Library files are a few hundred KiB; this only bounds a broken install.
constexpr size_t kMaxLibrarySize = size_t(16) << 20;

// The libraries run in a task, by name and the context they ran in: a
// re-activated task runs them again in its new context, whose classes are
// its own.
class LibraryPart : public TaskPart {
 public:
  explicit LibraryPart(Task* task) : TaskPart(task) {}

  struct Loaded {
    const char* name;
    v8::Global<v8::Context> context;
    v8::Global<v8::Object> exports;
  };
  std::vector<Loaded> loaded;
};

// natives.invoke(callback, receiver, argument): calls a listener; what it
// throws is reported as an uncaught exception (with the place it was
// thrown) and does not reach the caller, so a dispatch goes on to the next
// listener as the web platform's events do.
void invoke(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  if (!info[0]->IsFunction()) return;
  v8::TryCatch tryCatch(isolate);
  tryCatch.SetVerbose(true);
  tryCatch.SetCaptureMessage(true);
  v8::Local<v8::Value> argument = info[2];
  info[0]
      .As<v8::Function>()
      ->Call(isolate->GetCurrentContext(), info[1], 1, &argument)
      .IsEmpty();
  if (!tryCatch.HasCaught()) return;
  if (!tryCatch.CanContinue()) {
    tryCatch.ReThrow();
    return;
  }
  reportException(isolate, tryCatch);
}

void now(const v8::FunctionCallbackInfo<v8::Value>& info) {
  info.GetReturnValue().Set(performanceNow());
}

// Inputs longer than this go to the library's own parser.
constexpr int kMaxSimpleUrl = 4096;

v8::Local<v8::String> oneByteString(v8::Isolate* isolate,
                                    std::string_view text) {
  v8::Local<v8::String> string;
  if (!v8::String::NewFromOneByte(
           isolate, reinterpret_cast<const uint8_t*>(text.data()),
           v8::NewStringType::kNormal, static_cast<int>(text.size()))
           .ToLocal(&string)) {
    return v8::String::Empty(isolate);
  }
  return string;
}

v8::Local<v8::String> utf16String(v8::Isolate* isolate,
                                  const std::u16string& text) {
  v8::Local<v8::String> string;
  if (!v8::String::NewFromTwoByte(
           isolate, reinterpret_cast<const uint16_t*>(text.data()),
           v8::NewStringType::kNormal, static_cast<int>(text.size()))
           .ToLocal(&string)) {
    return v8::String::Empty(isolate);
  }
  return string;
}

// Longer form-encoded strings are parsed by the library, in the engine's
// heap, where the task's memory limit counts them.
constexpr int kMaxNativeForm = 1 << 20;

// natives.parseUrlencoded(input): the [name, value] pairs of a form-encoded
// string (SimpleUrl.h), or undefined for one longer than kMaxNativeForm.
void parseUrlencodedString(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  if (!info[0]->IsString() ||
      info[0].As<v8::String>()->Length() > kMaxNativeForm) {
    return;
  }
  std::string input;
  if (!toUtf8(isolate, info[0], &input)) return;
  std::vector<std::pair<std::u16string, std::u16string>> pairs;
  parseUrlencoded(input, &pairs);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Array> list =
      v8::Array::New(isolate, static_cast<int>(pairs.size()));
  for (size_t i = 0; i < pairs.size(); ++i) {
    v8::Local<v8::Value> pair[] = {utf16String(isolate, pairs[i].first),
                                   utf16String(isolate, pairs[i].second)};
    if (!list->Set(context, static_cast<uint32_t>(i),
                   v8::Array::New(isolate, pair, 2))
             .FromMaybe(false)) {
      return;
    }
  }
  info.GetReturnValue().Set(list);
}

// natives.parseSimpleURL(input): the URL record the library's parser would
// make (scheme, username, password, host, port, path, query, fragment) for
// the inputs SimpleUrl.h takes, else undefined.
void parseSimpleURL(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  if (!info[0]->IsString()) return;
  v8::Local<v8::String> input = info[0].As<v8::String>();
  int length = input->Length();
  if (length > kMaxSimpleUrl || !input->IsOneByte()) return;
  char buffer[kMaxSimpleUrl];
  input->WriteOneByte(isolate, reinterpret_cast<uint8_t*>(buffer), 0, length,
                      v8::String::NO_NULL_TERMINATION);
  SimpleUrl url;
  if (!parseSimpleUrl(std::string_view(buffer, static_cast<size_t>(length)),
                      &url)) {
    return;
  }
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Array> path =
      v8::Array::New(isolate, static_cast<int>(url.path.size()));
  for (size_t i = 0; i < url.path.size(); ++i) {
    if (!path->Set(context, static_cast<uint32_t>(i),
                   oneByteString(isolate, url.path[i]))
             .FromMaybe(false)) {
      return;
    }
  }
  v8::Local<v8::Value> null = v8::Null(isolate);
  v8::Local<v8::Object> record = v8::Object::New(isolate);
  setField(context, record, newKey(isolate, "scheme"),
           oneByteString(isolate, url.scheme));
  setField(context, record, newKey(isolate, "username"),
           v8::String::Empty(isolate));
  setField(context, record, newKey(isolate, "password"),
           v8::String::Empty(isolate));
  setField(context, record, newKey(isolate, "host"),
           oneByteString(isolate, url.host));
  setField(context, record, newKey(isolate, "port"),
           url.port < 0
               ? null
               : v8::Local<v8::Value>(v8::Integer::New(isolate, url.port)));
  setField(context, record, newKey(isolate, "path"), path);
  setField(context, record, newKey(isolate, "query"),
           url.hasQuery
               ? v8::Local<v8::Value>(oneByteString(isolate, url.query))
               : null);
  setField(context, record, newKey(isolate, "fragment"),
           url.hasFragment
               ? v8::Local<v8::Value>(oneByteString(isolate, url.fragment))
               : null);
  info.GetReturnValue().Set(record);
}

// The helpers a library is handed, made for each run of one.
v8::Local<v8::Object> newNatives(v8::Isolate* isolate,
                                 v8::Local<v8::Context> context) {
  v8::Local<v8::ObjectTemplate> natives = v8::ObjectTemplate::New(isolate);
  installFunction(isolate, natives, "invoke", invoke);
  installFunction(isolate, natives, "now", now);
  installFunction(isolate, natives, "parseSimpleURL", parseSimpleURL);
  installFunction(isolate, natives, "parseUrlencoded", parseUrlencodedString);
  // A timer that does not keep the task alive.
  installFunction(isolate, natives, "setTimeout", setBackgroundTimeout);
  v8::Local<v8::Object> object;
  if (!natives->NewInstance(context).ToLocal(&object)) return object;
  return object;
}

// The library's source, or empty with an error thrown that names the file
// and the system's reason.
v8::MaybeLocal<v8::String> readLibrary(v8::Isolate* isolate,
                                       const std::string& path) {
  struct stat status;
  errno = 0;
  int fd = openRegularFile(path.c_str(), 0, &status);
  // A path that is no regular file leaves errno as it was.
  int error = fd < 0 ? (errno != 0 ? errno : EINVAL) : 0;
  std::string text;
  if (fd >= 0) {
    if (static_cast<uint64_t>(status.st_size) > kMaxLibrarySize) {
      error = EFBIG;
    } else {
      text.resize(static_cast<size_t>(status.st_size));
      ssize_t got = readAll(fd, &text[0], text.size());
      if (got < 0) {
        error = errno;
      } else {
        text.resize(static_cast<size_t>(got));
      }
    }
    close(fd);
  }
  if (error != 0) {
    throwError(isolate, "Cannot load the library " + path + ": " +
                            uv_strerror(uv_translate_sys_error(error)));
    return v8::MaybeLocal<v8::String>();
  }
  return newUtf8String(isolate, text.data(), text.size());
}

v8::MaybeLocal<v8::Object> runLibrary(v8::Isolate* isolate,
                                      v8::Local<v8::Context> context,
                                      const char* name) {
  std::string path = libraryPath(name);
  v8::Local<v8::String> source;
  if (!readLibrary(isolate, path).ToLocal(&source)) {
    return v8::MaybeLocal<v8::Object>();
  }
  v8::Local<v8::String> resource;
  if (!newUtf8String(isolate, path.data(), path.size()).ToLocal(&resource)) {
    return v8::MaybeLocal<v8::Object>();
  }
  // Compiled as a script that evaluates to the function: the engine
  // compiles a script's inner functions lazily, where CompileFunction
  // parses the whole body at once.
  v8::Local<v8::String> head =
      newKey(isolate, "(function (module, exports, natives) {");
  v8::Local<v8::String> tail = newKey(isolate, "\n})");
  v8::Local<v8::String> wrapped = v8::String::Concat(
      isolate, v8::String::Concat(isolate, head, source), tail);
  v8::ScriptOrigin origin(isolate, resource);
  v8::Local<v8::Script> script;
  v8::Local<v8::Value> made;
  if (!v8::Script::Compile(context, wrapped, &origin).ToLocal(&script) ||
      !script->Run(context).ToLocal(&made) || !made->IsFunction()) {
    return v8::MaybeLocal<v8::Object>();
  }
  v8::Local<v8::Function> function = made.As<v8::Function>();
  v8::Local<v8::Object> module = v8::Object::New(isolate);
  v8::Local<v8::Object> exports = v8::Object::New(isolate);
  v8::Local<v8::Object> natives = newNatives(isolate, context);
  if (natives.IsEmpty()) return v8::MaybeLocal<v8::Object>();
  setField(context, module, newKey(isolate, "exports"), exports);
  v8::Local<v8::Value> arguments[] = {module, exports, natives};
  if (function->Call(context, v8::Undefined(isolate), 3, arguments).IsEmpty()) {
    return v8::MaybeLocal<v8::Object>();
  }
  v8::Local<v8::Value> result;
  if (!module->Get(context, newKey(isolate, "exports")).ToLocal(&result)) {
    return v8::MaybeLocal<v8::Object>();
  }
  if (!result->IsObject()) {
    throwError(isolate, "The library " + path + " exports no object");
    return v8::MaybeLocal<v8::Object>();
  }
  return result.As<v8::Object>();
}

void libraryGetter(v8::Local<v8::Name> property,
                   const v8::PropertyCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  const char* library =
      static_cast<const char*>(info.Data().As<v8::External>()->Value());
  v8::Local<v8::Object> exports;
  if (!libraryExports(Task::get(isolate), library).ToLocal(&exports)) return;
  v8::Local<v8::Value> value;
  if (exports->Get(isolate->GetCurrentContext(), property).ToLocal(&value)) {
    info.GetReturnValue().Set(value);
  }
}

}  // namespace

std::string libraryPath(const char* name) {
  return programFilePath(std::string("lib/") + name + ".js");
}

v8::MaybeLocal<v8::Object> libraryExports(Task* task, const char* name) {
  v8::Isolate* isolate = task->isolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  LibraryPart* part = task->part<LibraryPart>();
  for (LibraryPart::Loaded& entry : part->loaded) {
    if (strcmp(entry.name, name) == 0 && entry.context == context) {
      return entry.exports.Get(isolate);
    }
  }
  v8::EscapableHandleScope handleScope(isolate);
  v8::Local<v8::Object> exports;
  {
    // Neither verbose nor capturing messages: the engine would otherwise
    // locate every exception the library throws and catches itself, which
    // means parsing its whole body again for the positions (about 10 ms
    // for the URL library). What escapes goes on to the caller.
    v8::TryCatch tryCatch(isolate);
    if (!runLibrary(isolate, context, name).ToLocal(&exports)) {
      if (tryCatch.HasCaught()) tryCatch.ReThrow();
      return v8::MaybeLocal<v8::Object>();
    }
  }
  // Looked for after the run, which may have loaded another library. The
  // run in an earlier context, if any, is let go.
  LibraryPart::Loaded* slot = nullptr;
  for (LibraryPart::Loaded& entry : part->loaded) {
    if (strcmp(entry.name, name) == 0) slot = &entry;
  }
  if (slot == nullptr) {
    part->loaded.push_back(LibraryPart::Loaded{name, {}, {}});
    slot = &part->loaded.back();
  }
  slot->context.Reset(isolate, context);
  slot->exports.Reset(isolate, exports);
  return handleScope.Escape(exports);
}

void installLibraryGlobal(v8::Isolate* isolate,
                          v8::Local<v8::ObjectTemplate> global,
                          const char* name, const char* library) {
  global->SetLazyDataProperty(
      newKey(isolate, name), libraryGetter,
      v8::External::New(isolate, const_cast<char*>(library)), v8::DontEnum);
}

v8::MaybeLocal<v8::Value> newDomException(v8::Isolate* isolate,
                                          const std::string& message,
                                          const char* name) {
  Task* task = Task::get(isolate);
  if (task == nullptr || !task->hasContext()) {
    return v8::MaybeLocal<v8::Value>();
  }
  v8::EscapableHandleScope handleScope(isolate);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::TryCatch tryCatch(isolate);
  v8::Local<v8::Object> exports;
  v8::Local<v8::Value> constructor;
  v8::Local<v8::String> text;
  v8::Local<v8::Object> error;
  if (!libraryExports(task, "web").ToLocal(&exports) ||
      !exports->Get(context, newKey(isolate, "DOMException"))
           .ToLocal(&constructor) ||
      !constructor->IsFunction() ||
      !newUtf8String(isolate, message.data(), message.size()).ToLocal(&text)) {
    return v8::MaybeLocal<v8::Value>();
  }
  v8::Local<v8::Value> arguments[] = {text, newUtf8String(isolate, name)};
  if (!constructor.As<v8::Function>()
           ->NewInstance(context, 2, arguments)
           .ToLocal(&error)) {
    return v8::MaybeLocal<v8::Value>();
  }
  return handleScope.Escape(error);
}

void installLibraryGlobals(v8::Isolate* isolate,
                           v8::Local<v8::ObjectTemplate> global) {
  for (const char* name : {"DOMException", "Event", "CustomEvent",
                           "EventTarget", "AbortController", "AbortSignal"}) {
    installLibraryGlobal(isolate, global, name, "web");
  }
  for (const char* name : {"URL", "URLSearchParams"}) {
    installLibraryGlobal(isolate, global, name, "url");
  }
}
