#include "file/archive_members.h"

#include <dlfcn.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>

#include "smf/scan_events.h"

namespace {

const char* const MIDI_ENDINGS[] = {".mid", ".midi", ".smf", ".kar"};
const char* const ARCHIVE_ENDINGS[] = {".tar",  ".tar.gz",  ".tgz",  ".tar.bz2", ".tar.xz",
                                       ".txz",  ".tar.zst", ".tzst", ".zip",     ".7z"};

template <std::size_t N>
bool endsInOneOf(const char* name, std::size_t size, const char* const (&endings)[N]) {
  for (const char* ending : endings) {
    std::size_t n = std::strlen(ending);
    if (size >= n && strncasecmp(name + size - n, ending, n) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool hasMidiName(const char* name, std::size_t size) {
  return endsInOneOf(name, size, MIDI_ENDINGS);
}

bool hasArchiveName(const char* name, std::size_t size) {
  return endsInOneOf(name, size, ARCHIVE_ENDINGS);
}

void failMember(FileResult& result, uint64_t delivered, const std::string& why) {
  if (delivered == 0) {
    // Not one byte could be had (encrypted, a method the library lacks): it cannot be opened.
    result = FileResult();
    result.result = RunResult::CANNOT_OPEN;
  } else if (result.result != RunResult::OUT_OF_MEMORY) {
    failRead(result);
  }
  if (!why.empty()) {  // the library may give no words
    result.detail = why;
  }
}

void failArchive(FileResult& result, const std::string& why) {
  result = FileResult();
  result.result = RunResult::DAMAGED_ARCHIVE;
  if (!why.empty()) {
    result.detail = why;
  }
}

#ifdef KIVORA_HAVE_LIBARCHIVE

#include <archive.h>
#include <archive_entry.h>

namespace {

// The library's calls this program makes, looked up when archives are first asked for.
struct ArchiveLibrary {
  void* shared = nullptr;
  decltype(&archive_read_new) readNew = nullptr;
  decltype(&archive_read_free) readFree = nullptr;
  decltype(&archive_read_open_fd) openFd = nullptr;
  decltype(&archive_read_next_header) nextHeader = nullptr;
  decltype(&archive_read_data) readData = nullptr;
  decltype(&archive_read_data_block) readDataBlock = nullptr;
  decltype(&archive_error_string) errorString = nullptr;
  decltype(&archive_errno) archiveErrno = nullptr;
  decltype(&archive_format) format = nullptr;
  decltype(&archive_filter_count) filterCount = nullptr;
  decltype(&archive_entry_pathname) pathname = nullptr;
  decltype(&archive_entry_pathname_utf8) pathnameUtf8 = nullptr;
  decltype(&archive_entry_filetype) filetype = nullptr;
  decltype(&archive_entry_hardlink) hardlink = nullptr;
  decltype(&archive_entry_size) size = nullptr;
  decltype(&archive_entry_size_is_set) sizeIsSet = nullptr;
  decltype(&archive_entry_is_data_encrypted) dataEncrypted = nullptr;
  // Each takes the archive and turns one filter or format on.
  int (*supports[32])(archive*) = {};
  int supportCount = 0;
};

ArchiveLibrary library;

// The filters that decompress in the library itself. A filter the library would run as an outside
// program (it says so with ARCHIVE_WARN) is left out: a file's content never starts a program.
const char* const FILTERS[] = {
    "archive_read_support_filter_gzip",  "archive_read_support_filter_bzip2",
    "archive_read_support_filter_xz",    "archive_read_support_filter_lzma",
    "archive_read_support_filter_lzip",  "archive_read_support_filter_lz4",
    "archive_read_support_filter_zstd",  "archive_read_support_filter_compress",
};
// Every format it reads of files packed together. Left out: raw (any bytes at all), empty (an
// empty file is a file like any other) and mtree (a text that lists files elsewhere).
const char* const FORMATS[] = {
    // In the order the library registers them itself: where two bid alike the first wins, and a
    // tar cut in a header is then damaged, not ended.
    "archive_read_support_format_ar",   "archive_read_support_format_cpio",
    "archive_read_support_format_lha",  "archive_read_support_format_tar",
    "archive_read_support_format_xar",  "archive_read_support_format_7zip",
    "archive_read_support_format_cab",  "archive_read_support_format_rar",
    "archive_read_support_format_rar5", "archive_read_support_format_iso9660",
    "archive_read_support_format_zip",
};

// The message of a member whose bytes are encrypted: none is asked for a passphrase.
constexpr char ENCRYPTED_MEMBER[] = "encrypted member";

constexpr std::size_t ARCHIVE_BLOCK = 4096;  // bytes the library asks of the file at a time

template <typename F>
bool lookUp(F& call, const char* name) {
  call = reinterpret_cast<F>(dlsym(library.shared, name));
  return call != nullptr;
}

archive* asArchive(const ArchiveReading& reading) {
  return static_cast<archive*>(reading.handle);
}

// The library's words on the last failure, without the line end some of them carry.
std::string errorOf(archive* a) {
  const char* text = library.errorString(a);
  std::string words = text != nullptr ? text : "archive error";
  while (!words.empty() && (words.back() == '\n' || words.back() == ' ')) {
    words.pop_back();
  }
  return words;
}

// A new reader with every filter and format kept.
archive* newReader() {
  archive* a = library.readNew();
  if (a == nullptr) {
    return nullptr;
  }
  for (int i = 0; i < library.supportCount; ++i) {
    library.supports[i](a);
  }
  return a;
}


// Opens a reader over fd from its start; the library's close leaves fd open.
int openReader(ArchiveReading& reading, archive*& a) {
  a = newReader();
  if (a == nullptr) {
    return ARCHIVE_FATAL;
  }
  reading.handle = a;
  if (lseek(reading.fd, 0, SEEK_SET) != 0) {
    return ARCHIVE_FATAL;
  }
  return library.openFd(a, reading.fd, ARCHIVE_BLOCK);
}

// A member's bytes as a stream for readFile, with what went wrong while they were read.
struct MemberStream {
  ArchiveReading* reading = nullptr;
  const char* block = nullptr;  // of the library's last block, not yet handed on
  std::size_t blockLeft = 0;
  uint64_t delivered = 0;  // bytes handed to the reader
  bool failed = false;
  bool fatal = false;  // the archive cannot go on past it
  std::string error;
};

// The member's bytes block by block, holes of a sparse member as zeros (the library's copying
// read leaves out a hole at the end).
ssize_t readStreamBytes(void* cookie, char* buffer, std::size_t size) {
  MemberStream& stream = *static_cast<MemberStream*>(cookie);
  if (stream.failed) {
    errno = EIO;
    return -1;
  }
  if (stream.blockLeft == 0) {
    long got = readMemberBlock(*stream.reading, stream.block, stream.error, stream.fatal);
    if (got < 0) {
      stream.failed = true;
      errno = EIO;
      return -1;
    }
    stream.blockLeft = static_cast<std::size_t>(got);
  }
  const std::size_t n = stream.blockLeft < size ? stream.blockLeft : size;
  if (n > 0) {
    std::memcpy(buffer, stream.block, n);
    stream.block += n;
    stream.blockLeft -= n;
  }
  stream.delivered += n;
  return static_cast<ssize_t>(n);
}

int closeMemberBytes(void*) {
  return 0;  // the archive stays open for the next member
}

// Reads the member's bytes to their end as a file's are read, then the rest of them, so that a
// failure at their end (a wrong checksum) is seen too.
FileResult readMember(ArchiveReading& reading, const ReadOptions& options, MemberStream& stream) {
  stream.reading = &reading;
  cookie_io_functions_t io{};
  io.read = readStreamBytes;
  io.close = closeMemberBytes;
  ScanEvents quiet;
  FileResult result = readFile(fopencookie(&stream, "r", io), quiet, options);
  static char rest[ARCHIVE_BLOCK];
  while (!stream.failed && readStreamBytes(&stream, rest, sizeof rest) > 0) {
  }
  if (stream.failed) {
    failMember(result, stream.delivered, stream.error);
  }
  return result;
}

// Moves a new reader of a bare zip past the entries already read, after damage in one of them;
// when it cannot, the damage is what the reading gives next.
void reopenPast(ArchiveReading& reading) {
  library.readFree(asArchive(reading));
  reading.handle = nullptr;
  archive* a = nullptr;
  int status = openReader(reading, a);
  archive_entry* entry = nullptr;
  for (uint64_t i = 0; i < reading.entries && status >= ARCHIVE_FAILED; ++i) {
    status = library.nextHeader(a, &entry);  // a warning or a wrong header passed as before
  }
  if (status < ARCHIVE_FAILED) {
    reading.damage = a != nullptr ? errorOf(a) : std::string(std::strerror(ENOMEM));
  }
}

// The member's name as the archive holds it; null only when the library has none to give.
const char* memberName(archive_entry* entry) {
  const char* name = library.pathname(entry);
  return name != nullptr ? name : library.pathnameUtf8(entry);
}

}  // namespace

std::string loadArchiveLibrary() {
  if (library.shared != nullptr) {
    return std::string();
  }
  void* shared = dlopen("libarchive.so.13", RTLD_NOW | RTLD_LOCAL);
  if (shared == nullptr) {
    const char* why = dlerror();
    return why != nullptr ? why : "libarchive.so.13 cannot be loaded";
  }
  library.shared = shared;
  bool found = lookUp(library.readNew, "archive_read_new") &&
               lookUp(library.readFree, "archive_read_free") &&
               lookUp(library.openFd, "archive_read_open_fd") &&
               lookUp(library.nextHeader, "archive_read_next_header") &&
               lookUp(library.readData, "archive_read_data") &&
               lookUp(library.readDataBlock, "archive_read_data_block") &&
               lookUp(library.errorString, "archive_error_string") &&
               lookUp(library.archiveErrno, "archive_errno") &&
               lookUp(library.format, "archive_format") &&
               lookUp(library.filterCount, "archive_filter_count") &&
               lookUp(library.pathname, "archive_entry_pathname") &&
               lookUp(library.pathnameUtf8, "archive_entry_pathname_utf8") &&
               lookUp(library.filetype, "archive_entry_filetype") &&
               lookUp(library.hardlink, "archive_entry_hardlink") &&
               lookUp(library.size, "archive_entry_size") &&
               lookUp(library.sizeIsSet, "archive_entry_size_is_set") &&
               lookUp(library.dataEncrypted, "archive_entry_is_data_encrypted");
  if (!found) {
    dlclose(shared);
    library = ArchiveLibrary();
    return "libarchive.so.13 lacks a call this program makes";
  }
  archive* probe = library.readNew();
  for (const char* name : FILTERS) {
    int (*support)(archive*) = nullptr;
    // A filter it can only run as an outside program answers ARCHIVE_WARN: left out.
    if (lookUp(support, name) && probe != nullptr && support(probe) == ARCHIVE_OK) {
      library.supports[library.supportCount++] = support;
    }
  }
  for (const char* name : FORMATS) {
    int (*support)(archive*) = nullptr;
    if (lookUp(support, name)) {
      library.supports[library.supportCount++] = support;
    }
  }
  if (probe != nullptr) {
    library.readFree(probe);
  }
  return std::string();
}

ArchiveOpen openArchive(int fd, ArchiveReading& reading, FileResult& result) {
  reading = ArchiveReading();
  reading.fd = fd;
  // "MThd" and the first three bytes of its length, 0 for any header under 256 bytes: a MIDI
  // file, never offered to the library (a tar whose first name starts "MThd" has a name byte
  // there).
  char start[7];
  ssize_t got = pread(fd, start, sizeof start, 0);
  if (library.shared == nullptr || got <= 0 ||
      (got == 7 && std::memcmp(start, "MThd\0\0\0", 7) == 0)) {
    return ArchiveOpen::NOT_ARCHIVE;
  }
  // Names are UTF-8 on the way out: a name the archive keeps in UTF-16 (7z) or flags as UTF-8
  // (zip, pax) comes through whole, and bytes that are no UTF-8 stay as they are.
  static const bool utf8Names = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
  (void)utf8Names;
  archive* a = nullptr;
  int status = openReader(reading, a);
  if (status == ARCHIVE_OK || status == ARCHIVE_WARN) {
    return ArchiveOpen::OPENED;
  }
  // A file no format bids on is no archive, compressed or not; one whose decompression fails
  // from its start is a damaged archive.
  // The library says "Unrecognized archive format" with its file-format error, EILSEQ on a
  // system without EFTYPE.
  const bool recognised = a != nullptr && library.archiveErrno(a) != EILSEQ;
  const std::string why = a != nullptr ? errorOf(a) : std::string(std::strerror(ENOMEM));
  closeArchive(reading);
  reading.fd = fd;
  if (!recognised) {
    lseek(fd, 0, SEEK_SET);
    return ArchiveOpen::NOT_ARCHIVE;
  }
  failArchive(result, why);
  return ArchiveOpen::DAMAGED;
}

MemberStatus nextMemberName(ArchiveReading& reading, std::string& name, std::string& headerFailure,
                            FileResult& damaged) {
  headerFailure.clear();
  if (!reading.ended && !reading.damage.empty()) {
    reading.ended = true;
    failArchive(damaged, reading.damage);
    return MemberStatus::DAMAGED;
  }
  while (!reading.ended) {
    archive* a = asArchive(reading);
    archive_entry* entry = nullptr;
    int status = library.nextHeader(a, &entry);
    if (status == ARCHIVE_EOF) {
      reading.ended = true;
      return MemberStatus::END;
    }
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN && status != ARCHIVE_FAILED) {
      reading.ended = true;
      failArchive(damaged, errorOf(a));
      return MemberStatus::DAMAGED;
    }
    ++reading.entries;
    const char* member = memberName(entry);
    if (library.filetype(entry) != AE_IFREG || library.hardlink(entry) != nullptr ||
        (member != nullptr && !hasMidiName(member, std::strlen(member)))) {
      continue;  // its bytes are passed over by the next header's read
    }
    reading.memberOffset = 0;
    reading.blockSize = 0;
    reading.memberSize = library.sizeIsSet(entry) != 0 && library.size(entry) > 0
                             ? static_cast<uint64_t>(library.size(entry))
                             : 0;
    if (member == nullptr) {
      // A file whose name the library cannot give (flagged UTF-8, yet not): it may be a MIDI
      // file, so it gets a record, with an empty name.
      name.clear();
      headerFailure = errorOf(a);
      return MemberStatus::MEMBER;
    }
    name = member;
    if (status == ARCHIVE_FAILED) {
      headerFailure = errorOf(a);  // the entry's header is wrong; the archive goes on
    } else if (library.dataEncrypted(entry) != 0) {
      headerFailure = ENCRYPTED_MEMBER;  // not read: in some formats a try ends the archive
    }
    return MemberStatus::MEMBER;
  }
  return MemberStatus::END;
}

long readMemberBlock(ArchiveReading& reading, const char*& data, std::string& why, bool& fatal) {
  static const char ZEROS[65536] = {};
  static char copied[ARCHIVE_BLOCK];
  if (reading.blockSize == 0) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = static_cast<la_int64_t>(reading.memberOffset);
    int status = ARCHIVE_OK;
    archive* a = asArchive(reading);
    if ((library.format(a) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_ZIP) {
      // A zip's member checks its CRC only through the copying read; it has no holes.
      la_ssize_t got = library.readData(a, copied, sizeof copied);
      // Any failure of it is one, a warning too (a wrong size or CRC at the member's end).
      status = got == ARCHIVE_FATAL ? ARCHIVE_FATAL
               : got < 0           ? ARCHIVE_FAILED
               : got == 0          ? ARCHIVE_EOF
                                   : ARCHIVE_OK;
      block = copied;
      size = got > 0 ? static_cast<std::size_t>(got) : 0;
    } else {
      status = library.readDataBlock(a, &block, &size, &offset);
    }
    if (status == ARCHIVE_EOF && block == copied) {
      return 0;
    }
    if (status == ARCHIVE_EOF) {
      // A hole at the end of a sparse member comes after its last block: zeros up to its size.
      block = nullptr;
      size = 0;
      offset = static_cast<la_int64_t>(reading.memberSize > reading.memberOffset
                                           ? reading.memberSize
                                           : reading.memberOffset);
      if (reading.memberSize <= reading.memberOffset) {
        return 0;
      }
    } else if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
      why = errorOf(asArchive(reading));
      fatal = status == ARCHIVE_FATAL;
      return -1;
    }
    reading.block = static_cast<const char*>(block);
    reading.blockSize = size;
    reading.blockOffset = static_cast<uint64_t>(offset);
  }
  if (reading.blockOffset > reading.memberOffset) {
    // A hole of a sparse member: its bytes are zeros, as a file extracted would hold.
    const uint64_t hole = reading.blockOffset - reading.memberOffset;
    data = ZEROS;
    const long n = static_cast<long>(hole < sizeof ZEROS ? hole : sizeof ZEROS);
    reading.memberOffset += static_cast<uint64_t>(n);
    return n;
  }
  data = reading.block;
  const long n = static_cast<long>(reading.blockSize);
  reading.memberOffset += reading.blockSize;
  reading.blockSize = 0;
  return n;
}

MemberStatus nextMember(ArchiveReading& reading, const ReadOptions& options, std::string& name,
                        FileResult& result, bool passOver) {
  std::string headerFailure;
  MemberStatus status = nextMemberName(reading, name, headerFailure, result);
  if (status != MemberStatus::MEMBER || passOver) {
    return status;  // passed over: its bytes go by with the next header's read
  }
  archive* a = asArchive(reading);
  if (!headerFailure.empty()) {
    result = FileResult();
    result.result = RunResult::CANNOT_OPEN;
    result.detail = headerFailure;
    return MemberStatus::MEMBER;
  }
  MemberStream stream;
  result = readMember(reading, options, stream);
  if (stream.fatal) {
    // A bare zip's members stand apart: damage in one leaves the next to be read.
    const bool reopenable = (library.format(a) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_ZIP &&
                            library.filterCount(a) == 1;  // the filter "none" alone
    if (!reopenable) {
      // One stream: nothing after the damage can be read, this member included.
      reading.ended = true;
      failArchive(result, stream.error);
      return MemberStatus::DAMAGED;
    }
    reopenPast(reading);
  }
  return MemberStatus::MEMBER;
}

bool membersReadApart(ArchiveReading& reading) {
  archive* a = asArchive(reading);
  archive_entry* entry = nullptr;
  int status = library.nextHeader(a, &entry);
  const int format = library.format(a) & ARCHIVE_FORMAT_BASE_MASK;
  const bool apart = (status == ARCHIVE_OK || status == ARCHIVE_WARN) &&
                     (format == ARCHIVE_FORMAT_TAR || format == ARCHIVE_FORMAT_ZIP) &&
                     library.filterCount(a) == 1;  // the filter "none" alone
  reading.entries = 0;
  reopenPast(reading);
  return apart && reading.damage.empty();
}

void closeArchive(ArchiveReading& reading) {
  if (reading.handle != nullptr) {
    library.readFree(asArchive(reading));
  }
  reading = ArchiveReading();
}

#else  // built without libarchive's headers: no file is an archive

std::string loadArchiveLibrary() {
  return "this build of kivora has no libarchive";
}

ArchiveOpen openArchive(int fd, ArchiveReading& reading, FileResult&) {
  reading = ArchiveReading();
  reading.fd = fd;
  return ArchiveOpen::NOT_ARCHIVE;
}

MemberStatus nextMember(ArchiveReading&, const ReadOptions&, std::string&, FileResult&, bool) {
  return MemberStatus::END;
}

bool membersReadApart(ArchiveReading&) {
  return false;
}

MemberStatus nextMemberName(ArchiveReading&, std::string&, std::string&, FileResult&) {
  return MemberStatus::END;
}

long readMemberBlock(ArchiveReading&, const char*&, std::string&, bool&) {
  return 0;
}

void closeArchive(ArchiveReading& reading) {
  reading = ArchiveReading();
}

#endif
