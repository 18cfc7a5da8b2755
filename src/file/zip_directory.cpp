#include "file/zip_directory.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr uint64_t END_SIZE = 22;              // the end record without its comment
constexpr uint64_t LOCATOR_SIZE = 20;          // Zip64's locator, just before the end record
constexpr uint64_t ZIP64_END_SIZE = 56;        // Zip64's end record without its extensible data
constexpr uint64_t ENTRY_SIZE = 46;            // a directory entry without name, extra, comment
constexpr std::size_t WINDOW_BYTES = 1 << 20;  // bytes of the directory read at a time
constexpr uint32_t ALL_ONES = 0xFFFFFFFF;      // a 32-bit field whose value is in Zip64's

uint16_t le16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t le32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint64_t le64(const unsigned char* p) {
  return uint64_t{le32(p)} | uint64_t{le32(p + 4)} << 32;
}

bool readAt(int fd, uint64_t offset, std::size_t size, std::string& out) {
  out.resize(size);
  std::size_t done = 0;
  while (done < size) {
    ssize_t got = pread(fd, &out[done], size - done, static_cast<off_t>(offset + done));
    if (got <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// The offset of the end record: "PK" 5 6, whose comment's length (16 bits at 20) ends the file.
bool findEnd(int fd, uint64_t fileSize, uint64_t& end, std::string& record) {
  if (fileSize < END_SIZE) {
    return false;
  }
  const uint64_t from = fileSize > END_SIZE + 65535 ? fileSize - END_SIZE - 65535 : 0;
  std::string tail;
  if (!readAt(fd, from, static_cast<std::size_t>(fileSize - from), tail)) {
    return false;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(tail.data());
  for (std::size_t at = tail.size() - END_SIZE + 1; at-- > 0;) {
    if (std::memcmp(bytes + at, "PK\5\6", 4) == 0 &&
        at + END_SIZE + le16(bytes + at + 20) == tail.size()) {
      end = from + at;
      record.assign(tail, at, END_SIZE);
      return true;
    }
  }
  return false;
}

// Zip64's end record, found by its locator ("PK" 6 7, the record's offset at 8): the counts and
// the directory's place, which must end where the record begins.
bool readZip64End(ZipDirectory& dir, uint64_t end) {
  std::string locator;
  if (end < LOCATOR_SIZE + ZIP64_END_SIZE ||
      !readAt(dir.fd, end - LOCATOR_SIZE, LOCATOR_SIZE, locator)) {
    return false;
  }
  const auto* l = reinterpret_cast<const unsigned char*>(locator.data());
  if (std::memcmp(l, "PK\6\7", 4) != 0 || le32(l + 4) != 0 || le32(l + 16) > 1) {
    return false;
  }
  const uint64_t at = le64(l + 8);
  std::string record;
  if (at > end - LOCATOR_SIZE - ZIP64_END_SIZE || !readAt(dir.fd, at, ZIP64_END_SIZE, record)) {
    return false;
  }
  const auto* r = reinterpret_cast<const unsigned char*>(record.data());
  if (std::memcmp(r, "PK\6\6", 4) != 0 || le32(r + 16) != 0 || le32(r + 20) != 0 ||
      le64(r + 24) != le64(r + 32)) {
    return false;
  }
  dir.entries = le64(r + 32);
  dir.size = le64(r + 40);
  dir.start = le64(r + 48);
  return dir.start <= at && dir.size == at - dir.start;
}

// Makes the size bytes at dir.at stand in the window; false past the directory's end.
bool haveBytes(ZipDirectory& dir, uint64_t size, const unsigned char*& bytes) {
  const uint64_t end = dir.start + dir.size;
  if (dir.at + size > end || dir.at + size < dir.at) {
    return false;
  }
  if (dir.at < dir.windowStart || dir.at + size > dir.windowStart + dir.window.size()) {
    uint64_t want = size > WINDOW_BYTES ? size : WINDOW_BYTES;
    want = want < end - dir.at ? want : end - dir.at;
    if (!readAt(dir.fd, dir.at, static_cast<std::size_t>(want), dir.window)) {
      return false;
    }
    dir.windowStart = dir.at;
  }
  bytes = reinterpret_cast<const unsigned char*>(dir.window.data()) + (dir.at - dir.windowStart);
  return true;
}

// Reads the values a Zip64 field of n bytes holds into those of values that are not null, in
// their order; false when the field lacks one or gives one past 2^63 - 1, which the library
// refuses for the whole directory.
bool readZip64Values(const unsigned char* field, std::size_t n, uint64_t* const (&values)[3]) {
  std::size_t used = 0;
  for (uint64_t* value : values) {
    if (value == nullptr) {
      continue;
    }
    if (used + 8 > n) {
      return false;
    }
    *value = le64(field + used);
    if (*value > uint64_t{INT64_MAX}) {
      return false;
    }
    used += 8;
  }
  return true;
}

// Takes the sizes and offset that an entry gives as 0xFFFFFFFF from its Zip64 field (ID 0x0001),
// in the order the format fixes; false when the field lacks one or gives one past 2^63 - 1.
bool takeZip64(const unsigned char* extra, std::size_t size, uint32_t stored, uint32_t length,
               uint32_t offset, ZipEntry& entry) {
  for (std::size_t at = 0; at + 4 <= size;) {
    const uint16_t id = le16(extra + at);
    const std::size_t n = le16(extra + at + 2);
    if (at + 4 + n > size) {
      return false;
    }
    if (id == 0x0001) {
      uint64_t* const values[3] = {length == ALL_ONES ? &entry.length : nullptr,
                                   stored == ALL_ONES ? &entry.stored : nullptr,
                                   offset == ALL_ONES ? &entry.localOffset : nullptr};
      return readZip64Values(extra + at + 4, n, values);
    }
    at += 4 + n;
  }
  return stored != ALL_ONES && length != ALL_ONES && offset != ALL_ONES;
}

}  // namespace

bool openZipDirectory(int fd, uint64_t fileSize, ZipDirectory& dir) {
  dir = ZipDirectory();
  dir.fd = fd;
  uint64_t end = 0;
  std::string record;
  if (!findEnd(fd, fileSize, end, record)) {
    return false;
  }
  const auto* r = reinterpret_cast<const unsigned char*>(record.data());
  if (le16(r + 4) != 0 || le16(r + 6) != 0 || le16(r + 8) != le16(r + 10)) {
    return false;  // more than one disk
  }
  const bool zip64 = end >= LOCATOR_SIZE && readAt(fd, end - LOCATOR_SIZE, 4, record) &&
                     std::memcmp(record.data(), "PK\6\7", 4) == 0;
  if (zip64) {
    if (!readZip64End(dir, end)) {
      return false;
    }
  } else {
    dir.entries = le16(r + 10);
    dir.size = le32(r + 12);
    dir.start = le32(r + 16);
    if (dir.start > end || dir.size != end - dir.start) {
      return false;
    }
  }
  dir.at = dir.start;
  return true;
}

bool nextZipEntry(ZipDirectory& dir, ZipEntry& entry, bool& broken) {
  broken = false;
  if (dir.at == dir.start + dir.size) {
    return false;
  }
  const unsigned char* p = nullptr;
  broken = true;
  if (!haveBytes(dir, ENTRY_SIZE, p) || std::memcmp(p, "PK\1\2", 4) != 0) {
    return false;
  }
  const std::size_t nameSize = le16(p + 28);
  const std::size_t extraSize = le16(p + 30);
  const uint64_t whole = ENTRY_SIZE + nameSize + extraSize + le16(p + 32);
  if (le16(p + 34) != 0 && le16(p + 34) != 0xFFFF) {
    return false;  // on another disk
  }
  entry.madeBy = le16(p + 4);
  entry.flags = le16(p + 8);
  entry.method = le16(p + 10);
  entry.crc = le32(p + 16);
  const uint32_t stored = le32(p + 20);
  const uint32_t length = le32(p + 24);
  const uint32_t offset = le32(p + 42);
  entry.external = le32(p + 38);
  entry.stored = stored;
  entry.length = length;
  entry.localOffset = offset;
  if (!haveBytes(dir, whole, p) ||
      !takeZip64(p + ENTRY_SIZE + nameSize, extraSize, stored, length, offset, entry)) {
    return false;
  }
  entry.name.assign(reinterpret_cast<const char*>(p) + ENTRY_SIZE, nameSize);
  dir.at += whole;
  ++dir.read;
  broken = false;
  return true;
}

bool zipDirectoryInOrder(ZipDirectory& dir) {
  ZipEntry entry;
  bool broken = false;
  uint64_t next = 0;  // the least offset the next local header may have
  bool inOrder = true;
  while (inOrder && nextZipEntry(dir, entry, broken)) {
    inOrder = entry.localOffset >= next && entry.localOffset + 30 <= dir.start;
    next = entry.localOffset + 30 + entry.name.size();
  }
  inOrder = inOrder && !broken && dir.read == dir.entries;
  dir.at = dir.start;
  dir.read = 0;
  return inOrder;
}
