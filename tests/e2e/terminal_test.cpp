// kivora with a pseudo-terminal as standard output: UTF-8 where the locale is, the file's texts
// and name kept from sending control characters, colours that leave the terminal as it was; the
// same files through a pipe give the exact bytes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/cp932.h"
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
  const std::string name = "c1\xc2\x9b" "31m.mid";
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
