#include "estimate/playing_time.h"

#include <algorithm>
#include <deque>
#include <vector>

#include "estimate/extended.h"

namespace {

// total + tempo x span / divisor: the product exact (below 2^56), the quotient rounded once to 64
// bits, the sum formed with 64 bits and then rounded to the double that total holds.
// A span of no ticks (changes of several tracks at one tick) adds exactly 0: no division.
double addSpan(double total, uint32_t tempo, uint32_t span, uint64_t divisor) {
  if (span == 0) {
    return total;
  }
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
    return addQuotient(0.0, uint64_t{span} * 1001, 30000 * ticksPerFrame);
  }
  return addQuotient(0.0, span, static_cast<uint64_t>(-framesByte) * ticksPerFrame);
}

bool byTick(const TempoChange& a, const TempoChange& b) {
  return a.tick < b.tick;
}

// The sum in progress: the tempo in force, the tick its span began at, the seconds so far.
struct SpanSum {
  uint32_t tempo = DEFAULT_TEMPO;
  uint32_t from = 0;
  double total = 0.0;
};

// Applies the next change in time order. False from the last end-of-track on: the later changes
// add nothing.
bool applyChange(SpanSum& sum, const TempoChange& change, const SongExtent& extent,
                 uint64_t divisor) {
  if (change.tick >= extent.lastEndTick) {
    return false;
  }
  if (change.tick > extent.firstNoteTick) {
    sum.total = addSpan(sum.total, sum.tempo, change.tick - sum.from, divisor);
    sum.from = change.tick;
  }
  sum.tempo = change.tempo;  // at or before the first note-on a change only sets the tempo
  return true;
}

// Runs of the map in time order (as a rule one per track holding tempo changes) that are merged
// as they are read; a map of more is sorted first.
constexpr std::size_t MERGED_RUNS_MAX = 16;

// The changes of every run in time order, of two at one tick the one of the earlier run (file
// order) first, without moving them: each step takes the least head.
void applyMerged(SpanSum& sum, const std::deque<TempoChange>& changes,
                 const std::vector<std::size_t>& runStarts, const SongExtent& extent,
                 uint64_t divisor) {
  constexpr uint64_t SPENT = uint64_t{1} << 32;  // above every tick: a run with nothing left
  std::deque<TempoChange>::const_iterator heads[MERGED_RUNS_MAX];
  std::deque<TempoChange>::const_iterator ends[MERGED_RUNS_MAX];
  uint64_t headTicks[MERGED_RUNS_MAX];
  const std::size_t runs = runStarts.size();
  for (std::size_t r = 0; r < runs; ++r) {
    heads[r] = changes.begin() + static_cast<std::ptrdiff_t>(runStarts[r]);
    ends[r] = r + 1 < runs ? changes.begin() + static_cast<std::ptrdiff_t>(runStarts[r + 1])
                           : changes.end();
    headTicks[r] = heads[r]->tick;  // every run holds at least one change
  }
  for (;;) {
    std::size_t least = 0;
    for (std::size_t r = 1; r < runs; ++r) {
      if (headTicks[r] < headTicks[least]) {  // strict: of equal ticks the earlier run first
        least = r;
      }
    }
    if (headTicks[least] == SPENT || !applyChange(sum, *heads[least], extent, divisor)) {
      return;
    }
    ++heads[least];
    headTicks[least] = heads[least] == ends[least] ? SPENT : heads[least]->tick;
  }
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
  std::deque<TempoChange>& changes = tempoMap.entries;
  std::vector<std::size_t> runStarts{0};
  uint32_t previous = 0;
  std::size_t i = 0;
  for (auto it = changes.begin(); it != changes.end() && runStarts.size() <= MERGED_RUNS_MAX;
       ++it, ++i) {
    if (it->tick < previous) {
      runStarts.push_back(i);
    }
    previous = it->tick;
  }
  if (runStarts.size() > MERGED_RUNS_MAX) {
    // Stable, in place; its buffer is at most half the map.
    std::stable_sort(changes.begin(), changes.end(), byTick);
    runStarts.assign(1, 0);
  }
  const uint64_t divisor = uint64_t{division} * 1000000;
  SpanSum sum;
  sum.from = extent.firstNoteTick;
  if (runStarts.size() == 1) {
    for (const TempoChange& change : changes) {
      if (!applyChange(sum, change, extent, divisor)) {
        break;
      }
    }
  } else {
    applyMerged(sum, changes, runStarts, extent, divisor);
  }
  return addSpan(sum.total, sum.tempo, extent.lastEndTick - sum.from, divisor);
}

Estimate estimatePlayingTime(const MidiHeader& header, ScanState& state) {
  Estimate estimate;
  if (state.extent.firstNoteTick == NO_NOTE_TICK) {
    estimate.outcome = Estimate::NO_NOTES;
    return estimate;
  }
  if (!timeBaseUsable(header.division)) {
    estimate.outcome = Estimate::BAD_TIME_BASE;
    return estimate;
  }
  estimate.seconds = playingSeconds(header.division, state.tempoMap, state.extent);
  estimate.time = splitSeconds(estimate.seconds);
  return estimate;
}
