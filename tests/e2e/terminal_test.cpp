// kivora with a pseudo-terminal as standard output: UTF-8 where the locale is, the file's texts
// and name kept from sending control characters, colours that leave the terminal as it was; the
// same files through a pipe give the exact bytes. A collection's progress line and summary on a
// terminal's standard error: every figure whole, whatever the width.
#include <fcntl.h>
#include <locale.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/cp932.h"
#include "support/examples.h"
#include "support/midi_bytes.h"
#include "support/report_text.h"
#include "support/run_kivora.h"

namespace {

struct TitleCase {
  const char* name;
  std::string title;  // the title event's bytes
  std::string shown;  // what a UTF-8 terminal gets
};

// One note at division 480, half a second, titled.
Bytes titled(const std::string& title) {
  return header(0, 1, 480) +
         track(metaEvent(0, 0x03, text(title)) + noteOn(0) + noteOff(480) + endOfTrack(0));
}

ProgramRun runOn(const Bytes& file, const char* terminalLocale,
                 const std::string& name = "song.mid") {
  RunOptions options;
  options.terminalLocale = terminalLocale;
  return runKivoraIn({{name, file}}, {name}, options);
}

// The banner as a terminal gets it: the white of the pipe's bytes is the terminal's own colour.
const std::string TERMINAL_BANNER =
    "\x1b[33mK\x1b[39mivora KIVORA Version 0.10   Standard MIDI File playing-time estimator \n";

std::string report(const std::string& titleLine) {
  return TERMINAL_BANNER + fileLineText("song.mid") + summaryText(0, 1, 480) + "タイトル： " +
         titleLine + "\n" + resultText("0", "00", "05");
}

// One note from tick 0 to ticks at division 96 and 120 beats per minute: ticks / 192 seconds.
Bytes noteFor(uint32_t ticks) {
  return header(0, 1, 96) + track(noteOn(0) + noteOff(ticks) + endOfTrack(0));
}

// The lines of a terminal's standard error as they stand at the end: each carriage return starts
// its line again (a redrawn progress line leaves its last drawing), blanks at the end dropped.
std::vector<std::string> screenLines(const std::string& err) {
  std::vector<std::string> lines(1);
  for (char c : err) {
    if (c == '\n') {
      lines.emplace_back();
    } else if (c == '\r') {
      lines.back().clear();
    } else {
      lines.back().push_back(c);
    }
  }
  for (std::string& line : lines) {
    line.erase(line.find_last_not_of(' ') + 1);
  }
  if (lines.back().empty()) {
    lines.pop_back();
  }
  return lines;
}

// Every piece of a drawn line: the text between two carriage returns or line ends.
std::vector<std::string> drawnPieces(const std::string& err) {
  std::vector<std::string> pieces(1);
  for (char c : err) {
    if (c == '\n' || c == '\r') {
      pieces.emplace_back();
    } else {
      pieces.back().push_back(c);
    }
  }
  return pieces;
}

}  // namespace

TEST(Terminal, Utf8LocaleShowsUtf8AndNoControls) {
  const std::vector<TitleCase> cases = {
      {"Shift_JIS title converted", cp932("夜の曲"), "夜の曲"},
      {"UTF-8 title unchanged", "夜の曲 Ω", "夜の曲 Ω"},
      {"undecodable title as its bytes", "Bad\xFF\xFE!", "Bad\xFF\xFE!"},
      {"escape sequence and BEL replaced", "\x1b]0;pwned\x07 x", "?]0;pwned? x"},
      {"C1 control in UTF-8 replaced",
       "a\xC2\x9B"
       "31m",
       "a?31m"},
      {"controls in Shift_JIS replaced", cp932("曲") + "\x1b[2J", "曲?[2J"},
      {"C1 bytes of an undecodable text replaced",
       "\xFF\x9B"
       "31m\x9D\x9C",
       "\xFF?31m??"},
  };
  for (const TitleCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun shown = runOn(titled(c.title), "C.UTF-8");
    EXPECT_EQ(0, shown.status);
    EXPECT_EQ(hexDump(report(c.shown)), hexDump(shown.out));

    ProgramRun piped = runOn(titled(c.title), nullptr);
    EXPECT_EQ(0, piped.status);
    std::string exact =
        cp932(BANNER_TEXT + fileLineText("song.mid") + summaryText(0, 1, 480) + "タイトル： ") +
        c.title + "\n" + cp932(resultText("0", "00", "05"));
    EXPECT_EQ(hexDump(exact), hexDump(piped.out));
  }
}

