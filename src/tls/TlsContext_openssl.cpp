#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>

#include "tls/TlsOpenssl.h"

namespace {

constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Keys with a pass phrase are refused instead of prompting on the terminal.
int noPassword(char* buffer, int size, int rwflag, void* data) { return -1; }

// Reads every certificate of the PEM text, in order; the result may be empty.
STACK_OF(X509) * readCertificates(const char* pem) {
  STACK_OF(X509)* certificates = sk_X509_new_null();
  BIO* bio = BIO_new_mem_buf(pem, -1);
  if (certificates == nullptr || bio == nullptr) {
    BIO_free(bio);
    return certificates;
  }
  while (X509* certificate =
             PEM_read_bio_X509(bio, nullptr, noPassword, nullptr)) {
    if (!sk_X509_push(certificates, certificate)) {
      X509_free(certificate);
      break;
    }
  }
  BIO_free(bio);
  return certificates;
}

void freeCertificates(STACK_OF(X509) * certificates) {
  sk_X509_pop_free(certificates, X509_free);
}

// The system's trusted roots, read once for the process: loading them takes
// far longer than making a context. Missing locations leave it empty.
X509_STORE* systemRoots() {
  static X509_STORE* store = nullptr;
  if (store == nullptr) {
    store = X509_STORE_new();
    if (store != nullptr) X509_STORE_set_default_paths(store);
    ERR_clear_error();
  }
  return store;
}

// The system's roots plus extra; null when the library cannot make a store.
X509_STORE* newStoreWith(STACK_OF(X509) * extra) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  if (X509_STORE* roots = systemRoots()) {
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(roots);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
      X509* certificate =
          X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
      if (certificate != nullptr) X509_STORE_add_cert(store, certificate);
    }
  }
  // Roots kept in the hashed directory are looked up when needed.
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (lookup != nullptr) {
    const char* directory = getenv(X509_get_default_cert_dir_env());
    if (directory == nullptr) directory = X509_get_default_cert_dir();
    X509_LOOKUP_add_dir(lookup, directory, X509_FILETYPE_PEM);
  }
  for (int i = 0; i < sk_X509_num(extra); ++i) {
    X509_STORE_add_cert(store, sk_X509_value(extra, i));
  }
  ERR_clear_error();
  return store;
}

}  // namespace

void recordOpensslError(const char* fallback) {
  unsigned long code = ERR_get_error();
  if (code == 0) {
    recordTlsError(fallback);
  } else {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    recordTlsError(text);
  }
  ERR_clear_error();
}

TlsContext_openssl::TlsContext_openssl() {
  _trusted = sk_X509_new_null();
  rebuild();
}

TlsContext_openssl::~TlsContext_openssl() {
  SSL_CTX_free(_ctx);
  X509_STORE_free(_clientRoots);
  X509_free(_certificate);
  freeCertificates(_chain);
  EVP_PKEY_free(_privateKey);
  freeCertificates(_trusted);
}

bool TlsContext_openssl::rebuild() {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr) {
    recordOpensslError("SSL_CTX_new failed");
    return false;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // TLS 1.2 keeps only forward-secret AEAD suites (no CBC, no static RSA
  // key exchange); TLS 1.3 keeps the library's default suites. The server
  // picks by its own order, strongest first.
  SSL_CTX_set_cipher_list(ctx, kTls12Suites);
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Whole records are taken from the input at once rather than header and
  // body apart.
  SSL_CTX_set_read_ahead(ctx, 1);
  if (sk_X509_num(_trusted) == 0) {
    if (X509_STORE* roots = systemRoots()) SSL_CTX_set1_cert_store(ctx, roots);
  } else if (X509_STORE* store = newStoreWith(_trusted)) {
    SSL_CTX_set_cert_store(ctx, store);
  }
  ERR_clear_error();
  bool ok = true;
  if (_certificate != nullptr) {
    if (!SSL_CTX_use_certificate(ctx, _certificate) ||
        (_chain != nullptr && !SSL_CTX_set1_chain(ctx, _chain))) {
      recordOpensslError("SSL_CTX_use_certificate failed");
      ok = false;
    }
  }
  if (_privateKey != nullptr && !SSL_CTX_use_PrivateKey(ctx, _privateKey)) {
    recordOpensslError("SSL_CTX_use_PrivateKey failed");
    ok = false;
  }
  X509_STORE_free(_clientRoots);
  _clientRoots = nullptr;
  if (_clientCertificates != ClientCertificates::kNone) {
    // The names of the trusted certificates go to clients in the request.
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    _clientRoots = X509_STORE_new();
    for (int i = 0; i < sk_X509_num(_trusted); ++i) {
      X509* certificate = sk_X509_value(_trusted, i);
      if (_clientRoots != nullptr)
        X509_STORE_add_cert(_clientRoots, certificate);
      X509_NAME* name = X509_NAME_dup(X509_get_subject_name(certificate));
      if (names != nullptr && name != nullptr &&
          !sk_X509_NAME_push(names, name)) {
        X509_NAME_free(name);
      }
    }
    if (names != nullptr) SSL_CTX_set_client_CA_list(ctx, names);
    ERR_clear_error();
  }
  SSL_CTX_free(_ctx);
  _ctx = ctx;
  _configPending = false;
  return ok;
}

