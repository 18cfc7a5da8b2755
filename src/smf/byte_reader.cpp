#include "smf/byte_reader.h"

#include <cstdlib>

#include "cli/output.h"

namespace {

// "このMIDIファイルは破壊されている可能性があります。チェックして下さい。(%s)": the number of
// the operation that met the end of the file. No line end.
constexpr char CORRUPT_LINE[] =
    "\x82\xB1\x82\xCCMIDI\x83t\x83@\x83"
    "C\x83\x8B\x82\xCD\x94j\x89\xF3\x82\xB3\x82\xEA\x82\xC4\x82\xA2\x82\xE9\x89\xC2\x94\x5C\x90\xAB"
    "\x82\xAA\x82\xA0\x82\xE8\x82\xDC\x82\xB7\x81"
    "B\x83`\x83"
    "F\x83"
    "b\x83N\x82\xB5\x82\xC4\x89\xBA\x82\xB3\x82\xA2\x81"
    "B(%s)";

}  // namespace

void failCorrupt(const char* number) {
  printFixed(CORRUPT_LINE, number);
  std::exit(1);  // flushes stdout and closes the input file
}

bool refillBlock(ByteReader& reader) {
  reader.next = 0;
  reader.filled = std::fread(reader.block, 1, READ_BLOCK_SIZE, reader.file);
  return reader.filled != 0;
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
      kept->append(reinterpret_cast<const char*>(reader.block + reader.next), run);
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
