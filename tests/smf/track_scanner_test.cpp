#include "smf/track_scanner.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "smf/byte_source.h"
#include "support/midi_bytes.h"

namespace {

// Scans each chunk of the bytes as one announced track and hands back the state; with kept,
// its tally too.
ScanState scanAll(const Bytes& chunks, int tracks, uint8_t* nextByteOut = nullptr,
                  bool kept = false) {
  Bytes in = chunks + Bytes{0x2A};  // a marker after the last chunk
  MemorySource mem(in.data(), in.size());
  ByteReader reader;
  reader.source = &mem;
  ScanState state;
  if (kept) {
    keepTally(state.tally);
  }
  ScanEvents quiet;
  for (int i = 0; i < tracks; ++i) {
    scanTrack(reader, state, quiet);
  }
  if (nextByteOut != nullptr) {
    *nextByteOut = readByte(reader);
  }
  return state;
}

// What the scan tells, one line per event, in the order told.
struct RecordingEvents : ScanEvents {
  std::vector<std::string> told;
  void timeSignature(uint8_t nn, uint8_t dd) override {
    told.push_back("time " + std::to_string(nn) + "/" + std::to_string(dd));
  }
  void text(TextKind kind, const std::string& t) override {
    told.push_back("text " + std::to_string(static_cast<int>(kind)) + " [" + t + "]");
  }
};

}  // namespace

TEST(TrackScanner, TellsTimeSignaturesAndFirstTextsAsItMeetsThem) {
  // Every time signature of every track in file order; of each text kind only the first of the
  // file, up to its first zero byte, and the state keeps the same.
  Bytes first = track(metaEvent(0, 0x03, text("Song")) + metaEvent(0, 0x58, hex("06 03 18 08")) +
                      metaEvent(0, 0x03, text("Second title")) + endOfTrack(0));
  Bytes second = track(metaEvent(0, 0x02, text("(c)") + hex("00") + text("hidden")) +
                       metaEvent(10, 0x58, hex("04 02 18 08")) + metaEvent(0, 0x01, Bytes{}) +
                       noteOn(0) + endOfTrack(96));
  Bytes in = first + second;
  MemorySource mem(in.data(), in.size());
  ByteReader reader;
  reader.source = &mem;
  ScanState state;
  RecordingEvents events;
  scanTrack(reader, state, events);
  scanTrack(reader, state, events);
  const std::vector<std::string> want = {"text 2 [Song]", "time 6/3", "text 1 [(c)]", "time 4/2",
                                         "text 0 []"};
  EXPECT_EQ(want, events.told);
  EXPECT_EQ((std::vector<uint16_t>{0x0603, 0x0402}), state.timeSignatures);
  EXPECT_EQ("Song", state.firstTexts[static_cast<int>(TextKind::TITLE)]);
  EXPECT_EQ("(c)", state.firstTexts[static_cast<int>(TextKind::COPYRIGHT)]);
  EXPECT_TRUE(state.textShown.text);
}

