#include "smf/fingerprint.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <vector>

namespace {

constexpr int SCALE_BITS = 14;  // 2^14: at least as many twos as any denominator holds

// The inverse of an odd number modulo 2^64. x = odd is right to 3 bits (odd x odd = 1 modulo 8);
// each Newton step x(2 - odd x) doubles the bits that are right: 6, 12, 24, 48, 96.
uint64_t inverseOfOdd(uint64_t odd) {
  uint64_t x = odd;
  for (int i = 0; i < 5; ++i) {
    x *= 2 - odd * x;
  }
  return x;
}

// numerator x 2^14 / denominator in the 2-adic integers modulo 2^64; the denominator holds 2 at
// most 14 times.
uint64_t scaleOfFraction(uint64_t numerator, uint64_t denominator) {
  int twos = 0;
  while ((denominator & 1) == 0) {
    denominator >>= 1;
    ++twos;
  }
  return (numerator * inverseOfOdd(denominator)) << (SCALE_BITS - twos);
}

bool byTick(const TempoChange& a, const TempoChange& b) {
  return a.tick < b.tick;
}

// Runs in time order that are merged in place, one after another; a map of more is sorted.
constexpr std::size_t MERGED_RUNS_MAX = 16;

// The map in time order, changes at one tick in file order: stable either way.
void putInTimeOrder(std::deque<TempoChange>& changes) {
  std::vector<std::size_t> runStarts;
  for (std::size_t i = 1; i < changes.size() && runStarts.size() <= MERGED_RUNS_MAX; ++i) {
    if (changes[i].tick < changes[i - 1].tick) {
      runStarts.push_back(i);
    }
  }
  if (runStarts.size() > MERGED_RUNS_MAX) {
    std::stable_sort(changes.begin(), changes.end(), byTick);
    return;
  }
  for (std::size_t r = 0; r < runStarts.size(); ++r) {
    std::size_t end = r + 1 < runStarts.size() ? runStarts[r + 1] : changes.size();
    std::inplace_merge(changes.begin(), changes.begin() + static_cast<std::ptrdiff_t>(runStarts[r]),
                       changes.begin() + static_cast<std::ptrdiff_t>(end), byTick);
  }
}

}  // namespace

TimeUnit timeUnitOf(uint16_t division) {
  if ((division & 0x8000) != 0) {
    return (division & 0xFF) != 0 ? TimeUnit::SECONDS : TimeUnit::TICKS;
  }
  return division != 0 ? TimeUnit::QUARTER_NOTES : TimeUnit::TICKS;
}

uint64_t timeScaleOf(uint16_t division) {
  switch (timeUnitOf(division)) {
    case TimeUnit::QUARTER_NOTES:
      return scaleOfFraction(1, division);
    case TimeUnit::SECONDS: {
      // High byte: minus the frames a second as a signed 8-bit number (1 to 128 frames); -29 is
      // 30000/1001 frames, so that a tick lasts 1001 / (30000 x ticks a frame) seconds.
      int framesByte = static_cast<int8_t>(division >> 8);
      uint64_t ticksPerFrame = division & 0xFF;
      if (framesByte == -29) {
        return scaleOfFraction(1001, 30000 * ticksPerFrame);
      }
      return scaleOfFraction(1, static_cast<uint64_t>(-framesByte) * ticksPerFrame);
    }
    case TimeUnit::TICKS:
      break;
  }
  return 1;
}

void startFingerprint(Tally& tally, uint16_t division) {
  uint64_t scale = timeScaleOf(division);
  tally.onsetScale = scale * HASH_C1;
  tally.durationScale = scale * HASH_C2;
}

std::string finishFingerprint(const Tally& tally, uint16_t division, TempoMap& tempoMap) {
  uint64_t h1 = tally.counts.notes ^ HASH_C1;
  uint64_t h2 = static_cast<uint64_t>(timeUnitOf(division)) ^ HASH_C2;
  finalizeLanes(h1, h2);
  std::deque<TempoChange>& changes = tempoMap.entries;
  putInTimeOrder(changes);
  uint32_t inForce = DEFAULT_TEMPO;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const TempoChange& change = changes[i];
    if (i + 1 < changes.size() && changes[i + 1].tick == change.tick) {
      continue;  // another at this tick comes later in the file
    }
    if (change.tempo == inForce) {
      continue;
    }
    inForce = change.tempo;
    h1 ^= change.tick * tally.onsetScale;  // V(tick) x HASH_C1, modulo 2^64
    h2 ^= uint64_t{change.tempo} * HASH_C2;
    finalizeLanes(h1, h2);
  }
  h1 ^= static_cast<uint64_t>(tally.counts.noteSum);  // the low half
  h2 ^= static_cast<uint64_t>(tally.counts.noteSum >> 64);
  finalizeLanes(h1, h2);
  char digits[33];
  std::snprintf(digits, sizeof digits, "%016llx%016llx", static_cast<unsigned long long>(h1),
                static_cast<unsigned long long>(h2));
  return digits;
}
