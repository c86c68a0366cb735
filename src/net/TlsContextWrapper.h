// TlsContextWrapper: the script object `TlsContext`, a TLS configuration
// (certificate, private key, extra trusted roots) that scripts pass to a
// socket's startTls.
#pragma once

#include <v8.h>

#include "runtime/ScriptWrapped.h"
#include "tls/Tls.h"

class TlsContextWrapper : public ScriptWrapped<TlsContextWrapper> {
 public:
  // Field 0 of every context object; no other object carries it.
  static const void* const kTag;

  // Adds the global constructor `TlsContext`.
  static void install(v8::Isolate* isolate,
                      v8::Local<v8::ObjectTemplate> global);

  explicit TlsContextWrapper(Task* task);
  ~TlsContextWrapper();

  TlsContext* _context = nullptr;

 private:
  static void construct(Task* task,
                        const v8::FunctionCallbackInfo<v8::Value>& info);
  static void verifyClientCertificates(
      TlsContextWrapper* self, const v8::FunctionCallbackInfo<v8::Value>& info);
};

// The wrapper behind a `TlsContext` object; null for any other value.
TlsContextWrapper* unwrapTlsContext(v8::Local<v8::Value> value);