TEST(Terminal, OtherEncodingsGetTheBytesButNoControls) {
  // In the C locale no byte 80h-9Fh belongs to a character: 曲 is 8Bh C8h.
  ProgramRun run = runOn(titled(cp932("曲") + "\x1b]0;x\x07\x9B"
                                              "2J"),
                         "C");
  EXPECT_EQ(0, run.status);
  std::string want =
      cp932(TERMINAL_BANNER + fileLineText("song.mid") + summaryText(0, 1, 480) + "タイトル： ") +
      "?\xC8?]0;x??2J\n" + cp932(resultText("0", "00", "05"));
  EXPECT_EQ(hexDump(want), hexDump(run.out));
}

TEST(Terminal, DamageMessageEndsItsLine) {
  ProgramRun run = runOn(header(0, 1, 480) + hex("4D 54 72 6B 00 00 00 10 00 FF 01"), "C.UTF-8");
  EXPECT_EQ(1, run.status);
  EXPECT_EQ(
      hexDump(TERMINAL_BANNER + fileLineText("song.mid") + summaryText(0, 1, 480) +
              "このMIDIファイルは破壊されている可能性があります。チェックして下さい。(4-1)\n"),
      hexDump(run.out));
}

TEST(Terminal, FileNameCannotDriveTheTerminal) {
  const std::string name = "\x1b]0;t\x07\x1b[2J.mid";
  const Bytes song = titled("x");
  for (const char* locale : {"C.UTF-8", "C"}) {
    SCOPED_TRACE(locale);
    // Fixed texts in UTF-8 on the UTF-8 terminal, in code page 932 on the other.
    auto fixed = [locale](const std::string& utf8) {
      return std::string(locale) == "C" ? cp932(utf8) : utf8;
    };
    ProgramRun shown = runOn(song, locale, name);
    EXPECT_EQ(0, shown.status);
    EXPECT_NE(std::string::npos, shown.out.find(fixed("\nファイル名 : ") + "?]0;t??[2J.mid\n"));
    EXPECT_EQ(std::string::npos, shown.out.find(name));
    RunOptions options;
    options.terminalLocale = locale;
    ProgramRun missing = runKivoraIn({}, {name}, options);
    EXPECT_EQ(1, missing.status);
    EXPECT_NE(std::string::npos,
              missing.out.find(fixed("ファイルがオープンできません。:") + "?]0;t??[2J.mid\n"));
  }
  // Records: TSV and CSV fields shown the same way; JSON escapes controls itself.
  RunOptions options;
  options.terminalLocale = "C.UTF-8";
  for (const char* form : {"--tsv", "--csv", "--json"}) {
    SCOPED_TRACE(form);
    ProgramRun record = runKivoraIn({{name, song}}, {form, name}, options);
    EXPECT_EQ(0, record.status);
    EXPECT_EQ(std::string::npos, record.out.find('\x1b'));
    EXPECT_EQ(std::string::npos, record.out.find('\x07'));
  }
  ProgramRun piped = runOn(song, nullptr, name);
  EXPECT_NE(std::string::npos, piped.out.find(cp932("\nファイル名 : ") + name + "\n"));
}

TEST(Terminal, NoColourSequencesWithNoColorOrDumbTerminal) {
  struct ColourCase {
    const char* name;
    const char* term;
    const char* noColor;
    std::string banner;
  };
  const std::string plain =
      "Kivora KIVORA Version 0.10   Standard MIDI File playing-time estimator \n";
  const ColourCase cases[] = {
      {"NO_COLOR set", "xterm", "1", plain},
      {"TERM=dumb", "dumb", nullptr, plain},
      {"NO_COLOR empty counts as unset", "xterm", "", TERMINAL_BANNER},
  };
  for (const ColourCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.terminalLocale = "C.UTF-8";
    options.term = c.term;
    options.noColor = c.noColor;
    ProgramRun run = runKivoraIn({{"song.mid", titled("x")}}, {"song.mid"}, options);
    EXPECT_EQ(0, run.status);
    EXPECT_EQ(hexDump(c.banner), hexDump(run.out.substr(0, run.out.find('\n') + 1)));
  }
}

