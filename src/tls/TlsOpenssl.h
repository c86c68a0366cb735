// The TLS engine on OpenSSL: contexts keep certificates and keys in memory;
// sessions run over a pair of memory BIOs.
#pragma once

#include <openssl/ssl.h>

#include "tls/Tls.h"

// Replaces the pending error with OpenSSL's text for the oldest error on the
// thread's queue (or fallback when the queue is empty), then empties it.
void recordOpensslError(const char* fallback);

class TlsContext_openssl : public TlsContext {
 public:
  TlsContext_openssl();
  ~TlsContext_openssl() override;
  TlsContext_openssl(const TlsContext_openssl&) = delete;
  TlsContext_openssl& operator=(const TlsContext_openssl&) = delete;

  TlsSession* createSession() override;
  bool setCertificate(const char* pem) override;
  bool setPrivateKey(const char* pem) override;
  bool addTrustedCertificate(const char* pem) override;
  bool refusedMismatch() const override { return _mismatched; }
  bool setClientCertificates(ClientCertificates mode) override;

 private:
  // Whether key belongs to certificate (true while either is missing);
  // a mismatch is recorded as the pending error and in _mismatched.
  bool matches(X509* certificate, EVP_PKEY* key);
  // Takes certificate and its chain (either may be null) in place of the
  // ones held, which are freed.
  void replaceCertificate(X509* certificate, STACK_OF(X509) * chain);

  // Builds _ctx afresh from the fields below; false (error pending) when the
  // library cannot make one.
  bool rebuild();

  // Shared by every session made since the last change; sessions hold their
  // own reference, so they outlive a rebuild and the context itself.
  SSL_CTX* _ctx = nullptr;
  X509* _certificate = nullptr;
  STACK_OF(X509) * _chain = nullptr;
  EVP_PKEY* _privateKey = nullptr;
  STACK_OF(X509) * _trusted = nullptr;
  ClientCertificates _clientCertificates = ClientCertificates::kNone;
  // _trusted alone, which clients' certificates are checked against; made
  // by rebuild while clients are asked for certificates.
  X509_STORE* _clientRoots = nullptr;
  // A field changed since _ctx was built.
  bool _configPending = true;
  // The last setCertificate or setPrivateKey was refused because the pair
  // would not match.
  bool _mismatched = false;
};

class TlsSession_openssl : public TlsSession {
 public:
  // clientRoots (may be null) is referenced by the session.
  TlsSession_openssl(SSL* ssl, ClientCertificates clientCertificates,
                     X509_STORE* clientRoots);
  ~TlsSession_openssl() override;
  TlsSession_openssl(const TlsSession_openssl&) = delete;
  TlsSession_openssl& operator=(const TlsSession_openssl&) = delete;

  void setHostname(const char* name) override;
  TlsHandshake startAccept() override;
  TlsHandshake startConnect() override;
  void shutdown() override;
  int32_t getPeerCertificate(char* buffer, int32_t size) override;
  TlsHandshake handshake() override;
  int32_t readPlain(char* buffer, int32_t size) override;
  int32_t writePlain(const char* data, int32_t size) override;
  int32_t readEncrypted(char* buffer, int32_t size) override;
  size_t pendingEncrypted() override;
  size_t takeEncrypted(std::string* into) override;
  int32_t writeEncrypted(const char* data, int32_t size) override;
  bool getError(char* buffer, int32_t size) override;

 private:
  enum Role { kNone, kClient, kServer };

  void recordHandshakeError();
  // Drops received bytes not consumed yet.
  void dropInput();

  // The library's two ends: it reads _input through the first and appends
  // to _output through the second; both belong to _ssl.
  static int readFromInput(BIO* bio, char* buffer, size_t size, size_t* count);
  static int writeToOutput(BIO* bio, const char* data, size_t size,
                           size_t* count);
  static long control(BIO* bio, int command, long number, void* pointer);
  static BIO_METHOD* queueMethod();

  SSL* _ssl;
  // Received bytes from _inputRead on are not consumed yet.
  std::string _input;
  size_t _inputRead = 0;
  // Encrypted bytes waiting for the socket.
  std::string _output;
  std::string _hostname;
  ClientCertificates _clientCertificates;
  X509_STORE* _clientRoots;
  Role _role = kNone;
  bool _established = false;
  bool _shutdownQueued = false;
  bool _failed = false;
};
