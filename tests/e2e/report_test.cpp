// End to end: the built kivora run on small fixture files, its standard output compared byte for
// byte (expected texts in UTF-8, turned into code page 932 here) and its exit status exactly.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/cp932.h"
#include "support/examples.h"
#include "support/midi_bytes.h"
#include "support/report_cases.h"
#include "support/report_text.h"
#include "support/run_kivora.h"

TEST(Report, MatchesExpectedBytesAndStatus) {
  std::vector<Case> cases = driverCases();
  for (std::vector<Case> more : {truncatedTrackCases(), scannerCases(), estimateCases()}) {
    cases.insert(cases.end(), more.begin(), more.end());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run = runKivoraIn(c.files, c.args, RunOptions{c.stdoutPath});
    EXPECT_EQ(c.status, run.status);
    EXPECT_EQ(hexDump(c.want), hexDump(run.out));
  }
}

TEST(Examples, ShippedFilesAreTheGeneratedOnes) {
  for (const ExampleFile& example : exampleFiles()) {
    SCOPED_TRACE(example.name);
    std::string path = std::string(KIVORA_SOURCE_DIR) + "/examples/" + example.name;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(nullptr, f) << "build/kivora_midigen examples examples writes it";
    Bytes shipped;
    for (int c = std::getc(f); c != EOF; c = std::getc(f)) {
      shipped.push_back(static_cast<uint8_t>(c));
    }
    std::fclose(f);
    EXPECT_EQ(example.bytes, shipped) << "rebuild with: kivora_midigen examples examples";
  }
}

// The README shows each example's report, as a UTF-8 terminal shows it without colours, in a block
// that opens with "$ kivora examples/NAME".
TEST(Examples, ReadmeShowsEachReport) {
  std::FILE* f = std::fopen(KIVORA_SOURCE_DIR "/README.md", "rb");
  ASSERT_NE(nullptr, f);
  std::string readme;
  for (int c = std::getc(f); c != EOF; c = std::getc(f)) {
    readme.push_back(static_cast<char>(c));
  }
  std::fclose(f);
  for (const ExampleFile& example : exampleFiles()) {
    SCOPED_TRACE(example.name);
    std::string path = "examples/" + example.name;
    std::string opening = "```\n$ kivora " + path + "\n";
    size_t start = readme.find(opening);
    ASSERT_NE(std::string::npos, start) << "no block for " << path;
    start += opening.size();
    std::string shown = readme.substr(start, readme.find("```\n", start) - start);

    ProgramRun run = runKivoraIn({{path, example.bytes}}, {path});
    std::string want = utf8FromCp932(run.out);
    for (size_t esc; (esc = want.find('\x1b')) != std::string::npos;) {
      want.erase(esc, want.find('m', esc) + 1 - esc);  // the banner's colour sequences
    }
    if (want.empty() || want.back() != '\n') {
      want += '\n';  // a message ends with no line end; the block's line does
    }
    EXPECT_EQ(want, shown);
    EXPECT_EQ(example.name == "truncated.mid" ? 1 : 0, run.status);
  }
}

TEST(Report, ConductorTrackGivesSameEstimateAsFormat0) {
  // Tempo 400000 from tick 0, 250000 from tick 960; one note from 0, last end-of-track at 1920.
  Bytes format1 = header(1, 2, 480) +
                  track(tempoEvent(0, 400000) + tempoEvent(960, 250000) + endOfTrack(0)) +
                  track(noteOn(0) + noteOff(960) + endOfTrack(960));
  Bytes format0 = header(0, 1, 480) + track(tempoEvent(0, 400000) + noteOn(0) +
                                            tempoEvent(960, 250000) + noteOff(0) + endOfTrack(960));
  ProgramRun conductor = runKivoraIn({{"song.mid", format1}}, {"song.mid"});
  ProgramRun single = runKivoraIn({{"song.mid", format0}}, {"song.mid"});
  const std::string want = result("0", "01", "03");  // 0.8 s + 0.5 s
  EXPECT_EQ(0, conductor.status);
  EXPECT_EQ(lead(1, 2, 480) + want, conductor.out);
  EXPECT_EQ(0, single.status);
  EXPECT_EQ(lead(0, 1, 480) + want, single.out);
}
