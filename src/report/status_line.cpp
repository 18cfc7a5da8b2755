#include "report/status_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "report/messages.h"
#include "report/record.h"
#include "report/text_encoding.h"

namespace {

// "H:MM:SS", truncated to whole seconds.
std::string clockText(double seconds) {
  unsigned long long whole = seconds > 0 ? static_cast<unsigned long long>(seconds) : 0;
  char text[48];
  std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", whole / 3600, whole / 60 % 60, whole % 60);
  return text;
}

// printf into a string: the status lines are put together before they are shown.
std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char* format, ...) {
  char text[512];
  std::va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// The width of standard error's terminal in columns; 80 when it does not say.
std::size_t terminalColumns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return size.ws_col;
  }
  return 80;
}

// The longest start of text (in the locale's encoding) that takes at most limit columns, and the
// columns it takes.
std::size_t cutToColumns(const std::string& text, std::size_t limit, std::size_t& columns) {
  std::mbstate_t state{};
  columns = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    wchar_t wc = 0;
    std::size_t length = std::mbrtowc(&wc, text.data() + i, text.size() - i, &state);
    int width = 1;
    if (length == static_cast<std::size_t>(-1) || length == static_cast<std::size_t>(-2) ||
        length == 0) {
      state = std::mbstate_t{};
      length = 1;
    } else {
      width = wcwidth(wc);
      width = width < 0 ? 1 : width;
    }
    if (columns + static_cast<std::size_t>(width) > limit) {
      break;
    }
    columns += static_cast<std::size_t>(width);
    i += length;
  }
  return i;
}

// Draws text over the line last drawn: a carriage return, the text cut to the width, blanks over
// what is left of the last one; final ends it with a line end.
void drawLine(const Terminal& terminal, StatusLine& line, const std::string& text, bool final) {
  std::string shown;
  if (!terminal.utf8Locale || !cp932ToUtf8(text, shown)) {
    shown = text;
  }
  std::size_t width = terminalColumns();
  std::size_t columns = 0;
  std::size_t keep = cutToColumns(shown, width > 1 ? width - 1 : 1, columns);
  std::string out = "\r" + shown.substr(0, keep);
  if (columns < line.columns) {
    out.append(line.columns - columns, ' ');
  }
  line.columns = final ? 0 : columns;
  line.open = !final;
  if (final) {
    out += '\n';
  }
  std::fputs(out.c_str(), stderr);
}

}  // namespace

void drawProgress(const Terminal& terminal, StatusLine& line, const CollectionProgress& p) {
  using ULL = unsigned long long;
  std::string text = p.total == 0 ? formatted(PROGRESS_DONE, static_cast<ULL>(p.done))
                                  : formatted(PROGRESS_DONE_OF, static_cast<ULL>(p.done),
                                              static_cast<ULL>(p.total));
  double rate = p.elapsedSeconds > 0 ? static_cast<double>(p.done) / p.elapsedSeconds : 0.0;
  text += formatted(PROGRESS_RATE, static_cast<ULL>(rate), clockText(p.elapsedSeconds).c_str());
  if (p.total != 0 && rate > 0) {
    text +=
        formatted(PROGRESS_LEFT, clockText(static_cast<double>(p.total - p.done) / rate).c_str());
  }
  drawLine(terminal, line, text, false);
}

void printSummary(const Terminal& terminal, StatusLine& line, const CollectionProgress& p) {
  using ULL = unsigned long long;
  std::string counts;
  for (int k = 0; k < RUN_RESULT_COUNT; ++k) {
    if (p.counts[k] != 0) {
      counts += formatted("%s%s %llu", counts.empty() ? "" : ", ",
                          resultName(static_cast<RunResult>(k)), static_cast<ULL>(p.counts[k]));
    }
  }
  unsigned long long tenths = static_cast<ULL>(p.playingSeconds * 10);  // truncated
  std::string playing =
      clockText(static_cast<double>(tenths / 10)) + formatted(".%llu", tenths % 10);
  drawLine(terminal, line,
           formatted(SUMMARY_LINE, static_cast<ULL>(p.done), counts.c_str(), playing.c_str()),
           true);
}

void endStatusLine(StatusLine& line) {
  if (line.open) {
    std::fputc('\n', stderr);
    line.open = false;
    line.columns = 0;
  }
}

void printRunMessage(const Terminal& terminal, StatusLine& line, const char* format,
                     const char* name, int errorNumber) {
  endStatusLine(line);
  std::string shown = terminal.errorTerminal ? withControlsShown(name) : std::string(name);
  std::fprintf(stderr, format, shown.c_str(), std::strerror(errorNumber));
}

void printRunMessage(const Terminal&, StatusLine& line, const char* format, int errorNumber) {
  endStatusLine(line);
  std::fprintf(stderr, format, std::strerror(errorNumber));
}
