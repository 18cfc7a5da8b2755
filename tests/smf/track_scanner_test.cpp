#include "smf/track_scanner.h"

#include <gtest/gtest.h>

#include "support/mem_file.h"

namespace {

// Scans each chunk of the bytes as one announced track and hands back the state.
ScanState scanAll(const Bytes& chunks, int tracks, uint8_t* nextByteOut = nullptr) {
  Bytes in = chunks + Bytes{0x2A};  // a marker after the last chunk
  MemFile mem(in);
  ByteReader reader{mem.file};
  ScanState state;
  for (int i = 0; i < tracks; ++i) {
    scanTrack(reader, state);
  }
  if (nextByteOut != nullptr) {
    *nextByteOut = readByte(reader);
  }
  return state;
}

}  // namespace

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