TEST(Terminal, RecordsCannotDriveTheTerminal) {
  // A CSI of C1 (C2h 9Bh), DEL and a carriage return that would overwrite the line with "FAKE":
  // on a terminal TSV and CSV show each as '?'; JSON escapes them always; a pipe keeps the bytes.
  const std::string name =
      "c1\xc2\x9b"
      "31m.mid";
  const Bytes song = titled("REAL\rFAKE\x7f");
  RunOptions options;
  options.terminalLocale = "C.UTF-8";
  for (const char* form : {"--tsv", "--csv", "--json"}) {
    SCOPED_TRACE(form);
    ProgramRun record = runKivoraIn({{name, song}}, {form, name}, options);
    EXPECT_EQ(0, record.status);
    EXPECT_EQ(std::string::npos, record.out.find("\xc2\x9b"));
    EXPECT_EQ(std::string::npos, record.out.find('\x7f'));
    EXPECT_EQ(std::string::npos, record.out.find("REAL\rFAKE"));
    if (std::string(form) != "--json") {
      // TSV writes the carriage return as its escape, CSV as '?'.
      const char* title = std::string(form) == "--tsv" ? "REAL\\rFAKE?" : "REAL?FAKE?";
      EXPECT_NE(std::string::npos, record.out.find(title)) << record.out;
      EXPECT_NE(std::string::npos, record.out.find("c1?31m.mid")) << record.out;
    }
  }
  ProgramRun json = runKivoraIn({{name, song}}, {"--json", name});
  EXPECT_NE(std::string::npos, json.out.find("\"path\":\"c1\\u009b31m.mid\"")) << json.out;
  EXPECT_NE(std::string::npos, json.out.find("\"title\":\"REAL\\rFAKE\\u007f\"")) << json.out;
  ProgramRun csv = runKivoraIn({{name, song}}, {"--csv", name});
  EXPECT_NE(std::string::npos, csv.out.find("\"REAL\rFAKE\x7f\"")) << "a pipe gets the bytes";
}

// The summary of a collection of every kind of result, one file of which claims 4.5e9 seconds.
// No figure is cut at the terminal's width; the lines wrap between figures, and a figure with its
// label goes word by word only where the line cannot hold both.
TEST(Terminal, SummaryWrapsWholeFigures) {
  // 268435455 ticks at one tick a quarter note and 16777215 microseconds a quarter note:
  // 4503599342.157825 seconds, 1250999 hours 49 minutes 2.1 seconds.
  const Bytes huge = header(0, 1, 1) + track(tempoEvent(0, 0xFFFFFF) + noteOn(0) +
                                             noteOff(0x0FFFFFFF) + endOfTrack(0));
  const std::vector<Fixture> files = {
      {"a.mid", noteFor(192)},  // 1.0 s
      {"b.mid", noteFor(384)},  // 2.0 s
      {"c.mid", noteFor(960)},  // 5.0 s
      {"huge.mid", huge},
      {"format2.mid", header(2, 1, 96)},
      {"silent.mid", header(0, 1, 96) + track(endOfTrack(0))},
      {"zero-division.mid", header(0, 1, 0) + track(noteOn(0) + endOfTrack(96))},
      {"cut.mid", truncatedFile()},
      {"riff.mid", text("RIFF")},
  };
  const std::vector<std::string> names = {"a.mid",
                                          "b.mid",
                                          "c.mid",
                                          "huge.mid",
                                          "format2.mid",
                                          "silent.mid",
                                          "zero-division.mid",
                                          "cut.mid",
                                          "riff.mid",
                                          "missing.mid"};
  // In order: the counts, the total of the four estimates (8 s more than the huge one), the
  // median of 1, 2, 5 and 4.5e9 seconds (the mean of 2 and 5), the longest and its name.
  const std::vector<std::string> figures = {"10 ファイル :",
                                            "ok 4,",
                                            "unsupported-format 1,",
                                            "no-notes 1,",
                                            "bad-time-base 1,",
                                            "damaged 1,",
                                            "not-smf 1,",
                                            "cannot-open 1",
                                            "合計演奏時間 1250999:49:10.1",
                                            "中央値 0:00:03.5",
                                            "最長 1250999:49:02.1",
                                            "huge.mid"};
  struct WidthCase {
    const char* name;
    unsigned short columns;
    bool labelsWithFigures;  // each label on the line of its figure
  };
  const WidthCase cases[] = {
      {"80 columns", 80, true},
      {"24 columns", 24, false},
  };
  for (const WidthCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.stderrLocale = "C.UTF-8";
    options.stderrColumns = c.columns;
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), names.begin(), names.end());
    ProgramRun run = runKivoraIn(files, args, options);
    EXPECT_EQ(1, run.status);
    for (const std::string& piece : drawnPieces(run.err)) {
      EXPECT_LT(columnsOf(piece), c.columns) << piece;
    }
    std::vector<std::string> lines = screenLines(run.err);
    ASSERT_FALSE(lines.empty());
    // The summary's lines: from the one that starts with the count of files.
    size_t first = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind("10 ", 0) == 0) {
        first = i;
      }
    }
    ASSERT_LT(first, lines.size()) << run.err;
    std::vector<std::string> words;  // each figure whole on one line, in order
    for (const std::string& figure : figures) {
      if (c.labelsWithFigures) {
        words.push_back(figure);
        continue;
      }
      for (size_t at = 0; at <= figure.size();) {
        size_t end = std::min(figure.find(' ', at), figure.size());
        words.push_back(figure.substr(at, end - at));
        at = end + 1;
      }
    }
    size_t line = first;
    size_t at = 0;
    for (const std::string& word : words) {
      while (line < lines.size() && lines[line].find(word, at) == std::string::npos) {
        ++line;
        at = 0;
      }
      ASSERT_LT(line, lines.size()) << "'" << word << "' not whole, or out of order:\n" << run.err;
      at = lines[line].find(word, at) + word.size();
    }
  }
}

