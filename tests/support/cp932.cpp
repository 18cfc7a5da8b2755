/*
 * Both directions of the code page 932 conversion share one helper around iconv, which aborts on
 * failure, so callers get a whole result or none.
 */
#include "support/cp932.h"

#include <iconv.h>

#include <cstdio>
#include <cstdlib>

namespace {

std::string convert(const char* to, const char* from, const std::string& text) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    std::perror("iconv_open");
    std::abort();
  }
  std::string in = text;
  // Half-width katakana grow most, from one byte to three in UTF-8.
  std::string out(in.size() * 3 + 16, '\0');
  char* inPtr = in.data();
  size_t inLeft = in.size();
  char* outPtr = out.data();
  size_t outLeft = out.size();
  if (iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1)) {
    std::perror("iconv");
    std::abort();
  }
  iconv_close(cd);
  // outLeft now counts the unwritten bytes, so this drops the unused tail.
  out.resize(out.size() - outLeft);
  return out;
}

}  // namespace

std::string cp932(const std::string& utf8) {
  return convert("CP932", "UTF-8", utf8);
}

std::string utf8FromCp932(const std::string& bytes) {
  return convert("UTF-8", "CP932", bytes);
}

std::string hexDump(const std::string& bytes) {
  std::string out;
  char pair[4];
  for (char c : bytes) {
    // Without the cast a signed char of 8Fh would print as FFFFFF8F and be cut short.
    std::snprintf(pair, sizeof pair, "%02X ", static_cast<unsigned char>(c));
    out += pair;
  }
  return out;
}
