/*
 * Supplies bytes in blocks from a descriptor, from memory, or from one then the other; success
 * with size 0 means the end.
 */
#include "smf/byte_source.h"

#include <unistd.h>

#include <cerrno>

bool DescriptorSource::read(std::size_t n, ByteSpan* result, unsigned char* scratch) {
  ssize_t got;
  do {
    got = ::read(fd_, scratch, n);
  } while (got < 0 && errno == EINTR);  // a signal is no failure of the file
  if (got < 0) {
    return false;
  }
  result->data = scratch;
  result->size = static_cast<std::size_t>(got);
  return true;
}

bool MemorySource::read(std::size_t n, ByteSpan* result, unsigned char*) {
  const std::size_t size = n < left_ ? n : left_;
  // No copy: the span points into the source's memory.
  result->data = at_;
  result->size = size;
  at_ += size;
  left_ -= size;
  return true;
}

bool PrefixedSource::read(std::size_t n, ByteSpan* result, unsigned char* scratch) {
  read_.read(n, result, scratch);  // memory never fails
  // Blocks never span both: a 10-byte prefix gives 10, and the next call reads rest_.
  return result->size != 0 || rest_.read(n, result, scratch);
}
