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

// Converts code page 932 bytes to UTF-8 a piece at a time.
struct Cp932Decoder {
  const char* next = nullptr;  // the bytes still to convert
  std::size_t left = 0;
};

void startCp932(Cp932Decoder& decoder, const std::string& in) {
  decoder.next = in.data();
  decoder.left = in.size();
  if (haveCp932()) {
    iconv(fromCp932(), nullptr, nullptr, nullptr, nullptr);  // back to the initial state
  }
}

// True with the next piece in out (empty once all is converted); false on a byte that does not
// decode, or where iconv has no code page 932.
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

bool eachUtf8Piece(const std::string& cp932, void (*take)(const std::string& piece, void* context),
                   void* context) {
  Cp932Decoder decoder;
  startCp932(decoder, cp932);
  std::string piece;
  for (;;) {
    if (!nextUtf8Piece(decoder, piece)) {
      return false;
    }
    if (piece.empty()) {
      return true;
    }
    take(piece, context);
  }
}

namespace {

void dropPiece(const std::string&, void*) {}

void appendPiece(const std::string& piece, void* context) {
  static_cast<std::string*>(context)->append(piece);
}

}  // namespace

bool decodesAsCp932(const std::string& text) {
  return eachUtf8Piece(text, dropPiece, nullptr);
}

bool cp932ToUtf8(const std::string& in, std::string& out) {
  out.clear();
  return eachUtf8Piece(in, appendPiece, &out);
}

TextForm textFormOf(const std::string& text, bool tryCp932) {
  if (isUtf8(text)) {
    return TextForm::UTF8;
  }
  return tryCp932 && decodesAsCp932(text) ? TextForm::CP932 : TextForm::RAW;
}

std::size_t nextLocaleChar(const std::string& s, std::size_t i, std::mbstate_t& state,
                           wchar_t& wc) {
  std::size_t length = std::mbrtowc(&wc, s.data() + i, s.size() - i, &state);
  if (length == static_cast<std::size_t>(-1) || length == static_cast<std::size_t>(-2) ||
      length == 0) {
    state = std::mbstate_t{};
    return 0;
  }
  return length;
}
