// src/file/archive_members.h: the MIDI members of an archive (tar, cpio, zip, 7z, ISO 9660 and
// the others libarchive reads, bare or compressed), each read in place into a result as a file of
// its own bytes would be; nothing is written to disk. libarchive is loaded when archives are first
// asked for, so that a run that reads none never pays for loading it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "file/gzip_stream.h"
#include "file/read_file.h"
#include "file/xar_names.h"

// The message of a member whose bytes are encrypted: none is asked for a passphrase.
constexpr char ENCRYPTED_MEMBER[] = "encrypted member";

// Loads libarchive; false, with why archives cannot be read in *err (not in this build, or the
// shared library missing or lacking a call), when it cannot be had.
bool loadArchiveLibrary(std::string* err);

// The names of one file in a newc or crc cpio met so far: there every link is an entry of its
// own, and only the last one holds the file's bytes.
struct LinkSet {
  int64_t inode = 0;
  dev_t device = 0;
  unsigned links = 0;              // as each entry gives it
  unsigned met = 0;                // entries of the file met
  std::vector<std::string> names;  // those of MIDI files, in the archive's order
};

// An archive being read, member after member.
struct ArchiveReading {
  void* handle = nullptr;       // the library's struct archive
  int fd = -1;                  // the archive's file, not owned
  uint64_t entries = 0;         // entries passed so far, every kind counted
  unsigned reopens = 0;         // times started again past a member that could not be read
  std::string damage;           // the library's words on damage met, to be the next record
  uint64_t memberOffset = 0;    // bytes of the member given by readMemberBlock
  uint64_t memberSize = 0;      // its size as its header gives it; 0 when it gives none
  bool memberSized = false;     // the header gives memberSize, 0 included
  uint64_t memberStart = 0;     // a bare archive's offset of the member's first byte
  bool memberSparse = false;    // its bytes are stored in pieces, with holes between them
  const char* block = nullptr;  // a block of the member the library gave past a hole
  std::size_t blockSize = 0;
  uint64_t blockOffset = 0;
  bool memberEnded = false;          // the library has given the member's last byte
  std::string lateFailure;           // the library's words on a failure given with the last block
  bool noBytes = false;              // nothing to read: links with no bytes, an empty zip member
  bool headersEnded = false;         // the library has given its last entry
  std::vector<LinkSet> linkSets;     // links of a cpio waiting for the entry with their bytes
  std::optional<XarToc> xar;         // a bare xar's table, read at its first file; empty if unread
  std::unique_ptr<GzipStream> gzip;  // a gzip file's inflating, whose bytes the library reads
  bool ended = false;
};

enum class ArchiveOpen {
  NOT_ARCHIVE,  // no format the library reads: fd is back at offset 0, to be read as a file
  OPENED,
  DAMAGED,  // recognised, but it fails before its first entry: reading.handle is null
};
// Opens the regular file at fd (offset 0) as an archive when its content is one. A file that
// starts "MThd" is none (unless it is a tar whose first member is named so, as its header's
// checksum says), nor is one that holds no byte. The process that opens one gives up its
// standard error and ends by SIGKILL where the library would exit (it does when it runs out of
// memory): for worker processes only. DAMAGED fills result with the
// archive's own record.
ArchiveOpen openArchive(int fd, ArchiveReading& reading, FileResult& result);

enum class MemberStatus {
  MEMBER,   // names and result are the next MIDI member's
  DAMAGED,  // result is the archive's own record (damaged-archive); the reading has ended. names
            // holds the member being read when the damage was met inside one, else none.
  END,      // no member is left
};
// The next regular member whose name ends in .mid, .midi, .smf or .kar (any case), read with
// options, or with passOver only named and its bytes passed over; directories, symbolic links,
// a tar's hard links (they hold no bytes) and other names are passed over. names are the names
// the member's bytes have, each to get the record: one, or in a newc or crc cpio those of every
// link of the file (never for a tar or a zip).
MemberStatus nextMember(ArchiveReading& reading, const ReadOptions& options,
                        std::vector<std::string>& names, FileResult& result, bool passOver = false);

// For members read by another process: the next MIDI member's names, its bytes left to
// readMemberBlock. headerFailure gets the library's words when the entry's header is wrong (the
// member cannot be opened); DAMAGED fills damaged with the archive's own record.
MemberStatus nextMemberName(ArchiveReading& reading, std::vector<std::string>& names,
                            std::string& headerFailure, FileResult& damaged);
// Bytes of a member as readMemberBlock gives them: size bytes at data.
struct MemberBlock {
  const char* data = nullptr;
  uint64_t size = 0;
};
// The member's next bytes, without a copy, in *got: in the library's own buffer (or zeros for a
// hole of a sparse member), valid until the next call; none at its end. False on a failure, with
// the library's words in *err and in *fatal whether nothing after it can be read. With holesWhole
// a hole is given at once, however long, with data null: its bytes are zeros that nobody has made.
bool readMemberBlock(ArchiveReading& reading, bool holesWhole, MemberBlock* got, bool* fatal,
                     std::string* err);
// After readMemberBlock failed with fatal: whether the reading goes on past the member (a bare
// zip's members stand apart, and so do a bare 7z's where not one byte of the member could be
// had: a method the library lacks, for the first 256 such members); else it has ended, and the
// failure is the archive's own record.
bool goOnPastMember(ArchiveReading& reading);
// Reads the rest of the member without handing on its bytes, holes passed over, so that a
// failure at its end (a wrong checksum) is seen too: false on a failure, as readMemberBlock.
bool passMemberRest(ArchiveReading& reading, bool* fatal, std::string* err);
// The result of a member whose bytes failed after delivered of them were read into result.
void failMember(FileResult& result, uint64_t delivered, const std::string& why);
// The archive's own record: damage met past its start, in the library's words.
void failArchive(FileResult& result, const std::string& why);

// The formats whose members readers of their own read by their offsets in the file.
enum class ApartFormat {
  NONE,  // a compressed stream, or another format: read in order
  TAR,   // a bare tar: its headers walked once, each member's bytes where the header ends
  ZIP,   // a bare zip: its central directory says where each member lies
};
// Which of them the archive is, from its first entry. Starts the reading again from its first
// entry.
ApartFormat membersReadApart(ArchiveReading& reading);
// Passes over entries until count of them are passed in all, every kind counted; damage met is
// what nextMember gives next.
void passEntries(ArchiveReading& reading, uint64_t count);

// Frees what the reading holds; fd stays open.
void closeArchive(ArchiveReading& reading);

// A name of a MIDI file (.mid .midi .smf .kar, any case; ".mid" alone too).
bool hasMidiName(const char* name, std::size_t size);
// A name of an archive to read beneath a directory (.tar .tar.gz .tgz .tar.bz2 .tar.xz .txz
// .tar.zst .tzst .zip .7z, any case).
bool hasArchiveName(const char* name, std::size_t size);
