#include "estimate/extended.h"

#include <cmath>

#ifndef __SIZEOF_INT128__
#error "the exact arithmetic needs unsigned __int128 (GCC or Clang on a 64-bit target)"
#endif

namespace {

// 128-bit integers are a GCC and Clang extension; __extension__ keeps -Wpedantic quiet about it.
__extension__ typedef unsigned __int128 U128;
__extension__ typedef __int128 I128;

// A non-negative value mantissa x 2^exponent; mantissa 0 is zero, else its top bit is bit 63.
struct Extended {
  uint64_t mantissa = 0;
  int exponent = 0;
};

int bitLength(U128 v) {
  int n = 0;
  while (v != 0) {
    v >>= 1;
    ++n;
  }
  return n;
}

// value x 2^exponent, plus a positive amount below the lowest bit of value when sticky, rounded
// to 64 bits.
Extended roundTo64(U128 value, int exponent, bool sticky) {
  Extended out;
  if (value == 0) {
    return out;  // never met with sticky: the callers keep 62 bits below any rounding point
  }
  int bits = bitLength(value);
  if (bits <= 64) {
    out.mantissa = static_cast<uint64_t>(value << (64 - bits));
    out.exponent = exponent - (64 - bits);
    return out;
  }
  int shift = bits - 64;
  U128 kept = value >> shift;
  U128 dropped = value & ((U128{1} << shift) - 1);
  U128 half = U128{1} << (shift - 1);
  if (dropped > half || (dropped == half && (sticky || (kept & 1) != 0))) {
    ++kept;
    if (kept >> 64 != 0) {  // carried into a 65th bit
      kept >>= 1;
      ++shift;
    }
  }
  out.mantissa = static_cast<uint64_t>(kept);
  out.exponent = exponent + shift;
  return out;
}

// A finite, non-negative double exactly.
Extended fromDouble(double d) {
  if (d == 0) {
    return Extended{};
  }
  int exponent = 0;
  double fraction = std::frexp(d, &exponent);  // d = fraction x 2^exponent, fraction in [0.5, 1)
  uint64_t mantissa = static_cast<uint64_t>(std::ldexp(fraction, 53));  // exact: 53 bits
  return roundTo64(mantissa, exponent - 53, false);
}

// Rounded to 53 bits; the values met here lie far inside the range of normal doubles.
double toDouble(const Extended& x) {
  if (x.mantissa == 0) {
    return 0.0;
  }
  uint64_t kept = x.mantissa >> 11;
  uint64_t dropped = x.mantissa & 0x7FF;
  int exponent = x.exponent + 11;
  if (dropped > 0x400 || (dropped == 0x400 && (kept & 1) != 0)) {
    ++kept;
    if (kept >> 53 != 0) {
      kept >>= 1;
      ++exponent;
    }
  }
  return std::ldexp(static_cast<double>(kept), exponent);  // exact: kept has 53 bits
}

// numerator / denominator rounded once to 64 bits.
Extended quotient(uint64_t numerator, uint64_t denominator) {
  if (numerator == 0) {
    return Extended{};
  }
  // Scale so that the integer quotient has 64 bits: 2^63 <= (n x 2^k) / d < 2^64.
  int k = 63 + bitLength(denominator) - bitLength(numerator);
  U128 scaled = k >= 0 ? U128{numerator} << k : U128{numerator} >> -k;  // k >= 0 for d >= 2^0
  U128 q = scaled / denominator;
  if (q >> 63 == 0) {
    ++k;
    scaled <<= 1;
    q = scaled / denominator;
  }
  U128 r = scaled % denominator;
  if (2 * r > denominator || (2 * r == denominator && (q & 1) != 0)) {
    ++q;
    if (q >> 64 != 0) {
      q >>= 1;
      --k;
    }
  }
  return Extended{static_cast<uint64_t>(q), -k};
}

// a + b rounded to 64 bits.
Extended add(const Extended& a, const Extended& b) {
  if (a.mantissa == 0) {
    return b;
  }
  if (b.mantissa == 0) {
    return a;
  }
  const Extended& big = a.exponent >= b.exponent ? a : b;  // both mantissas have their top bit set
  const Extended& small = a.exponent >= b.exponent ? b : a;
  U128 sum = U128{big.mantissa} << 62;  // 62 spare bits below, 2 above for the carry
  int exponent = big.exponent - 62;
  int drop = exponent - small.exponent;  // bits of small below the frame of sum
  bool sticky = false;
  if (drop <= 0) {
    sum += U128{small.mantissa} << -drop;  // -drop <= 62
  } else if (drop < 64) {
    sum += small.mantissa >> drop;
    sticky = (small.mantissa & ((uint64_t{1} << drop) - 1)) != 0;
  } else {
    sticky = true;
  }
  return roundTo64(sum, exponent, sticky);
}

// The integer part, toward zero.
uint64_t truncated(const Extended& x) {
  if (x.exponent >= 0) {
    return x.mantissa << x.exponent;  // below 2^64 for every value met here
  }
  return x.exponent <= -64 ? 0 : x.mantissa >> -x.exponent;
}

// A double as signed 128-bit fixed point: d = fixed x 2^exponent, with exponent <= 0.
void toFixed(double d, I128& fixed, int& exponent) {
  int e = 0;
  double fraction = std::frexp(d, &e);
  fixed = static_cast<int64_t>(std::ldexp(fraction, 53));
  exponent = e - 53;
  if (exponent > 0) {
    fixed <<= exponent;  // d is an integer below 2^74 here
    exponent = 0;
  }
}

// value x 2^exponent rounded to 64 bits, then to a double, with its sign.
double signedToDouble(I128 value, int exponent) {
  bool negative = value < 0;
  double magnitude =
      toDouble(roundTo64(static_cast<U128>(negative ? -value : value), exponent, false));
  return negative ? -magnitude : magnitude;
}

}  // namespace

