// One TLS connection over memory.
//
// Buffers: _incoming holds received bytes the library has not consumed yet
// (an incomplete record stays there until the rest arrives); _outgoing holds
// encrypted bytes waiting for the socket; decrypted bytes a short readPlain
// buffer could not take stay in the library's record buffer. Both BIOs
// belong to _ssl, and _ssl (with a reference to its context) to the session.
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

bool isWantIo(int error) {
  return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
}

void drain(BIO* bio) { BIO_reset(bio); }

}  // namespace

TlsSession_openssl::TlsSession_openssl(SSL* ssl,
                                       ClientCertificates clientCertificates,
                                       X509_STORE* clientRoots)
    : _ssl(ssl),
      _clientCertificates(clientCertificates),
      _clientRoots(clientRoots) {
  if (_clientRoots != nullptr) X509_STORE_up_ref(_clientRoots);
  _incoming = BIO_new(BIO_s_mem());
  _outgoing = BIO_new(BIO_s_mem());
  // An empty input means "come back later", not end of stream.
  BIO_set_mem_eof_return(_incoming, -1);
  BIO_set_mem_eof_return(_outgoing, -1);
  SSL_set_bio(_ssl, _incoming, _outgoing);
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
  drain(_incoming);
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
  drain(_incoming);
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
  if (buffer == nullptr || size < 1 || BIO_ctrl_pending(_outgoing) == 0) {
    return 0;
  }
  int count = BIO_read(_outgoing, buffer, size);
  return count > 0 ? count : 0;
}

size_t TlsSession_openssl::pendingEncrypted() {
  return BIO_ctrl_pending(_outgoing);
}

int32_t TlsSession_openssl::writeEncrypted(const char* data, int32_t size) {
  if (data == nullptr || size < 1) return 0;
  // A failed session reads nothing more: keeping what a peer goes on sending
  // would only grow without bound.
  if (_failed) return size;
  int count = BIO_write(_incoming, data, size);
  return count > 0 ? count : 0;
}

bool TlsSession_openssl::getError(char* buffer, int32_t size) {
  return takeTlsError(buffer, size);
}
