// src/file/xar_names.h: the names of a xar's members as its table of contents holds them, read
// by the program itself, since libarchive 3.6.2 cuts a base64 name at its first line break. Each
// entry the library gives is matched to its <file> by where its data lies in the heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The most bytes of a table of contents read, compressed or inflated (about 60,000 members): a
// larger one is not read, and the library's names stand.
constexpr uint64_t XAR_TOC_MOST = uint64_t{64} << 20;
// The most <file> elements nested in one another: a deeper one is no table read.
constexpr std::size_t XAR_NESTING_MOST = 1024;

// One <file> of the table.
struct XarMember {
  std::optional<std::string> name;  // its own name's bytes; absent where they cannot be decoded
  long parent = -1;                 // the <file> (a directory) it is in; -1 at the top
  std::string type;                 // "file", "directory", "hardlink", ...
  std::optional<uint64_t> offset;   // of its data in the heap, in bytes; absent without <data>
  uint64_t size = 0;                // its data's extracted bytes
  uint64_t inode = 0;               // as <inode> gives it, else 0 (as the library gives it)
};

struct XarToc {
  uint64_t heapStart = 0;          // offset in the file of the heap: past the header and the table
  std::vector<XarMember> members;  // in the table's order
  // The files not yet matched to an entry of the library: with data by their data's offset,
  // without by their inode.
  std::multimap<uint64_t, std::size_t> byOffset;
  std::multimap<uint64_t, std::size_t> byInode;
};

// Reads the table of the xar at fd: a header of 28 bytes or more (big-endian: "xar!", the
// header's size in 16 bits, the version in 16, the table's compressed and inflated sizes in 64
// each, the checksum's kind in 32), then the table, zlib-compressed XML. zlibScope is a handle of
// dlopen in whose scope zlib's inflate is found. False, and toc empty, where the table cannot be
// had whole (no xar, too large, cut, damaged, a stream whose sizes are not those of the header,
// no XML that this reads).
bool readXarToc(int fd, void* zlibScope, XarToc& toc);

// Reads the inflated table: every <file> within <toc>, nested for directories, with its <name>
// (enctype="base64": base64 of the name's bytes), <type>, <inode> and <data> <offset> and <size>.
// False, and toc empty, where the XML is not well nested.
bool parseXarToc(const std::string& xml, XarToc& toc);

// The full path (directory names and the name, joined by '/') of the file the library's entry
// is, and takes it out of the files not yet matched: one of size bytes whose data is at dataAt in
// the heap, or, without data, one of that inode. libraryName (may be null) chooses among files that
// look alike: the library's name is the path or a start of it. False where no file of the table
// matches, or several that the library's name does not tell apart.
bool takeXarName(XarToc& toc, std::optional<uint64_t> dataAt, uint64_t size, uint64_t inode,
                 const char* libraryName, std::string& path);