TlsSession* TlsContext_openssl::createSession() {
  if (_configPending || _ctx == nullptr) rebuild();
  if (_ctx == nullptr) return nullptr;
  ERR_clear_error();
  SSL* ssl = SSL_new(_ctx);
  if (ssl == nullptr) {
    recordOpensslError("SSL_new failed");
    return nullptr;
  }
  return new TlsSession_openssl(ssl, _clientCertificates, _clientRoots);
}

void TlsContext_openssl::replaceCertificate(X509* certificate,
                                            STACK_OF(X509) * chain) {
  X509_free(_certificate);
  _certificate = certificate;
  freeCertificates(_chain);
  _chain = chain;
  _configPending = true;
}

bool TlsContext_openssl::setCertificate(const char* pem) {
  _mismatched = false;
  ERR_clear_error();
  STACK_OF(X509)* certificates = readCertificates(pem);
  if (sk_X509_num(certificates) < 1) {
    // Text without a certificate leaves the context without one.
    recordOpensslError("no certificate in PEM text");
    freeCertificates(certificates);
    replaceCertificate(nullptr, nullptr);
    return false;
  }
  ERR_clear_error();
  // The first is the certificate; the rest travel with it as its chain.
  X509* certificate = sk_X509_shift(certificates);
  if (!matches(certificate, _privateKey)) {
    X509_free(certificate);
    freeCertificates(certificates);
    return false;
  }
  replaceCertificate(certificate, certificates);
  return true;
}

bool TlsContext_openssl::setPrivateKey(const char* pem) {
  _mismatched = false;
  ERR_clear_error();
  BIO* bio = BIO_new_mem_buf(pem, -1);
  EVP_PKEY* key =
      bio ? PEM_read_bio_PrivateKey(bio, nullptr, noPassword, nullptr)
          : nullptr;
  BIO_free(bio);
  if (key == nullptr) {
    recordOpensslError("no private key in PEM text");
    return false;
  }
  if (!matches(_certificate, key)) {
    EVP_PKEY_free(key);
    return false;
  }
  EVP_PKEY_free(_privateKey);
  _privateKey = key;
  _configPending = true;
  return true;
}

bool TlsContext_openssl::addTrustedCertificate(const char* pem) {
  ERR_clear_error();
  STACK_OF(X509)* certificates = readCertificates(pem);
  int count = sk_X509_num(certificates);
  if (count < 1) {
    recordOpensslError("no certificate in PEM text");
    freeCertificates(certificates);
    return false;
  }
  ERR_clear_error();
  while (X509* certificate = sk_X509_shift(certificates)) {
    if (!sk_X509_push(_trusted, certificate)) X509_free(certificate);
  }
  freeCertificates(certificates);
  _configPending = true;
  return true;
}

bool TlsContext_openssl::matches(X509* certificate, EVP_PKEY* key) {
  if (certificate == nullptr || key == nullptr) return true;
  if (X509_check_private_key(certificate, key) == 1) return true;
  ERR_clear_error();
  _mismatched = true;
  recordTlsError(kKeyMismatch);
  return false;
}

bool TlsContext_openssl::setClientCertificates(ClientCertificates mode) {
  _clientCertificates = mode;
  _configPending = true;
  return true;
}
