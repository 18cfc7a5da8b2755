#include "smf/md5_lanes.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#if defined(__x86_64__)

namespace {

constexpr std::size_t LANES = 8;
constexpr std::size_t BLOCK = 64;  // bytes MD5 takes a step

// The chaining words of a message before its first block (RFC 1321).
constexpr uint32_t START[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

// The integer part of |sin(i + 1)| × 2^32, added in step i.
constexpr uint32_t K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// K spread over the eight lanes, so that a step adds it with one load.
struct SpreadConstants {
  alignas(32) uint32_t k[64][8];
};

constexpr SpreadConstants spreadConstants() {
  SpreadConstants spread{};
  for (int i = 0; i < 64; ++i) {
    for (int l = 0; l < 8; ++l) {
      spread.k[i][l] = K[i];
    }
  }
  return spread;
}

constexpr SpreadConstants SPREAD_K = spreadConstants();

// The left rotation of step i, in bits.
constexpr int SHIFT[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,  //
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,  //
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,  //
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

// The block's word added in step i.
constexpr int WORD[64] = {
    0, 1, 2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,  //
    1, 6, 11, 0,  5,  10, 15, 4,  9,  14, 3,  8,  13, 2,  7,  12,  //
    5, 8, 11, 14, 1,  4,  7,  10, 13, 0,  3,  6,  9,  12, 15, 2,   //
    0, 7, 14, 5,  12, 3,  10, 1,  8,  15, 6,  13, 4,  11, 2,  9,
};

// One lane's message: its whole blocks where they lie, then its last one or two blocks, made of
// the bytes after the whole blocks, 0x80, zeros and the length in bits (64 bits, little-endian).
struct LaneMessage {
  DigestJob* job = nullptr;           // null while the lane is idle
  const unsigned char* at = nullptr;  // the next whole block
  std::size_t wholeLeft = 0;
  unsigned char last[2 * BLOCK];
  std::size_t lastBlocks = 0;  // 1, or 2 where fewer than 8 bytes are left for the length
  std::size_t lastDone = 0;
};

// The chaining words of the eight lanes: word w of lane l at [w][l], as the vectors hold them.
struct LaneState {
  alignas(32) uint32_t words[4][LANES];
};

__attribute__((target("avx2"), always_inline)) inline __m256i rotateLeft(__m256i x, int bits) {
  return _mm256_or_si256(_mm256_slli_epi32(x, bits), _mm256_srli_epi32(x, 32 - bits));
}

// Eight rows of eight 32-bit words become eight columns: row r's word c moves to row c, word r.
__attribute__((target("avx2"), always_inline)) inline void transpose(__m256i* rows) {
  __m256i pairs[8];
  for (int i = 0; i < 8; i += 2) {
    pairs[i] = _mm256_unpacklo_epi32(rows[i], rows[i + 1]);
    pairs[i + 1] = _mm256_unpackhi_epi32(rows[i], rows[i + 1]);
  }
  __m256i quads[8];
  for (int i = 0; i < 8; i += 4) {
    quads[i] = _mm256_unpacklo_epi64(pairs[i], pairs[i + 2]);
    quads[i + 1] = _mm256_unpackhi_epi64(pairs[i], pairs[i + 2]);
    quads[i + 2] = _mm256_unpacklo_epi64(pairs[i + 1], pairs[i + 3]);
    quads[i + 3] = _mm256_unpackhi_epi64(pairs[i + 1], pairs[i + 3]);
  }
  for (int i = 0; i < 4; ++i) {
    rows[i] = _mm256_permute2x128_si256(quads[i], quads[i + 4], 0x20);
    rows[i + 4] = _mm256_permute2x128_si256(quads[i], quads[i + 4], 0x31);
  }
}

// One 64-byte block of each lane, at blocks[l], into the lanes' chaining words.
__attribute__((target("avx2"))) void compressBlocks(LaneState& state,
                                                    const unsigned char* const (&blocks)[LANES]) {
  __m256i m[16];  // m[j]: word j of every lane's block
  for (std::size_t l = 0; l < LANES; ++l) {
    m[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks[l]));
    m[l + 8] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks[l] + 32));
  }
  transpose(m);
  transpose(m + 8);
  __m256i w[4];
  for (int i = 0; i < 4; ++i) {
    w[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(state.words[i]));
  }
  // The table's address hidden from the optimiser, which would otherwise build each constant in a
  // general register and broadcast it, three instructions in place of one load.
  const uint32_t(*spread)[LANES] = SPREAD_K.k;
  __asm__("" : "+r"(spread));
  __m256i a = w[0], b = w[1], c = w[2], d = w[3];
  const __m256i ones = _mm256_set1_epi32(-1);
#pragma GCC unroll 64
  for (int i = 0; i < 64; ++i) {
    __m256i f;
    switch (i / 16) {
      case 0:  // (b and c) or (not b and d), as d xor (b and (c xor d))
        f = _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d)));
        break;
      case 1:  // (d and b) or (not d and c)
        f = _mm256_or_si256(_mm256_and_si256(d, b), _mm256_andnot_si256(d, c));
        break;
      case 2:
        f = _mm256_xor_si256(_mm256_xor_si256(b, c), d);
        break;
      default:  // c xor (b or not d)
        f = _mm256_xor_si256(c, _mm256_or_si256(b, _mm256_xor_si256(d, ones)));
        break;
    }
    const __m256i k = _mm256_load_si256(reinterpret_cast<const __m256i*>(spread[i]));
    const __m256i added = _mm256_add_epi32(k, m[WORD[i]]);
    f = _mm256_add_epi32(_mm256_add_epi32(f, a), added);
    a = d;
    d = c;
    c = b;
    b = _mm256_add_epi32(b, rotateLeft(f, SHIFT[i]));
  }
  const __m256i ended[4] = {a, b, c, d};
  for (int i = 0; i < 4; ++i) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(state.words[i]),
                       _mm256_add_epi32(w[i], ended[i]));
  }
}

