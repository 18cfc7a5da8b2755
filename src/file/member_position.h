// src/file/member_position.h: where each MIDI member of a bare tar or zip lies in its file, found
// by one walk of the archive's headers (a tar's by the library, seeking past the bytes; a zip's
// central directory), and the reading of a member from its position alone, by pread. What the
// offsets cannot give exactly (a sparse member, a method other than stored or deflated, a local
// header that tells another story) is read by the library, as a walk of the archive would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "file/archive_members.h"
#include "file/zip_directory.h"

// The message of the record of an archive that changed between the walk and a member's reading.
constexpr char ARCHIVE_CHANGED[] = "the archive changed while it was read";

enum class PositionKind : uint8_t {
  BYTES = 1,     // a tar member: size bytes at offset, as they are
  ZIP = 2,       // a zip member: its local header at offset, stored or deflated
  LIBRARY = 3,   // read by the library, as the entry-th entry of the archive
  UNOPENED = 4,  // its header is wrong: a member that cannot be opened, for words
  DAMAGE = 5,    // the archive's own record, for words: nothing after it is read
};

struct MemberPosition {
  PositionKind kind = PositionKind::BYTES;
  uint64_t entry = 0;   // entries of the archive up to and with this one, every kind counted
  uint64_t offset = 0;  // BYTES: of its first byte; ZIP: of its local header
  uint64_t size = 0;    // bytes as stored
  uint64_t length = 0;  // ZIP: bytes once inflated
  uint32_t crc = 0;     // ZIP: the CRC-32 of those
  uint16_t method = 0;  // ZIP: 0 stored, 8 deflated
  uint16_t flags = 0;   // ZIP: the central directory's general-purpose flags
  std::string name;     // its name's bytes; none for DAMAGE
  std::string words;    // UNOPENED, DAMAGE: the library's words
};

// The walk of an archive's headers.
struct PositionWalk {
  ApartFormat format = ApartFormat::NONE;
  ArchiveReading* reading = nullptr;  // a tar's, walked by the library; not owned
  uint64_t fileSize = 0;
  ZipDirectory directory;  // a zip's
  bool ended = false;
};

// Starts the walk of the archive open in reading (a bare tar or zip, as membersReadApart says).
// False when its members cannot be had by position: a zip whose central directory tells no plain
// story, or a build that cannot inflate one; reading is left as it was.
bool startPositionWalk(ArchiveReading& reading, ApartFormat format, PositionWalk& walk);

// The next MIDI member's position, or a DAMAGE that ends the walk; false at the end.
bool nextPosition(PositionWalk& walk, MemberPosition& position);

// What a reader of positions keeps between members.
struct PositionReading {
  int fd = -1;  // the archive, read with pread only; not owned
  uint64_t fileSize = 0;
  ArchiveReading library;  // for what the library reads, opened at the first such member
  bool libraryOpen = false;
  std::string stored;    // a deflated member's bytes
  std::string inflated;  // and inflated
};

// Reads the member at position into result, its names into names (none for the archive's own
// record). DAMAGED: result is the archive's own record, and nothing after it is to be read.
MemberStatus readPosition(PositionReading& reading, const MemberPosition& position,
                          const ReadOptions& options, std::vector<std::string>& names,
                          FileResult& result);

// Closes the library's reading and its descriptor.
void closePositionReading(PositionReading& reading);
