#include "estimate/playing_time.h"

#include <algorithm>
#include <cstdlib>

#include "estimate/extended.h"
#include "report/report.h"

namespace {

// The run ends here: its message (or record) is out.
[[noreturn]] void failEstimate() {
  std::exit(1);  // flushes stdout and closes the input file
}

// total + tempo x span / divisor: the product exact (below 2^56), the quotient rounded once to 64
// bits, the sum formed with 64 bits and then rounded to the double that total holds.
double addSpan(double total, uint32_t tempo, uint32_t span, uint64_t divisor) {
  return addQuotient(total, uint64_t{tempo} * span, divisor);
}

bool isSmpte(uint16_t division) {
  return (division & 0x8000) != 0;
}

double smpteSeconds(uint16_t division, uint32_t span) {
  // High byte: minus the frames per second as a signed 8-bit number; -29 is 30000/1001 (drop
  // frame).
  int framesByte = static_cast<int8_t>(division >> 8);  // top bit set: negative
  uint64_t ticksPerFrame = division & 0xFF;
  if (framesByte == -29) {
    return addSpan(0.0, 1001, span, 30000 * ticksPerFrame);
  }
  return addSpan(0.0, 1, span, static_cast<uint64_t>(-framesByte) * ticksPerFrame);
}

bool byTick(const TempoChange& a, const TempoChange& b) {
  return a.tick < b.tick;
}

// Into time order, of two at one tick the earlier in file order first, in place: the sort's
// buffer is at most half the map.
void sortInTimeOrder(std::deque<TempoChange>& changes) {
  std::stable_sort(changes.begin(), changes.end(), byTick);
}

}  // namespace

bool timeBaseUsable(uint16_t division) {
  return isSmpte(division) ? (division & 0xFF) != 0 : division != 0;
}

double playingSeconds(uint16_t division, TempoMap& tempoMap, const SongExtent& extent) {
  if (extent.lastEndTick < extent.firstNoteTick) {
    return 0.0;
  }
  if (isSmpte(division)) {
    return smpteSeconds(division, extent.lastEndTick - extent.firstNoteTick);
  }
  // Tempo changes of several tracks stand in file order; apply them in time order, the later of
  // two at one tick winning.
  if (!std::is_sorted(tempoMap.entries.begin(), tempoMap.entries.end(), byTick)) {
    sortInTimeOrder(tempoMap.entries);
  }
  const uint64_t divisor = uint64_t{division} * 1000000;
  uint32_t tempo = DEFAULT_TEMPO;
  uint32_t from = extent.firstNoteTick;  // start of the span in progress
  double total = 0.0;
  for (const TempoChange& change : tempoMap.entries) {
    if (change.tick >= extent.lastEndTick) {
      break;  // changes from the last end-of-track on add nothing
    }
    if (change.tick > extent.firstNoteTick) {
      total = addSpan(total, tempo, change.tick - from, divisor);
      from = change.tick;
    }
    tempo = change.tempo;  // at or before the first note-on a change only sets the tempo
  }
  return addSpan(total, tempo, extent.lastEndTick - from, divisor);
}

void estimatePlayingTime(const MidiHeader& header, ScanState& state) {
  const bool noteSeen = state.extent.firstNoteTick != NO_NOTE_TICK;
  reportScanned(noteSeen, state.extent.firstNoteTick, state.extent.lastEndTick,
                state.tempoMap.entries.size());
  if (!noteSeen) {
    reportNoNotes();
    failEstimate();
  }
  if (!timeBaseUsable(header.division)) {
    reportBadTimeBase();
    failEstimate();
  }
  double total = playingSeconds(header.division, state.tempoMap, state.extent);
  PlayingTime time = splitSeconds(total);
  reportPlayingTime(total, time.minutes, time.seconds, time.tenths);
}
