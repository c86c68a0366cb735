/*
 * Holds the process-wide error slot that contexts and sessions fill through recordTlsError and a
 * session's getError empties, next to the context factory and two OpenSSL helpers that need no
 * session.
 */
#include "tls/Tls.h"

#include <cstring>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "tls/TlsOpenssl.h"

std::string pendingTlsError;

const char* const kKeyMismatch = "private key does not match the certificate";

void recordTlsError(const char* text) { pendingTlsError = text; }

bool takeTlsError(char* buffer, int32_t size) {
  if (pendingTlsError.empty() || buffer == nullptr || size < 1) return false;
  size_t length = pendingTlsError.size();
  // One byte stays free for the terminator: a 20-character text and size 10 give 9 characters plus
  // NUL, and the rest is lost when the text is cleared.
  if (length > static_cast<size_t>(size) - 1) length = size - 1;
  memcpy(buffer, pendingTlsError.data(), length);
  buffer[length] = '\0';
  pendingTlsError.clear();
  return length > 0;
}

TlsContext* createDefaultTlsContext() { return new TlsContext_openssl(); }

bool randomBytes(unsigned char* buffer, size_t size) {
  // RAND_bytes takes an int count; callers ask for at most 64 KiB, but a
  // larger request is split rather than truncated.
  while (size > 0) {
    // For example, 150000 bytes are filled as 65536, 65536 and 18928.
    int chunk = size > 65536 ? 65536 : static_cast<int>(size);
    if (RAND_bytes(buffer, chunk) != 1) return false;
    buffer += chunk;
    size -= static_cast<size_t>(chunk);
  }
  return true;
}

bool sha1Digest(const void* data, size_t size, unsigned char out[20]) {
  unsigned int length = 0;
  return EVP_Digest(data, size, out, &length, EVP_sha1(), nullptr) == 1 &&
         length == 20;
}
