#include "cli/output.h"

#include <iconv.h>
#include <langinfo.h>
#include <unistd.h>

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Decided once by startOutput, before anything is printed; a pipe or a file leaves it all false.
struct OutputMode {
  bool terminal = false;
  bool utf8 = false;                                  // the terminal's locale is UTF-8
  iconv_t fromCp932 = reinterpret_cast<iconv_t>(-1);  // code page 932 to UTF-8, when utf8
};
OutputMode mode;

bool canConvert() {
  return mode.utf8 && mode.fromCp932 != reinterpret_cast<iconv_t>(-1);
}

// The UTF-8 form of code page 932 bytes; false, with out unspecified, where a byte does not decode.
bool cp932ToUtf8(const std::string& in, std::string& out) {
  iconv(mode.fromCp932, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
  out.assign(in.size() * 3 + 4, '\0');  // a code page 932 character takes at most 3 UTF-8 bytes
  char* inPtr = const_cast<char*>(in.data());
  size_t inLeft = in.size();
  char* outPtr = &out[0];
  size_t outLeft = out.size();
  if (iconv(mode.fromCp932, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1)) {
    return false;
  }
  out.resize(out.size() - outLeft);
  return true;
}

// A fixed text as the terminal shows it: UTF-8 where the locale is, else the bytes themselves.
std::string shownFixed(const char* text) {
  std::string converted;
  if (canConvert() && cp932ToUtf8(text, converted)) {
    return converted;
  }
  return text;
}

// Well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates or values past
// U+10FFFF.
bool isUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t length;
    unsigned min;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = 2, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4, min = 0x10000;
    } else {
      return false;
    }
    if (i + length > s.size()) {
      return false;
    }
    unsigned value = c & (0x7Fu >> length);
    for (size_t k = 1; k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(s[i + k]);
      if ((next & 0xC0) != 0x80) {
        return false;
      }
      value = (value << 6) | (next & 0x3Fu);
    }
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

// Control characters of a file's text shown as '?': bytes 00h-1Fh and 7Fh, and in UTF-8 the C1
// controls U+0080-U+009F (C2h 80h to C2h 9Fh), so that no escape sequence reaches the terminal.
std::string withoutControls(const std::string& s, bool utf8) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) {
      out.push_back('?');
    } else if (utf8 && c == 0xC2 && i + 1 < s.size() &&
               (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0x80) {
      out.push_back('?');
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// A text from the file as a terminal shows it: in UTF-8 as it is when it is UTF-8, else converted
// from code page 932 when every byte decodes, else as it is; controls replaced on any terminal.
std::string shownFileText(const std::string& text) {
  if (!canConvert() || isUtf8(text)) {
    return withoutControls(text, mode.utf8);
  }
  std::string converted;
  return withoutControls(cp932ToUtf8(text, converted) ? converted : text, true);
}

}  // namespace

void startOutput() {
  if (!isatty(STDOUT_FILENO)) {
    return;
  }
  mode.terminal = true;
  std::setlocale(LC_CTYPE, "");
  const char* codeset = nl_langinfo(CODESET);
  mode.utf8 = codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
  if (mode.utf8) {
    mode.fromCp932 = iconv_open("UTF-8", "CP932");  // if it fails, the bytes are shown as they are
  }
}

void printFixed(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  if (canConvert()) {
    // A trail byte of code page 932 is never '%' (25h): the conversions stay as they are.
    std::vprintf(shownFixed(format).c_str(), args);
  } else {
    std::vprintf(format, args);
  }
  va_end(args);
}

void printFixedText(const char* text) {
  if (canConvert()) {
    std::printf("%s", shownFixed(text).c_str());
  } else {
    std::printf("%s", text);
  }
}

void printFileText(const char* label, const std::string& text) {
  const char* bytes = text.c_str();  // up to the first zero byte
  if (!mode.terminal) {
    std::printf("%s %s\n", label, bytes);
    return;
  }
  std::printf("%s %s\n", shownFixed(label).c_str(), shownFileText(bytes).c_str());
}
