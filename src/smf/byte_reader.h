// src/smf/byte_reader.h: reads the MIDI file strictly forward, one byte at a time, block after
// block as its source hands them over. Every operation throws an SmfError, numbered by the
// operation, when the file runs out, so callers only ever see complete values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "smf/byte_source.h"
#include "smf/file_digest.h"

constexpr std::size_t READ_BLOCK_SIZE = 65536;  // bytes asked of the source at a time

struct ByteReader {
  ByteSource* source = nullptr;  // made and ended by whoever reads the file
  std::size_t next = 0;          // index in block of the next unread byte
  std::size_t filled = 0;        // bytes at block that hold file data
  uint64_t blockStart = 0;       // offset in the file of block[0]
  FileDigest* digest = nullptr;  // when set, every block fetched is added to it
  // The block being read: in scratch, or in the source's own memory until the next refill.
  const unsigned char* block = nullptr;
  // Left as it is made: only the bytes a read puts in are ever read, and zeroing 64 KB for each
  // file cost more than a small file's reading does.
  unsigned char scratch[READ_BLOCK_SIZE];
};

// Why the reading of a file stopped short: its end met inside a structure (number names the
// reading operation that met it: "1", "2", "3", "4-1", "4-2"), or a read that failed. Thrown by the
// reader's cold paths and caught where one file is read.
struct SmfError {
  enum Kind { DAMAGED, READ_ERROR };
  Kind kind = DAMAGED;
  const char* number = nullptr;  // DAMAGED only
};

// The damaged-file ending, numbered by the operation that met the end of the file.
[[noreturn]] void failCorrupt(const char* number);

// Takes the next block from the source. False at the end of the file; a read error throws.
bool refillBlock(ByteReader& reader);

// The next byte, 0 to 255, or EOF. Bytes FFh are data like any other.
inline int nextByte(ByteReader& reader) {
  if (reader.next == reader.filled && !refillBlock(reader)) {
    return EOF;
  }
  return reader.block[reader.next++];
}

// Offset in the file of the next unread byte.
inline uint64_t readerOffset(const ByteReader& reader) {
  return reader.blockStart + reader.next;
}

// skipBytes past the bytes left in the block: refills as often as needed, message (1) at the end.
void skipAcrossBlocks(ByteReader& reader, uint32_t count);

// Consumes count bytes unread; 0 consumes nothing. Message (1) if the file ends among them.
inline void skipBytes(ByteReader& reader, uint32_t count) {
  if (count <= reader.filled - reader.next) {
    reader.next += count;
    return;
  }
  skipAcrossBlocks(reader, count);
}

// One byte, 0 to 255. Message (2) at the end of the file.
inline uint8_t readByte(ByteReader& reader) {
  int c = nextByte(reader);
  if (c == EOF) {
    failCorrupt("2");
  }
  return static_cast<uint8_t>(c);
}

// One byte read where skipBytes(1) would skip it: message (1) at the end of the file.
inline uint8_t readSkippedByte(ByteReader& reader) {
  int c = nextByte(reader);
  if (c == EOF) {
    failCorrupt("1");
  }
  return static_cast<uint8_t>(c);
}

// count bytes read as count calls of readByte would read them; those before the first zero byte
// are appended to kept unless it is null, so a text costs no more memory than it shows. Message
// (2) if the file ends among them. Copies whole runs of the block at a time.
void readBytes(ByteReader& reader, uint32_t count, std::string* kept);

// n bytes, most significant first, 32-bit arithmetic: with n above 4 the earliest bytes are shifted
// out; n of 0 reads nothing and gives 0. Message (3) at the end of the file.
uint32_t readBigEndian(ByteReader& reader, uint16_t n);

// A variable-length quantity: 7 bits per byte, high bit set on every byte but the last. Read to its
// end however long; bits shifted past 32 are lost. Message (4-1) at the end of the file before its
// first byte, (4-2) before a later one.
inline uint32_t readVarLen(ByteReader& reader) {
  int c = nextByte(reader);
  if (c == EOF) {
    failCorrupt("4-1");
  }
  uint32_t value = static_cast<uint32_t>(c) & 0x7F;
  while (c & 0x80) {  // high bit set: another byte follows
    c = nextByte(reader);
    if (c == EOF) {
      failCorrupt("4-2");
    }
    value = (value << 7) | (static_cast<uint32_t>(c) & 0x7F);
  }
  return value;
}

// Consumes count bytes, or those left before the end of the file, which is no damage here: the
// bytes consumed. A read that fails throws as ever.
uint64_t skipUpTo(ByteReader& reader, uint64_t count);

// A 4-byte big-endian field of a chunk header (a chunk type, the header chunk's length) read where
// the file may end as under skipBytes(4): message (1).
uint32_t readChunkField(ByteReader& reader);
