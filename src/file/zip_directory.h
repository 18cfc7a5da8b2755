// src/file/zip_directory.h: a bare zip's central directory, read entry by entry from its file
// through a window of bounded size, so that a zip of any number of members costs the same memory.
// Only a directory that tells one plain story is taken: anything else is left to the library.
#pragma once

#include <cstdint>
#include <string>

// One entry of the central directory, its sizes and offset from the Zip64 field where the entry
// gives 0xFFFFFFFF.
struct ZipEntry {
  uint64_t localOffset = 0;  // of its local header, from the file's start
  uint64_t stored = 0;       // bytes of its data as stored
  uint64_t length = 0;       // bytes once inflated
  uint32_t crc = 0;
  uint16_t method = 0;  // 0 stored, 8 deflated, other methods the library's
  uint16_t flags = 0;   // general-purpose flags: bit 0 encrypted, bit 11 name in UTF-8
  uint16_t madeBy = 0;  // its high byte the system whose attributes external holds (3 Unix)
  uint32_t external = 0;
  std::string name;  // the name's bytes as the directory holds them
};

// The directory being read: where it lies, how many entries it says it holds, and the window.
struct ZipDirectory {
  int fd = -1;  // the archive, not owned; read with pread only
  uint64_t start = 0;
  uint64_t size = 0;
  uint64_t entries = 0;
  uint64_t read = 0;  // entries given so far
  uint64_t at = 0;    // offset in the file of the next entry
  std::string window;
  uint64_t windowStart = 0;  // offset in the file of window's first byte
};

// Finds the directory of the zip open at fd, fileSize bytes long: its end record at the very end
// of the file (after a comment of its stated length), Zip64's where the counts overflow, one disk,
// and the directory ending where the end records begin. False when it is none of those.
bool openZipDirectory(int fd, uint64_t fileSize, ZipDirectory& dir);

// The next entry; false at the end of the directory or where an entry is not whole (broken then
// tells which).
bool nextZipEntry(ZipDirectory& dir, ZipEntry& entry, bool& broken);

// Whether every entry is whole, the count is the one the end record gives, and local headers
// stand in strictly rising order below the directory: the order the library gives members in.
// Starts the directory again from its first entry.
bool zipDirectoryInOrder(ZipDirectory& dir);
