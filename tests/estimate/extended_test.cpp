#include "estimate/extended.h"

#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace {

uint64_t bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

std::string fields(const PlayingTime& t) {
  return std::to_string(t.minutes) + ":" + std::to_string(t.seconds) + ":" +
         std::to_string(t.tenths);
}

}  // namespace

// The figures the estimate must print come out of the integer path alone, on every platform.
TEST(Extended, ExactPathGivesTheKnownFigures) {
  struct Case {
    const char* name;
    uint64_t ticks;  // at 500000 microseconds per quarter note, division 480
    const char* want;
  };
  const Case cases[] = {
      {"0.3 s", 288, "0:0:2"},  {"1.2 s", 1152, "0:1:1"},     {"4.3 s", 4128, "0:4:2"},
      {"8.0 s", 7680, "0:8:0"}, {"75.35 s", 72336, "1:15:3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want,
              fields(exactSplitSeconds(exactAddQuotient(0.0, 500000 * c.ticks, 480000000))));
  }
  // 0.1 + 0.2 + 0.1 s over three spans, a double between them: 0.3999... shows 3 tenths.
  double total = exactAddQuotient(0.0, 500000ull * 96, 480000000);
  total = exactAddQuotient(total, 250000ull * 384, 480000000);
  total = exactAddQuotient(total, 400000ull * 120, 480000000);
  EXPECT_EQ("0:0:3", fields(exactSplitSeconds(total)));
}

#ifdef KIVORA_HAVE_NATIVE_EXTENDED

// A million seeded sequences of spans as the estimate forms them: ticks per quarter note and SMPTE
// time bases, spans up to FFFFFFFFh, tempos up to FFFFFFh. Every total and every printed field the
// same bit for bit.
TEST(Extended, PathsAgreeOnRandomSequences) {
  std::mt19937_64 random(20261220);
  const int sequences = 1000000;
  int differences = 0;
  for (int n = 0; n < sequences && differences < 5; ++n) {
    uint64_t kind = random() % 10;
    uint64_t division = 1 + random() % 0x7FFF;
    uint64_t ticksPerFrame = 1 + random() % 255;
    double exact = 0.0;
    double native = 0.0;
    int spans = 1 + static_cast<int>(random() % 4);
    for (int s = 0; s < spans; ++s) {
      uint64_t span = random() >> (32 + random() % 32);   // 0 to FFFFFFFFh, short spans common
      uint64_t tempo = random() >> (40 + random() % 24);  // 0 to FFFFFFh
      uint64_t numerator = span * tempo;
      uint64_t denominator = division * 1000000;
      if (kind == 0) {
        numerator = span * 1001;  // 29.97 frames per second
        denominator = 30000 * ticksPerFrame;
      } else if (kind == 1) {
        numerator = span;
        denominator = (24 + random() % 7) * ticksPerFrame;
      }
      exact = exactAddQuotient(exact, numerator, denominator);
      native = nativeAddQuotient(native, numerator, denominator);
      if (bits(exact) != bits(native)) {
        ADD_FAILURE() << "sequence " << n << ": " << numerator << " / " << denominator;
        ++differences;
        break;
      }
    }
    if (fields(exactSplitSeconds(exact)) != fields(nativeSplitSeconds(native))) {
      ADD_FAILURE() << "split of " << native;
      ++differences;
    }
  }
}

// Doubles next to every tenth of the first hour and next to whole minutes, where truncation turns
// on the last bit.
TEST(Extended, PathsAgreeNextToTenthsAndMinutes) {
  for (int k = 0; k < 36000; ++k) {
    double boundary = k / 10.0;
    if (k % 600 == 0) {
      boundary = k / 10;  // whole minutes, exactly
    }
    double d = boundary;
    for (int step = 0; step < 3; ++step) {
      d = std::nextafter(d, 0.0);
    }
    for (int step = 0; step < 7; ++step, d = std::nextafter(d, 1e300)) {
      ASSERT_EQ(fields(nativeSplitSeconds(d)), fields(exactSplitSeconds(d))) << d;
    }
  }
  const double large[] = {
      59.999999999999993,       3599.9999999999995, 7.2057589726183425e10, 1e-12, 0x1p-70,
      60.0 * 1200959828 + 46.18};
  for (double d : large) {
    ASSERT_EQ(fields(nativeSplitSeconds(d)), fields(exactSplitSeconds(d))) << d;
  }
}

TEST(Extended, PathsAgreeOnRoundingTies) {
  struct Case {
    double total;
    uint64_t numerator;
    uint64_t denominator;
  };
  const Case cases[] = {
      {2.0, 1, 1ull << 63},
      {1.0, 3, 1ull << 63},
      {0.5, 1, 1ull << 63},
      {0.0, ~0ull, 3},
      {0.0, ~0ull, 1},
      {1e10, 1, 7},
      {3.0, (1ull << 63) + 1, 1ull << 63},
      {0.1, 0xFFFFFFFFFFFFFull, 1000000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bits(nativeAddQuotient(c.total, c.numerator, c.denominator)),
              bits(exactAddQuotient(c.total, c.numerator, c.denominator)))
        << c.total << " + " << c.numerator << " / " << c.denominator;
  }
}

#endif
