// tests/support/fingerprint_files.h: one piece of music written in many ways, and changed in one
// point each, for the fingerprint's tests (tests/e2e/record_test.cpp); kivora_midigen fingerprints
// DIR writes them, so that tests/fingerprint_oracle.py can give their fingerprints apart from the
// program.
#pragma once

#include <string>
#include <vector>

#include "support/midi_bytes.h"

// One note: absolute ticks at division 96, channel, key, velocity of its note-on.
struct TestNote {
  uint32_t on;
  uint32_t off;
  uint8_t channel;
  uint8_t key;
  uint8_t velocity;
};

// How the notes of a track are written.
struct NoteWriting {
  uint32_t scale = 1;          // every tick times this
  bool runningStatus = false;  // the status byte left out where it repeats
  bool offAsOn = false;        // note-offs as 9nh with velocity 0, else as 8nh with velocity 40h
  bool extras = false;         // a program change, controllers, pitch bend and texts among them
};

using TempoChanges = std::vector<std::pair<uint32_t, uint32_t>>;  // tick at division 96, tempo

// A track of the notes and tempo changes, events in time order (at one tick the tempo first, then
// note-offs, then note-ons), ended at the last event.
inline Bytes noteTrack(const std::vector<TestNote>& notes, const NoteWriting& how,
                       const TempoChanges& tempoChanges = {}) {
  struct Event {
    uint32_t tick;
    int order;
    uint8_t status, key, velocity;
    uint32_t tempo;
  };
  std::vector<Event> events;
  for (const auto& c : tempoChanges) {
    events.push_back({c.first * how.scale, -1, 0xFF, 0, 0, c.second});
  }
  for (const TestNote& n : notes) {
    events.push_back(
        {n.on * how.scale, 1, static_cast<uint8_t>(0x90 | n.channel), n.key, n.velocity, 0});
    events.push_back({n.off * how.scale, 0,
                      static_cast<uint8_t>((how.offAsOn ? 0x90 : 0x80) | n.channel), n.key,
                      static_cast<uint8_t>(how.offAsOn ? 0x00 : 0x40), 0});
  }
  for (size_t i = 1; i < events.size(); ++i) {  // insertion sort: stable, by tick then order
    for (size_t j = i; j > 0; --j) {
      const Event& a = events[j - 1];
      const Event& b = events[j];
      if (a.tick < b.tick || (a.tick == b.tick && a.order <= b.order)) {
        break;
      }
      std::swap(events[j - 1], events[j]);
    }
  }
  Bytes out;
  if (how.extras) {
    out = metaEvent(0, 0x03, text("Part")) + hex("00 C0 05  00 B0 07 64  00 F0 03 7E 01 F7");
  }
  uint32_t tick = 0;
  uint8_t running = 0;
  for (const Event& e : events) {
    if (e.status == 0xFF) {
      out = out + tempoEvent(e.tick - tick, e.tempo);  // running status stays
      tick = e.tick;
      continue;
    }
    out = out + varLen(e.tick - tick);
    if (!how.runningStatus || e.status != running) {
      out.push_back(e.status);
    }
    out = out + Bytes{e.key, e.velocity};
    running = e.status;
    tick = e.tick;
    if (how.extras) {  // each in the same delta's place: no note moves
      out = out + hex("00 E0 00 40") + metaEvent(0, 0x05, text("la"));
      running = 0xE0;
    }
  }
  return track(out + endOfTrack(0));
}

inline Bytes tempoTrack(const TempoChanges& changes, uint32_t scale) {
  Bytes out;
  uint32_t tick = 0;
  for (const auto& c : changes) {
    out = out + tempoEvent(c.first * scale - tick, c.second);
    tick = c.first * scale;
  }
  return track(out + endOfTrack(0));
}

// The music: two tracks of notes (the second on channel 1 with a note over the others), a tempo
// of 500000 restated at 0 and 400000 from tick 192.
inline std::vector<TestNote> melody() {
  return {{0, 96, 0, 0x3C, 64}, {96, 192, 0, 0x40, 80}, {192, 384, 0, 0x43, 90}};
}
inline std::vector<TestNote> bass() {
  return {{0, 384, 1, 0x30, 50}, {384, 480, 1, 0x30, 51}};
}
inline TempoChanges tempos() {
  return {{0, 500000}, {192, 400000}};
}

struct FingerprintFile {
  std::string name;
  Bytes bytes;
};