void startLane(LaneMessage& lane, DigestJob& job, LaneState& state, std::size_t l) {
  lane.job = &job;
  lane.at = job.bytes;
  lane.wholeLeft = job.size / BLOCK;
  const std::size_t rest = job.size % BLOCK;
  std::memset(lane.last, 0, sizeof lane.last);
  if (rest != 0) {
    std::memcpy(lane.last, job.bytes + lane.wholeLeft * BLOCK, rest);
  }
  lane.last[rest] = 0x80;
  lane.lastBlocks = rest < BLOCK - 8 ? 1 : 2;
  lane.lastDone = 0;
  uint64_t bits = static_cast<uint64_t>(job.size) * 8;  // MD5 takes the length modulo 2^64
  for (std::size_t i = 0; i < 8; ++i) {
    lane.last[lane.lastBlocks * BLOCK - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
  }
  for (int w = 0; w < 4; ++w) {
    state.words[w][l] = START[w];
  }
}

const unsigned char* nextBlock(LaneMessage& lane) {
  if (lane.wholeLeft != 0) {
    const unsigned char* block = lane.at;
    lane.at += BLOCK;
    --lane.wholeLeft;
    return block;
  }
  return lane.last + BLOCK * lane.lastDone++;
}

// The lane's digest is its four chaining words, each little-endian.
void finishLane(LaneMessage& lane, const LaneState& state, std::size_t l) {
  for (int w = 0; w < 4; ++w) {
    for (int i = 0; i < 4; ++i) {
      lane.job->sum[4 * w + i] = static_cast<unsigned char>(state.words[w][l] >> (8 * i));
    }
  }
  lane.job = nullptr;
}

}  // namespace

bool haveMd5Lanes() {
  return __builtin_cpu_supports("avx2");
}

void md5Lanes(DigestJob* jobs, std::size_t count) {
  // The longest first, so that the lanes run out of work together rather than one long message
  // running alone at the end.
  std::vector<DigestJob*> order(count);
  for (std::size_t i = 0; i < count; ++i) {
    order[i] = &jobs[i];
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const DigestJob* x, const DigestJob* y) { return x->size > y->size; });
  static const unsigned char IDLE[BLOCK] = {};  // what an idle lane is given, its result unused
  LaneMessage lanes[LANES];
  LaneState state;
  std::size_t next = 0;
  for (;;) {
    const unsigned char* blocks[LANES];
    bool busy = false;
    for (std::size_t l = 0; l < LANES; ++l) {
      if (lanes[l].job == nullptr && next < count) {
        startLane(lanes[l], *order[next++], state, l);
      }
      blocks[l] = lanes[l].job != nullptr ? nextBlock(lanes[l]) : IDLE;
      busy = busy || lanes[l].job != nullptr;
    }
    if (!busy) {
      return;
    }
    compressBlocks(state, blocks);
    for (std::size_t l = 0; l < LANES; ++l) {
      if (lanes[l].job != nullptr && lanes[l].wholeLeft == 0 &&
          lanes[l].lastDone == lanes[l].lastBlocks) {
        finishLane(lanes[l], state, l);
      }
    }
  }
}

#else

bool haveMd5Lanes() {
  return false;
}

void md5Lanes(DigestJob*, std::size_t) {}

#endif
