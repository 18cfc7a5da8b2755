// src/smf/md5_lanes.h: the MD5s of several whole messages in memory at once, eight side by side
// in the lanes of the processor's 256-bit vectors (x86-64 with AVX2). One MD5 is a chain of 64
// dependent steps a 64-byte block, which leaves most of a core idle; eight chains fill it.
#pragma once

#include <cstddef>

constexpr std::size_t MD5_SIZE = 16;  // bytes of a digest

// A whole message and, once digested, its MD5.
struct DigestJob {
  const unsigned char* bytes = nullptr;
  std::size_t size = 0;
  unsigned char sum[MD5_SIZE] = {};
};

// Whether this processor runs md5Lanes: false on other processors and architectures.
bool haveMd5Lanes();

// Fills each job's sum. Only where haveMd5Lanes() is true.
void md5Lanes(DigestJob* jobs, std::size_t count);
