#include "report/terminal.h"

#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "report/text_encoding.h"

namespace {

constexpr std::size_t SHOWN_PIECE = 65536;  // bytes of shown text gathered before a write

bool isControl(uint32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F);  // C0, DEL and C1
}

// Shows s as withControlsShown does, appending to out and writing it to file whenever it holds
// SHOWN_PIECE bytes (never when file is null).
void appendShown(const std::string& s, std::string& out, std::FILE* file) {
  std::mbstate_t state{};
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) {  // printable ASCII: the same in every encoding a terminal uses
      out.push_back(static_cast<char>(c));
      ++i;
    } else {
      wchar_t wc = 0;
      std::size_t length = nextLocaleChar(s, i, state, wc);
      if (length == 0) {  // a byte that starts no character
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
    if (file != nullptr && out.size() >= SHOWN_PIECE) {
      std::fwrite(out.data(), 1, out.size(), file);
      out.clear();
    }
  }
}

// Writes outside text to file so that it cannot drive the terminal, a piece at a time.
void putShown(const std::string& s, std::FILE* file) {
  std::string out;
  out.reserve(s.size() < SHOWN_PIECE ? s.size() : SHOWN_PIECE);
  appendShown(s, out, file);
  std::fwrite(out.data(), 1, out.size(), file);
}

void putShownPiece(const std::string& piece, void* file) {
  putShown(piece, static_cast<std::FILE*>(file));
}

// A text from the file as a terminal shows it: in UTF-8 as it is when it is UTF-8, else converted
// from code page 932 when every byte decodes, else as it is; controls replaced on any terminal.
void putFileText(const Terminal& terminal, const std::string& text) {
  if (terminal.utf8 && textFormOf(text, true) == TextForm::CP932) {
    eachUtf8Piece(text, putShownPiece, terminal.out);
  } else {
    putShown(text, terminal.out);
  }
}

// Standard output and standard error are the same terminal device.
bool sameDevice() {
  struct stat out;
  struct stat err;
  return fstat(STDOUT_FILENO, &out) == 0 && fstat(STDERR_FILENO, &err) == 0 &&
         out.st_rdev == err.st_rdev;
}

}  // namespace

Terminal lookAtTerminal() {
  Terminal t;
  t.errorTerminal = isatty(STDERR_FILENO) != 0;
  t.terminal = isatty(STDOUT_FILENO) != 0;
  if (t.errorTerminal || t.terminal) {
    std::setlocale(LC_CTYPE, "");
    const char* codeset = nl_langinfo(CODESET);
    t.utf8Locale = codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
  }
  t.sameTerminal = t.terminal && t.errorTerminal && sameDevice();
  if (!t.terminal) {
    return t;
  }
  t.utf8 = t.utf8Locale;
  const char* noColor = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  t.colour = (noColor == nullptr || noColor[0] == '\0') &&
             (term == nullptr || std::strcmp(term, "dumb") != 0);
  return t;
}

std::string shownFixed(bool utf8, const char* text) {
  std::string converted;
  if (utf8 && cp932ToUtf8(text, converted)) {
    return converted;
  }
  return text;
}

std::string withControlsShown(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  appendShown(s, out, nullptr);
  return out;
}

void printFixed(const Terminal& terminal, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  if (terminal.utf8) {
    // A trail byte of code page 932 is never '%' (25h): the conversions stay as they are.
    std::vfprintf(terminal.out, shownFixed(true, format).c_str(), args);
  } else {
    std::vfprintf(terminal.out, format, args);
  }
  va_end(args);
}

void printFixedText(const Terminal& terminal, const char* text) {
  std::fputs(terminal.utf8 ? shownFixed(true, text).c_str() : text, terminal.out);
}

void printFileText(const Terminal& terminal, const char* label, const std::string& text) {
  if (!terminal.terminal) {
    std::fputs(label, terminal.out);
    std::fputc(' ', terminal.out);
    std::fwrite(text.data(), 1, text.size(), terminal.out);
    std::fputc('\n', terminal.out);
    return;
  }
  std::fprintf(terminal.out, "%s ", shownFixed(terminal.utf8, label).c_str());
  putFileText(terminal, text);
  std::fputc('\n', terminal.out);
}

void printWithName(const Terminal& terminal, const char* format, const char* name) {
  if (!terminal.terminal) {
    std::fprintf(terminal.out, format, name);
    return;
  }
  // The fixed text around "%s" as the terminal shows it, the name in between made harmless.
  std::string fixed = shownFixed(terminal.utf8, format);
  std::size_t at = fixed.find("%s");
  std::fwrite(fixed.data(), 1, at, terminal.out);
  putShown(name, terminal.out);
  std::fputs(fixed.c_str() + at + 2, terminal.out);
}

void printBannerText(const Terminal& terminal, const char* text) {
  if (!terminal.terminal) {
    std::fputs(text, terminal.out);
    return;
  }
  // ESC "[37m" sets white; the terminal's own colour (ESC "[39m") leaves it as it was found.
  std::string shown;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\x1b') {
      const char* end = std::strchr(p, 'm');
      if (terminal.colour) {
        shown += std::strncmp(p, "\x1b[37m", 5) == 0 ? "\x1b[39m" : std::string(p, end + 1);
      }
      p = end;
    } else {
      shown.push_back(*p);
    }
  }
  std::fputs(shown.c_str(), terminal.out);
}