// The total and the time left show while the names are still being given, however they come:
// from a walk of a directory and from a list in a regular file. One job holds on a FIFO among
// more names than it takes ahead of the one it reads, so that the names are far from their end.
TEST(Terminal, ProgressShowsTheTotalBeforeTheLastName) {
  std::vector<Fixture> files = {{"a.mid", tuneFile()}, {"stall.mid", {}}};
  files[1].fifo = true;
  std::string list = std::string("a.mid") + '\0' + "stall.mid" + '\0';
  for (int i = 0; i < 200; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "dir/f%03d.mid", i);
    files.push_back({name, noteFor(192)});
    list += std::string(name) + '\0';
  }
  files.push_back({"names", Bytes(list.begin(), list.end())});
  struct SourceCase {
    const char* name;
    std::vector<std::string> args;
  };
  const SourceCase cases[] = {
      {"walked with -r", {"--json", "-j", "1", "-r", "a.mid", "stall.mid", "dir"}},
      {"listed in a regular file", {"--json", "-j", "1", "--files0-from=names"}},
  };
  for (const SourceCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.stderrLocale = "C.UTF-8";
    options.stderrColumns = 80;
    RunningKivora running = startKivoraIn(files, c.args, options);
    int writer = openFifoWriter(running.dir + "/stall.mid");
    ASSERT_GE(writer, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(350));  // three redraws
    const Bytes song = tuneFile();
    EXPECT_EQ(static_cast<ssize_t>(song.size()), write(writer, song.data(), song.size()));
    close(writer);
    ProgramRun run = finishKivora(running);
    EXPECT_EQ(0, run.status);
    bool shown = false;
    for (const std::string& piece : drawnPieces(run.err)) {
      shown = shown || (piece.find("処理済み 1 / 202 ファイル") != std::string::npos &&
                        piece.find("残り ") != std::string::npos);
    }
    EXPECT_TRUE(shown) << run.err;
  }
}

