#include "smf/file_digest.h"

#ifdef KIVORA_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

#ifdef KIVORA_HAVE_OPENSSL

bool digestAvailable() {
  return true;
}

bool startDigest(FileDigest& digest) {
  digest.context = EVP_MD_CTX_new();
  if (digest.context == nullptr) {
    return false;
  }
  if (EVP_DigestInit_ex(digest.context, EVP_md5(), nullptr) != 1) {
    dropDigest(digest);
    return false;
  }
  return true;
}

void addToDigest(FileDigest& digest, const unsigned char* bytes, std::size_t count) {
  if (digest.context != nullptr && EVP_DigestUpdate(digest.context, bytes, count) != 1) {
    dropDigest(digest);  // no digest rather than a wrong one
  }
}

std::string finishDigest(FileDigest& digest) {
  static const char HEX[] = "0123456789abcdef";
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  std::string text;
  if (digest.context != nullptr && EVP_DigestFinal_ex(digest.context, sum, &size) == 1) {
    for (unsigned int i = 0; i < size; ++i) {
      text.push_back(HEX[sum[i] >> 4]);
      text.push_back(HEX[sum[i] & 0xF]);
    }
  }
  dropDigest(digest);
  return text;
}

void dropDigest(FileDigest& digest) {
  EVP_MD_CTX_free(digest.context);  // null is allowed
  digest.context = nullptr;
}

#else

bool digestAvailable() {
  return false;
}

bool startDigest(FileDigest&) {
  return false;
}

void addToDigest(FileDigest&, const unsigned char*, std::size_t) {}

std::string finishDigest(FileDigest&) {
  return std::string();
}

void dropDigest(FileDigest&) {}

#endif
