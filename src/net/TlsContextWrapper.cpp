#include "net/TlsContextWrapper.h"

#include <string>

#include "base/Errors.h"
#include "base/Strings.h"
#include "runtime/CallbackScope.h"
#include "runtime/Statistics.h"

namespace {

// Each method converts its first argument to text and hands it to one
// operation of the context; the result is left to the pending error.
template <bool (TlsContext::*Operation)(const char*)>
void forward(TlsContextWrapper* self,
             const v8::FunctionCallbackInfo<v8::Value>& info) {
  // Without a context the call does nothing; the script gets its error from startTls, which then
  // has nothing to create a session from.
  if (self->_context == nullptr) return;
  std::string text;
  if (!toUtf8(info.GetIsolate(), info[0], &text)) return;
  TlsContext* context = self->_context;
  (context->*Operation)(text.c_str());
  // A pair that can never complete a handshake is refused at once, loudly,
  // rather than at every connection.
  if (context->refusedMismatch()) {
    recordTlsError("");
    throwError(info.GetIsolate(), kKeyMismatch);
  }
}

}  // namespace

// The address of a function is unique in the process, so it can mark objects without a separate
// value to define.
const void* const TlsContextWrapper::kTag =
    reinterpret_cast<const void*>(&TlsContextWrapper::construct);

void TlsContextWrapper::install(v8::Isolate* isolate,
                                v8::Local<v8::ObjectTemplate> global) {
  installFunction(isolate, global, "TlsContext", taskFunction<construct>);
}

TlsContextWrapper::TlsContextWrapper(Task* task)
    : ScriptWrapped<TlsContextWrapper>(task) {
  Statistics::add(Counter::kTlsContexts, 1);
  static const ScriptMethod kMethods[] = {
      {"setCertificate", method<forward<&TlsContext::setCertificate>>},
      {"setPrivateKey", method<forward<&TlsContext::setPrivateKey>>},
      {"addTrustedCertificate",
       method<forward<&TlsContext::addTrustedCertificate>>},
      {"verifyClientCertificates", method<verifyClientCertificates>},
  };
  wrap(kMethods);
  _context = createDefaultTlsContext();
}

TlsContextWrapper::~TlsContextWrapper() {
  delete _context;
  Statistics::add(Counter::kTlsContexts, -1);
}

void TlsContextWrapper::construct(
    Task* task, const v8::FunctionCallbackInfo<v8::Value>& info) {
  TlsContextWrapper* self = new TlsContextWrapper(task);
  info.GetReturnValue().Set(self->_object.Get(info.GetIsolate()));
  self->release();
}

void TlsContextWrapper::verifyClientCertificates(
    TlsContextWrapper* self, const v8::FunctionCallbackInfo<v8::Value>& info) {
  if (self->_context == nullptr) return;
  v8::Isolate* isolate = info.GetIsolate();
  std::string mode;
  // A value that is not a string is not converted: mode stays empty, matches no name and ends in
  // the TypeError below, as a call without arguments does.
  if (info[0]->IsString() && !toUtf8(isolate, info[0], &mode)) return;
  ClientCertificates chosen;
  if (mode == "none") {
    chosen = ClientCertificates::kNone;
  } else if (mode == "request") {
    chosen = ClientCertificates::kRequest;
  } else if (mode == "require") {
    chosen = ClientCertificates::kRequire;
  } else {
    throwError(isolate,
               "verifyClientCertificates takes 'none', 'request' or 'require'",
               ErrorKind::kTypeError);
    return;
  }
  self->_context->setClientCertificates(chosen);
}

TlsContextWrapper* unwrapTlsContext(v8::Local<v8::Value> value) {
  return static_cast<TlsContextWrapper*>(
      unwrapObject(value, TlsContextWrapper::kTag));
}
