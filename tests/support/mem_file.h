// tests/support/mem_file.h: a FILE* over bytes in memory for unit tests of the reader and scanner.
#pragma once

#include <cstdio>

#include "support/midi_bytes.h"

struct MemFile {
  explicit MemFile(const Bytes& in) : bytes(in) {
    // fmemopen refuses a size of 0; one spare byte that the size leaves out keeps it valid.
    bytes.push_back(0);
    file = fmemopen(bytes.data(), in.size() == 0 ? 1 : in.size(), "rb");
    if (in.empty()) {
      std::fgetc(file);  // the one spare byte is consumed: the stream is at its end
    }
  }
  ~MemFile() { std::fclose(file); }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;

  Bytes bytes;
  std::FILE* file = nullptr;
};
