#include "smf/byte_reader.h"

#include <cstring>

// Out of line, so that the hot paths that call it stay small.
void failCorrupt(const char* number) {
  throw SmfError{SmfError::DAMAGED, number};
}

namespace {

// A read that failed is no end of the file: it has its own result, never a damage number that
// would make a good file look broken.
[[noreturn]] void failRead() {
  throw SmfError{SmfError::READ_ERROR, nullptr};
}

}  // namespace

bool refillBlock(ByteReader& reader) {
  reader.blockStart += reader.filled;
  reader.next = 0;
  reader.filled = 0;
  ByteSpan got;
  if (!reader.source->read(READ_BLOCK_SIZE, &got, reader.scratch)) {
    failRead();
  }
  reader.block = got.data;
  reader.filled = got.size;
  if (reader.digest != nullptr) {
    addToDigest(*reader.digest, reader.block, reader.filled);
  }
  return reader.filled != 0;
}

uint64_t skipUpTo(ByteReader& reader, uint64_t count) {
  uint64_t skipped = 0;
  for (;;) {
    std::size_t left = reader.filled - reader.next;
    if (count - skipped <= left) {
      reader.next += static_cast<std::size_t>(count - skipped);  // at most left
      return count;
    }
    skipped += left;
    reader.next = reader.filled;
    if (!refillBlock(reader)) {
      return skipped;
    }
  }
}

void skipAcrossBlocks(ByteReader& reader, uint32_t count) {
  for (;;) {
    std::size_t left = reader.filled - reader.next;
    if (count <= left) {
      reader.next += count;
      return;
    }
    count -= static_cast<uint32_t>(left);  // left < count, so it fits
    if (!refillBlock(reader)) {
      failCorrupt("1");
    }
  }
}

void readBytes(ByteReader& reader, uint32_t count, std::string* kept) {
  while (count > 0) {
    if (reader.next == reader.filled && !refillBlock(reader)) {
      failCorrupt("2");
    }
    std::size_t run = reader.filled - reader.next;
    if (run > count) {
      run = count;
    }
    if (kept != nullptr) {
      const unsigned char* from = reader.block + reader.next;
      const void* zero = std::memchr(from, 0, run);
      std::size_t keep =
          zero == nullptr
              ? run
              : static_cast<std::size_t>(static_cast<const unsigned char*>(zero) - from);
      kept->append(reinterpret_cast<const char*>(from), keep);
      if (zero != nullptr) {
        kept = nullptr;  // the rest is read, not kept
      }
    }
    reader.next += run;
    count -= static_cast<uint32_t>(run);  // run <= count
  }
}

uint32_t readBigEndian(ByteReader& reader, uint16_t n) {
  uint32_t value = 0;
  for (uint16_t i = 0; i < n; ++i) {
    int c = nextByte(reader);
    if (c == EOF) {
      failCorrupt("3");
    }
    value = (value << 8) | static_cast<uint32_t>(c);  // bytes past the fourth push the first out
  }
  return value;
}

uint32_t readChunkField(ByteReader& reader) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    int c = nextByte(reader);
    if (c == EOF) {
      failCorrupt("1");
    }
    value = (value << 8) | static_cast<uint32_t>(c);
  }
  return value;
}
