#include "smf/fingerprint.h"

#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "smf/byte_source.h"
#include "smf/track_scanner.h"
#include "support/midi_bytes.h"

namespace {

// The scanned state of the bytes, each chunk one announced track, with the tally kept.
ScanState scanKept(const Bytes& tracks, int count, uint16_t division) {
  MemorySource mem(tracks.data(), tracks.size());
  ByteReader reader;
  reader.source = &mem;
  ScanState state;
  keepTally(state.tally);
  startFingerprint(state.tally, division);
  ScanEvents quiet;
  for (int i = 0; i < count; ++i) {
    scanTrack(reader, state, quiet);
  }
  return state;
}

std::string fingerprintOf(const Bytes& tracks, int count, uint16_t division = 96) {
  ScanState state = scanKept(tracks, count, division);
  return finishFingerprint(state.tally, division, state.tempoMap);
}

Bytes noteOn(uint32_t delta, uint8_t key, uint8_t velocity) {
  return varLen(delta) + Bytes{0x90, key, velocity};
}
Bytes noteOff(uint32_t delta, uint8_t key) {
  return varLen(delta) + Bytes{0x80, key, 0x40};
}

}  // namespace

TEST(Fingerprint, ValueOfAPositionIsItsFractionAlone) {
  struct Case {
    const char* name;
    uint16_t division;
    uint32_t ticks;
    uint64_t want;  // V: the fraction of the unit times 2^14, 2-adically modulo 2^64
  };
  const Case cases[] = {
      {"a quarter at 96", 96, 96, 1u << 14},
      {"a quarter at 1", 1, 1, 1u << 14},
      {"a quarter at 32767", 32767, 32767, 1u << 14},
      {"a quarter at 16384, the most twos", 16384, 16384, 1u << 14},
      {"three quarters at 480", 480, 1440, 3u << 14},
      {"a tick at 16384", 16384, 1, 1},
      {"a second at 25 frames of 40 ticks", 0xE728, 1000, 1u << 14},
      {"a second at 30 frames of 80 ticks", 0xE250, 2400, 1u << 14},
      {"1001 seconds at 29.97 frames of 100 ticks", 0xE364, 3000000, 1001u << 14},
      {"no time base: ticks as they are", 0, 5, 5},
      {"an SMPTE time base of no ticks a frame: ticks", 0xE700, 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, c.ticks * timeScaleOf(c.division));
  }
  // A third of a quarter: three of them make one, though 2^14 / 3 is no integer.
  EXPECT_EQ(uint64_t{1} << 14, 3 * timeScaleOf(3));
  EXPECT_EQ(36 * timeScaleOf(96), 180 * timeScaleOf(480)) << "three eighths either way";
  EXPECT_NE(timeScaleOf(96), timeScaleOf(97));
  EXPECT_EQ(TimeUnit::QUARTER_NOTES, timeUnitOf(96));
  EXPECT_EQ(TimeUnit::SECONDS, timeUnitOf(0xE728));
  EXPECT_EQ(TimeUnit::TICKS, timeUnitOf(0));
}

