// tests/support/mpfr_oracle.h: the estimate's arithmetic done by GNU MPFR: every operation rounded
// to nearest with a 64-bit significand, as the x87 extended format does it, the total kept as a
// double between spans. The reference both arithmetic paths are checked against.
#pragma once

#include <cstdint>

#include "estimate/extended.h"

double mpfrAddQuotient(double total, uint64_t numerator, uint64_t denominator);
PlayingTime mpfrSplitSeconds(double total);
