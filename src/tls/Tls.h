// The TLS engine: a configuration (TlsContext) and per-connection state
// machines (TlsSession) that run over memory buffers and never touch the
// network or script. The socket feeds a session the bytes it receives and
// writes out the bytes the session queues.
//
// Failures are not thrown: they leave one process-wide pending error, which
// the next error is free to replace and getError() reads and clears.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class TlsSession;

// The outcome of a handshake step.
enum TlsHandshake : int32_t {
  kTlsDone = 0,      // the session is established
  kTlsWantData = 1,  // more input from the peer is needed
  kTlsFailed = 2,    // the handshake failed; the error is pending
};

// What readPlain returns when it copied no bytes.
enum TlsRead : int32_t {
  kTlsNoData = 0,       // nothing decrypted is available now
  kTlsClosed = -1,      // the peer closed the TLS session
  kTlsReadFailed = -2,  // the session failed; the error is pending
};

// Whether a server asks its clients for a certificate: not at all, asking
// (a client without one is accepted) or requiring one. A certificate a
// client does send must lead to one of the context's own trusted
// certificates (addTrustedCertificate), not the system's roots.
enum class ClientCertificates : int32_t { kNone, kRequest, kRequire };

class TlsContext {
 public:
  virtual ~TlsContext() = default;

  // A new session bound to the configuration as it is now, owned by the
  // caller; null when none can be made. The session does not need the
  // context after this call.
  virtual TlsSession* createSession() { return nullptr; }

  // Each takes NUL-terminated PEM text and tells whether it took effect;
  // failures leave a pending error.
  virtual bool setCertificate(const char* pem) { return false; }
  virtual bool setPrivateKey(const char* pem) { return false; }
  virtual bool addTrustedCertificate(const char* pem) { return false; }

  // Whether the last setCertificate or setPrivateKey was refused because the
  // key does not belong to the certificate; the context then stays as it
  // was, and the pending error says kKeyMismatch.
  virtual bool refusedMismatch() const { return false; }

  // For server sessions created afterwards; false when not supported.
  virtual bool setClientCertificates(ClientCertificates mode) { return false; }
};

// The text of a refused pair.
extern const char* const kKeyMismatch;

class TlsSession {
 public:
  virtual ~TlsSession() = default;

  // The name a client sends and checks the server's certificate against;
  // empty for none.
  virtual void setHostname(const char* name) {}

  // Take the server or the client side and run a first handshake step.
  virtual TlsHandshake startAccept() = 0;
  virtual TlsHandshake startConnect() = 0;

  // Queues the close-notify alert once; later calls queue nothing.
  virtual void shutdown() = 0;

  // The peer's certificate as PEM text: the number of characters written,
  // or -1.
  virtual int32_t getPeerCertificate(char* buffer, int32_t size) { return -1; }

  // One step over the buffered input.
  virtual TlsHandshake handshake() = 0;

  // The count of decrypted bytes copied (above 0), or a TlsRead status.
  virtual int32_t readPlain(char* buffer, int32_t size) = 0;

  // Encrypts and queues the plaintext: the number of bytes taken, 0 on
  // failure (nothing queued, error pending).
  virtual int32_t writePlain(const char* data, int32_t size) = 0;

  // Moves queued output into the buffer, oldest first: the count moved.
  virtual int32_t readEncrypted(char* buffer, int32_t size) = 0;

  // How many bytes of output are queued.
  virtual size_t pendingEncrypted() { return 0; }

  // Moves all queued output into *into, replacing what it held (without a
  // copy where the implementation can): the count moved.
  virtual size_t takeEncrypted(std::string* into) {
    into->resize(pendingEncrypted());
    int32_t count =
        into->empty()
            ? 0
            : readEncrypted(&(*into)[0], static_cast<int32_t>(into->size()));
    into->resize(count > 0 ? static_cast<size_t>(count) : 0);
    return into->size();
  }

  // Appends received bytes to the input: size.
  virtual int32_t writeEncrypted(const char* data, int32_t size) = 0;

  // Writes the pending error as a NUL-terminated text and clears it; false
  // when nothing is pending.
  virtual bool getError(char* buffer, int32_t size) { return false; }
};

// The one pending error of the process: a text, empty when none.
extern std::string pendingTlsError;

// Replaces the pending error with text.
void recordTlsError(const char* text);

// Moves the pending error into buffer as in TlsSession::getError.
bool takeTlsError(char* buffer, int32_t size);

// A new context of the platform's implementation, with the system's trusted
// roots and no certificate.
TlsContext* createDefaultTlsContext();

// Fills buffer with size bytes from the TLS library's cryptographically
// secure generator (OpenSSL's RAND_bytes): false when it failed, and the
// bytes must then not be used.
bool randomBytes(unsigned char* buffer, size_t size);

// The SHA-1 digest of data[0, size) into out (20 bytes), by the TLS
// library (for handshakes of protocols that name it, such as WebSocket's
// accept key); false when the library failed.
bool sha1Digest(const void* data, size_t size, unsigned char out[20]);