TEST(Fingerprint, NotesEndFirstInFirstOutWithinTheirTrack) {
  struct Case {
    const char* name;
    Bytes a;
    int aTracks;
    Bytes b;
    int bTracks;
    bool same;
  };
  const Case cases[] = {
      {"a note-off in the next track ends nothing",
       track(noteOn(0, 0x3C, 64) + endOfTrack(96)) + track(noteOff(96, 0x3C) + endOfTrack(0)), 2,
       track(noteOn(0, 0x3C, 64) + endOfTrack(96)) + track(endOfTrack(96)), 2, true},
      {"a note never ended is no note of any duration", track(noteOn(0, 0x3C, 64) + endOfTrack(96)),
       1, track(noteOn(0, 0x3C, 64) + noteOff(96, 0x3C) + endOfTrack(0)), 1, false},
      {"of two note-ons of one key the first ends first",
       track(noteOn(0, 0x3C, 40) + noteOn(10, 0x3C, 50) + noteOff(10, 0x3C) + noteOff(80, 0x3C) +
             endOfTrack(0)),
       1,
       track(noteOn(0, 0x3C, 40) + noteOff(20, 0x3C) + endOfTrack(0)) +
           track(noteOn(10, 0x3C, 50) + noteOff(90, 0x3C) + endOfTrack(0)),
       2, true},
      {"and not the last",
       track(noteOn(0, 0x3C, 40) + noteOn(10, 0x3C, 50) + noteOff(10, 0x3C) + noteOff(80, 0x3C) +
             endOfTrack(0)),
       1,
       track(noteOn(0, 0x3C, 40) + noteOff(100, 0x3C) + endOfTrack(0)) +
           track(noteOn(10, 0x3C, 50) + noteOff(10, 0x3C) + endOfTrack(0)),
       2, false},
      {"another channel's note-off ends nothing",
       track(noteOn(0, 0x3C, 64) + hex("60 81 3C 40") + endOfTrack(0)), 1,
       track(noteOn(0, 0x3C, 64) + endOfTrack(96)), 1, true},
      {"notes of one key in two tracks at once",
       track(noteOn(0, 0x3C, 64) + noteOff(96, 0x3C) + endOfTrack(0)) +
           track(noteOn(48, 0x3C, 70) + noteOff(96, 0x3C) + endOfTrack(0)),
       2,
       track(noteOn(48, 0x3C, 70) + noteOff(96, 0x3C) + endOfTrack(0)) +
           track(noteOn(0, 0x3C, 64) + noteOff(96, 0x3C) + endOfTrack(0)),
       2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.same, fingerprintOf(c.a, c.aTracks) == fingerprintOf(c.b, c.bTracks));
  }
}

TEST(Fingerprint, AtMostSixtyFourNoteOnsOfAKeySoundAtOnce) {
  // 70 note-ons of one key, velocities 10h up, at ticks 0 to 69, then 70 note-offs from 100: the
  // six oldest are given up as never ended, the others end in order at 100 to 163.
  Bytes many;
  for (uint8_t i = 0; i < 70; ++i) {
    many = many + noteOn(i == 0 ? 0 : 1, 0x3C, static_cast<uint8_t>(0x10 + i));
  }
  many = many + noteOff(31, 0x3C);
  for (int i = 1; i < 69; ++i) {
    many = many + noteOff(1, 0x3C);
  }
  const Bytes oneOffShort = many;
  many = many + noteOff(1, 0x3C);
  // The same notes, none of them more than 64 at once: the six in a track of their own.
  Bytes ended = varLen(6);
  Bytes givenUp;
  for (uint8_t i = 0; i < 70; ++i) {
    Bytes on = noteOn(i == 0 || i == 6 ? 0 : 1, 0x3C, static_cast<uint8_t>(0x10 + i));
    if (i < 6) {
      givenUp = givenUp + on;
    } else {
      ended = ended + Bytes(on.begin() + (i == 6 ? 1 : 0), on.end());
    }
  }
  ended = ended + noteOff(31, 0x3C);
  for (int i = 1; i < 64; ++i) {
    ended = ended + noteOff(1, 0x3C);
  }
  ScanState state = scanKept(track(many + endOfTrack(0)), 1, 96);
  EXPECT_EQ(70u, state.tally.counts.notes);
  EXPECT_EQ(0u, state.tally.problems) << "every note-on met by a note-off: none stuck";
  EXPECT_EQ(PROBLEM_STUCK_NOTE, scanKept(track(oneOffShort + endOfTrack(0)), 1, 96).tally.problems)
      << "a note-off short of the note-ons: one stuck, as though all were kept";
  EXPECT_EQ(fingerprintOf(track(ended + endOfTrack(0)) + track(givenUp + endOfTrack(0)), 2),
            finishFingerprint(state.tally, 96, state.tempoMap));

  // A million note-ons never ended, of one key and of every key of a channel: a ring a slot that
  // overflows, and no more.
  Bytes oneKey = hex("00 90");
  Bytes allKeys = hex("00 91");
  for (int i = 0; i < 1000000; ++i) {
    oneKey.insert(oneKey.end(), {0x3C, 0x40, 0x00});
    allKeys.insert(allKeys.end(), {static_cast<uint8_t>(i % 128), 0x40, 0x00});
  }
  ScanState one = scanKept(track(oneKey + Bytes{0x3C, 0x40} + endOfTrack(0)), 1, 96);
  EXPECT_EQ(1000001u, one.tally.counts.notes);
  EXPECT_EQ(1u, one.tally.rings.size());
  EXPECT_EQ(PROBLEM_STUCK_NOTE, one.tally.problems) << "given up, yet still sounding";
  ScanState all = scanKept(track(allKeys + Bytes{0x00, 0x40} + endOfTrack(0)), 1, 96);
  EXPECT_EQ(128u, all.tally.rings.size());
  EXPECT_EQ(0u, all.tally.counts.sounding) << "given up at the end of the track";
}

