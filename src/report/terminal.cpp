#include "report/terminal.h"

#include <langinfo.h>
#include <unistd.h>

#include <clocale>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "report/report.h"
#include "report/text_encoding.h"

namespace {

// Decided once by startTerminal, before anything is printed; a pipe or a file leaves it all false.
struct TerminalMode {
  bool errorTerminal = false;   // standard error is a terminal
  bool utf8Locale = false;      // LC_CTYPE is UTF-8, looked at when either is a terminal
  std::size_t statusWidth = 0;  // bytes of the status line last drawn on standard error
  bool terminal = false;
  bool utf8 = false;    // the terminal's locale is UTF-8
  bool colour = false;  // neither NO_COLOR (set and not empty) nor TERM=dumb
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

bool isControl(uint32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F);  // C0, DEL and C1
}

// Writes outside text (a file's text, a file name) so that it cannot drive the terminal: each
// character of the terminal's encoding that is a control (C0, DEL, C1), and each byte 80h-9Fh
// that belongs to no character of it, is shown as '?'. Other bytes that do not decode are kept.
void putShown(const std::string& s) {
  std::string out;
  out.reserve(s.size() < 65536 ? s.size() : 65536);
  std::mbstate_t state{};
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) {  // printable ASCII: the same in every encoding a terminal uses
      out.push_back(static_cast<char>(c));
      ++i;
    } else {
      wchar_t wc = 0;
      std::size_t length = std::mbrtowc(&wc, s.data() + i, s.size() - i, &state);
      if (length == static_cast<std::size_t>(-1) || length == static_cast<std::size_t>(-2) ||
          length == 0) {
        state = std::mbstate_t{};  // a byte that starts no character
        out.push_back(isControl(c) ? '?' : static_cast<char>(c));
        ++i;
      } else {
        if (isControl(static_cast<uint32_t>(wc))) {
          out.push_back('?');
        } else {
          out.append(s, i, length);
        }
        i += length;
      }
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
    putShown(text);
    return;
  }
  Cp932Decoder decoder;
  startCp932(decoder, text);
  std::string piece;
  while (nextUtf8Piece(decoder, piece) && !piece.empty()) {
    putShown(piece);
  }
}

}  // namespace

void startTerminal() {
  mode.errorTerminal = isatty(STDERR_FILENO) != 0;
  if (mode.errorTerminal || isatty(STDOUT_FILENO)) {
    std::setlocale(LC_CTYPE, "");
    const char* codeset = nl_langinfo(CODESET);
    mode.utf8Locale = codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
  }
  if (!isatty(STDOUT_FILENO)) {
    return;
  }
  mode.terminal = true;
  mode.utf8 = mode.utf8Locale;
  const char* noColor = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  mode.colour = (noColor == nullptr || noColor[0] == '\0') &&
                (term == nullptr || std::strcmp(term, "dumb") != 0);
}

bool onTerminal() {
  return mode.terminal;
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
  if (!mode.terminal) {
    std::fputs(label, stdout);
    std::putchar(' ');
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::putchar('\n');
    return;
  }
  std::printf("%s ", shownFixed(label).c_str());
  putFileText(text);
  std::putchar('\n');
}

void printWithName(const char* format, const char* name) {
  if (!mode.terminal) {
    std::printf(format, name);
    return;
  }
  // The fixed text around "%s" as the terminal shows it, the name in between made harmless.
  std::string shown = shownFixed(format);
  std::size_t at = shown.find("%s");
  std::fwrite(shown.data(), 1, at, stdout);
  putShown(name);
  std::fputs(shown.c_str() + at + 2, stdout);
}

void printBannerText(const char* text) {
  if (!mode.terminal) {
    std::fputs(text, stdout);
    return;
  }
  // ESC "[37m" sets white; the terminal's own colour (ESC "[39m") leaves it as it was found.
  std::string shown;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\x1b') {
      const char* end = std::strchr(p, 'm');
      if (mode.colour) {
        shown += std::strncmp(p, "\x1b[37m", 5) == 0 ? "\x1b[39m" : std::string(p, end + 1);
      }
      p = end;
    } else {
      shown.push_back(*p);
    }
  }
  std::fputs(shown.c_str(), stdout);
}

bool errorsOnTerminal() {
  return mode.errorTerminal;
}

void printStatusLine(const std::string& text, bool final) {
  std::string shown;
  if (!mode.utf8Locale || !cp932ToUtf8(text, shown)) {
    shown = text;
  }
  std::string line = "\r" + shown;
  if (shown.size() < mode.statusWidth) {
    line.append(mode.statusWidth - shown.size(), ' ');
  }
  mode.statusWidth = final ? 0 : shown.size();
  if (final) {
    line += '\n';
  }
  std::fputs(line.c_str(), stderr);
}
