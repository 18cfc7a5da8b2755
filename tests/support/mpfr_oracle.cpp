/*
 * Supplies reference values in 64-bit MPFR arithmetic: one function adds a span's quotient to the
 * running total, the other splits the finished total into minutes, seconds and tenths.
 */
#include "support/mpfr_oracle.h"

#include <mpfr.h>

namespace {

constexpr mpfr_prec_t EXTENDED_BITS = 64;

// An MPFR number of 64 bits, cleared on leaving the scope.
struct Extended64 {
  mpfr_t v;
  Extended64() { mpfr_init2(v, EXTENDED_BITS); }
  ~Extended64() { mpfr_clear(v); }
};

}  // namespace

double mpfrAddQuotient(double total, uint64_t numerator, uint64_t denominator) {
  Extended64 n, d, q, sum;
  mpfr_set_uj(n.v, numerator, MPFR_RNDN);  // exact: at most 64 bits
  mpfr_set_uj(d.v, denominator, MPFR_RNDN);
  mpfr_div(q.v, n.v, d.v, MPFR_RNDN);
  mpfr_set_d(sum.v, total, MPFR_RNDN);  // exact
  mpfr_add(sum.v, sum.v, q.v, MPFR_RNDN);
  // Quotient and sum were each rounded to 64 bits; this narrows the sum to a double, one more
  // rounding.
  return mpfr_get_d(sum.v, MPFR_RNDN);
}

PlayingTime mpfrSplitSeconds(double total) {
  PlayingTime time;
  Extended64 t, x, rest;
  mpfr_set_d(t.v, total, MPFR_RNDN);
  mpfr_div_ui(x.v, t.v, 60, MPFR_RNDN);
  time.minutes = mpfr_get_uj(x.v, MPFR_RNDZ);
  mpfr_set_uj(x.v, time.minutes, MPFR_RNDN);
  mpfr_mul_ui(x.v, x.v, 60, MPFR_RNDN);
  mpfr_sub(rest.v, t.v, x.v, MPFR_RNDN);
  double restDouble = mpfr_get_d(rest.v, MPFR_RNDN);  // rest is held as a double
  time.seconds = static_cast<int>(restDouble);
  mpfr_set_d(x.v, restDouble, MPFR_RNDN);
  mpfr_sub_si(x.v, x.v, time.seconds, MPFR_RNDN);
  // The double nearest 0.3 lies just below it, so this product stays under 3 and truncates to 2
  // tenths.
  mpfr_mul_ui(x.v, x.v, 10, MPFR_RNDN);
  time.tenths = static_cast<int>(mpfr_get_si(x.v, MPFR_RNDZ));
  return time;
}