TEST(Fingerprint, TempoMapInTimeOrderWhateverTracksHoldIt) {
  // The same changes in one conductor track, in 3 tracks (merged) and in 20 (sorted).
  std::vector<std::pair<uint32_t, uint32_t>> changes;
  for (uint32_t i = 0; i < 20; ++i) {
    changes.push_back({i * 48, 300000 + i * 1000});
  }
  const Bytes notes = track(noteOn(0, 0x3C, 64) + noteOff(960, 0x3C) + endOfTrack(0));
  Bytes one;
  uint32_t tick = 0;
  for (const auto& c : changes) {
    one = one + tempoEvent(c.first - tick, c.second);
    tick = c.first;
  }
  const std::string want = fingerprintOf(track(one + endOfTrack(0)) + notes, 2);
  for (uint32_t tracks : {3u, 20u}) {
    SCOPED_TRACE(tracks);
    Bytes spread;
    for (uint32_t t = 0; t < tracks; ++t) {
      Bytes events;
      uint32_t at = 0;
      for (uint32_t i = t; i < changes.size(); i += tracks) {
        events = events + tempoEvent(changes[i].first - at, changes[i].second);
        at = changes[i].first;
      }
      spread = spread + track(events + endOfTrack(0));
    }
    EXPECT_EQ(want, fingerprintOf(notes + spread, static_cast<int>(tracks) + 1));
  }
  // Of changes at one tick in two tracks, the later in the file holds.
  const Bytes at192a = track(tempoEvent(192, 400000) + endOfTrack(0));
  const Bytes at192b = track(tempoEvent(0, 300000) + tempoEvent(192, 600000) + endOfTrack(0));
  const std::string later = fingerprintOf(
      notes + track(tempoEvent(0, 300000) + tempoEvent(192, 600000) + endOfTrack(0)), 2);
  EXPECT_EQ(later, fingerprintOf(notes + at192a + at192b, 3));
  EXPECT_NE(later, fingerprintOf(notes + at192b + at192a, 3));
  // The order of the changes is the music's: two swapped tempo values tell.
  std::swap(changes[3].second, changes[4].second);
  Bytes swapped;
  tick = 0;
  for (const auto& c : changes) {
    swapped = swapped + tempoEvent(c.first - tick, c.second);
    tick = c.first;
  }
  EXPECT_NE(want, fingerprintOf(track(swapped + endOfTrack(0)) + notes, 2));
}

TEST(Fingerprint, BatchOfNotesSumsAsOneByOne) {
  // The batch is hashed eight lanes at a time by whichever build of the loop the processor takes;
  // its sum must be that of the notes one by one, for any count.
  std::mt19937 random(31);
  NoteBatch batch;
  for (std::size_t i = 0; i < NOTE_BATCH; ++i) {
    batch.times[i] = noteTimes(static_cast<uint32_t>(random()),
                               i % 5 == 0 ? 0 : static_cast<uint32_t>(random()));
    batch.words[i] = static_cast<uint32_t>(random()) & 0x1FFFFFF;
  }
  const uint64_t onsetScale = timeScaleOf(480) * HASH_C1;
  const uint64_t durationScale = timeScaleOf(480) * HASH_C2;
  for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8},
                            std::size_t{9}, std::size_t{255}, NOTE_BATCH - 1, NOTE_BATCH}) {
    SCOPED_TRACE(count);
    uint64_t wantLow = ~uint64_t{0} - 7;  // a sum near 2^64: carries into the high half
    uint64_t wantHigh = 5;
    uint64_t gotLow = wantLow;
    uint64_t gotHigh = wantHigh;
    for (std::size_t i = 0; i < count; ++i) {
      addNoteHash(wantLow, wantHigh, (batch.times[i] & 0xFFFFFFFF) * onsetScale,
                  (batch.times[i] >> 32) * durationScale, static_cast<uint32_t>(batch.words[i]));
    }
    hashNoteBatch(batch, count, onsetScale, durationScale, gotLow, gotHigh);
    EXPECT_EQ(wantLow, gotLow);
    EXPECT_EQ(wantHigh, gotHigh);
  }
}

