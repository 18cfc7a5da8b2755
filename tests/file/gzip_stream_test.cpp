#include "file/gzip_stream.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/midi_bytes.h"

namespace {

uint32_t crc32Of(const Bytes& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
  }
  return crc ^ 0xFFFFFFFFu;
}

Bytes littleEndian(uint32_t value, int n) {
  Bytes out;
  for (int i = 0; i < n; ++i) {
    out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
  return out;
}

// Raw deflate of data in stored blocks (type 0) of at most 65535 bytes, the last one final.
Bytes storedDeflate(const Bytes& data) {
  Bytes out;
  std::size_t at = 0;
  do {
    const std::size_t n = data.size() - at < 65535 ? data.size() - at : 65535;
    out.push_back(at + n == data.size() ? 0x01 : 0x00);  // BFINAL, BTYPE 00
    out = out + littleEndian(static_cast<uint32_t>(n), 2) +
          littleEndian(static_cast<uint32_t>(~n & 0xFFFF), 2);
    out.insert(out.end(), data.begin() + static_cast<long>(at),
               data.begin() + static_cast<long>(at + n));
    at += n;
  } while (at < data.size());
  return out;
}

// A gzip member: header with the flags' fields (extra, name, comment, header CRC), the deflate
// bytes, then CRC-32 and length of data.
Bytes member(const Bytes& deflated, const Bytes& data, uint8_t flags = 0,
             bool headerCrcRight = true) {
  Bytes out = hex("1F 8B 08") + Bytes{flags} + hex("00 00 00 00  00 03");
  if (flags & 0x04) {
    out = out + hex("05 00") + text("extra");
  }
  if (flags & 0x08) {
    out = out + text("name.tar") + Bytes{0};
  }
  if (flags & 0x10) {
    out = out + text("a comment") + Bytes{0};
  }
  if (flags & 0x02) {
    out = out + littleEndian((crc32Of(out) & 0xFFFF) ^ (headerCrcRight ? 0 : 1), 2);
  }
  return out + deflated + littleEndian(crc32Of(data), 4) +
         littleEndian(static_cast<uint32_t>(data.size()), 4);
}

Bytes noise(std::size_t size, uint32_t seed) {
  Bytes out(size);
  for (uint8_t& b : out) {
    seed = seed * 1103515245u + 12345u;  // wraps at 2^32 on purpose
    b = static_cast<uint8_t>(seed >> 16);
  }
  return out;
}

struct Outcome {
  bool ok = true;
  Bytes bytes;  // every byte handed over, before a failure too
  std::string err;
};

Outcome inflateAll(const Bytes& file, Inflater inflater) {
  Outcome o;
  int fd = memfd_create("gzip", MFD_CLOEXEC);
  if (fd < 0 || write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size()) ||
      lseek(fd, 0, SEEK_SET) != 0) {
    ADD_FAILURE() << "no file in memory";
    return o;
  }
  GzipStream stream(fd, inflater);
  for (;;) {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    if (!stream.read(&data, &size, &o.err)) {
      o.ok = false;
      break;
    }
    if (size == 0) {
      break;
    }
    o.bytes.insert(o.bytes.end(), data, data + size);
  }
  close(fd);
  return o;
}

// The inflaters this machine can load: ISA-L's, and zlib from its shared library.
std::vector<Inflater> loadedInflaters() {
  std::vector<Inflater> loaded;
  std::string why;
  if (loadInflater(Inflater::ISAL, nullptr, &why)) {
    loaded.push_back(Inflater::ISAL);
  }
  void* zlib = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
  if (zlib != nullptr && loadInflater(Inflater::ZLIB, zlib, &why)) {
    loaded.push_back(Inflater::ZLIB);
  }
  return loaded;
}

}  // namespace

