#include "report/terminal.h"

#include <langinfo.h>
#include <unistd.h>

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "report/text_encoding.h"

namespace {

// Decided once by startTerminal, before anything is printed; a pipe or a file leaves it all false.
struct TerminalMode {
  bool terminal = false;
  bool utf8 = false;  // the terminal's locale is UTF-8
};
TerminalMode mode;

// A fixed text as the terminal shows it: UTF-8 where the locale is, else the bytes themselves.
std::string shownFixed(const char* text) {
  std::string converted;
  if (mode.utf8 && cp932ToUtf8(text, converted)) {
    return converted;
  }
  return text;
}

// Writes a file's text with its control characters shown as '?': bytes 00h-1Fh and 7Fh, and in
// UTF-8 the C1 controls U+0080-U+009F (C2h 80h to C2h 9Fh), so that no escape sequence reaches
// the terminal. Pieces of converted text end at whole characters.
void putWithoutControls(const std::string& s, bool utf8) {
  std::string out;
  out.reserve(s.size() < 65536 ? s.size() : 65536);
  for (std::size_t i = 0; i < s.size(); ++i) {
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
    if (out.size() >= 65536) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
}

// True when every byte of the text decodes as code page 932; converts it without keeping it.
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

// A text from the file as a terminal shows it: in UTF-8 as it is when it is UTF-8, else converted
// from code page 932 when every byte decodes, else as it is; controls replaced on any terminal.
void putFileText(const std::string& text) {
  if (!mode.utf8 || isUtf8(text) || !decodesAsCp932(text)) {
    putWithoutControls(text, mode.utf8);
    return;
  }
  Cp932Decoder decoder;
  startCp932(decoder, text);
  std::string piece;
  while (nextUtf8Piece(decoder, piece) && !piece.empty()) {
    putWithoutControls(piece, true);
  }
}

}  // namespace

void startTerminal() {
  if (!isatty(STDOUT_FILENO)) {
    return;
  }
  mode.terminal = true;
  std::setlocale(LC_CTYPE, "");
  const char* codeset = nl_langinfo(CODESET);
  mode.utf8 = codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
}

void printFixed(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  if (mode.utf8) {
    // A trail byte of code page 932 is never '%' (25h): the conversions stay as they are.
    std::vprintf(shownFixed(format).c_str(), args);
  } else {
    std::vprintf(format, args);
  }
  va_end(args);
}

void printFixedText(const char* text) {
  std::fputs(mode.utf8 ? shownFixed(text).c_str() : text, stdout);
}

void printFileText(const char* label, const std::string& text) {
  const char* bytes = text.c_str();  // up to the first zero byte
  if (!mode.terminal) {
    std::printf("%s %s\n", label, bytes);
    return;
  }
  std::printf("%s ", shownFixed(label).c_str());
  putFileText(bytes);
  std::putchar('\n');
}
