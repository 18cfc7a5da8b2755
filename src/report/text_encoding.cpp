#include "report/text_encoding.h"

#include <iconv.h>

#include <cerrno>

namespace {

constexpr std::size_t PIECE_SIZE = 65536;  // UTF-8 bytes asked of one iconv call

// Opened on first use and kept for the run; (iconv_t)-1 when the C library has no CP932.
iconv_t fromCp932() {
  static iconv_t handle = iconv_open("UTF-8", "CP932");
  return handle;
}

bool haveCp932() {
  return fromCp932() != reinterpret_cast<iconv_t>(-1);
}

}  // namespace

std::size_t utf8CharLength(const std::string& s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t length;
  unsigned min;
  if (c < 0x80) {
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    length = 2, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4, min = 0x10000;
  } else {
    return 0;
  }
  if (i + length > s.size()) {
    return 0;
  }
  unsigned value = c & (0x7Fu >> length);
  for (std::size_t k = 1; k < length; ++k) {
    unsigned char next = static_cast<unsigned char>(s[i + k]);
    if ((next & 0xC0) != 0x80) {
      return 0;
    }
    value = (value << 6) | (next & 0x3Fu);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  return length;
}

bool isUtf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t length = utf8CharLength(s, i);
    if (length == 0) {
      return false;
    }
    i += length;
  }
  return true;
}

void startCp932(Cp932Decoder& decoder, const std::string& in) {
  decoder.next = in.data();
  decoder.left = in.size();
  if (haveCp932()) {
    iconv(fromCp932(), nullptr, nullptr, nullptr, nullptr);  // back to the initial state
  }
}

bool nextUtf8Piece(Cp932Decoder& decoder, std::string& out) {
  out.clear();
  if (decoder.left == 0) {
    return true;
  }
  if (!haveCp932()) {
    return false;
  }
  out.resize(PIECE_SIZE);
  char* inPtr = const_cast<char*>(decoder.next);
  char* outPtr = &out[0];
  std::size_t outLeft = out.size();
  std::size_t done = iconv(fromCp932(), &inPtr, &decoder.left, &outPtr, &outLeft);
  out.resize(out.size() - outLeft);
  decoder.next = inPtr;
  // E2BIG only says the piece is full; any other failure is a byte that does not decode.
  return done != static_cast<std::size_t>(-1) || (errno == E2BIG && !out.empty());
}

bool decodesAsCp932(const std::string& text) {
  Cp932Decoder decoder;
  startCp932(decoder, text);
  std::string piece;
  do {
    if (!nextUtf8Piece(decoder, piece)) {
      return false;
    }
  } while (!piece.empty());
  return true;
}

bool cp932ToUtf8(const std::string& in, std::string& out) {
  out.clear();
  Cp932Decoder decoder;
  startCp932(decoder, in);
  std::string piece;
  do {
    if (!nextUtf8Piece(decoder, piece)) {
      return false;
    }
    out += piece;
  } while (!piece.empty());
  return true;
}
