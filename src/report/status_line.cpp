#include "report/status_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <vector>

#include "estimate/extended.h"
#include "report/messages.h"
#include "report/record.h"
#include "report/text_encoding.h"

namespace {

// Above this many seconds a sum is shown from its double without the estimate's split, whose
// minutes are formed in 64 bits. One file's estimate stays below 2^56 / 10^6 seconds (7.2e10).
constexpr double SPLIT_SECONDS_MAX = 1e15;

// A length in tenths of a second, each field truncated as the record's length field truncates it.
uint64_t tenthsOf(double seconds) {
  PlayingTime time = splitSeconds(seconds);
  return time.minutes * 600 + static_cast<uint64_t>(time.seconds) * 10 +
         static_cast<uint64_t>(time.tenths);
}

// "H:MM:SS.T" of a length in tenths of a second.
std::string tenthsText(uint64_t tenths) {
  using ULL = unsigned long long;
  const ULL whole = tenths / 10;
  char text[48];
  std::snprintf(text, sizeof text, "%llu:%02llu:%02llu.%llu", whole / 3600, whole / 60 % 60,
                whole % 60, static_cast<ULL>(tenths % 10));
  return text;
}

// "H:MM:SS.T" of seconds; a sum past SPLIT_SECONDS_MAX keeps only the hours' digits its double
// holds.
std::string lengthText(double seconds) {
  if (seconds < SPLIT_SECONDS_MAX) {
    return tenthsText(tenthsOf(seconds > 0 ? seconds : 0.0));
  }
  const double rest = std::fmod(seconds, 3600.0);
  char text[400];
  std::snprintf(text, sizeof text, "%.0f:%02d:%02d.0", std::floor(seconds / 3600.0),
                static_cast<int>(rest / 60), static_cast<int>(std::fmod(rest, 60.0)));
  return text;
}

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
    std::size_t length = nextLocaleChar(text, i, state, wc);
    int width = 1;
    if (length == 0) {  // not a character of the locale: one byte, one column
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

std::size_t columnsOf(const std::string& text) {
  std::size_t columns = 0;
  cutToColumns(text, SIZE_MAX, columns);
  return columns;
}

// A piece of a status line, never cut where it fits a line: a figure with its label, a name.
// joiner stands before it when it follows another on the same line.
struct Piece {
  std::string text;  // as the terminal is to show it
  const char* joiner = "  ";
};

// The pieces of a fixed text (code page 932) whose figures are set apart by two blanks.
void addPieces(std::vector<Piece>& pieces, const Terminal& terminal, const std::string& text) {
  const std::string shown = shownFixed(terminal.utf8Locale, text.c_str());
  for (std::size_t at = 0; at < shown.size();) {
    std::size_t end = shown.find("  ", at);
    end = end == std::string::npos ? shown.size() : end;
    if (end > at) {
      pieces.push_back(Piece{shown.substr(at, end - at)});
    }
    at = end + 2;
  }
}

// Lines of at most limit columns, filled piece by piece.
struct Layout {
  std::size_t limit = 1;
  std::vector<std::string> lines;
  std::size_t used = 0;  // columns of the last line
};

// text after the last line's pieces, with joiner before it, where it fits; else on a new line.
void place(Layout& layout, const std::string& text, std::size_t columns, const char* joiner) {
  const std::size_t joined = columns + std::strlen(joiner);
  if (layout.used > 0 && layout.used + joined <= layout.limit) {
    layout.lines.back() += joiner + text;
    layout.used += joined;
  } else {
    layout.lines.push_back(text);
    layout.used = columns;
  }
}

// A piece too wide for a line of its own goes word by word, and a word too wide for one in as
// many lines as it takes: nothing is left out.
void placePiece(Layout& layout, const Piece& piece) {
  const std::size_t columns = columnsOf(piece.text);
  if (columns <= layout.limit) {
    place(layout, piece.text, columns, piece.joiner);
    return;
  }
  const char* joiner = piece.joiner;
  for (std::size_t at = 0; at < piece.text.size();) {
    std::size_t end = piece.text.find(' ', at);
    end = end == std::string::npos ? piece.text.size() : end;
    std::string word = piece.text.substr(at, end - at);
    at = end + 1;
    while (!word.empty()) {
      std::size_t wordColumns = 0;
      std::size_t keep = cutToColumns(word, layout.limit, wordColumns);
      keep = keep == 0 ? 1 : keep;  // a character wider than the whole line
      place(layout, word.substr(0, keep), wordColumns, joiner);
      word.erase(0, keep);
      joiner = "";
    }
    joiner = " ";
  }
}

// The usable width of a status line: one column less than the terminal's, so that it never wraps.
std::size_t lineLimit() {
  std::size_t width = terminalColumns();
  return width > 1 ? width - 1 : 1;
}

// Draws text over the line last drawn: a carriage return, the text (columns wide), blanks over
// what is left of the last one, within the width the terminal has now (it may have been made
// narrower since: blanks past its edge would wrap); then the lines after it, if any, each ended.
// final ends the line.
void drawLine(StatusLine& line, const std::string& text, std::size_t columns, bool final,
              const std::vector<std::string>& after = {}) {
  std::string out = "\r" + text;
  const std::size_t cover = std::min(line.columns, lineLimit());
  if (columns < cover) {
    out.append(cover - columns, ' ');
  }
  line.columns = final ? 0 : columns;
  line.open = !final;
  for (const std::string& next : after) {
    out += '\n' + next;
  }
  if (final) {
    out += '\n';
  }
  std::fputs(out.c_str(), stderr);
}

}  // namespace

void countEstimate(CollectionProgress& p, double seconds, const std::string& path) {
  const double sum = p.playingSeconds + seconds;
  // The low bits of whichever was smaller, which the sum has rounded away.
  p.playingLost += std::fabs(p.playingSeconds) >= std::fabs(seconds)
                       ? (p.playingSeconds - sum) + seconds
                       : (seconds - sum) + p.playingSeconds;
  p.playingSeconds = sum;
  ++p.filesByTenths[tenthsOf(seconds)];
  if (seconds > p.longestSeconds || (seconds == p.longestSeconds && path < p.longestPath)) {
    p.longestSeconds = seconds;
    p.longestPath = path;
  }
}

void drawProgress(const Terminal& terminal, StatusLine& line, const CollectionProgress& p) {
  using ULL = unsigned long long;
  // A total counted ahead that the files have outgrown (names added meanwhile) is no total.
  const bool totalKnown = p.total != 0 && p.done <= p.total;
  std::vector<Piece> pieces;
  addPieces(pieces, terminal,
            !totalKnown
                ? formatted(PROGRESS_DONE, static_cast<ULL>(p.done))
                : formatted(PROGRESS_DONE_OF, static_cast<ULL>(p.done), static_cast<ULL>(p.total)));
  double rate = p.elapsedSeconds > 0 ? static_cast<double>(p.done) / p.elapsedSeconds : 0.0;
  addPieces(pieces, terminal,
            formatted(PROGRESS_RATE, static_cast<ULL>(rate), clockText(p.elapsedSeconds).c_str()));
  if (totalKnown && rate > 0) {
    addPieces(
        pieces, terminal,
        formatted(PROGRESS_LEFT, clockText(static_cast<double>(p.total - p.done) / rate).c_str()));
  }
  // One line, redrawn in place: the pieces that fit. On a terminal narrower than the first, its
  // words that fit whole: "処理済み 12 / 3456 ファイル" in 14 columns is "処理済み 12", never a
  // count cut short that reads as another; only a first word wider than the line is cut.
  const std::size_t limit = lineLimit();
  const std::string& first = pieces[0].text;
  std::size_t columns = 0;
  std::string text;
  bool firstWhole = true;
  for (std::size_t at = 0; at < first.size();) {
    std::size_t end = first.find(' ', at);
    end = end == std::string::npos ? first.size() : end;
    const std::string word = first.substr(at, end - at);
    at = end + 1;
    const std::size_t joined = (text.empty() ? 0 : 1) + columnsOf(word);
    if (columns + joined > limit) {
      if (text.empty()) {
        text = word.substr(0, cutToColumns(word, limit, columns));
      }
      firstWhole = false;
      break;
    }
    text += (text.empty() ? "" : " ") + word;
    columns += joined;
  }
  if (!firstWhole && text.size() > 2 && text.compare(text.size() - 2, 2, " /") == 0) {
    text.erase(text.size() - 2);  // the files done without the total that did not fit
    columns -= 2;
  }
  for (std::size_t i = 1; firstWhole && i < pieces.size(); ++i) {
    const std::size_t more = 2 + columnsOf(pieces[i].text);
    if (columns + more > limit) {
      break;
    }
    text += "  " + pieces[i].text;
    columns += more;
  }
  drawLine(line, text, columns, false);
}

void printSummary(const Terminal& terminal, StatusLine& line, const CollectionProgress& p) {
  using ULL = unsigned long long;
  std::vector<Piece> pieces;
  addPieces(pieces, terminal, formatted(SUMMARY_FILES, static_cast<ULL>(p.done)));
  bool firstCount = true;
  for (int k = 0; k < RUN_RESULT_COUNT; ++k) {
    if (p.counts[k] == 0) {
      continue;
    }
    if (!firstCount) {
      pieces.back().text += ',';
    }
    pieces.push_back(Piece{
        formatted("%s %llu", resultName(static_cast<RunResult>(k)), static_cast<ULL>(p.counts[k])),
        " "});
    firstCount = false;
  }
  addPieces(pieces, terminal,
            formatted(SUMMARY_TOTAL, lengthText(p.playingSeconds + p.playingLost).c_str()));
  uint64_t estimates = 0;
  for (const auto& length : p.filesByTenths) {
    estimates += length.second;
  }
  if (estimates != 0) {
    // The middle length, or the mean of the two middle ones truncated to a tenth.
    const uint64_t lower = (estimates - 1) / 2;
    const uint64_t upper = estimates / 2;
    uint64_t seen = 0;
    uint64_t lowerTenths = 0;
    uint64_t upperTenths = 0;
    for (const auto& length : p.filesByTenths) {
      if (seen <= lower && lower < seen + length.second) {
        lowerTenths = length.first;
      }
      if (seen <= upper && upper < seen + length.second) {
        upperTenths = length.first;
        break;
      }
      seen += length.second;
    }
    const uint64_t median = lowerTenths + (upperTenths - lowerTenths) / 2;
    addPieces(pieces, terminal, formatted(SUMMARY_MEDIAN, tenthsText(median).c_str()));
    addPieces(pieces, terminal,
              formatted(SUMMARY_LONGEST, tenthsText(tenthsOf(p.longestSeconds)).c_str()));
    pieces.push_back(Piece{withControlsShown(p.longestPath), " "});
  }
  Layout layout;
  layout.limit = lineLimit();
  for (const Piece& piece : pieces) {
    placePiece(layout, piece);
  }
  const std::string first = layout.lines[0];
  layout.lines.erase(layout.lines.begin());
  drawLine(line, first, columnsOf(first), true, layout.lines);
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

void printRunMessage(const Terminal&, StatusLine& line, const char* format, const char* reason) {
  endStatusLine(line);
  std::fprintf(stderr, format, reason);
}