TEST(GzipStream, EveryInflaterGivesTheSameBytesAndFailures) {
  const std::vector<Inflater> inflaters = loadedInflaters();
  if (inflaters.empty()) {
    GTEST_SKIP() << "neither ISA-L nor zlib can be loaded";
  }
  const Bytes big = noise(300000, 7);  // spans the stream's input and output buffers
  const Bytes small = text("hello");
  const Bytes hello = hex("CB 48 CD C9 C9 07 00");  // "hello" in one fixed-Huffman block
  const Bytes one = member(storedDeflate(big), big);
  const Bytes two = member(hello, small) + member(storedDeflate(big), big);
  const Bytes all = small + big;
  Bytes badCrc = one;
  badCrc[badCrc.size() - 8] ^= 0x01;
  Bytes badLength = one;
  badLength[badLength.size() - 1] ^= 0x01;
  const std::size_t firstHeader = 10;
  struct Case {
    const char* name;
    Bytes file;
    bool ok;
    Bytes want;  // all bytes when ok; else those handed over before the failure, at least, the
                 // rest up to the failure being the start of big
  };
  const Case cases[] = {
      {"one member of stored blocks", one, true, big},
      {"a fixed-Huffman member", member(hello, small), true, small},
      {"two members", two, true, all},
      {"every header field, its CRC right", member(hello, small, 0x1E), true, small},
      {"header CRC wrong", member(hello, small, 0x1E, false), false, {}},
      {"data CRC-32 flipped", badCrc, false, big},
      {"length flipped", badLength, false, big},
      {"zeros and junk after the last member passed over", one + Bytes(100, 0) + text("junk"), true,
       big},
      {"a later header with a reserved flag ends the stream",
       member(hello, small) + hex("1F 8B 08 20 00 00 00 00 00 03 03 00"), true, small},
      {"cut in the first header: no member", Bytes(one.begin(), one.begin() + 6), true, {}},
      {"cut in a later header: the stream ends there",
       member(hello, small) + Bytes(one.begin(), one.begin() + 4), true, small},
      {"cut in the deflate data", Bytes(one.begin(), one.begin() + 150000), false,
       Bytes(big.begin(), big.begin() + 140000)},
      {"cut just after the header", Bytes(one.begin(), one.begin() + firstHeader), false, {}},
      {"cut in the trailer", Bytes(one.begin(), one.end() - 3), false, big},
      {"cut after the deflate data", Bytes(one.begin(), one.end() - 8), false, big},
      {"deflate block of the reserved type 3", member(hex("07 00"), {}), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Outcome> outcomes;
    for (Inflater inflater : inflaters) {
      outcomes.push_back(inflateAll(c.file, inflater));
      const Outcome& o = outcomes.back();
      EXPECT_EQ(c.ok, o.ok) << o.err;
      if (c.ok) {
        EXPECT_TRUE(o.bytes == c.want) << o.bytes.size() << " bytes, not " << c.want.size();
      } else {
        EXPECT_FALSE(o.err.empty());
        ASSERT_GE(o.bytes.size(), c.want.size());
        EXPECT_TRUE(std::equal(c.want.begin(), c.want.end(), o.bytes.begin()));
        ASSERT_LE(o.bytes.size(), big.size());
        EXPECT_TRUE(std::equal(o.bytes.begin(), o.bytes.end(), big.begin()))
            << "bytes handed over that the file does not hold";
      }
    }
    for (const Outcome& o : outcomes) {
      EXPECT_EQ(outcomes[0].err, o.err) << "the inflaters fail alike";
      EXPECT_TRUE(outcomes[0].bytes == o.bytes) << "the inflaters hand over the same bytes";
    }
  }
}

TEST(GzipStream, MemberEndingWhereAReadEndsLosesNoByteOfTheNext) {
  // A Huffman-coded member whose end falls at each offset around 128 KB, where the stream's first
  // read of the file ends, then another: what the inflater reads ahead past the first member's
  // end (up to a few hundred bytes near the end of its input) belongs to the next header.
  const std::vector<Inflater> inflaters = loadedInflaters();
  const Bytes small = text("hello");
  const Bytes hello = member(hex("CB 48 CD C9 C9 07 00"), small);
  const Bytes longest = noise(131072, 3);
  // Every offset where the member's last bytes meet the read's end, every 8th further before.
  for (std::size_t end = 131072 - 400; end <= 131072 + 32; end += end < 131072 - 48 ? 8 : 1) {
    SCOPED_TRACE(end);
    const std::size_t stored = end - hello.size() - 18 - 5 * 2;  // wrapper, two block headers
    const Bytes data(longest.begin(), longest.begin() + static_cast<long>(stored));
    const Bytes file = member(storedDeflate(data), data) + hello + hello;
    ASSERT_EQ(end, file.size() - hello.size());
    for (Inflater inflater : inflaters) {
      const Outcome o = inflateAll(file, inflater);
      EXPECT_TRUE(o.ok) << o.err;
      EXPECT_TRUE(o.bytes == data + small + small) << o.bytes.size();
    }
  }
}
