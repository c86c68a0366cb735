// One TLS connection over memory.
//
// Buffers: _input holds received bytes the library has not consumed yet
// (an incomplete record stays there until the rest arrives); _output holds
// encrypted bytes waiting for the socket; decrypted bytes a short readPlain
// buffer could not take stay in the library's record buffer. The library
// reaches the two strings through BIOs of our own kind, which copy each byte
// once and never clear memory (a memory BIO does both more); the BIOs belong
// to _ssl, and _ssl (with a reference to its context) to the session.
//
// States: created (no role) -> started as client or server -> handshaking
// (handshake() gives 1) -> established (handshake() gave 0) -> closed by the
// peer (readPlain gives -1) or failed (handshake() gave 2 or readPlain -2).
// Only handshake() drives the handshake: readPlain and writePlain do nothing
// until it is complete.
//
// The thread's error queue is kept empty between calls (every path that can
// leave an error behind clears it), so a failure is read from the library as
// it happened in that call and not mixed up with an older one; the data
// paths rely on that instead of clearing it each time.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "tls/TlsOpenssl.h"

namespace {

// The most room kept for the next output after a large one.
constexpr size_t kKeptOutput = 1 << 20;

bool isWantIo(int error) {
  return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
}

}  // namespace

BIO_METHOD* TlsSession_openssl::queueMethod() {
  static BIO_METHOD* method = nullptr;
  if (method == nullptr) {
    method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK,
                          "session queue");
    if (method == nullptr) return nullptr;
    BIO_meth_set_read_ex(method, readFromInput);
    BIO_meth_set_write_ex(method, writeToOutput);
    BIO_meth_set_ctrl(method, control);
  }
  return method;
}

int TlsSession_openssl::readFromInput(BIO* bio, char* buffer, size_t size,
                                      size_t* count) {
  auto* session = static_cast<TlsSession_openssl*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  size_t available = session->_input.size() - session->_inputRead;
  if (available == 0) {
    // Empty means "come back later", not end of stream.
    BIO_set_retry_read(bio);
    *count = 0;
    return 0;
  }
  size_t n = size < available ? size : available;
  memcpy(buffer, session->_input.data() + session->_inputRead, n);
  session->_inputRead += n;
  *count = n;
  return 1;
}

int TlsSession_openssl::writeToOutput(BIO* bio, const char* data, size_t size,
                                      size_t* count) {
  auto* session = static_cast<TlsSession_openssl*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  session->_output.append(data, size);
  *count = size;
  return 1;
}

long TlsSession_openssl::control(BIO* bio, int command, long number,
                                 void* pointer) {
  auto* session = static_cast<TlsSession_openssl*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(session->_input.size() - session->_inputRead);
    case BIO_CTRL_WPENDING:
      return static_cast<long>(session->_output.size());
    default:
      return 0;
  }
}

void TlsSession_openssl::dropInput() {
  _input.clear();
  _inputRead = 0;
}

TlsSession_openssl::TlsSession_openssl(SSL* ssl,
                                       ClientCertificates clientCertificates,
                                       X509_STORE* clientRoots)
    : _ssl(ssl),
      _clientCertificates(clientCertificates),
      _clientRoots(clientRoots) {
  if (_clientRoots != nullptr) X509_STORE_up_ref(_clientRoots);
  BIO* incoming = BIO_new(queueMethod());
  BIO* outgoing = BIO_new(queueMethod());
  if (incoming != nullptr && outgoing != nullptr) {
    BIO_set_data(incoming, this);
    BIO_set_data(outgoing, this);
    BIO_set_init(incoming, 1);
    BIO_set_init(outgoing, 1);
    SSL_set_bio(_ssl, incoming, outgoing);
  } else {
    // Without its ends the session can only fail.
    BIO_free(incoming);
    BIO_free(outgoing);
    _failed = true;
  }
}

TlsSession_openssl::~TlsSession_openssl() {
  SSL_free(_ssl);
  X509_STORE_free(_clientRoots);
}

void TlsSession_openssl::setHostname(const char* name) {
  _hostname = name ? name : "";
}

TlsHandshake TlsSession_openssl::startAccept() {
  _role = kServer;
  SSL_set_accept_state(_ssl);
  if (_clientCertificates != ClientCertificates::kNone) {
    int mode = SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE;
    if (_clientCertificates == ClientCertificates::kRequire) {
      mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    }
    SSL_set_verify(_ssl, mode, nullptr);
    // Clients are checked against the context's own roots only: a
    // certificate from any public authority is no proof of a client.
    if (_clientRoots != nullptr) SSL_set1_verify_cert_store(_ssl, _clientRoots);
    ERR_clear_error();
  }
  return handshake();
}