double exactAddQuotient(double total, uint64_t numerator, uint64_t denominator) {
  return toDouble(add(fromDouble(total), quotient(numerator, denominator)));
}

PlayingTime exactSplitSeconds(double total) {
  PlayingTime time;
  // total / 60 with 64 bits: the double's 53-bit mantissa divided by 60, scaled by its exponent.
  Extended whole = fromDouble(total);
  Extended byMinute = quotient(whole.mantissa >> 11, 60);
  byMinute.exponent += whole.exponent + 11;
  time.minutes = byMinute.mantissa == 0 ? 0 : truncated(byMinute);

  // rest = total - minutes x 60, exact in fixed point (total >= 60 whenever minutes >= 1, so the
  // scale stays below 2^47), rounded to 64 bits, then to a double; it may come out just below 0.
  double rest = total;
  if (time.minutes != 0) {
    I128 fixed = 0;
    int exponent = 0;
    toFixed(total, fixed, exponent);
    I128 difference = fixed - (static_cast<I128>(time.minutes * 60) << -exponent);
    rest = signedToDouble(difference, exponent);
  }
  time.seconds = static_cast<int>(rest);

  // (rest - seconds) x 10 is exact in 64 bits: 53 bits times 10.
  if (rest == 0 || std::fabs(rest) < 0x1p-60) {
    time.tenths = 0;  // under a tenth by far
    return time;
  }
  I128 fixed = 0;
  int exponent = 0;
  toFixed(rest, fixed, exponent);
  I128 fraction = fixed - (static_cast<I128>(time.seconds) << -exponent);
  I128 tenths = (fraction < 0 ? -fraction : fraction) * 10 >> -exponent;  // toward zero
  time.tenths = static_cast<int>(fraction < 0 ? -tenths : tenths);
  return time;
}

#ifdef KIVORA_HAVE_NATIVE_EXTENDED
PlayingTime nativeSplitSeconds(double total) {
  PlayingTime time;
  time.minutes = static_cast<uint64_t>(static_cast<long double>(total) / 60);
  double rest = static_cast<double>(static_cast<long double>(total) -
                                    static_cast<long double>(time.minutes) * 60);
  time.seconds = static_cast<int>(rest);
  time.tenths = static_cast<int>((static_cast<long double>(rest) - time.seconds) * 10);
  return time;
}
#endif

#if defined(KIVORA_HAVE_NATIVE_EXTENDED) && !defined(KIVORA_PORTABLE_ARITHMETIC)
PlayingTime splitSeconds(double total) {
  return nativeSplitSeconds(total);
}
#else
double addQuotient(double total, uint64_t numerator, uint64_t denominator) {
  return exactAddQuotient(total, numerator, denominator);
}

PlayingTime splitSeconds(double total) {
  return exactSplitSeconds(total);
}
#endif