// However narrow the terminal, the progress line shows its figures whole or not at all: the files
// done and their total (202 here, held on a FIFO at the second) never cut to fewer digits.
TEST(Terminal, NarrowProgressLineCutsNoFigure) {
  std::vector<Fixture> files = {{"a.mid", tuneFile()}, {"stall.mid", {}}};
  files[1].fifo = true;
  std::vector<std::string> args = {"--json", "-j", "1", "a.mid", "stall.mid"};
  for (int i = 0; i < 200; ++i) {
    args.push_back("a.mid");
  }
  const unsigned short widths[] = {15, 20, 40, 80};
  for (unsigned short columns : widths) {
    SCOPED_TRACE(columns);
    RunOptions options;
    options.stderrLocale = "C.UTF-8";
    options.stderrColumns = columns;
    RunningKivora running = startKivoraIn(files, args, options);
    int writer = openFifoWriter(running.dir + "/stall.mid");
    ASSERT_GE(writer, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // a redraw or two
    const Bytes song = tuneFile();
    EXPECT_EQ(static_cast<ssize_t>(song.size()), write(writer, song.data(), song.size()));
    close(writer);
    ProgramRun run = finishKivora(running);
    EXPECT_EQ(0, run.status);
    bool drawn = false;
    for (std::string piece : drawnPieces(run.err)) {
      if (piece.rfind("処理済み", 0) != 0) {
        continue;
      }
      drawn = true;
      EXPECT_LT(columnsOf(piece), columns) << piece;
      piece.erase(piece.find_last_not_of(' ') + 1);
      const size_t slash = piece.find(" /");
      if (slash != std::string::npos) {
        EXPECT_EQ(" / 202", piece.substr(slash, 6)) << piece;
        EXPECT_TRUE(piece.size() == slash + 6 || piece[slash + 6] == ' ') << piece;
      }
      const size_t label = piece.find(" フ");
      if (label != std::string::npos) {
        EXPECT_EQ(" ファイル", piece.substr(label, std::strlen(" ファイル"))) << piece;
      }
    }
    EXPECT_TRUE(drawn) << run.err;
  }
}

// The summary's total is the sum of the estimates rounded once: fifty files of 3.6 s (each the
// double just above 3.6) make 3 minutes, where a plain running sum of doubles falls just short
// of 180 s and its truncated tenths would show 0:02:59.9.
TEST(Terminal, SummaryTotalLosesNoTenthToRounding) {
  std::vector<std::string> args = {"--json"};
  for (int i = 0; i < 50; ++i) {
    args.push_back("tune.mid");
  }
  RunOptions options;
  options.stderrLocale = "C.UTF-8";
  options.stderrColumns = 80;
  ProgramRun run = runKivoraIn({{"tune.mid", tuneFile()}}, args, options);
  EXPECT_EQ(0, run.status);
  EXPECT_NE(std::string::npos, run.err.find("合計演奏時間 0:03:00.0")) << run.err;
}

// A terminal made narrower while the run goes on (80 columns, then 20): the next progress line
// covers the last one only up to the new width, since blanks past its edge would wrap it onto
// a line of its own.
TEST(Terminal, ProgressLineFitsATerminalMadeNarrower) {
  std::vector<Fixture> files = {{"a.mid", tuneFile()}, {"stall.mid", {}}};
  files[1].fifo = true;
  RunOptions options;
  options.stderrLocale = "C.UTF-8";
  options.stderrColumns = 80;
  RunningKivora running =
      startKivoraIn(files, {"--json", "-j", "1", "stall.mid", "a.mid", "a.mid"}, options);
  int writer = openFifoWriter(running.dir + "/stall.mid");
  ASSERT_GE(writer, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // drawn at 80 columns
  winsize narrow{};
  narrow.ws_row = 24;
  narrow.ws_col = 20;
  ASSERT_EQ(0, ioctl(running.errFd, TIOCSWINSZ, &narrow));
  std::this_thread::sleep_for(std::chrono::milliseconds(250));  // redrawn at 20
  const Bytes song = tuneFile();
  EXPECT_EQ(static_cast<ssize_t>(song.size()), write(writer, song.data(), song.size()));
  close(writer);
  ProgramRun run = finishKivora(running);
  EXPECT_EQ(0, run.status);
  bool narrowDrawn = false;
  for (const std::string& piece : drawnPieces(run.err)) {
    std::string text = piece.substr(0, piece.find_last_not_of(' ') + 1);
    if (text.rfind("処理済み", 0) == 0 && columnsOf(text) < 20) {
      narrowDrawn = true;
      EXPECT_LT(columnsOf(piece), 20u) << "'" << piece << "'";
    }
  }
  EXPECT_TRUE(narrowDrawn) << run.err;
}