TlsHandshake TlsSession_openssl::startConnect() {
  _role = kClient;
  SSL_set_connect_state(_ssl);
  ERR_clear_error();
  if (!_hostname.empty()) {
    const char* name = _hostname.c_str();
    X509_VERIFY_PARAM* param = SSL_get0_param(_ssl);
    X509_VERIFY_PARAM_set_hostflags(param,
                                    X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // An address is checked against the certificate's IP entries; a name
    // against its DNS entries, and it is also sent as the server name.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name) != 1) {
      X509_VERIFY_PARAM_set1_host(param, name, 0);
      SSL_set_tlsext_host_name(_ssl, name);
    }
    ERR_clear_error();
  }
  SSL_set_verify(_ssl, SSL_VERIFY_PEER, nullptr);
  return handshake();
}

void TlsSession_openssl::shutdown() {
  if (_shutdownQueued) return;
  _shutdownQueued = true;
  // An alert is only meaningful on an established, sound session.
  if (_failed || !_established) return;
  ERR_clear_error();
  SSL_shutdown(_ssl);
  ERR_clear_error();
}

int32_t TlsSession_openssl::getPeerCertificate(char* buffer, int32_t size) {
  X509* peer = SSL_get0_peer_certificate(_ssl);
  if (peer == nullptr || buffer == nullptr || size < 1) return -1;
  ERR_clear_error();
  BIO* bio = BIO_new(BIO_s_mem());
  int32_t result = -1;
  if (bio != nullptr && PEM_write_bio_X509(bio, peer)) {
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    if (length > 0 && length < size) {
      memcpy(buffer, data, length);
      buffer[length] = '\0';
      result = static_cast<int32_t>(length);
    }
  }
  BIO_free(bio);
  ERR_clear_error();
  return result;
}

TlsHandshake TlsSession_openssl::handshake() {
  if (_failed) return kTlsFailed;
  ERR_clear_error();
  int result = SSL_do_handshake(_ssl);
  if (result == 1) {
    _established = true;
    return kTlsDone;
  }
  if (isWantIo(SSL_get_error(_ssl, result))) {
    ERR_clear_error();
    return kTlsWantData;
  }
  _failed = true;
  recordHandshakeError();
  dropInput();
  return kTlsFailed;
}

void TlsSession_openssl::recordHandshakeError() {
  long verify = SSL_get_verify_result(_ssl);
  if (verify != X509_V_OK) {
    std::string text = "certificate verify failed: ";
    text += X509_verify_cert_error_string(verify);
    recordTlsError(text.c_str());
    ERR_clear_error();
    return;
  }
  recordOpensslError("TLS handshake failed");
}

int32_t TlsSession_openssl::readPlain(char* buffer, int32_t size) {
  // A failed handshake has been reported through its own result.
  if (!_established || buffer == nullptr || size < 1) return kTlsNoData;
  if (_failed) return kTlsReadFailed;
  int count = SSL_read(_ssl, buffer, size);
  if (count > 0) return count;
  int error = SSL_get_error(_ssl, count);
  if (isWantIo(error)) {
    ERR_clear_error();
    return kTlsNoData;
  }
  dropInput();
  if (error == SSL_ERROR_ZERO_RETURN) {
    ERR_clear_error();
    return kTlsClosed;
  }
  _failed = true;
  recordOpensslError("TLS read failed");
  return kTlsReadFailed;
}

int32_t TlsSession_openssl::writePlain(const char* data, int32_t size) {
  if (data == nullptr || size < 1) return 0;
  if (!_established) {
    recordTlsError("TLS handshake not complete");
    return 0;
  }
  int count = SSL_write(_ssl, data, size);
  if (count > 0) return count;
  recordOpensslError("TLS write failed");
  return 0;
}

int32_t TlsSession_openssl::readEncrypted(char* buffer, int32_t size) {
  if (buffer == nullptr || size < 1 || _output.empty()) return 0;
  size_t n = static_cast<size_t>(size) < _output.size()
                 ? static_cast<size_t>(size)
                 : _output.size();
  memcpy(buffer, _output.data(), n);
  _output.erase(0, n);
  return static_cast<int32_t>(n);
}

size_t TlsSession_openssl::pendingEncrypted() { return _output.size(); }

size_t TlsSession_openssl::takeEncrypted(std::string* into) {
  size_t size = _output.size();
  into->clear();
  into->swap(_output);
  // The next output is likely as large: room for it now saves the copies
  // of growing.
  _output.reserve(size < kKeptOutput ? size : kKeptOutput);
  return into->size();
}

int32_t TlsSession_openssl::writeEncrypted(const char* data, int32_t size) {
  if (data == nullptr || size < 1) return 0;
  // A failed session reads nothing more: keeping what a peer goes on sending
  // would only grow without bound.
  if (_failed) return size;
  if (_inputRead == _input.size()) {
    dropInput();
  } else if (_inputRead > 0) {
    _input.erase(0, _inputRead);
    _inputRead = 0;
  }
  _input.append(data, static_cast<size_t>(size));
  return size;
}

bool TlsSession_openssl::getError(char* buffer, int32_t size) {
  return takeTlsError(buffer, size);
}
