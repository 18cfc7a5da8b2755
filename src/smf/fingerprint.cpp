#include "smf/fingerprint.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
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

// Runs of the map in time order (as a rule one per track holding tempo changes) that are merged
// as they are read; a map of more is sorted first.
constexpr std::size_t MERGED_RUNS_MAX = 16;
constexpr uint64_t SPENT = uint64_t{1} << 32;  // above every tick: a run with nothing left

// The map's changes in time order, of two at one tick the earlier in the file first, without
// moving them: each step takes the least head of the runs.
struct TimeOrder {
  const std::deque<TempoChange>* changes = nullptr;
  std::size_t runs = 0;
  std::size_t heads[MERGED_RUNS_MAX] = {};  // index of each run's next change
  std::size_t ends[MERGED_RUNS_MAX] = {};
  uint64_t headTicks[MERGED_RUNS_MAX] = {};  // its tick, or SPENT
};

void startTimeOrder(TimeOrder& order, std::deque<TempoChange>& changes) {
  std::vector<std::size_t> runStarts{0};
  for (std::size_t i = 1; i < changes.size() && runStarts.size() <= MERGED_RUNS_MAX; ++i) {
    if (changes[i].tick < changes[i - 1].tick) {
      runStarts.push_back(i);
    }
  }
  if (runStarts.size() > MERGED_RUNS_MAX) {
    std::stable_sort(changes.begin(), changes.end(), byTick);
    runStarts.assign(1, 0);
  }
  order.changes = &changes;
  order.runs = runStarts.size();
  for (std::size_t r = 0; r < order.runs; ++r) {
    order.heads[r] = runStarts[r];
    order.ends[r] = r + 1 < order.runs ? runStarts[r + 1] : changes.size();
    order.headTicks[r] = order.heads[r] < order.ends[r] ? changes[order.heads[r]].tick : SPENT;
  }
}

// The next change in time order; null after the last.
const TempoChange* nextInTime(TimeOrder& order) {
  std::size_t least = 0;
  for (std::size_t r = 1; r < order.runs; ++r) {
    if (order.headTicks[r] < order.headTicks[least]) {  // strict: of equal ticks the earlier run
      least = r;
    }
  }
  if (order.headTicks[least] == SPENT) {
    return nullptr;
  }
  const TempoChange* change = &(*order.changes)[order.heads[least]++];
  order.headTicks[least] =
      order.heads[least] < order.ends[least] ? (*order.changes)[order.heads[least]].tick : SPENT;
  return change;
}

// Eight 64-bit lanes: GCC's vector extension, lowered to whatever the target has.
typedef uint64_t Lanes __attribute__((vector_size(64)));
constexpr std::size_t LANES = sizeof(Lanes) / sizeof(uint64_t);

}  // namespace

// x86-64 is built for its baseline, which has no 64-bit vector multiplication: the loop is also
// built for AVX2 and AVX-512 and the loader picks the one the processor runs.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#endif
void hashNoteBatch(const NoteBatch& batch, std::size_t count, uint64_t onsetScale,
                   uint64_t durationScale, uint64_t& sumLow, uint64_t& sumHigh) {
  // The low halves summed 32 bits at a time, so that no carry is looked for: at most NOTE_BATCH /
  // LANES of 32 bits to a lane stay far below 2^64.
  Lanes low = {};
  Lanes middle = {};
  Lanes high = {};
  std::size_t i = 0;
  for (; i + LANES <= count; i += LANES) {
    Lanes times;
    Lanes words;
    std::memcpy(&times, batch.times + i, sizeof times);
    std::memcpy(&words, batch.words + i, sizeof words);
    Lanes h1 = (times & 0xFFFFFFFF) * onsetScale ^ words;
    Lanes h2 = (times >> 32) * durationScale;
    h1 += h2;  // finalizeLanes, lane by lane
    h2 += h1;
    for (Lanes* k : {&h1, &h2}) {  // fmix64 of each, in place: no vector crosses a call
      *k ^= *k >> 33;
      *k *= 0xFF51AFD7ED558CCD;
      *k ^= *k >> 33;
      *k *= 0xC4CEB9FE1A85EC53;
      *k ^= *k >> 33;
    }
    h1 += h2;
    h2 += h1;
    low += h1 & 0xFFFFFFFF;
    middle += h1 >> 32;
    high += h2;
  }
  if (i > 0) {  // a short batch (a run of a few notes) has no lanes to add up
    Uint128 sum = static_cast<Uint128>(sumHigh) << 64 | sumLow;
    for (std::size_t lane = 0; lane < LANES; ++lane) {
      sum += static_cast<Uint128>(high[lane]) << 64;
      sum += static_cast<Uint128>(middle[lane]) << 32;
      sum += low[lane];
    }
    sumLow = static_cast<uint64_t>(sum);  // the low half
    sumHigh = static_cast<uint64_t>(sum >> 64);
  }
  for (; i < count; ++i) {
    addNoteHash(sumLow, sumHigh, (batch.times[i] & 0xFFFFFFFF) * onsetScale,
                (batch.times[i] >> 32) * durationScale, static_cast<uint32_t>(batch.words[i]));
  }
}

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
  TimeOrder order;
  startTimeOrder(order, tempoMap.entries);
  uint32_t inForce = DEFAULT_TEMPO;
  const TempoChange* next = nextInTime(order);
  while (next != nullptr) {
    const TempoChange& change = *next;
    next = nextInTime(order);
    if (next != nullptr && next->tick == change.tick) {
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
