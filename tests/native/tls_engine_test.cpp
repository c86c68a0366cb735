// The TLS engine on memory buffers: a client and a server session of our own
// talk to each other with the test moving the bytes between them.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "tls/Tls.h"

namespace {

struct KeyPair {
  std::string certificate;  // PEM
  std::string pkcs1Key;     // PEM, "RSA PRIVATE KEY"
  std::string pkcs8Key;     // PEM, "PRIVATE KEY"
  EVP_PKEY* key = nullptr;
  X509* x509 = nullptr;
};

std::string toPem(X509* certificate) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string text(data, length);
  BIO_free(bio);
  return text;
}

std::string keyToPem(EVP_PKEY* key, bool traditional) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (traditional) {
    PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr,
                                         nullptr);
  } else {
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  }
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string text(data, length);
  BIO_free(bio);
  return text;
}

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(extension, nullptr);
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for name, signed by issuer (self-signed when null).
KeyPair makeCertificate(const char* name, const KeyPair* issuer, bool ca,
                        const char* altNames) {
  KeyPair pair;
  pair.key = EVP_RSA_gen(2048);
  pair.x509 = X509_new();
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(pair.x509), serial++);
  X509_set_version(pair.x509, 2);
  X509_gmtime_adj(X509_getm_notBefore(pair.x509), -3600);
  X509_gmtime_adj(X509_getm_notAfter(pair.x509), 86400);
  X509_set_pubkey(pair.x509, pair.key);
  X509_NAME* subject = X509_get_subject_name(pair.x509);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1,
                             -1, 0);
  X509* issuerCert = issuer ? issuer->x509 : pair.x509;
  X509_set_issuer_name(pair.x509, X509_get_subject_name(issuerCert));
  addExtension(pair.x509, issuerCert, NID_basic_constraints,
               ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (ca) addExtension(pair.x509, issuerCert, NID_key_usage, "keyCertSign");
  if (altNames) {
    addExtension(pair.x509, issuerCert, NID_subject_alt_name, altNames);
  }
  X509_sign(pair.x509, issuer ? issuer->key : pair.key, EVP_sha256());
  pair.certificate = toPem(pair.x509);
  pair.pkcs1Key = keyToPem(pair.key, true);
  pair.pkcs8Key = keyToPem(pair.key, false);
  return pair;
}

// Moves everything one session queued into the other.
void pump(TlsSession* from, TlsSession* to) {
  char chunk[8192];
  int32_t n;
  while ((n = from->readEncrypted(chunk, sizeof chunk)) > 0) {
    ASSERT_EQ(to->writeEncrypted(chunk, n), n);
  }
}

std::string takeOutput(TlsSession* session) {
  std::string out;
  char chunk[8192];
  int32_t n;
  while ((n = session->readEncrypted(chunk, sizeof chunk)) > 0) {
    out.append(chunk, n);
  }
  return out;
}

std::string pendingText(TlsSession* session) {
  char text[8192];
  return session->getError(text, sizeof text) ? std::string(text)
                                              : std::string();
}

class TlsEngineTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    root = new KeyPair(makeCertificate("Test Root", nullptr, true, nullptr));
    intermediate =
        new KeyPair(makeCertificate("Test Intermediate", root, true, nullptr));
    server = new KeyPair(makeCertificate("localhost", intermediate, false,
                                         "DNS:localhost,IP:127.0.0.1"));
  }
  static void TearDownTestSuite() {
    for (KeyPair* pair : {root, intermediate, server}) {
      EVP_PKEY_free(pair->key);
      X509_free(pair->x509);
      delete pair;
    }
  }

  void SetUp() override {
    pendingTlsError.clear();
    serverContext.reset(createDefaultTlsContext());
    ASSERT_TRUE(serverContext->setCertificate(
        (server->certificate + intermediate->certificate).c_str()));
    ASSERT_TRUE(serverContext->setPrivateKey(server->pkcs1Key.c_str()));
    clientContext.reset(createDefaultTlsContext());
    ASSERT_TRUE(
        clientContext->addTrustedCertificate(root->certificate.c_str()));
  }

  // Starts both sides; the client asks for hostname.
  void start(const char* hostname = "localhost") {
    client.reset(clientContext->createSession());
    serverSession.reset(serverContext->createSession());
    ASSERT_TRUE(client && serverSession);
    client->setHostname(hostname);
    serverSession->setHostname("");
    EXPECT_EQ(serverSession->startAccept(), 1);
    EXPECT_EQ(client->startConnect(), 1);
  }

  // Runs the handshake to its end: the results of both sides.
  std::pair<int32_t, int32_t> finish() {
    int32_t c = 1, s = 1;
    for (int round = 0; round < 10 && (c == 1 || s == 1); ++round) {
      pump(client.get(), serverSession.get());
      if (s == 1) s = serverSession->handshake();
      pump(serverSession.get(), client.get());
      if (c == 1) c = client->handshake();
    }
    pump(client.get(), serverSession.get());
    return {c, s};
  }

  void connect() {
    start();
    auto results = finish();
    ASSERT_EQ(results.first, 0) << pendingText(client.get());
    ASSERT_EQ(results.second, 0) << pendingText(serverSession.get());
    // Anything the server sent after its last step (session tickets).
    pump(serverSession.get(), client.get());
    char buffer[16];
    EXPECT_EQ(client->readPlain(buffer, sizeof buffer), 0);
    EXPECT_EQ(serverSession->readPlain(buffer, sizeof buffer), 0);
  }

  std::string readAll(TlsSession* session, int32_t chunkSize) {
    std::string out;
    std::string chunk(chunkSize, '\0');
    int32_t n;
    while ((n = session->readPlain(&chunk[0], chunkSize)) > 0) {
      out.append(chunk.data(), n);
    }
    return out;
  }

  static KeyPair* root;
  static KeyPair* intermediate;
  static KeyPair* server;
  std::unique_ptr<TlsContext> serverContext, clientContext;
  std::unique_ptr<TlsSession> client, serverSession;
};

KeyPair* TlsEngineTest::root;
KeyPair* TlsEngineTest::intermediate;
KeyPair* TlsEngineTest::server;

TEST_F(TlsEngineTest, HandshakeInPiecesThenDataBothWays) {
  start();
  pump(client.get(), serverSession.get());
  ASSERT_EQ(serverSession->handshake(), 1);
  std::string flight = takeOutput(serverSession.get());
  ASSERT_GT(flight.size(), 100u);
  // The server's flight arrives in pieces; every piece before the last
  // leaves the client waiting with the partial record kept.
  size_t piece = flight.size() / 7 + 1;
  int32_t result = 1;
  for (size_t at = 0; at < flight.size(); at += piece) {
    EXPECT_EQ(result, 1);
    size_t n = std::min(piece, flight.size() - at);
    client->writeEncrypted(flight.data() + at, static_cast<int32_t>(n));
    result = client->handshake();
  }
  ASSERT_EQ(result, 0) << pendingText(client.get());
  pump(client.get(), serverSession.get());
  ASSERT_EQ(serverSession->handshake(), 0);
  pump(serverSession.get(), client.get());

  EXPECT_EQ(client->writePlain("ping", 4), 4);
  pump(client.get(), serverSession.get());
  EXPECT_EQ(readAll(serverSession.get(), 8192), "ping");
  EXPECT_EQ(serverSession->writePlain("pong", 4), 4);
  pump(serverSession.get(), client.get());
  EXPECT_EQ(readAll(client.get(), 8192), "pong");
  EXPECT_EQ(pendingText(client.get()), "");
}

TEST_F(TlsEngineTest, FinishingFlightWithDataDeliversTheData) {
  start();
  pump(client.get(), serverSession.get());
  ASSERT_EQ(serverSession->handshake(), 1);
  pump(serverSession.get(), client.get());
  ASSERT_EQ(client->handshake(), 0);
  // The client's Finished and its first record reach the server together.
  ASSERT_EQ(client->writePlain("early", 5), 5);
  pump(client.get(), serverSession.get());
  ASSERT_EQ(serverSession->handshake(), 0);
  EXPECT_EQ(readAll(serverSession.get(), 8192), "early");
}

