/*
 * Checks the closing text that printReportEnd writes for a finished FileResult. Each case builds a
 * ReportEvents around a Terminal whose output goes to memory, makes the one call, then compares
 * the captured bytes with the expected text. The tables hold their expectations in UTF-8; the
 * first test converts them to CP932 because its Terminal keeps the default settings, while the
 * second sets the terminal and UTF-8 flags and compares directly.
 */
#include "report/report.h"

#include <gtest/gtest.h>

#include <string>

#include "support/cp932.h"
#include "support/mem_out.h"
#include "support/report_text.h"

namespace {

// The message is the number that the damage and format errors show in parentheses: "4-2" ends the
// line as "(4-2)". Results without such a number leave it null.
FileResult resultOf(RunResult how, const char* message = nullptr) {
  FileResult r;
  r.result = how;
  r.message = message;
  return r;
}

// Leaves the result kind at its default, which the cases below expect to print as an estimate. The
// total and its split must agree: 3 minutes, 7 seconds and 5 tenths give 187.5 seconds.
FileResult estimated(uint64_t minutes, int seconds, int tenths) {
  FileResult r;
  r.seconds = static_cast<double>(minutes) * 60 + seconds + tenths / 10.0;
  r.time = PlayingTime{minutes, seconds, tenths};
  return r;
}

const char CORRUPT_TEXT[] =
    "このMIDIファイルは破壊されている可能性があります。チェックして下さい。";

}  // namespace

TEST(Report, EndPrintsTheLinesOfEachResult) {
  struct Case {
    const char* name;
    FileResult result;
    bool namePrinted;  // the header was read: the file name line is out already
    std::string want;  // UTF-8, after the lines the reading printed
  };
  // Where the name line is not out yet, the end must print it first, except for a file that cannot
  // be opened, whose error text carries the name itself.
  const Case cases[] = {
      {"estimate", estimated(3, 7, 5), true, resultText("3", "07", "05")},
      {"estimate of more minutes than 32 bits hold", estimated(5000000000ULL, 59, 9), true,
       resultText("5000000000", "59", "09")},
      {"estimate, name line not yet out", estimated(0, 2, 0), false,
       fileLineText("a.mid") + resultText("0", "02", "00")},
      {"cannot open: no name line", resultOf(RunResult::CANNOT_OPEN), false,
       "\nERROR:ファイルがオープンできません。:a.mid\n"},
      {"unsupported format", resultOf(RunResult::UNSUPPORTED_FORMAT), true,
       "\nこのフォーマットには対応していません。\n"},
      {"no notes", resultOf(RunResult::NO_NOTES), true, "\nノート情報がありません。\n"},
      {"bad time base", resultOf(RunResult::BAD_TIME_BASE), true,
       "\nERROR:タイムベースが不正です。\n"},
      {"damaged: no line end into a pipe", resultOf(RunResult::DAMAGED, "4-2"), true,
       std::string(CORRUPT_TEXT) + "(4-2)"},
      {"damaged before the header", resultOf(RunResult::DAMAGED, "1"), false,
       fileLineText("a.mid") + CORRUPT_TEXT + "(1)"},
      {"fewer than four bytes", resultOf(RunResult::NOT_SMF, "1"), false,
       fileLineText("a.mid") + "\nERROR:これはスタンダードMIDIファイルではありません。(1)\n"},
      {"not MThd", resultOf(RunResult::NOT_SMF, "2"), false,
       fileLineText("a.mid") + "\nERROR:これはスタンダードMIDIファイルではありません。(2)\n"},
      {"read error", resultOf(RunResult::READ_ERROR), true, "\nERROR:ファイルを読み込めません。\n"},
      {"out of memory", resultOf(RunResult::OUT_OF_MEMORY), true, "\nERROR:メモリが足りません。\n"},
      {"crashed: nothing of its own", resultOf(RunResult::CRASHED), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh buffer for each case, so that no output of an earlier one is compared.
    MemOut out;
    Terminal pipe;
    pipe.out = out.file;
    ReportEvents report;
    report.terminal = &pipe;
    report.name = "a.mid";
    report.namePrinted = c.namePrinted;
    printReportEnd(report, c.result);
    const std::string got = out.text();
    // CP932 bytes are hard to read in a failure message, hence the hex dump.
    EXPECT_EQ(cp932(c.want), got) << hexDump(got);
  }
}

// namePrinted keeps its default here, and the expected texts begin with the file name line, save
// for the file that cannot be opened.
TEST(Report, EndOnAUtf8TerminalShowsUtf8AndEndsTheLine) {
  struct Case {
    const char* name;
    FileResult result;
    const char* fileName;
    std::string want;
  };
  // One control byte becomes one '?', and the printable rest of an escape sequence stays: ESC [2J
  // shows as ?[2J.
  const Case cases[] = {
      {"estimate", estimated(1, 2, 3), "a.mid",
       fileLineText("a.mid") + resultText("1", "02", "03")},
      {"damaged: the prompt gets its own line", resultOf(RunResult::DAMAGED, "4-2"), "a.mid",
       fileLineText("a.mid") + CORRUPT_TEXT + "(4-2)\n"},
      {"a name's controls shown as '?'", resultOf(RunResult::NO_NOTES), "a\x1b[2J.mid",
       fileLineText("a?[2J.mid") + "\nノート情報がありません。\n"},
      {"cannot open, the name's controls shown", resultOf(RunResult::CANNOT_OPEN), "b\r.mid",
       "\nERROR:ファイルがオープンできません。:b?.mid\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemOut out;
    Terminal terminal;
    terminal.out = out.file;
    // The damage message ends its line here, unlike in the pipe case above.
    terminal.terminal = true;
    terminal.utf8 = true;
    ReportEvents report;
    report.terminal = &terminal;
    report.name = c.fileName;
    printReportEnd(report, c.result);
    EXPECT_EQ(c.want, out.text());
  }
}
