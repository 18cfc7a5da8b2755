// src/smf/byte_source.h: where the reader's bytes come from: an open file, memory, an archive's
// member. A source hands over bytes it holds in memory of its own without copying them, and reads
// into the reader's scratch block only where it has to.
#pragma once

#include <cstddef>

// Bytes handed over by a source: size bytes at data.
struct ByteSpan {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
};

// The bytes of one file strictly forward. Its one operation fills *result with the next bytes,
// at most n (n > 0): in scratch, which holds n bytes, or in memory of the source's own that stays
// as it is until the next read. No bytes (size 0) at the end. False when the read failed, which is
// no end of the file: the bytes after it cannot be had, and what went wrong is the source's to
// keep.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual bool read(std::size_t n, ByteSpan* result, unsigned char* scratch) = 0;
};

// A file open for reading at fd, read with read(2) into the scratch; fd stays open.
class DescriptorSource : public ByteSource {
 public:
  explicit DescriptorSource(int fd) : fd_(fd) {}
  bool read(std::size_t n, ByteSpan* result, unsigned char* scratch) override;

 private:
  int fd_;
};

// Bytes held in memory by the caller, handed over in place, n at a time.
class MemorySource : public ByteSource {
 public:
  MemorySource(const unsigned char* data, std::size_t size) : at_(data), left_(size) {}
  bool read(std::size_t n, ByteSpan* result, unsigned char* scratch) override;

 private:
  const unsigned char* at_;
  std::size_t left_;
};

// Bytes already read from a file, held by the caller, then the rest of the file at fd as a
// DescriptorSource reads it.
class PrefixedSource : public ByteSource {
 public:
  PrefixedSource(const unsigned char* data, std::size_t size, int fd)
      : read_(data, size), rest_(fd) {}
  bool read(std::size_t n, ByteSpan* result, unsigned char* scratch) override;

 private:
  MemorySource read_;
  DescriptorSource rest_;
};