namespace {

// A note message as a shape of events writes it: its delta time, status (8nh or 9nh), key and
// velocity bytes.
struct NoteEvent {
  uint32_t delta;
  uint8_t status;
  uint8_t key;
  uint8_t velocity;
};

// The events as one track, in running status wherever the status repeats or with every status
// byte written.
Bytes noteTrack(const std::vector<NoteEvent>& events, bool runningStatus) {
  Bytes out;
  uint8_t running = 0;
  for (const NoteEvent& e : events) {
    out = out + varLen(e.delta);
    if (!runningStatus || e.status != running) {
      out.push_back(e.status);
      running = e.status;
    }
    out = out + Bytes{e.key, e.velocity};
  }
  return track(out + endOfTrack(0));
}

}  // namespace

TEST(Fingerprint, NotesInRunningStatusTallyAsWithStatusBytes) {
  // Dense runs of notes in running status are taken apart from notes with status bytes; both
  // must count, pair and hash the notes alike.
  std::mt19937 random(131);
  auto pairs = [](uint8_t status, int count, uint8_t firstKey) {
    std::vector<NoteEvent> out;
    for (int i = 0; i < count; ++i) {
      uint8_t key = static_cast<uint8_t>(firstKey + i % 5);
      out.push_back({static_cast<uint32_t>(i % 3), status, key, 0x40});
      out.push_back({0x10, status, key, 0x00});
    }
    return out;
  };
  std::vector<NoteEvent> olderSounding = {{0, 0x90, 0x3C, 0x11}};
  for (const NoteEvent& e : pairs(0x90, 40, 0x3A)) {
    olderSounding.push_back(e);  // the pairs of 3Ch end the older note-on first
  }
  std::vector<NoteEvent> chords;
  for (int i = 0; i < 30; ++i) {
    for (int key : {0x3C, 0x40, 0x43}) {
      chords.push_back({0, 0x90, static_cast<uint8_t>(key + i % 2), 0x50});
    }
    for (int key : {0x40, 0x3C, 0x43}) {
      chords.push_back({key == 0x40 ? 0x20u : 0u, 0x90, static_cast<uint8_t>(key + i % 2), 0});
    }
  }
  std::vector<NoteEvent> channels;
  for (int i = 0; i < 60; ++i) {  // runs of three events a channel, note-offs in another's run
    const uint8_t channel = static_cast<uint8_t>(i / 3 % 3);
    channels.push_back({1, static_cast<uint8_t>(0x90 | channel), 0x3C,
                        static_cast<uint8_t>(i % 2 == 0 ? 0x30 + i : 0)});
  }
  std::vector<NoteEvent> manyOfOneKey;
  for (int i = 0; i < 70; ++i) {
    manyOfOneKey.push_back({1, 0x90, 0x3C, static_cast<uint8_t>(0x10 + i)});
  }
  for (const NoteEvent& e : pairs(0x90, 10, 0x3C)) {
    manyOfOneKey.push_back(e);
  }
  for (int i = 0; i < 66; ++i) {
    manyOfOneKey.push_back({2, 0x90, 0x3C, 0});
  }
  std::vector<NoteEvent> stuck = pairs(0x90, 30, 0x30);
  stuck.insert(stuck.begin() + 17, {5, 0x90, 0x31, 0x22});
  stuck.push_back({0, 0x90, 0x45, 0x23});
  std::vector<NoteEvent> noteOffs = pairs(0x90, 20, 0x30);
  for (std::size_t i = 1; i < noteOffs.size(); i += 2) {
    noteOffs[i].status = 0x80;  // note-offs of 8nh, several in a row where keys repeat
    noteOffs[i].velocity = 0x40;
  }
  std::vector<NoteEvent> wrapping = pairs(0x90, 10, 0x30);
  wrapping.push_back({0xFFFFFE00, 0x90, 0x3C, 0x40});  // ticks wrap at 2^32 in the pairs after
  wrapping.push_back({0x10, 0x90, 0x3C, 0});
  for (const NoteEvent& e : pairs(0x90, 40, 0x30)) {
    wrapping.push_back(e);
  }
  std::vector<NoteEvent> strayNoteOffs = pairs(0x90, 20, 0x30);
  for (int i = 0; i < 40; ++i) {  // 9nh of velocity 0 twice over, as a pair's bytes lie: no note
    strayNoteOffs.push_back({static_cast<uint32_t>(i % 4), 0x90, 0x3C, 0});
  }
  for (const NoteEvent& e : pairs(0x90, 20, 0x30)) {
    strayNoteOffs.push_back(e);
  }
  std::vector<NoteEvent> mixed;  // beyond one batch of notes: random keys, channels, velocities
  for (int i = 0; i < 5000; ++i) {
    const uint8_t status = static_cast<uint8_t>(random() % 8 == 0 ? 0x81 : 0x91);
    const uint8_t velocity = static_cast<uint8_t>(random() % 2 == 0 ? 0 : 1 + random() % 127);
    mixed.push_back({static_cast<uint32_t>(random() % 16 == 0 ? 200 : random() % 0x80), status,
                     static_cast<uint8_t>(0x3C + random() % 4), velocity});
  }
  std::vector<NoteEvent> longDeltas;  // delta times of one and two bytes, as after rests
  for (int i = 0; i < 2000; ++i) {
    auto delta = [&random]() {
      return static_cast<uint32_t>(random() % 3 == 0 ? random() % 0x80 : 0x80 + random() % 0x3F80);
    };
    const uint8_t key = static_cast<uint8_t>(0x30 + random() % 6);
    longDeltas.push_back({delta(), 0x90, key, static_cast<uint8_t>(1 + random() % 127)});
    if (random() % 8 != 0) {  // else left sounding, for a later note-off of its key to end
      longDeltas.push_back({delta(), 0x90, key, 0});
    }
  }
  std::vector<NoteEvent> wrappingLong;  // pairs of two-byte durations, a batch and a wrap among
  uint32_t ticks = 0;                    // wraps at 2^32 as the scan's
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 700; ++i) {
      const uint8_t key = static_cast<uint8_t>(0x30 + i % 7);
      const uint32_t onset = static_cast<uint32_t>(i % 2);
      const uint32_t duration = 0x80 + static_cast<uint32_t>(i % 0x3F00);
      wrappingLong.push_back({onset, 0x90, key, 0x40});
      wrappingLong.push_back({duration, 0x90, key, 0});
      ticks += onset + duration;
    }
    // A rest to 2^32 - 1000h: the ticks wrap in the pairs after it.
    const uint32_t rest = 0xFFFFF000 - ticks;
    wrappingLong.push_back({rest, 0x90, 0x3C, 0x40});
    wrappingLong.push_back({0x10, 0x90, 0x3C, 0});
    ticks += rest + 0x10;
  }
  struct Case {
    const char* name;
    std::vector<NoteEvent> events;
  };
  const Case cases[] = {
      {"ticks wrapping at 2^32 among notes of two-byte durations", wrappingLong},
      {"a note-on and its note-off, keys cycling", pairs(0x90, 3000, 0x30)},
      {"notes after delta times of two bytes, some left sounding", longDeltas},
      {"a pair of a key already sounding", olderSounding},
      {"chords: note-ons, then their note-offs", chords},
      {"channels interleaved", channels},
      {"more than 64 note-ons of one key", manyOfOneKey},
      {"notes still sounding at the end of the track", stuck},
      {"note-offs of 8nh", noteOffs},
      {"ticks wrapping at 2^32 among the notes", wrapping},
      {"note-offs of a key with none sounding, one after another", strayNoteOffs},
      {"random notes", mixed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes running = noteTrack(c.events, true) + noteTrack(pairs(0x92, 3, 0x50), true);
    const Bytes written = noteTrack(c.events, false) + noteTrack(pairs(0x92, 3, 0x50), false);
    ScanState got = scanKept(running, 2, 96);
    ScanState want = scanKept(written, 2, 96);
    EXPECT_EQ(want.tally.counts.notes, got.tally.counts.notes);
    EXPECT_EQ(want.tally.counts.noteOffEnd, got.tally.counts.noteOffEnd);
    EXPECT_EQ(want.tally.problems, got.tally.problems);
    EXPECT_EQ(finishFingerprint(want.tally, 96, want.tempoMap),
              finishFingerprint(got.tally, 96, got.tempoMap));
  }
}
