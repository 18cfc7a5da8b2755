// kivora with a pseudo-terminal as standard output: UTF-8 where the locale is, the file's texts
// kept from sending control characters; the same files through a pipe give the exact bytes.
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

ProgramRun runOn(const Bytes& file, const char* terminalLocale) {
  RunOptions options;
  options.terminalLocale = terminalLocale;
  return runKivoraIn({{"song.mid", file}}, {"song.mid"}, options);
}

std::string report(const std::string& titleLine) {
  return BANNER_TEXT + fileLineText("song.mid") + summaryText(0, 1, 480) + "タイトル： " +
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

TEST(Terminal, OtherEncodingsGetExactBytesButNoControls) {
  ProgramRun run = runOn(titled(cp932("曲") + "\x1b]0;x\x07"), "C");
  EXPECT_EQ(0, run.status);
  std::string want = cp932(report("曲?]0;x?"));
  EXPECT_EQ(hexDump(want), hexDump(run.out));
}

TEST(Terminal, MessagesAndStatusUnchanged) {
  ProgramRun run = runOn(header(0, 1, 480) + hex("4D 54 72 6B 00 00 00 10 00 FF 01"), "C.UTF-8");
  EXPECT_EQ(1, run.status);
  EXPECT_EQ(hexDump(BANNER_TEXT + fileLineText("song.mid") + summaryText(0, 1, 480) +
                    "このMIDIファイルは破壊されている可能性があります。チェックして下さい。(4-1)"),
            hexDump(run.out));
}
