// tests/support/arith_sequences.h: the seeded inputs the estimate's arithmetic is checked on, the
// same for every check and every processor: sequences of spans as the estimate forms them, and
// totals next to the points where truncation turns on the last bit.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

struct Span {
  uint64_t numerator = 0;
  uint64_t denominator = 1;
};

constexpr uint64_t ARITH_SEED = 20261220;

// The next sequence of 1 to 4 spans: ticks per quarter note and SMPTE time bases, spans up to
// FFFFFFFFh (short ones common), tempos up to FFFFFFh.
inline std::vector<Span> nextSpanSequence(std::mt19937_64& random) {
  uint64_t kind = random() % 10;
  uint64_t division = 1 + random() % 0x7FFF;
  uint64_t ticksPerFrame = 1 + random() % 255;
  std::vector<Span> spans(1 + random() % 4);
  for (Span& s : spans) {
    uint64_t span = random() >> (32 + random() % 32);
    uint64_t tempo = random() >> (40 + random() % 24);
    s = Span{span * tempo, division * 1000000};
    if (kind == 0) {
      s = Span{span * 1001, 30000 * ticksPerFrame};  // 29.97 frames per second
    } else if (kind == 1) {
      s = Span{span, (24 + random() % 7) * ticksPerFrame};
    }
  }
  return spans;
}

// Doubles next to every tenth of the first hour and next to whole minutes, and a few far out.
inline std::vector<double> splitPoints() {
  std::vector<double> points;
  for (int k = 0; k < 36000; ++k) {
    double d = k % 600 == 0 ? k / 10 : k / 10.0;  // whole minutes exactly
    for (int step = 0; step < 3; ++step) {
      d = std::nextafter(d, 0.0);
    }
    for (int step = 0; step < 7; ++step, d = std::nextafter(d, 1e300)) {
      points.push_back(d);
    }
  }
  for (double d : {59.999999999999993, 3599.9999999999995, 7.2057589726183425e10, 1e-12, 0x1p-70,
                   60.0 * 1200959828 + 46.18}) {
    points.push_back(d);
  }
  return points;
}
