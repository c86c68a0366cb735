#include "net/TlsContextWrapper.h"

#include <string>

#include "base/Strings.h"
#include "runtime/Statistics.h"

namespace {

// Converts the first argument to text and hands it to one operation of the
// method's context; the result is left to the pending error.
void forward(const v8::FunctionCallbackInfo<v8::Value>& info,
             bool (TlsContext::*operation)(const char*)) {
  TlsContextWrapper* self = TlsContextWrapper::from(info);
  if (self == nullptr || self->_context == nullptr) return;
  std::string text;
  if (!toUtf8(info.GetIsolate(), info[0], &text)) return;
  TlsContext* context = self->_context;
  (context->*operation)(text.c_str());
  // A pair that can never complete a handshake is refused at once, loudly,
  // rather than at every connection.
  if (context->refusedMismatch()) {
    recordTlsError("");
    v8::Isolate* isolate = info.GetIsolate();
    isolate->ThrowException(
        v8::Exception::Error(newUtf8String(isolate, kKeyMismatch)));
  }
}

}  // namespace

const void* const TlsContextWrapper::kTag =
    reinterpret_cast<const void*>(&TlsContextWrapper::construct);

void TlsContextWrapper::install(v8::Isolate* isolate,
                                v8::Local<v8::ObjectTemplate> global) {
  global->Set(newKey(isolate, "TlsContext"),
              v8::FunctionTemplate::New(isolate, construct));
}

TlsContextWrapper::TlsContextWrapper(Task* task)
    : ScriptWrapped<TlsContextWrapper>(task) {
  Statistics::add(Counter::kTlsContexts, 1);
  static const ScriptMethod kMethods[] = {
      {"setCertificate", setCertificate},
      {"setPrivateKey", setPrivateKey},
      {"addTrustedCertificate", addTrustedCertificate},
      {"verifyClientCertificates", verifyClientCertificates},
  };
  wrap(kMethods);
  _context = createDefaultTlsContext();
}

TlsContextWrapper::~TlsContextWrapper() {
  delete _context;
  Statistics::add(Counter::kTlsContexts, -1);
}

void TlsContextWrapper::construct(
    const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope handleScope(isolate);
  TlsContextWrapper* self = new TlsContextWrapper(Task::get(isolate));
  info.GetReturnValue().Set(self->_object.Get(isolate));
  self->release();
}

void TlsContextWrapper::setCertificate(
    const v8::FunctionCallbackInfo<v8::Value>& info) {
  forward(info, &TlsContext::setCertificate);
}

void TlsContextWrapper::setPrivateKey(
    const v8::FunctionCallbackInfo<v8::Value>& info) {
  forward(info, &TlsContext::setPrivateKey);
}

void TlsContextWrapper::addTrustedCertificate(
    const v8::FunctionCallbackInfo<v8::Value>& info) {
  forward(info, &TlsContext::addTrustedCertificate);
}

void TlsContextWrapper::verifyClientCertificates(
    const v8::FunctionCallbackInfo<v8::Value>& info) {
  TlsContextWrapper* self = TlsContextWrapper::from(info);
  if (self == nullptr || self->_context == nullptr) return;
  v8::Isolate* isolate = info.GetIsolate();
  std::string mode;
  if (info[0]->IsString() && !toUtf8(isolate, info[0], &mode)) return;
  ClientCertificates chosen;
  if (mode == "none") {
    chosen = ClientCertificates::kNone;
  } else if (mode == "request") {
    chosen = ClientCertificates::kRequest;
  } else if (mode == "require") {
    chosen = ClientCertificates::kRequire;
  } else {
    isolate->ThrowException(v8::Exception::TypeError(newUtf8String(
        isolate,
        "verifyClientCertificates takes 'none', 'request' or 'require'")));
    return;
  }
  self->_context->setClientCertificates(chosen);
}

TlsContextWrapper* unwrapTlsContext(v8::Local<v8::Value> value) {
  return static_cast<TlsContextWrapper*>(
      unwrapObject(value, TlsContextWrapper::kTag));
}
