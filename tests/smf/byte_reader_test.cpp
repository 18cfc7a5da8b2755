/*
 * Checks how ByteReader turns the blocks of a ByteSource into bytes, big-endian numbers and
 * variable-length quantities, and what it throws when the bytes run out. The value tests put a
 * marker byte behind the input, so a read that takes too few or too many bytes shows even when its
 * value is right. The failure tests tell the end of the file (DAMAGED, with a number naming the
 * operation) from a source that fails (READ_ERROR).
 */
#include "smf/byte_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "smf/byte_source.h"
#include "support/midi_bytes.h"

// Each byte gives its low seven bits, and a set top bit says that another follows: 81h 00h is 1 *
// 128 + 0 = 128.
TEST(ByteReader, ReadVarLenConsumesWholeQuantity) {
  struct Case {
    const char* name;
    Bytes in;
    uint32_t want;
  };
  // Five bytes carry 35 bits, of which 32 are kept: 8Fh gives 15 << 28, and the four after it fill
  // the 28 bits below. With six bytes the leading 1 would stand at bit 35, so the result is 0, yet
  // all six must be consumed.
  const Case cases[] = {
      {"zero", {0x00}, 0},
      {"largest one-byte value", {0x7F}, 127},
      {"two bytes", {0x81, 0x00}, 128},
      {"FFh is data", {0xFF, 0x7F}, 0x3FFF},
      {"largest four-byte value", {0xFF, 0xFF, 0xFF, 0x7F}, 0x0FFFFFFF},
      {"five bytes fill 32 bits", {0x8F, 0xFF, 0xFF, 0xFF, 0x7F}, 0xFFFFFFFF},
      {"six bytes, bits past 32 lost", {0x81, 0x80, 0x80, 0x80, 0x80, 0x00}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes in = c.in;
    in.push_back(0x2A);  // a marker just past the quantity
    // The source reads from this buffer in place, so the marker has to be in before its address is
    // taken.
    MemorySource mem(in.data(), in.size());
    ByteReader reader;
    reader.source = &mem;
    EXPECT_EQ(c.want, readVarLen(reader));
    EXPECT_EQ(0x2A, readByte(reader)) << "the quantity was not consumed exactly";
  }
}

TEST(ByteReader, ReadBigEndianMostSignificantFirst) {
  struct Case {
    const char* name;
    Bytes in;
    uint16_t n;
    uint32_t want;
  };
  // Each byte shifts the earlier ones up by eight: 07h A1h 20h is 7 * 65536 + 161 * 256 + 32 =
  // 500000. A count of zero reads nothing and gives 0.
  const Case cases[] = {
      {"tempo", {0x07, 0xA1, 0x20}, 3, 500000},
      {"division", {0x00, 0x60}, 2, 96},
      {"FFh FFh", {0xFF, 0xFF}, 2, 65535},
      {"four bytes", {0x12, 0x34, 0x56, 0x78}, 4, 0x12345678},
      {"five bytes shift the first out", {0x99, 0x12, 0x34, 0x56, 0x78}, 5, 0x12345678},
      {"none", {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes in = c.in;
    in.push_back(0x2A);
    MemorySource mem(in.data(), in.size());
    ByteReader reader;
    reader.source = &mem;
    EXPECT_EQ(c.want, readBigEndian(reader, c.n));
    EXPECT_EQ(0x2A, readByte(reader));
  }
}

TEST(ByteReader, ReadsByteFFAndSkipsAcrossBlocks) {
  // Long enough that the reader has to fetch several blocks, with distinct bytes on both sides of
  // the first boundary.
  Bytes in(3 * READ_BLOCK_SIZE + 10, 0x00);
  in[0] = 0xFF;
  in[READ_BLOCK_SIZE - 1] = 0x11;  // last byte of the first block
  in[READ_BLOCK_SIZE] = 0x22;      // first byte of the second
  in[in.size() - 1] = 0x33;
  MemorySource mem(in.data(), in.size());
  ByteReader reader;
  reader.source = &mem;
  EXPECT_EQ(0xFF, readByte(reader));
  // Skipping nothing must not move the reader, or the positions below would be off.
  skipBytes(reader, 0);
  // One byte is read already, so this stops at index READ_BLOCK_SIZE - 1, the last byte of the
  // block.
  skipBytes(reader, static_cast<uint32_t>(READ_BLOCK_SIZE - 2));
  EXPECT_EQ(0x11, readByte(reader));
  EXPECT_EQ(0x22, readByte(reader));
  // The reader stands at READ_BLOCK_SIZE + 1; this skip runs over the later block boundaries and
  // ends on the last byte.
  skipBytes(reader, static_cast<uint32_t>(in.size() - READ_BLOCK_SIZE - 2));
  EXPECT_EQ(0x33, readByte(reader));
}

TEST(ByteReader, EndOfFileThrowsTheOperationsNumber) {
  struct Case {
    const char* name;
    Bytes in;
    // A plain function pointer is enough, since the lambdas capture nothing.
    void (*read)(ByteReader&);
    const char* number;
  };
  // The number depends on the operation, and for readVarLen also on whether the first byte or a
  // later one is missing. Each input ends before the read is satisfied.
  const Case cases[] = {
      {"skipBytes", {0x01, 0x02}, [](ByteReader& r) { skipBytes(r, 3); }, "1"},
      {"skipBytes past a block", Bytes(READ_BLOCK_SIZE, 0),
       [](ByteReader& r) { skipBytes(r, static_cast<uint32_t>(READ_BLOCK_SIZE + 1)); }, "1"},
      {"readByte", {}, [](ByteReader& r) { readByte(r); }, "2"},
      {"readBytes", {0x01}, [](ByteReader& r) { readBytes(r, 2, nullptr); }, "2"},
      {"readBigEndian", {0x01}, [](ByteReader& r) { readBigEndian(r, 2); }, "3"},
      {"readVarLen first byte", {}, [](ByteReader& r) { readVarLen(r); }, "4-1"},
      {"readVarLen later byte", {0x81}, [](ByteReader& r) { readVarLen(r); }, "4-2"},
      {"readChunkField", {0x4D, 0x54}, [](ByteReader& r) { readChunkField(r); }, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource mem(c.in.data(), c.in.size());
    ByteReader reader;
    reader.source = &mem;
    try {
      c.read(reader);
      // Reached only if nothing was thrown; it records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << "the end of the file went unnoticed";
    } catch (const SmfError& error) {
      EXPECT_EQ(SmfError::DAMAGED, error.kind);
      // Compares the text, not the pointers.
      EXPECT_STREQ(c.number, error.number);
    }
  }
}

TEST(ByteReader, FailedReadIsNoEndOfFile) {
  // A descriptor open for writing only: every read fails (EBADF), which is no end of the file.
  int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Without a descriptor the rest would test nothing, so this ends the test.
  ASSERT_GE(fd, 0);
  DescriptorSource source(fd);
  ByteReader reader;
  reader.source = &source;
  try {
    readByte(reader);
    ADD_FAILURE() << "the failed read went unnoticed";
  } catch (const SmfError& error) {
    EXPECT_EQ(SmfError::READ_ERROR, error.kind);
  }
  close(fd);
}
