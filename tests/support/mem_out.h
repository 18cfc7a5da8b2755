// tests/support/mem_out.h: a FILE* that writes into memory (open_memstream), for unit tests of
// what a module prints; closes itself.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

struct MemOut {
  MemOut() { file = open_memstream(&data, &size); }
  ~MemOut() {
    std::fclose(file);
    std::free(data);
  }
  MemOut(const MemOut&) = delete;
  MemOut& operator=(const MemOut&) = delete;

  // Everything written so far.
  std::string text() {
    std::fflush(file);
    return std::string(data, size);
  }

  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* file = nullptr;
};
