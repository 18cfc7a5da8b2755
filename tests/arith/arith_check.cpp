// kivora_arith_check: the estimate's arithmetic on this processor against GNU MPFR, for platforms
// whose test run has no MPFR of their own (aarch64 under qemu). On a host with MPFR, "oracle"
// writes MPFR's results for the seeded sequences and split points; "check", on any processor,
// computes the same with the integer path (and native long double where it has 64 bits) and
// compares every bit.
//   kivora_arith_check oracle FILE SEQUENCES
//   kivora_arith_check check FILE SEQUENCES
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "estimate/extended.h"
#include "support/arith_sequences.h"
#ifdef KIVORA_HAVE_MPFR
#include "support/mpfr_oracle.h"
#endif

namespace {

// One line of results: the total's bits and its split fields.
struct Result {
  uint64_t bits = 0;
  unsigned long long minutes = 0;
  int seconds = 0;
  int tenths = 0;
};

Result resultOf(double total, const PlayingTime& time) {
  Result r;
  std::memcpy(&r.bits, &total, sizeof r.bits);
  r.minutes = time.minutes;
  r.seconds = time.seconds;
  r.tenths = time.tenths;
  return r;
}

bool same(const Result& a, const Result& b) {
  return a.bits == b.bits && a.minutes == b.minutes && a.seconds == b.seconds &&
         a.tenths == b.tenths;
}

enum class Arithmetic { INTEGER, NATIVE, MPFR };

double addWith(Arithmetic a, double total, const Span& s) {
  switch (a) {
#ifdef KIVORA_HAVE_NATIVE_EXTENDED
    case Arithmetic::NATIVE:
      return nativeAddQuotient(total, s.numerator, s.denominator);
#endif
#ifdef KIVORA_HAVE_MPFR
    case Arithmetic::MPFR:
      return mpfrAddQuotient(total, s.numerator, s.denominator);
#endif
    default:
      return exactAddQuotient(total, s.numerator, s.denominator);
  }
}

PlayingTime splitWith(Arithmetic a, double total) {
  switch (a) {
#ifdef KIVORA_HAVE_NATIVE_EXTENDED
    case Arithmetic::NATIVE:
      return nativeSplitSeconds(total);
#endif
#ifdef KIVORA_HAVE_MPFR
    case Arithmetic::MPFR:
      return mpfrSplitSeconds(total);
#endif
    default:
      return exactSplitSeconds(total);
  }
}

// The computations, in the fixed order of the file: every sequence's total, then every split
// point.
std::vector<Result> compute(long sequences, Arithmetic a) {
  std::vector<Result> results;
  std::mt19937_64 random(ARITH_SEED);
  for (long n = 0; n < sequences; ++n) {
    double total = 0.0;
    for (const Span& s : nextSpanSequence(random)) {
      total = addWith(a, total, s);
    }
    results.push_back(resultOf(total, splitWith(a, total)));
  }
  for (double d : splitPoints()) {
    results.push_back(resultOf(d, splitWith(a, d)));
  }
  return results;
}

int check(const char* path, long sequences) {
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) {
    std::perror(path);
    return 2;
  }
  std::vector<Result> want;
  Result r;
  while (std::fscanf(f, "%" SCNx64 " %llu %d %d", &r.bits, &r.minutes, &r.seconds, &r.tenths) ==
         4) {
    want.push_back(r);
  }
  std::fclose(f);
  struct Path {
    const char* name;
    std::vector<Result> got;
  };
  std::vector<Path> paths = {{"integer", compute(sequences, Arithmetic::INTEGER)}};
#ifdef KIVORA_HAVE_NATIVE_EXTENDED
  paths.push_back({"native", compute(sequences, Arithmetic::NATIVE)});
#endif
  int failures = 0;
  for (const Path& p : paths) {
    if (p.got.size() != want.size()) {
      std::printf("%s: %zu results, the oracle has %zu\n", p.name, p.got.size(), want.size());
      return 1;
    }
    for (size_t i = 0; i < want.size() && failures < 10; ++i) {
      if (!same(p.got[i], want[i])) {
        std::printf("%s: result %zu differs from MPFR: %016" PRIx64 " vs %016" PRIx64 "\n", p.name,
                    i, p.got[i].bits, want[i].bits);
        ++failures;
      }
    }
    std::printf("%s path: %zu results %s MPFR\n", p.name, want.size(),
                failures == 0 ? "equal to" : "NOT equal to");
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kivora_arith_check oracle|check FILE SEQUENCES\n");
    return 2;
  }
  long sequences = std::strtol(argv[3], nullptr, 10);
  if (std::strcmp(argv[1], "check") == 0) {
    return check(argv[2], sequences);
  }
#ifdef KIVORA_HAVE_MPFR
  if (std::strcmp(argv[1], "oracle") == 0) {
    std::FILE* f = std::fopen(argv[2], "w");
    if (f == nullptr) {
      std::perror(argv[2]);
      return 2;
    }
    for (const Result& r : compute(sequences, Arithmetic::MPFR)) {
      std::fprintf(f, "%016" PRIx64 " %llu %d %d\n", r.bits, r.minutes, r.seconds, r.tenths);
    }
    return std::fclose(f) == 0 ? 0 : 2;
  }
#endif
  std::fprintf(stderr, "kivora_arith_check: no %s here\n", argv[1]);
  return 2;
}