TEST(TrackScanner, EventCutShortIsNeverTold) {
  // The file ends inside a time signature and inside a title: neither is told, and the scan
  // throws the reader's number.
  struct Case {
    const char* name;
    Bytes track;
    const char* number;
  };
  const Case cases[] = {
      {"time signature", hex("4D 54 72 6B 00 00 00 10 00 FF 58 04 06 03 18"), "1"},
      {"title", hex("4D 54 72 6B 00 00 00 10 00 FF 03 05") + text("Son"), "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource mem(c.track.data(), c.track.size());
    ByteReader reader;
    reader.source = &mem;
    ScanState state;
    RecordingEvents events;
    try {
      scanTrack(reader, state, events);
      ADD_FAILURE() << "the end of the file went unnoticed";
    } catch (const SmfError& error) {
      EXPECT_STREQ(c.number, error.number);
    }
    EXPECT_TRUE(events.told.empty());
  }
}

TEST(TrackScanner, FoldsExtentOverTracks) {
  // Track 1: first note-on at 960, end at 1920. Track 2: first note-on at 0 with velocity 0, end
  // at 7680.
  Bytes first = track(noteOn(960) + noteOff(480) + endOfTrack(480));
  Bytes second = track(hex("00 90 3C 00") + endOfTrack(7680));
  uint8_t next = 0;
  ScanState state = scanAll(first + second, 2, &next);
  EXPECT_EQ(0u, state.extent.firstNoteTick);
  EXPECT_EQ(7680u, state.extent.lastEndTick);
  EXPECT_EQ(0x2A, next) << "the scan did not stop right after the end-of-track event";
}

TEST(TrackScanner, OnlyFirstNoteOnOfTrackCounts) {
  // The second note-on has its own status byte, at tick 0 after the tick wraps past 2^32.
  Bytes wrapped = track(noteOn(960) + varLen(0xFFFFFC40) + hex("90 3E 40") + endOfTrack(1920));
  EXPECT_EQ(960u, scanAll(wrapped, 1).extent.firstNoteTick);
}

TEST(TrackScanner, EndOfTrackAtTickZeroLeavesExtent) {
  uint8_t next = 0;
  ScanState state = scanAll(track(hex("00 FF 2F 00")), 1, &next);
  EXPECT_EQ(NO_NOTE_TICK, state.extent.firstNoteTick);
  EXPECT_EQ(0u, state.extent.lastEndTick);
  EXPECT_EQ(0x2A, next);
}

TEST(TrackScanner, NoteOnAtLastTickIsNeverRecorded) {
  // A delta of FFFFFFFFh puts the only note-on at tick FFFFFFFFh: not below the start value.
  ScanState state = scanAll(track(varLen(0xFFFFFFFF) + hex("90 3C 40") + endOfTrack(0)), 1);
  EXPECT_EQ(NO_NOTE_TICK, state.extent.firstNoteTick);
  EXPECT_EQ(0xFFFFFFFFu, state.extent.lastEndTick);
}

TEST(TrackScanner, AppendsTempoChangesInFileOrderWithoutLimit) {
  Bytes conductor = tempoEvent(480, 500000);
  for (int i = 1; i < 1500; ++i) {
    conductor = conductor + tempoEvent(10, static_cast<uint32_t>(400000 + i));
  }
  Bytes tempoTrack = track(conductor + endOfTrack(0));
  Bytes noteTrack = track(tempoEvent(0, 250000) + noteOn(0) + endOfTrack(100));
  ScanState state = scanAll(tempoTrack + noteTrack, 2);
  ASSERT_EQ(1501u, state.tempoMap.entries.size());
  EXPECT_EQ(480u, state.tempoMap.entries[0].tick);
  EXPECT_EQ(500000u, state.tempoMap.entries[0].tempo);
  EXPECT_EQ(480u + 10 * 1499, state.tempoMap.entries[1499].tick);
  EXPECT_EQ(400000u + 1499, state.tempoMap.entries[1499].tempo);
  EXPECT_EQ(0u, state.tempoMap.entries[1500].tick) << "ticks count from the start of each track";
  EXPECT_EQ(250000u, state.tempoMap.entries[1500].tempo);
}

TEST(TrackScanner, SkipsChunksOfOtherTypesWhole) {
  // The alien chunks hold bytes that would read as a note-on and an end-of-track.
  Bytes alien = chunk("XFIH", hex("00 90 3C 40 00 FF 2F 00")) + chunk("MTRK", hex("00 FF 2F 00"));
  uint8_t next = 0;
  ScanState state = scanAll(alien + track(noteOn(480) + endOfTrack(480)), 1, &next);
  EXPECT_EQ(480u, state.extent.firstNoteTick);
  EXPECT_EQ(960u, state.extent.lastEndTick);
  EXPECT_EQ(0x2A, next);
}

TEST(TrackScanner, FollowsTicksWhereverBlocksEnd) {
  // Random tracks of mixed events whose ticks, notes and note-offs the generator tracks itself;
  // scanned at the start of the file and again with each event in turn meeting the end of the
  // first read block, with the tally kept and without.
  std::mt19937 random(7);
  const int trackCount = 6;
  Bytes tracks;
  ScanState want;
  for (int t = 0; t < trackCount; ++t) {
    Bytes events = hex("00 C0 05  05 06  00 B0 07 64");  // running status after a program change
    uint32_t tick = 5;
    bool noteOnSeen = false;
    bool oneDataByte = false;  // the running status is C0h or D0h
    uint8_t running = 0xB0;    // the running status
    uint64_t sounding = 0;     // note-ons of key 3Ch not yet ended
    auto noteOff = [&want](uint32_t at) {
      want.tally.counts.noteOffEnd = std::max(want.tally.counts.noteOffEnd, uint64_t{at} + 1);
    };
    for (int i = 0; i < 60; ++i) {
      const uint32_t deltas[] = {0,      0x10,   0x41,     0x7F,     0x80,      0x3FFF,
                                 0x4000, 0x1234, 0x1FFFFF, 0x200000, 0x0FFFFFFF};
      uint32_t delta = deltas[random() % 11];
      switch (random() % 8) {
        case 0:
          events = events + varLen(delta) + hex("90 3C 40");
          oneDataByte = false;
          running = 0x90;
          tick += delta;
          ++want.tally.counts.notes;
          ++sounding;
          if (!noteOnSeen && tick < want.extent.firstNoteTick) {
            want.extent.firstNoteTick = tick;
          }
          noteOnSeen = true;
          break;
        case 1:
          events = events + varLen(delta) + (oneDataByte ? hex("3E") : hex("3E 00"));
          tick += delta;
          if (running == 0x90 || running == 0x80) {
            noteOff(tick);  // key 3Eh: no note-on to end
          }
          break;
        case 2: {
          uint32_t tempo = static_cast<uint32_t>(300000 + random() % 1000);
          events = events + tempoEvent(delta, tempo);
          tick += delta;
          want.tempoMap.entries.push_back(TempoChange{tick, tempo});
          break;
        }
        case 3:
          events = events + varLen(delta) + hex("F0 03 01 02 F7  00 F2 01 02  00 F8");
          tick += delta;
          want.tally.problems |= PROBLEM_SYSTEM_BYTE;
          break;
        case 4:
          events = events + hex("8F FF FF FF 7F 80 3C 00");  // five bytes: FFFFFFFFh, wraps
          oneDataByte = false;
          running = 0x80;
          tick += 0xFFFFFFFF;
          noteOff(tick);
          sounding -= sounding != 0 ? 1 : 0;
          break;
        case 5:
          events = events + varLen(delta) + hex("A0 3C 10  00 D0 20  00 E0 00 40");
          oneDataByte = false;
          running = 0xE0;
          tick += delta;
          break;
        case 6: {
          uint32_t second = deltas[random() % 11];
          events = events + varLen(delta) + hex("D0 20") + varLen(second) + hex("21");
          tick += delta + second;
          oneDataByte = true;
          running = 0xD0;
          break;
        }
        default:
          events = events + metaEvent(delta, 0x7F, hex("01 02 03"));
          tick += delta;
          break;
      }
    }
    uint32_t last = static_cast<uint32_t>(random() % 500);
    tracks = tracks + track(events + endOfTrack(last));
    tick += last;
    if (sounding != 0) {
      want.tally.problems |= PROBLEM_STUCK_NOTE;
    }
    if (tick > want.extent.lastEndTick) {
      want.extent.lastEndTick = tick;
    }
  }
  ASSERT_NE(NO_NOTE_TICK, want.extent.firstNoteTick);
  const size_t firstEvent =
      READ_BLOCK_SIZE - 8 - 8;  // pad putting the block end at the tracks' start
  std::vector<size_t> pads{0};
  for (size_t shift = 1; shift < tracks.size(); ++shift) {
    pads.push_back(firstEvent - shift);
  }
  ASSERT_EQ(PROBLEM_SYSTEM_BYTE | PROBLEM_STUCK_NOTE, want.tally.problems);
  uint8_t end = 0;
  const Uint128 noteSum = scanAll(tracks, trackCount, &end, true).tally.counts.noteSum;
  for (size_t pad : pads) {
    SCOPED_TRACE(pad);
    uint8_t next = 0;
    Bytes in = pad == 0 ? tracks : chunk("XPAD", Bytes(pad, 0)) + tracks;
    ScanState kept = scanAll(in, trackCount, &next, true);
    ASSERT_EQ(0x2A, next);
    ASSERT_EQ(want.tally.counts.notes, kept.tally.counts.notes);
    ASSERT_EQ(want.tally.counts.noteOffEnd, kept.tally.counts.noteOffEnd);
    ASSERT_EQ(want.tally.problems, kept.tally.problems);
    ASSERT_TRUE(noteSum == kept.tally.counts.noteSum) << "the notes hashed another way";
    ScanState got = scanAll(in, trackCount, &next);
    ASSERT_EQ(0x2A, next);
    ASSERT_EQ(want.extent.firstNoteTick, got.extent.firstNoteTick);
    ASSERT_EQ(want.extent.lastEndTick, got.extent.lastEndTick);
    ASSERT_EQ(want.tempoMap.entries.size(), got.tempoMap.entries.size());
    for (size_t i = 0; i < want.tempoMap.entries.size(); ++i) {
      ASSERT_EQ(want.tempoMap.entries[i].tick, got.tempoMap.entries[i].tick) << "change " << i;
      ASSERT_EQ(want.tempoMap.entries[i].tempo, got.tempoMap.entries[i].tempo) << "change " << i;
    }
  }
}
