/*
 * Checks the contract shared by the byte sources: read returns true with a span of at most n
 * bytes, true with an empty span at the end, and false only on failure. The sources tested are a
 * memory buffer, a descriptor, and a descriptor preceded by bytes already taken from it. Pipes
 * stand in for files, as they let a test decide what each read can find.
 */
#include "smf/byte_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/midi_bytes.h"

TEST(ByteSource, MemoryHandsItsBytesOverInPlaceThenNone) {
  const Bytes in = hex("00 01 02 03 04 05 06 07 08 09");
  MemorySource source(in.data(), in.size());
  unsigned char scratch[4];
  // Ten bytes taken four at a time; the second zero shows that reading again after the end gives
  // the end again.
  const std::size_t want[] = {4, 4, 2, 0, 0};  // at most n a time, then the end, which stays
  std::size_t at = 0;
  for (std::size_t size : want) {
    SCOPED_TRACE(at);
    ByteSpan got;
    ASSERT_TRUE(source.read(sizeof scratch, &got, scratch));
    EXPECT_EQ(size, got.size);
    // At the end only the size counts, so the pointer is not checked.
    if (size > 0) {
      EXPECT_EQ(in.data() + at, got.data) << "copied, not handed over";
    }
    at += got.size;
  }
}

TEST(ByteSource, DescriptorGivesWhatEachReadGetsAndTheEnd) {
  // A pipe gives a read what has been written so far: a short block is data, never the end.
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  // The write end stays open here, so a source that insisted on filling all 16 bytes would block.
  ASSERT_EQ(3, write(fds[1], "abc", 3));
  DescriptorSource source(fds[0]);
  unsigned char scratch[16];
  ByteSpan got;
  ASSERT_TRUE(source.read(sizeof scratch, &got, scratch));
  EXPECT_EQ(std::string("abc"), std::string(reinterpret_cast<const char*>(got.data), got.size));
  ASSERT_EQ(2, write(fds[1], "de", 2));
  // With the last writer gone, the read after "de" reports the end instead of waiting.
  close(fds[1]);
  ASSERT_TRUE(source.read(sizeof scratch, &got, scratch));
  EXPECT_EQ(std::string("de"), std::string(reinterpret_cast<const char*>(got.data), got.size));
  ASSERT_TRUE(source.read(sizeof scratch, &got, scratch));
  EXPECT_EQ(0u, got.size);
  close(fds[0]);
}

TEST(ByteSource, DescriptorThatCannotBeReadFails) {
  int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);  // every read fails with EBADF
  ASSERT_GE(fd, 0);
  DescriptorSource source(fd);
  unsigned char scratch[16];
  ByteSpan got;
  EXPECT_FALSE(source.read(sizeof scratch, &got, scratch));
  close(fd);
}

TEST(ByteSource, PrefixedGivesTheBytesReadThenTheRestOfTheFile) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  ASSERT_EQ(2, write(fds[1], "cd", 2));
  close(fds[1]);
  const Bytes read = hex("61 62");  // "ab", taken from the file before
  // The prefix and the rest may arrive in separate blocks.
  PrefixedSource source(read.data(), read.size(), fds[0]);
  unsigned char scratch[16];
  std::string all;
  // Three reads leave room for the prefix, the rest and one more; an empty span appends nothing.
  // Only the joined bytes are compared, not how they were divided.
  for (int i = 0; i < 3; ++i) {
    ByteSpan got;
    ASSERT_TRUE(source.read(sizeof scratch, &got, scratch));
    all.append(reinterpret_cast<const char*>(got.data), got.size);
  }
  EXPECT_EQ("abcd", all);
  ByteSpan end;
  ASSERT_TRUE(source.read(sizeof scratch, &end, scratch));
  EXPECT_EQ(0u, end.size);
  close(fds[0]);
}
