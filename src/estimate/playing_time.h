// src/estimate/playing_time.h: converts the span from the song's first note-on to its last
// end-of-track into seconds, following the tempo changes of every track in time order, and splits
// it into the minutes, seconds and tenths the report prints.
#pragma once

#include <cstdint>

#include "estimate/extended.h"
#include "smf/scan_state.h"

// False for a division that gives no time base: 0 ticks per quarter note, or an SMPTE time base
// with 0 ticks per frame.
bool timeBaseUsable(uint16_t division);

// Seconds from extent.firstNoteTick to extent.lastEndTick, 0 if the end lies before the first note.
// Ticks per quarter note: each span between tempo changes adds tempo x span / (division x 10^6),
// the quotient rounded once to a 64-bit significand and added to the double total with a 64-bit
// significand. SMPTE time base: one quotient, span / (frames per second x ticks per frame).
// The division must be usable.
// The map is put into time order first: it is not used again.
double playingSeconds(uint16_t division, TempoMap& tempoMap, const SongExtent& extent);

// The estimate of a file whose tracks are all read, or why there is none.
struct Estimate {
  enum Outcome { ESTIMATED, NO_NOTES, BAD_TIME_BASE };
  Outcome outcome = ESTIMATED;
  double seconds = 0.0;  // ESTIMATED only
  PlayingTime time;      // seconds split, each field truncated
};

// No note-on seen, or a division that gives no time base, is the outcome; else the estimate.
Estimate estimatePlayingTime(const MidiHeader& header, ScanState& state);