// The same music however written: each of these has the fingerprint of "format 1".
inline std::vector<FingerprintFile> sameMusicFiles() {
  const NoteWriting plain;
  NoteWriting running;
  running.runningStatus = true;
  NoteWriting offAsOn;
  offAsOn.offAsOn = true;
  NoteWriting tripled;
  tripled.scale = 3;
  NoteWriting extras;
  extras.extras = true;
  std::vector<TestNote> all = melody();
  for (const TestNote& n : bass()) {
    all.push_back(n);
  }
  const Bytes conductor = tempoTrack(tempos(), 1);
  return {
      {"format 1",
       header(1, 3, 96) + conductor + noteTrack(melody(), plain) + noteTrack(bass(), plain)},
      {"format 0 of the same notes", header(0, 1, 96) + noteTrack(all, plain, tempos())},
      {"tracks swapped",
       header(1, 3, 96) + noteTrack(bass(), plain) + noteTrack(melody(), plain) + conductor},
      {"every tick and the division times 3", header(1, 3, 288) + tempoTrack(tempos(), 3) +
                                                  noteTrack(melody(), tripled) +
                                                  noteTrack(bass(), tripled)},
      {"running status",
       header(1, 3, 96) + conductor + noteTrack(melody(), running) + noteTrack(bass(), running)},
      {"note-offs as note-ons of velocity 0",
       header(1, 3, 96) + conductor + noteTrack(melody(), offAsOn) + noteTrack(bass(), offAsOn)},
      {"texts, system exclusive, controllers, programs, pitch bend added",
       header(1, 3, 96) + conductor + noteTrack(melody(), extras) + noteTrack(bass(), extras)},
      {"a restated tempo", header(1, 3, 96) +
                               tempoTrack({{0, 500000}, {192, 400000}, {300, 400000}}, 1) +
                               noteTrack(melody(), plain) + noteTrack(bass(), plain)},
      {"two changes at one tick, the last kept",
       header(1, 3, 96) + tempoTrack({{0, 500000}, {192, 250000}, {192, 400000}}, 1) +
           noteTrack(melody(), plain) + noteTrack(bass(), plain)},
      {"a chunk of another type and bytes after the tracks",
       header(1, 3, 96) + conductor + chunk("XFIH", hex("01 02")) + noteTrack(melody(), plain) +
           noteTrack(bass(), plain) + hex("00 00")},
  };
}

// The music changed in one point each: every one a fingerprint of its own.
inline std::vector<FingerprintFile> changedMusicFiles() {
  const NoteWriting plain;
  const Bytes conductor = tempoTrack(tempos(), 1);
  const Bytes bassTrack = noteTrack(bass(), plain);
  auto withMelody = [&](const std::vector<TestNote>& notes) {
    return header(1, 3, 96) + conductor + noteTrack(notes, plain) + bassTrack;
  };
  std::vector<TestNote> later = melody();
  later[1].on += 1;
  later[1].off += 1;
  std::vector<TestNote> key = melody();
  key[1].key = 0x41;
  std::vector<TestNote> velocity = melody();
  velocity[1].velocity = 81;
  std::vector<TestNote> duration = melody();
  duration[2].off += 1;
  std::vector<TestNote> removed = melody();
  removed.erase(removed.begin() + 1);
  return {
      {"one onset a tick later", withMelody(later)},
      {"one key", withMelody(key)},
      {"one velocity", withMelody(velocity)},
      {"one duration", withMelody(duration)},
      {"one note removed", withMelody(removed)},
      {"one tempo value", header(1, 3, 96) + tempoTrack({{0, 500000}, {192, 400001}}, 1) +
                              noteTrack(melody(), plain) + bassTrack},
  };
}

// The music with an SMPTE time base, 25 frames a second: of 40 ticks, and of 80 with every tick
// times 2, the same in seconds.
inline std::vector<FingerprintFile> smpteFiles() {
  const NoteWriting plain;
  NoteWriting doubled;
  doubled.scale = 2;
  return {
      {"SMPTE, 25 frames of 40 ticks", header(1, 3, 0xE728) + tempoTrack(tempos(), 1) +
                                           noteTrack(melody(), plain) + noteTrack(bass(), plain)},
      {"SMPTE, 25 frames of 80 ticks, every tick times 2",
       header(1, 3, 0xE750) + tempoTrack(tempos(), 2) + noteTrack(melody(), doubled) +
           noteTrack(bass(), doubled)},
  };
}