TEST_F(TlsEngineTest, TwoRecordsInOneReadAndASmallBuffer) {
  connect();
  ASSERT_EQ(serverSession->writePlain("first record", 12), 12);
  ASSERT_EQ(serverSession->writePlain("second", 6), 6);
  std::string both = takeOutput(serverSession.get());
  client->writeEncrypted(both.data(), static_cast<int32_t>(both.size()));
  char buffer[64];
  ASSERT_EQ(client->readPlain(buffer, sizeof buffer), 12);
  EXPECT_EQ(std::string(buffer, 12), "first record");
  ASSERT_EQ(client->readPlain(buffer, sizeof buffer), 6);
  EXPECT_EQ(std::string(buffer, 6), "second");
  EXPECT_EQ(client->readPlain(buffer, sizeof buffer), 0);

  // A buffer smaller than the record takes what fits; the rest waits.
  std::string big(20000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_EQ(serverSession->writePlain(big.data(), 20000), 20000);
  pump(serverSession.get(), client.get());
  ASSERT_EQ(client->readPlain(buffer, 10), 10);
  EXPECT_EQ(std::string(buffer, 10), big.substr(0, 10));
  EXPECT_EQ(readAll(client.get(), 8192), big.substr(10));
}

TEST_F(TlsEngineTest, CloseNotifyEndsTheDataOnce) {
  connect();
  ASSERT_EQ(serverSession->writePlain("last", 4), 4);
  serverSession->shutdown();
  std::string alert = takeOutput(serverSession.get());
  EXPECT_FALSE(alert.empty());
  serverSession->shutdown();
  EXPECT_EQ(takeOutput(serverSession.get()), "");
  client->writeEncrypted(alert.data(), static_cast<int32_t>(alert.size()));
  char buffer[64];
  ASSERT_EQ(client->readPlain(buffer, sizeof buffer), 4);
  EXPECT_EQ(client->readPlain(buffer, sizeof buffer), -1);
  EXPECT_EQ(pendingText(client.get()), "");
  // The other direction stays open.
  EXPECT_EQ(client->writePlain("reply", 5), 5);
  pump(client.get(), serverSession.get());
  EXPECT_EQ(readAll(serverSession.get(), 64), "reply");
}

TEST_F(TlsEngineTest, WritePlainBeforeHandshakeFailsAndGetErrorClears) {
  serverSession.reset(serverContext->createSession());
  serverSession->startAccept();
  EXPECT_EQ(serverSession->readEncrypted(nullptr, 0), 0);
  char buffer[16];
  EXPECT_EQ(serverSession->readEncrypted(buffer, sizeof buffer), 0);
  EXPECT_EQ(serverSession->writePlain("data", 4), 0);
  EXPECT_EQ(serverSession->readEncrypted(buffer, sizeof buffer), 0);
  char text[8192];
  ASSERT_TRUE(serverSession->getError(text, sizeof text));
  EXPECT_NE(std::string(text), "");
  EXPECT_FALSE(serverSession->getError(text, sizeof text));
  // One slot for the process: the newest error replaces the older one.
  recordTlsError("older");
  recordTlsError("newer");
  ASSERT_TRUE(serverSession->getError(text, sizeof text));
  EXPECT_STREQ(text, "newer");
  recordTlsError("a long error text");
  ASSERT_TRUE(serverSession->getError(text, 7));
  EXPECT_STREQ(text, "a long");
}

TEST_F(TlsEngineTest, GarbageInputFailsTheSession) {
  connect();
  // A whole application-data record that does not decrypt.
  std::string junk("\x17\x03\x03\x00\x20", 5);
  junk.append(32, 'A');
  client->writeEncrypted(junk.data(), static_cast<int32_t>(junk.size()));
  char buffer[64];
  EXPECT_EQ(client->readPlain(buffer, sizeof buffer), -2);
  EXPECT_NE(pendingText(client.get()), "");
  EXPECT_EQ(client->readPlain(buffer, sizeof buffer), -2);
}

struct VerifyCase {
  const char* hostname;
  bool trustRoot;
  const char* expected;  // empty: the handshake completes
};

TEST_F(TlsEngineTest, ClientVerifiesChainAndName) {
  const VerifyCase cases[] = {
      {"localhost", true, ""},
      {"127.0.0.1", true, ""},
      {"example.com", true, "certificate verify failed: hostname mismatch"},
      {"127.0.0.2", true, "certificate verify failed: IP address mismatch"},
      {"localhost", false,
       "certificate verify failed: unable to get local issuer certificate"},
  };
  for (const VerifyCase& c : cases) {
    SCOPED_TRACE(std::string(c.hostname) + (c.trustRoot ? "" : " untrusted"));
    if (!c.trustRoot) clientContext.reset(createDefaultTlsContext());
    start(c.hostname);
    if (*c.expected == '\0') {
      auto results = finish();
      EXPECT_EQ(results.first, 0) << pendingText(client.get());
      EXPECT_EQ(results.second, 0);
    } else {
      pump(client.get(), serverSession.get());
      ASSERT_EQ(serverSession->handshake(), 1);
      pump(serverSession.get(), client.get());
      EXPECT_EQ(client->handshake(), 2);
      EXPECT_EQ(pendingText(client.get()), c.expected);
      EXPECT_EQ(client->handshake(), 2);
      // The alert the client sent fails the server too.
      pump(client.get(), serverSession.get());
      EXPECT_EQ(serverSession->handshake(), 2);
      EXPECT_NE(pendingText(serverSession.get()), "");
      char buffer[64];
      EXPECT_EQ(client->readPlain(buffer, sizeof buffer), 0);
      EXPECT_EQ(client->writePlain("x", 1), 0);
    }
    pendingTlsError.clear();
  }
}

TEST_F(TlsEngineTest, KeysInBothFormsAndBadConfiguration) {
  // PKCS #8 works like PKCS #1.
  ASSERT_TRUE(serverContext->setPrivateKey(server->pkcs8Key.c_str()));
  connect();

  // Text without a certificate drops the one set before.
  EXPECT_FALSE(serverContext->setCertificate("undefined"));
  EXPECT_NE(pendingTlsError, "");
  EXPECT_FALSE(
      serverContext->setPrivateKey("-----BEGIN PRIVATE KEY-----\n"
                                   "AAAA\n-----END PRIVATE KEY-----\n"));
  EXPECT_NE(pendingTlsError, "");
  EXPECT_FALSE(clientContext->addTrustedCertificate("junk"));
  pendingTlsError.clear();
  start();
  auto results = finish();
  EXPECT_EQ(results.second, 2);
  EXPECT_EQ(results.first, 2);
  EXPECT_NE(pendingTlsError, "");
}

TEST_F(TlsEngineTest, SessionsOutliveTheirContextAndKeepTheirSettings) {
  start();
  // Later changes apply to later sessions only.
  serverContext->setCertificate("none");
  serverContext.reset();
  clientContext.reset();
  auto results = finish();
  EXPECT_EQ(results.first, 0) << pendingText(client.get());
  EXPECT_EQ(results.second, 0);
  char pem[131072];
  int32_t n = client->getPeerCertificate(pem, sizeof pem);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(pem, n), server->certificate);
  EXPECT_EQ(client->getPeerCertificate(pem, 100), -1);
  EXPECT_EQ(serverSession->getPeerCertificate(pem, sizeof pem), -1);
}

TEST_F(TlsEngineTest, SessionNeverStartedFailsItsFirstStep) {
  std::unique_ptr<TlsSession> session(serverContext->createSession());
  EXPECT_EQ(session->handshake(), 2);
  EXPECT_NE(pendingText(session.get()), "");
}

}  // namespace
