/*
 * Checks digestTogether, which computes the MD5 sums of several messages in one call, against
 * published values and against the digest taken one message at a time. A DigestJob points at its
 * message and receives the sum, so the messages must stay in place until the call returns. Both
 * tests are skipped when no digest is available.
 */
#include "smf/file_digest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// The reference for the grouped digests: start, add the whole message in one piece, finish. A
// failed start is recorded but does not stop the caller.
std::string digestOne(const std::vector<unsigned char>& bytes) {
  FileDigest digest;
  EXPECT_TRUE(startDigest(digest));
  addToDigest(digest, bytes.data(), bytes.size());
  return finishDigest(digest);
}

// Bytes of a simple generator, so that every message differs from its neighbours.
std::vector<unsigned char> bytesOf(std::size_t size, uint32_t seed) {
  std::vector<unsigned char> bytes(size);
  for (unsigned char& byte : bytes) {
    seed = seed * 1664525 + 1013904223;  // wraps at 2^32 on purpose
    // Takes the top byte because the low bits of such a generator repeat after short periods.
    byte = static_cast<unsigned char>(seed >> 24);
  }
  return bytes;
}

TEST(DigestTogether, GivesTheKnownDigests) {
  if (!digestAvailable()) {
    GTEST_SKIP() << "built without OpenSSL";
  }
  // The test suite of RFC 1321.
  const struct {
    // Owns the bytes that the job points at, and outlives the jobs.
    std::string message;
    std::string md5;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890"
       "1234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  std::vector<DigestJob> jobs;
  for (const auto& c : cases) {
    DigestJob job;
    job.bytes = reinterpret_cast<const unsigned char*>(c.message.data());
    job.size = c.message.size();
    jobs.push_back(job);
  }
  // Takes all seven messages in one call, so lengths from 0 to 80 bytes are worked on together.
  digestTogether(jobs.data(), jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(cases[i].message);
    EXPECT_EQ(digestText(jobs[i].sum), cases[i].md5);
  }
}

// Every length around the padding's edges (55, 56, 63, 64 bytes in the last block) and long ones,
// in groups fewer than, as many as and more than the lanes, as one digest at a time gives them.
TEST(DigestTogether, AgreesWithOneAtATimeForEveryLengthAndGroup) {
  if (!digestAvailable()) {
    GTEST_SKIP() << "built without OpenSSL";
  }
  std::vector<std::vector<unsigned char>> messages;
  // MD5 adds a byte 80h and an eight-byte length: 55 bytes fill one block of 64 exactly, while 56
  // need a second. Lengths up to 200 meet these edges in several blocks.
  for (std::size_t size = 0; size <= 200; ++size) {
    messages.push_back(bytesOf(size, static_cast<uint32_t>(size)));
  }
  // Lengths on and beside multiples of 64, far longer than the others.
  for (std::size_t size : {4095u, 4096u, 65536u, 100003u, 262145u}) {
    messages.push_back(bytesOf(size, static_cast<uint32_t>(size)));
  }
  std::vector<std::string> expected;
  for (const auto& m : messages) {
    expected.push_back(digestOne(m));
  }
  // There are 206 messages, so a group of 300 takes them all at once, the shortest beside the
  // longest.
  for (std::size_t group : {1u, 2u, 7u, 8u, 9u, 17u, 300u}) {
    SCOPED_TRACE(group);
    for (std::size_t first = 0; first < messages.size(); first += group) {
      std::vector<DigestJob> jobs;
      // The last group may be short: in groups of 17, twelve are full and the last holds 2.
      for (std::size_t i = first; i < messages.size() && i < first + group; ++i) {
        DigestJob job;
        job.bytes = messages[i].data();
        job.size = messages[i].size();
        jobs.push_back(job);
      }
      digestTogether(jobs.data(), jobs.size());
      for (std::size_t i = 0; i < jobs.size(); ++i) {
        // Position i in the group is message first + i. The first mismatch ends the test and
        // prints the length of its message.
        ASSERT_EQ(digestText(jobs[i].sum), expected[first + i]) << messages[first + i].size();
      }
    }
  }
}

}  // namespace
