#include "smf/file_digest.h"

#ifdef KIVORA_HAVE_OPENSSL
// MD5_Init and its kin are marked deprecated since OpenSSL 3.0 but kept. Through EVP each file's
// digest would look its algorithm up among the providers again (a lock and a property query a
// file), and linked in statically EVP brings the whole provider machinery: 2.6 MB of code and
// 17,000 relocations the loader applies at every start, --md5 or not.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include <new>
#endif

std::string digestText(const unsigned char (&sum)[MD5_SIZE]) {
  static const char HEX[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : sum) {
    text.push_back(HEX[byte >> 4]);
    text.push_back(HEX[byte & 0xF]);
  }
  return text;
}

#ifdef KIVORA_HAVE_OPENSSL

bool digestAvailable() {
  return true;
}

bool startDigest(FileDigest& digest) {
  digest.context = new (std::nothrow) MD5_CTX;
  if (digest.context == nullptr) {
    return false;
  }
  if (MD5_Init(digest.context) != 1) {
    dropDigest(digest);
    return false;
  }
  return true;
}

void addToDigest(FileDigest& digest, const unsigned char* bytes, std::size_t count) {
  if (digest.context != nullptr && MD5_Update(digest.context, bytes, count) != 1) {
    dropDigest(digest);  // no digest rather than a wrong one
  }
}

std::string finishDigest(FileDigest& digest) {
  unsigned char sum[MD5_SIZE];
  std::string text;
  if (digest.context != nullptr && MD5_Final(sum, digest.context) == 1) {
    text = digestText(sum);
  }
  dropDigest(digest);
  return text;
}

void dropDigest(FileDigest& digest) {
  delete digest.context;  // null is allowed
  digest.context = nullptr;
}

void digestTogether(DigestJob* jobs, std::size_t count) {
  if (count > 1 && haveMd5Lanes()) {
    md5Lanes(jobs, count);
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    MD5(jobs[i].bytes, jobs[i].size, jobs[i].sum);
  }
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

void digestTogether(DigestJob*, std::size_t) {}

#endif
