// src/estimate/extended.h: the estimate's few operations with a 64-bit significand (the x87
// extended format), rounding to nearest, ties to even. Two paths give the same bits: native long
// double where it has a 64-bit significand, and integer arithmetic everywhere else.
#pragma once

#include <cfloat>
#include <cstdint>

#if LDBL_MANT_DIG == 64
#define KIVORA_HAVE_NATIVE_EXTENDED 1
#endif

// The estimate split for printing, each field truncated toward zero.
struct PlayingTime {
  uint64_t minutes = 0;  // never wrapped: up to about 1.2e9
  int seconds = 0;       // 0 to 59
  int tenths = 0;        // tenths of a second, 0 to 9
};

// Minutes = total / 60 formed with 64 bits, truncated; rest = total - minutes x 60 with 64 bits,
// then a double; seconds = rest truncated; tenths = (rest - seconds) x 10 with 64 bits, truncated.
PlayingTime splitSeconds(double total);

// The integer path, built on every platform; the functions above use it unless long double is the
// x87 extended format (or KIVORA_PORTABLE_ARITHMETIC asks for it).
double exactAddQuotient(double total, uint64_t numerator, uint64_t denominator);
PlayingTime exactSplitSeconds(double total);

#ifdef KIVORA_HAVE_NATIVE_EXTENDED
// The same with native long double. Inline: the estimate adds one quotient per tempo change.
inline double nativeAddQuotient(double total, uint64_t numerator, uint64_t denominator) {
  long double q = static_cast<long double>(numerator) / static_cast<long double>(denominator);
  return static_cast<double>(static_cast<long double>(total) + q);
}
PlayingTime nativeSplitSeconds(double total);
#endif

// total + numerator / denominator: the quotient of the two integers rounded once to 64 bits, the
// sum formed with 64 bits, then rounded to a double. total >= 0; numerator < 2^64; denominator
// from 1 to 2^63.
#if defined(KIVORA_HAVE_NATIVE_EXTENDED) && !defined(KIVORA_PORTABLE_ARITHMETIC)
inline double addQuotient(double total, uint64_t numerator, uint64_t denominator) {
  return nativeAddQuotient(total, numerator, denominator);
}
#else
double addQuotient(double total, uint64_t numerator, uint64_t denominator);
#endif
