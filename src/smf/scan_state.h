// src/smf/scan_state.h: the records one run fills while it reads the file: the header values, and
// what the track scan collects for the playing-time estimate and the report.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

// The three 16-bit values of the header chunk, big-endian in the file.
struct MidiHeader {
  uint16_t format = 0;
  uint16_t trackCount = 0;  // every announced track is read: 0 to 65535
  // Ticks per quarter note, or SMPTE frames and ticks when the top bit is set.
  uint16_t division = 0;
};

constexpr uint32_t DEFAULT_TEMPO = 500000;  // microseconds per quarter note (120 beats per minute)
constexpr uint32_t NO_NOTE_TICK = 0xFFFFFFFF;  // firstNoteTick until a note-on is seen

struct TempoChange {
  uint32_t tick = 0;   // absolute tick, counted from the start of its own track
  uint32_t tempo = 0;  // microseconds per quarter note, the event's 24-bit value
};

// Tempo changes in the order the file holds them, track after track. Grows with the file (every
// change takes at least six bytes of it) in blocks, never copied whole: 8 bytes a change.
struct TempoMap {
  std::deque<TempoChange> entries;
};

struct SongExtent {
  uint32_t firstNoteTick = NO_NOTE_TICK;  // smallest first note-on tick over all tracks
  uint32_t lastEndTick = 0;               // largest end-of-track tick over all tracks
};

// The three text meta events of which the first of the whole file is shown: types 01h, 02h, 03h.
enum class TextKind { TEXT, COPYRIGHT, TITLE };
constexpr int TEXT_KINDS = 3;

// Only the first text (type 1), copyright notice (2) and sequence/track name (3) of the whole file
// is shown.
struct TextShown {
  bool text = false;
  bool copyright = false;
  bool title = false;
};

struct ScanState {
  TempoMap tempoMap;
  SongExtent extent;
  TextShown textShown;
  std::string firstTexts[TEXT_KINDS];  // by TextKind, each up to its first zero byte
  std::vector<uint16_t> timeSignatures;  // in file order: nn in the high byte, dd in the low one
};
