// src/smf/scan_state.h: the records one run fills while it reads the file: the header values, and
// what the track scan collects for the playing-time estimate and the report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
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

// Problems a reading meets, one bit each, in the order the records list them.
constexpr uint32_t PROBLEM_CHUNK_LENGTH = 1u << 0;  // end-of-track not at the chunk's declared end
constexpr uint32_t PROBLEM_EXTRA_TRACKS = 1u << 1;  // an "MTrk" chunk after the announced tracks
constexpr uint32_t PROBLEM_TRAILING_BYTES = 1u << 2;  // bytes after the tracks that form no chunk
constexpr uint32_t PROBLEM_NO_STATUS = 1u << 3;       // a data byte before any channel status
constexpr uint32_t PROBLEM_DATA_BYTE = 1u << 4;    // a channel message's data byte of 80h or above
constexpr uint32_t PROBLEM_SYSTEM_BYTE = 1u << 5;  // a status byte F1h-F6h or F8h-FEh
constexpr uint32_t PROBLEM_META_LENGTH = 1u << 6;  // 2Fh, 51h, 58h with a length byte not 0, 3, 4
constexpr uint32_t PROBLEM_STUCK_NOTE = 1u << 7;   // a note-on still sounding at its end-of-track
constexpr int PROBLEM_COUNT = 8;

constexpr std::size_t NOTE_SLOTS = 16 * 256;  // by channel << 8 | key byte

// Note-ons of one channel and key that sound at once in a track, at most; at one more the oldest
// is taken as never ended, so that a file of any number of unended note-ons costs no more memory.
constexpr uint32_t SOUNDING_MAX = 64;

// A 128-bit number: the sum of the note hashes, modulo 2^128.
__extension__ typedef unsigned __int128 Uint128;

// The note-ons of one channel and key sounding in the track, oldest first: the oldest here, the
// others in a ring of the tally's, given the slot when it first needs one. Empty when its bytes
// are zero; no member initialisers, so that a file's 4096 slots are zeroed as one block rather
// than field by field (12,288 stores).
struct NoteSlot {
  uint32_t onsetTick;  // the oldest sounding note-on's tick
  uint8_t velocity;    // and its velocity byte
  uint8_t count;       // note-ons sounding: 0 to SOUNDING_MAX
  uint16_t ring;       // 1 + the index of the slot's ring in Tally.rings; 0 for none yet
};

struct SoundingNote {
  uint32_t tick = 0;
  uint8_t velocity = 0;
};

// The sounding note-ons of a slot after its oldest, in order from first; one place of the
// SOUNDING_MAX is never used, so that an index wraps by a mask.
struct SoundingRing {
  SoundingNote notes[SOUNDING_MAX];
  uint32_t first = 0;  // index of the oldest
  // Note-ons given up and not yet met by a note-off that found no other to end: for the
  // stuck-note problem they still sound, as though every note-on were kept.
  uint64_t givenUp = 0;
};

// The counters of the notes.
struct NoteCounts {
  uint64_t notes = 0;       // note-ons (9nh) with a velocity above 0, running status included
  uint64_t sounding = 0;    // of the track's note-ons, those not yet ended
  uint64_t noteOffEnd = 0;  // 1 + the largest tick of an 8nh or a 9nh of velocity 0; 0 for none
  Uint128 noteSum = 0;      // the hashes of the notes ended or given up, modulo 2^128
};

// What only the records show: the notes, the last note-off, the problems met and the notes'
// hashes for the fingerprint. Kept only when asked; a report shows none of it.
struct Tally {
  bool kept = false;
  NoteCounts counts;
  uint32_t problems = 0;    // PROBLEM_ bits
  uint64_t chunksFrom = 0;  // file offset where the chunks after the last track read begin
  // V(ticks) x HASH_C1 and x HASH_C2 as ticks x these (see fingerprint.h), set from the division.
  uint64_t onsetScale = 0;
  uint64_t durationScale = 0;
  // The track's sounding note-ons by channel << 8 | key, NOTE_SLOTS of them when kept; all empty
  // between tracks. Rings are given slots as they need them and kept for the next tracks: at most
  // one a slot.
  std::unique_ptr<NoteSlot[]> slots;  // NOTE_SLOTS of them once kept
  uint16_t readyChannels = 0;         // bit n: channel n's 256 slots are zeroed; the others unread
  std::vector<SoundingRing> rings;
  uint64_t givenUp = 0;  // the rings' givenUp summed
};

struct ScanState {
  Tally tally;
  TempoMap tempoMap;
  SongExtent extent;
  TextShown textShown;
  std::string firstTexts[TEXT_KINDS];    // by TextKind, each up to its first zero byte
  std::vector<uint16_t> timeSignatures;  // in file order: nn in the high byte, dd in the low one
};
