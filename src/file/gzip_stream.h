// src/file/gzip_stream.h: a gzip file inflated here, member after member, for libarchive to read
// as the bare archive inside it. Each member's header is read here (FEXTRA, FNAME, FCOMMENT,
// FHCRC) and its trailer's CRC-32 and length are checked. The inflater is ISA-L's igzip where it
// can be loaded, else zlib, both found at run time; the buffers are fixed whatever the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

enum class Inflater { ISAL, ZLIB };

// Loads the inflater's calls: ISA-L's shared library (in a build that had its header), or zlib's
// from scope, a loaded library whose dependencies hold zlib (libarchive's). False, with why in
// *err, where it cannot be had.
bool loadInflater(Inflater inflater, void* scope, std::string* err);

// Whether bytes (the first of a file, size of them) start a gzip member as libarchive takes one:
// 1F 8B, method 8 (deflate) and no reserved flag bit (0xE0) set.
bool startsGzip(const unsigned char* bytes, std::size_t size);

struct GzipInflate;  // the inflater's own state

// Reads fd from its current offset to its end; fd stays open. loadInflater must have loaded the
// inflater.
class GzipStream {
 public:
  GzipStream(int fd, Inflater inflater);
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // The next inflated bytes, in *data and *size, valid until the next call: none once the last
  // member has ended (bytes after it that start no whole gzip header are passed over, as gzip
  // passes trailing garbage). False, with why in *err, for damage, a stream cut short or a read of
  // the file that failed; it stays failed.
  bool read(const unsigned char** data, std::size_t* size, std::string* err);
  // Why it failed; empty while it has not.
  const std::string& failure() const { return failure_; }

 private:
  enum Stage { HEADER, BODY, TRAILER, END, FAILED };
  enum Header { MEMBER, NO_MEMBER, BAD_HEADER };

  int nextInputByte(std::string* err);  // 0 to 255, -1 at the end, -2 on a failed read
  bool fill(std::string* err);
  Header readHeader(std::string* err);
  int headerByte(uint32_t& crc, std::string* err);  // nextInputByte, added to the header's CRC
  int passOptionalFields(unsigned char flags, uint32_t& crc, std::string* err);
  Header checkHeaderCrc(uint32_t crc, std::string* err);
  bool checkTrailer(std::string* err);
  bool startNextMember(std::string* err);
  bool inflateBody(std::size_t* size, std::string* err);
  bool fail(const char* why, std::string* err);

  int fd_;
  Inflater inflater_;
  Stage stage_ = HEADER;
  std::unique_ptr<unsigned char[]> in_;
  std::unique_ptr<unsigned char[]> out_;
  std::size_t inAt_ = 0;   // next unused byte of in_
  std::size_t inEnd_ = 0;  // bytes of in_ that hold the file's
  bool eof_ = false;       // the file has no more bytes
  uint32_t crc_ = 0;       // CRC-32 of the member's inflated bytes so far
  uint64_t size_ = 0;      // the member's inflated bytes so far
  std::string failure_;    // why it failed, given again to later reads
  std::unique_ptr<GzipInflate> state_;
};
