// Files from the wild: whatever the bytes, kivora ends with its report or one of its own messages,
// status 0 or 1, and small memory; output it cannot write ends the run quietly.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/cp932.h"
#include "support/examples.h"
#include "support/midi_bytes.h"
#include "support/run_kivora.h"

namespace {

ProgramRun runOn(const Bytes& bytes, const RunOptions& options = {}) {
  return runKivoraIn({{"in.mid", bytes}}, {"in.mid"}, options);
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// True when the output ends with exactly one of the program's error messages.
bool endsWithOneMessage(const std::string& out) {
  static const std::vector<std::string> messages = [] {
    std::vector<std::string> m;
    std::string corrupt =
        cp932("このMIDIファイルは破壊されている可能性があります。チェックして下さい。");
    for (const char* number : {"(1)", "(2)", "(3)", "(4-1)", "(4-2)"}) {
      m.push_back(corrupt + number);
    }
    m.push_back(cp932("\nERROR:これはスタンダードMIDIファイルではありません。(1)\n"));
    m.push_back(cp932("\nERROR:これはスタンダードMIDIファイルではありません。(2)\n"));
    m.push_back(cp932("\nノート情報がありません。\n"));
    m.push_back(cp932("\nERROR:タイムベースが不正です。\n"));
    return m;
  }();
  int found = 0;  // messages anywhere in the output
  bool last = false;
  for (const std::string& message : messages) {
    for (size_t at = out.find(message); at != std::string::npos; at = out.find(message, at + 1)) {
      ++found;
    }
    last = last || endsWith(out, message);
  }
  return found == 1 && last;
}

}  // namespace

TEST(Robustness, EveryTruncationEndsWithOneMessage) {
  for (const Bytes& whole : {tuneFile(), conductorFile(), twoTempoTracksFile(), richFile()}) {
    ASSERT_EQ(0, runOn(whole).status);
    for (size_t length = 0; length < whole.size(); ++length) {
      SCOPED_TRACE(length);
      ProgramRun run = runOn(Bytes(whole.begin(), whole.begin() + static_cast<long>(length)));
      ASSERT_EQ(1, run.status);
      ASSERT_TRUE(endsWithOneMessage(run.out)) << hexDump(run.out);
    }
  }
}

TEST(Robustness, EveryByteFlipEndsWithStatus0Or1) {
  const Bytes whole = richFile();
  for (size_t at = 0; at < whole.size(); ++at) {
    for (int mask : {0x01, 0x80, 0xFF}) {
      SCOPED_TRACE(std::to_string(at) + " ^ " + std::to_string(mask));
      Bytes flipped = whole;
      flipped[at] = static_cast<uint8_t>(flipped[at] ^ mask);
      ProgramRun run = runOn(flipped);
      ASSERT_TRUE(run.status == 0 || run.status == 1) << "status " << run.status;
      if (run.status == 1) {
        ASSERT_TRUE(endsWithOneMessage(run.out)) << hexDump(run.out);
      }
    }
  }
}

TEST(Robustness, HostileDeclaredSizesEndInSmallMemory) {
  Bytes dense = hex("00 90 3C 40");
  const Bytes notePair = hex("10 3C 00 10 3C 40");
  dense.resize(4 + 50'000'000 / notePair.size() * notePair.size());
  for (size_t at = 4; at < dense.size(); at += notePair.size()) {
    std::copy(notePair.begin(), notePair.end(), dense.begin() + static_cast<long>(at));
  }
  Bytes tempos = noteOn(0);
  const Bytes change = tempoEvent(1, 400000);
  for (int i = 0; i < 100000; ++i) {
    tempos.insert(tempos.end(), change.begin(), change.end());
  }
  struct Case {
    const char* name;
    Bytes file;
    int status;
    const char* tail;  // the end of the output after an error, UTF-8
    long maxRssKb;     // a generous bound
  };
  const Case cases[] = {
      {"text of 0FFFFFFFh bytes in a 100-byte file",
       header(0, 1, 96) + hex("4D 54 72 6B 0F FF FF FF 00 FF 01 FF FF FF 7F") + Bytes(71, 'x'), 1,
       "(2)", 4096},
      {"unknown meta of 0FFFFFFFh bytes",
       header(0, 1, 96) + hex("4D 54 72 6B 0F FF FF FF 00 FF 7F FF FF FF 7F") + Bytes(71, 'x'), 1,
       "(1)", 4096},
      {"sysex of 0FFFFFFFh bytes",
       header(0, 1, 96) + hex("4D 54 72 6B 0F FF FF FF 00 F0 FF FF FF 7F") + Bytes(72, 'x'), 1,
       "(2)", 4096},
      {"chunk of another type of FFFFFFFFh bytes",
       header(0, 1, 96) + hex("58 46 49 48 FF FF FF FF") + Bytes(80, 0), 1, "(1)", 4096},
      {"32767 tracks announced, one held", header(1, 32767, 96) + track(noteOn(0) + endOfTrack(96)),
       1, "(1)", 4096},
      {"100000 tempo changes", header(0, 1, 96) + track(tempos + endOfTrack(0)), 0, "", 8192},
      {"a 50 MB track of running-status notes", header(0, 1, 96) + track(dense + endOfTrack(0)), 0,
       "", 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.measureMemory = true;
    ProgramRun run = runOn(c.file, options);
    EXPECT_EQ(c.status, run.status);
    if (c.status == 0) {
      EXPECT_NE(std::string::npos, run.out.find(cp932("\n予想演奏時間は "))) << hexDump(run.out);
    } else {
      EXPECT_TRUE(endsWith(run.out, cp932(c.tail))) << hexDump(run.out);
    }
    EXPECT_GT(run.maxRssKb, 0);
#ifndef KIVORA_SANITIZED     // the sanitizers' shadow memory dwarfs the program's own
    if (!underEmulator()) {  // so does an emulator's
      EXPECT_LT(run.maxRssKb, c.maxRssKb);
    }
#endif
  }
}

// Memory that a file's contents decide, bounded: peak resident memory against what the file holds.
TEST(Robustness, MemoryStaysWithinBoundsOfWhatTheFileShows) {
#if defined(KIVORA_SANITIZED)
  GTEST_SKIP() << "the sanitizers' shadow memory dwarfs the program's own";
#endif
  if (underEmulator()) {
    GTEST_SKIP() << "an emulator's memory dwarfs the program's own";
  }
  RunOptions measured;
  measured.measureMemory = true;

  // A 256 MB file, nearly all hole: a title declared 0x0FFFFF00 bytes long whose first byte is
  // zero (bench/run reads the 4 GB one, 0xFFFFFF00 bytes).
  char dirTemplate[] = "/tmp/kivora-sparse-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dirTemplate));
  const std::string sparse = std::string(dirTemplate) + "/sparse.mid";
  const uint32_t titleLength = 0x0FFFFF00;
  const Bytes head = header(0, 1, 96) + hex("4D 54 72 6B FF FF FF FF") + noteOn(0) +
                     hex("00 FF 03") + varLen(titleLength);
  const Bytes tail = hex("00 80 3C 00 00 FF 2F 00");
  const off_t holeEnd = static_cast<off_t>(head.size() + titleLength - 1);  // the title's last byte
  {
    std::FILE* f = std::fopen(sparse.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    std::fwrite(head.data(), 1, head.size(), f);
    ASSERT_EQ(0, ftruncate(fileno(f), holeEnd));
    std::fseek(f, 0, SEEK_END);
    std::fputc('x', f);  // the last byte of the title, then the note-off and the end of the track
    std::fwrite(tail.data(), 1, tail.size(), f);
    std::fclose(f);
  }
  ProgramRun hole = runKivoraIn({}, {sparse}, measured);
  std::remove(sparse.c_str());
  rmdir(dirTemplate);
  EXPECT_EQ(0, hole.status);
  EXPECT_NE(std::string::npos, hole.out.find(cp932("タイトル： \n"))) << "nothing before the zero";
  EXPECT_LT(hole.maxRssKb, 8 * 1024);

  // 200 MB of text, all shown, through a pipe: under 2.2 times the text.
  const size_t textSize = 200u << 20;
  Bytes big = header(0, 1, 96) + hex("4D 54 72 6B 7F FF FF FF 00 FF 01") + varLen(textSize);
  big.resize(big.size() + textSize, 'k');
  big = big + noteOn(0) + endOfTrack(96);
  ProgramRun piped = runOn(big, measured);
  EXPECT_EQ(0, piped.status);
  EXPECT_GT(piped.out.size(), textSize);
  EXPECT_LT(piped.maxRssKb, static_cast<long>(textSize * 22 / 10 / 1024));

  // 64 MB of a title that is neither UTF-8 nor code page 932, as each record writes it (base64,
  // \xHH four bytes a byte): never a whole copy of the text, so under 3 times the text.
  const size_t titleSize = 64u << 20;
  Bytes titled = header(0, 1, 96) + hex("4D 54 72 6B 7F FF FF FF 00 FF 03") + varLen(titleSize);
  titled.resize(titled.size() + titleSize, 0xFF);
  titled = titled + noteOn(0) + endOfTrack(96);
  for (const char* form : {"--json", "--tsv", "--csv"}) {
    SCOPED_TRACE(form);
    ProgramRun record = runKivoraIn({{"t.mid", titled}}, {form, "t.mid"}, measured);
    EXPECT_EQ(0, record.status);
    EXPECT_GT(record.out.size(), titleSize);
    EXPECT_LT(record.maxRssKb, static_cast<long>(titleSize * 3 / 1024));
  }

  // 10 million tempo changes in two tracks, applied in time order: at most 16 bytes a change.
  const uint32_t changes = 10'000'000;
  Bytes manyTempos = header(1, 2, 96);
  for (uint32_t t = 0; t < 2; ++t) {
    Bytes events = t == 1 ? noteOn(0) : Bytes{};
    events.reserve(changes / 2 * 7 + 16);
    for (uint32_t i = 0; i < changes / 2; ++i) {
      const Bytes change = tempoEvent(1, 300000 + (i % 1000) * 100 + t);
      events.insert(events.end(), change.begin(), change.end());
    }
    manyTempos = manyTempos + track(events + endOfTrack(0));
  }
  ProgramRun tempos = runOn(manyTempos, measured);
  EXPECT_EQ(0, tempos.status);
  EXPECT_LT(tempos.maxRssKb, static_cast<long>(changes) * 16 / 1024);
}

// An allocation that fails ends the run with its own message or record, never an abort.
TEST(Robustness, MemoryThatRunsOutGetsItsOwnMessage) {
#if defined(KIVORA_SANITIZED)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
#endif
  if (underEmulator()) {
    GTEST_SKIP() << "the limit would bind the emulator";
  }
  Bytes tempos = noteOn(0);
  const Bytes change = tempoEvent(1, 400000);
  for (int i = 0; i < 4'000'000; ++i) {  // a 32 MB tempo map
    tempos.insert(tempos.end(), change.begin(), change.end());
  }
  const Bytes file = header(0, 1, 96) + track(tempos + endOfTrack(0));
  RunOptions limited;
  limited.addressSpaceLimit = 24 << 20;
  ProgramRun report = runOn(file, limited);
  EXPECT_EQ(1, report.status);
  EXPECT_TRUE(endsWith(report.out, cp932("\nERROR:メモリが足りません。\n"))) << report.out.size();
  ProgramRun record = runKivoraIn({{"in.mid", file}}, {"--json", "in.mid"}, limited);
  EXPECT_EQ(1, record.status);
  EXPECT_NE(std::string::npos, record.out.find("\"result\":\"out-of-memory\"")) << record.out;
}

TEST(Robustness, OutputThatCannotBeWrittenEndsQuietly) {
  const Bytes song = tuneFile();
  ProgramRun full = runOn(song, RunOptions{"/dev/full"});
  EXPECT_EQ(1, full.status);
  // The reader of the pipe has gone: SIGPIPE ends the run, or with SIGPIPE ignored the failed
  // write gives status 1.
  ProgramRun gone = runOn(song, RunOptions{nullptr, true});
  EXPECT_EQ(128 + SIGPIPE, gone.status);
  ProgramRun ignored = runOn(song, RunOptions{nullptr, true, true});
  EXPECT_EQ(1, ignored.status);
}
