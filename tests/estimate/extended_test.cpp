#include "estimate/extended.h"

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/arith_sequences.h"
#include "support/mpfr_oracle.h"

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

// Each path the machine has, the integer one everywhere and native long double where it has 64
// bits, against GNU MPFR (64-bit significand, round to nearest) as the reference.
struct PathResult {
  const char* name;
  double total;
};

std::vector<PathResult> addOnEveryPath(const std::vector<double>& totals, const Span& s) {
  std::vector<PathResult> out = {
      {"integer", exactAddQuotient(totals[0], s.numerator, s.denominator)}};
#ifdef KIVORA_HAVE_NATIVE_EXTENDED
  out.push_back({"native", nativeAddQuotient(totals[1], s.numerator, s.denominator)});
#endif
  return out;
}

std::vector<std::pair<const char*, PlayingTime>> splitOnEveryPath(double total) {
  std::vector<std::pair<const char*, PlayingTime>> out = {{"integer", exactSplitSeconds(total)}};
#ifdef KIVORA_HAVE_NATIVE_EXTENDED
  out.push_back({"native", nativeSplitSeconds(total)});
#endif
  return out;
}

// A million seeded sequences of spans as the estimate forms them: every total after every span and
// every printed field the same bit for bit as MPFR's.
TEST(Extended, PathsEqualMpfrOnRandomSequences) {
  std::mt19937_64 random(ARITH_SEED);
  const int sequences = 1000000;
  int differences = 0;
  for (int n = 0; n < sequences && differences < 5; ++n) {
    double oracle = 0.0;
    std::vector<double> totals(2, 0.0);  // integer, native
    for (const Span& s : nextSpanSequence(random)) {
      oracle = mpfrAddQuotient(oracle, s.numerator, s.denominator);
      std::vector<PathResult> got = addOnEveryPath(totals, s);
      for (size_t p = 0; p < got.size(); ++p) {
        totals[p] = got[p].total;
        if (bits(got[p].total) != bits(oracle)) {
          ADD_FAILURE() << got[p].name << ", sequence " << n << ": " << s.numerator << " / "
                        << s.denominator;
          ++differences;
        }
      }
    }
    for (const auto& [name, time] : splitOnEveryPath(oracle)) {
      if (fields(time) != fields(mpfrSplitSeconds(oracle))) {
        ADD_FAILURE() << name << ": split of " << oracle;
        ++differences;
      }
    }
  }
}

// Doubles next to every tenth of the first hour and next to whole minutes, where truncation turns
// on the last bit.
TEST(Extended, PathsEqualMpfrNextToTenthsAndMinutes) {
  for (double d : splitPoints()) {
    for (const auto& [name, time] : splitOnEveryPath(d)) {
      ASSERT_EQ(fields(mpfrSplitSeconds(d)), fields(time)) << name << " at " << d;
    }
  }
}

TEST(Extended, PathsEqualMpfrOnRoundingTies) {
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
    double oracle = mpfrAddQuotient(c.total, c.numerator, c.denominator);
    for (const PathResult& r :
         addOnEveryPath({c.total, c.total}, Span{c.numerator, c.denominator})) {
      EXPECT_EQ(bits(oracle), bits(r.total))
          << r.name << ": " << c.total << " + " << c.numerator << " / " << c.denominator;
    }
  }
}
