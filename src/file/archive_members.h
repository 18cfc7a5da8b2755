// src/file/archive_members.h: the MIDI members of an archive (tar, cpio, zip, 7z, ISO 9660 and
// the others libarchive reads, bare or compressed), each read in place into a result as a file of
// its own bytes would be; nothing is written to disk. libarchive is loaded when archives are first
// asked for, so that a run that reads none never pays for loading it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "file/read_file.h"

// Loads libarchive: an empty string, or why archives cannot be read (not in this build, or the
// shared library missing).
std::string loadArchiveLibrary();

// An archive being read, member after member.
struct ArchiveReading {
  void* handle = nullptr;  // the library's struct archive
  int fd = -1;             // the archive's file, not owned
  uint64_t entries = 0;     // entries passed so far, every kind counted
  std::string damage;       // the library's words on damage met, to be the next record
  uint64_t memberOffset = 0;     // bytes of the member given by readMemberBlock
  uint64_t memberSize = 0;       // its size as its header gives it; 0 when it gives none
  const char* block = nullptr;   // a block of the member the library gave past a hole
  std::size_t blockSize = 0;
  uint64_t blockOffset = 0;
  bool ended = false;
};

enum class ArchiveOpen {
  NOT_ARCHIVE,  // no format the library reads: fd is back at offset 0, to be read as a file
  OPENED,
  DAMAGED,  // recognised, but it fails before its first entry: reading.handle is null
};
// Opens the regular file at fd (offset 0) as an archive when its content is one. A file that
// starts as a MIDI file does, or holds no byte, is none. DAMAGED fills result with the
// archive's own record.
ArchiveOpen openArchive(int fd, ArchiveReading& reading, FileResult& result);

enum class MemberStatus {
  MEMBER,   // name and result are the next MIDI member's
  DAMAGED,  // result is the archive's own record (damaged-archive); the reading has ended
  END,      // no member is left
};
// The next regular member whose name ends in .mid, .midi, .smf or .kar (any case), read with
// options, or with passOver only named and its bytes passed over; directories, links and other
// names are passed over.
MemberStatus nextMember(ArchiveReading& reading, const ReadOptions& options, std::string& name,
                        FileResult& result, bool passOver = false);

// For members read by another process: the next MIDI member's name, its bytes left to
// readMemberBlock. headerFailure gets the library's words when the entry's header is wrong (the
// member cannot be opened); DAMAGED fills damaged with the archive's own record.
MemberStatus nextMemberName(ArchiveReading& reading, std::string& name, std::string& headerFailure,
                            FileResult& damaged);
// The member's next bytes, without a copy: data points at them in the library's own buffer (or
// at zeros for a hole of a sparse member), valid until the next call. How many, 0 at its end, -1
// on a failure: why, and whether nothing after it can be read.
long readMemberBlock(ArchiveReading& reading, const char*& data, std::string& why, bool& fatal);
// The result of a member whose bytes failed after delivered of them were read into result.
void failMember(FileResult& result, uint64_t delivered, const std::string& why);
// The archive's own record: damage met past its start, in the library's words.
void failArchive(FileResult& result, const std::string& why);

// Whether readers of their own can share the archive's members, each passing over the others'
// bytes without reading them: a bare tar or zip (never a compressed stream). Starts the reading
// again from its first entry.
bool membersReadApart(ArchiveReading& reading);

// Frees what the reading holds; fd stays open.
void closeArchive(ArchiveReading& reading);

// A name of a MIDI file (.mid .midi .smf .kar, any case; ".mid" alone too).
bool hasMidiName(const char* name, std::size_t size);
// A name of an archive to read beneath a directory (.tar .tar.gz .tgz .tar.bz2 .tar.xz .txz
// .tar.zst .tzst .zip .7z, any case).
bool hasArchiveName(const char* name, std::size_t size);
