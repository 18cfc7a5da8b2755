// src/smf/fingerprint.h: a hash of the music a file holds, however it was written: the multiset of
// its notes (onset, duration, channel, key, velocity) and its effective tempo map, with positions
// as exact fractions of the file's time unit. The scanner adds each note as it ends; the finish
// folds in the tempo map and the note count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "smf/scan_state.h"

// The time unit a file's positions are given in, hashed in: quarter notes (ticks per quarter
// note), seconds (an SMPTE time base), or ticks as they are (a division that gives no time base).
enum class TimeUnit { QUARTER_NOTES = 0, SECONDS = 1, TICKS = 2 };

TimeUnit timeUnitOf(uint16_t division);

// The value of a position or duration of ticks is V = ticks x scale modulo 2^64: the exact
// fraction x of the time unit it spans (ticks / division, or in seconds ticks / (frames a second x
// ticks a frame), 29.97 frames taken as 30000/1001), times 2^14, read in the 2-adic integers
// modulo 2^64. Every denominator holds 2 at most 14 times, so V is an integer and depends on x
// alone: equal fractions give equal values whatever the division, and distinct ones below 2^32 /
// division quarter notes distinct values. For no time base the scale is 1.
uint64_t timeScaleOf(uint16_t division);

// MurmurHash3's constants and its 64-bit finalizer, a bijection of 64 bits in which every input
// bit reaches every output bit.
constexpr uint64_t HASH_C1 = 0x87C37B91114253D5;
constexpr uint64_t HASH_C2 = 0x4CF5AD432745937F;

inline uint64_t fmix64(uint64_t k) {
  k ^= k >> 33;
  k *= 0xFF51AFD7ED558CCD;
  k ^= k >> 33;
  k *= 0xC4CEB9FE1A85EC53;
  k ^= k >> 33;
  return k;
}

// MurmurHash3_x64_128's finalization of its two lanes: a bijection of 128 bits.
inline void finalizeLanes(uint64_t& h1, uint64_t& h2) {
  h1 += h2;
  h2 += h1;
  h1 = fmix64(h1);
  h2 = fmix64(h2);
  h1 += h2;
  h2 += h1;
}

// A note's third canonical word: 1 << 24 when it has a duration, the channel (0 to 15) << 16, the
// key byte << 8 and the velocity byte of its note-on.
inline uint32_t noteWord(bool ended, uint32_t slot, uint8_t velocity) {
  return (ended ? 1u << 24 : 0u) | slot << 8 | velocity;
}

// The hash of one note is h2 x 2^64 + h1 after finalizeLanes of h1 = V(onset) x HASH_C1 ^ word and
// h2 = V(duration) x HASH_C2 (0 for no duration), each product one multiplication of the ticks by
// a scale times the constant, taken once a file (Tally.onsetScale and durationScale). Added to the
// sum low + high x 2^64, the carry taken by hand.
inline void addNoteHash(uint64_t& sumLow, uint64_t& sumHigh, uint64_t onsetProduct,
                        uint64_t durationProduct, uint32_t word) {
  uint64_t h1 = onsetProduct ^ word;
  uint64_t h2 = durationProduct;
  finalizeLanes(h1, h2);
  sumLow += h1;
  sumHigh += h2 + (sumLow < h1 ? 1 : 0);  // modulo 2^64
}

// Ended notes waiting to be hashed, a batch at a time, so that the hashing is one loop the
// compiler spreads over vector lanes: each note's onset and duration in ticks and its word.
constexpr std::size_t NOTE_BATCH = 1024;
struct NoteBatch {
  uint64_t times[NOTE_BATCH];  // onset | duration << 32; left uninitialised: filled before read
  uint64_t words[NOTE_BATCH];  // each 25 bits, held as wide as the lanes that hash it
};

// A note's times as the batch holds them.
inline uint64_t noteTimes(uint32_t onsetTick, uint32_t durationTicks) {
  return uint64_t{durationTicks} << 32 | onsetTick;
}

// addNoteHash of the first count notes of the batch, as many at once as the processor's vectors
// take (the sum is the same however they are grouped).
void hashNoteBatch(const NoteBatch& batch, std::size_t count, uint64_t onsetScale,
                   uint64_t durationScale, uint64_t& sumLow, uint64_t& sumHigh);

// Sets the tally's scales for the file's division; before its first track.
void startFingerprint(Tally& tally, uint16_t division);

// The fingerprint of a file whose tracks were all read: 32 lowercase hex digits of the lanes h1
// then h2 after, from (notes ^ HASH_C1, unit ^ HASH_C2) finalized, one finalizeLanes for each
// change of the effective tempo map in time order with V(tick) x HASH_C1 and the microseconds a
// quarter x HASH_C2 xored into the lanes, and last one with the sum of the note hashes modulo
// 2^128 (low half into h1, high into h2). The effective map: of changes at one tick the last in
// file order; a change to the tempo already in force (500000 before the first) left out. A map
// of more than 16 runs in time order is sorted (stably) first; it is not used again.
std::string finishFingerprint(const Tally& tally, uint16_t division, TempoMap& tempoMap);
