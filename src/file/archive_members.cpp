#include "file/archive_members.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "smf/scan_events.h"

namespace {

const char* const MIDI_ENDINGS[] = {".mid", ".midi", ".smf", ".kar"};
const char* const ARCHIVE_ENDINGS[] = {".tar", ".tar.gz",  ".tgz",  ".tar.bz2", ".tar.xz",
                                       ".txz", ".tar.zst", ".tzst", ".zip",     ".7z"};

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
  decltype(&archive_read_open) openCallbacks = nullptr;
  decltype(&archive_read_set_read_callback) setRead = nullptr;
  decltype(&archive_read_set_skip_callback) setSkip = nullptr;
  decltype(&archive_read_set_seek_callback) setSeek = nullptr;
  decltype(&archive_read_set_close_callback) setClose = nullptr;
  decltype(&archive_read_set_callback_data) setCallbackData = nullptr;
  decltype(&archive_read_open1) open1 = nullptr;
  decltype(&archive_clear_error) clearError = nullptr;
  decltype(&archive_set_error) setError = nullptr;
  decltype(&archive_read_next_header) nextHeader = nullptr;
  decltype(&archive_read_data_block) readDataBlock = nullptr;
  decltype(&archive_error_string) errorString = nullptr;
  decltype(&archive_errno) archiveErrno = nullptr;
  decltype(&archive_format) format = nullptr;
  decltype(&archive_filter_count) filterCount = nullptr;
  decltype(&archive_filter_bytes) filterBytes = nullptr;
  decltype(&archive_entry_pathname) pathname = nullptr;
  decltype(&archive_entry_pathname_utf8) pathnameUtf8 = nullptr;
  decltype(&archive_entry_filetype) filetype = nullptr;
  decltype(&archive_entry_hardlink) hardlink = nullptr;
  decltype(&archive_entry_size) size = nullptr;
  decltype(&archive_entry_size_is_set) sizeIsSet = nullptr;
  decltype(&archive_entry_is_data_encrypted) dataEncrypted = nullptr;
  decltype(&archive_entry_nlink) linkCount = nullptr;
  decltype(&archive_entry_ino64) inode = nullptr;
  decltype(&archive_entry_dev) device = nullptr;
  decltype(&archive_entry_sparse_count) sparseCount = nullptr;
  // Each takes the archive and turns one filter or format on.
  int (*supports[32])(archive*) = {};
  int supportCount = 0;
  std::optional<Inflater> inflater;  // what inflates a gzip file; none: the library's own filter
};

ArchiveLibrary library;

// The filters that decompress in the library itself. A filter the library would run as an outside
// program (it says so with ARCHIVE_WARN) is left out: a file's content never starts a program.
const char* const FILTERS[] = {
    "archive_read_support_filter_gzip", "archive_read_support_filter_bzip2",
    "archive_read_support_filter_xz",   "archive_read_support_filter_lzma",
    "archive_read_support_filter_lzip", "archive_read_support_filter_lz4",
    "archive_read_support_filter_zstd", "archive_read_support_filter_compress",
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
    "archive_read_support_format_zip",  "archive_read_support_format_warc",
};

// Bytes the library asks of the file at a time: few, so that readers that pass over members by
// seeking read little of them; for a zip more, since under 4 KB reads the library's LZMA
// decoding fails on some members that it decodes under 64 KB ones.
constexpr std::size_t ARCHIVE_BLOCK = 4096;
constexpr std::size_t ZIP_BLOCK = 65536;
// Times a 7z is started again past a member it cannot read, at most; then such a member is
// damage that ends it.
constexpr unsigned SEVEN_ZIP_REOPENS = 256;

// Whether the reading's format is this one (ARCHIVE_FORMAT_ZIP, say), whatever its variant.
bool formatIs(archive* a, int base) {
  return (library.format(a) & ARCHIVE_FORMAT_BASE_MASK) == base;
}

// A bare archive, compressed by no filter (its one filter is "none") and not inflated here.
bool bare(const ArchiveReading& reading) {
  return library.filterCount(static_cast<archive*>(reading.handle)) == 1 && !reading.gzip;
}

template <typename F>
bool lookUp(F& call, const char* name) {
  call = reinterpret_cast<F>(dlsym(library.shared, name));
  return call != nullptr;
}

constexpr std::size_t TAR_BLOCK = 512;

// Whether bytes start with a tar header: "ustar" at 257, and at 148 the octal sum of its 512
// bytes with that field's eight counted as blanks (signed or unsigned bytes, as old tars summed).
bool isTarHeader(const unsigned char* bytes, std::size_t size) {
  if (size < TAR_BLOCK || std::memcmp(bytes + 257, "ustar", 5) != 0) {
    return false;
  }
  uint32_t stored = 0;
  std::size_t at = 148;
  while (at < 156 && bytes[at] == ' ') {
    ++at;
  }
  std::size_t digits = 0;
  for (; at < 156 && bytes[at] >= '0' && bytes[at] <= '7'; ++at, ++digits) {
    stored = stored * 8 + static_cast<uint32_t>(bytes[at] - '0');
  }
  if (digits == 0) {
    return false;
  }
  uint32_t sum = 0;
  int32_t signedSum = 0;
  for (std::size_t i = 0; i < TAR_BLOCK; ++i) {
    const unsigned char b = i >= 148 && i < 156 ? ' ' : bytes[i];
    sum += b;
    signedSum += static_cast<signed char>(b);  // each byte taken as -128 to 127, on purpose
  }
  return stored == sum || static_cast<int32_t>(stored) == signedSum;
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

// The library ends the process with exit(1) where it runs out of memory for a string, after a
// line on standard error. A process that reads archives ends only through _exit, so an exit is
// the library's: it ends as a process out of memory is ended, by SIGKILL.
void endAsOutOfMemory() {
  kill(getpid(), SIGKILL);
}

// Done once in each process that reads archives (a worker and the readers it forks): records
// go through pipes, and standard error gets nothing of the library's.
bool quietLibrary() {
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDERR_FILENO);
    close(null);
  }
  return std::atexit(endAsOutOfMemory) == 0;
}

// The library's words on a damaged archive, or, where the gzip stream under it failed, the
// stream's: the library words a cut stream by what it was reading when the bytes stopped.
std::string damageOf(const ArchiveReading& reading, archive* a) {
  if (reading.gzip && !reading.gzip->failure().empty()) {
    return reading.gzip->failure();
  }
  return errorOf(a);
}

// The gzip file's next inflated bytes for the library; a failure is its error, fatal.
la_ssize_t readGzip(archive* a, void* stream, const void** buffer) {
  const unsigned char* bytes = nullptr;
  std::size_t size = 0;
  std::string why;
  if (!static_cast<GzipStream*>(stream)->read(&bytes, &size, &why)) {
    library.setError(a, EIO, "%s", why.c_str());  // any errno but EILSEQ: no format error
    return ARCHIVE_FATAL;
  }
  *buffer = bytes;
  return static_cast<la_ssize_t>(size);  // OUT_SIZE at most
}

// A regular file read for the library as archive_read_open_fd reads one, but at an offset of its
// own with pread: a skip past a member is no system call, where the library's own takes two
// lseeks, and a walk of a tar's headers makes one call a member instead of three. The same bytes
// come, the same skips are made (whole blocks, never past the end of the file) and a failure
// has the same words.
struct FileReading {
  int fd = -1;
  std::size_t blockSize = 0;
  int64_t size = 0;      // by fstat at the open
  int64_t offset = 0;    // of the next byte read
  bool skipping = true;  // skips are made; off once one would pass the end
  std::unique_ptr<unsigned char[]> block;
};

la_ssize_t readFileBlock(archive* a, void* data, const void** buffer) {
  FileReading& file = *static_cast<FileReading*>(data);
  *buffer = file.block.get();
  ssize_t got;
  do {
    got = pread(file.fd, file.block.get(), file.blockSize, file.offset);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    library.setError(a, errno, "Error reading fd %d", file.fd);
    return got;
  }
  file.offset += got;
  return got;
}

la_int64_t skipFileBlocks(archive*, void* data, la_int64_t request) {
  FileReading& file = *static_cast<FileReading*>(data);
  if (!file.skipping) {
    return 0;
  }
  // Whole blocks only, and never past the end: there the library reads and discards instead.
  const int64_t skip =
      request / static_cast<int64_t>(file.blockSize) * static_cast<int64_t>(file.blockSize);
  if (skip == 0) {
    return 0;
  }
  if (file.offset >= file.size || skip > file.size - file.offset) {
    file.skipping = false;
    return 0;
  }
  file.offset += skip;
  return skip;
}

la_int64_t seekFileOffset(archive* a, void* data, la_int64_t request, int whence) {
  FileReading& file = *static_cast<FileReading*>(data);
  // From the start always: the descriptor's own offset is not the reading's. Past 2^63 - 1 the
  // kernel's sum would fail as this one does.
  off_t at = -1;
  errno = EINVAL;
  if (whence != SEEK_CUR) {
    at = lseek(file.fd, request, whence);
  } else if (request <= INT64_MAX - file.offset) {
    at = lseek(file.fd, file.offset + request, SEEK_SET);
  }
  if (at >= 0) {
    file.offset = at;
    return at;
  }
  library.setError(a, errno, "Error seeking in a file descriptor(%d)", file.fd);
  return ARCHIVE_FATAL;
}

int closeFileReading(archive*, void* data) {
  delete static_cast<FileReading*>(data);
  return ARCHIVE_OK;
}

// The library's reading of the regular file fd from its start, blockSize bytes at a time.
int openFile(archive* a, int fd, std::size_t blockSize) {
  library.clearError(a);
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return library.openFd(a, fd, blockSize);  // its own words, and no skips but by reading
  }
  FileReading* file = new (std::nothrow) FileReading;
  if (file == nullptr) {
    library.setError(a, ENOMEM, "No memory");
    return ARCHIVE_FATAL;
  }
  file->block.reset(new (std::nothrow) unsigned char[blockSize]);
  if (!file->block) {
    delete file;
    library.setError(a, ENOMEM, "No memory");
    return ARCHIVE_FATAL;
  }
  file->fd = fd;
  file->blockSize = blockSize;
  file->size = info.st_size;
  library.setRead(a, readFileBlock);
  library.setSkip(a, skipFileBlocks);
  library.setSeek(a, seekFileOffset);
  library.setClose(a, closeFileReading);
  library.setCallbackData(a, file);
  return library.open1(a);
}

// Opens a reader over fd from its start; the library's close leaves fd open. A gzip file is
// inflated here and the library reads the archive inside it, through its filters and formats as
// ever.
int openReader(ArchiveReading& reading, archive*& a) {
  reading.gzip.reset();
  a = newReader();
  if (a == nullptr) {
    return ARCHIVE_FATAL;
  }
  reading.handle = a;
  if (lseek(reading.fd, 0, SEEK_SET) != 0) {
    return ARCHIVE_FATAL;
  }
  unsigned char magic[4];
  const ssize_t got = pread(reading.fd, magic, sizeof magic, 0);
  const std::size_t had = got > 0 ? static_cast<std::size_t>(got) : 0;
  if (library.inflater && startsGzip(magic, had)) {
    reading.gzip.reset(new GzipStream(reading.fd, *library.inflater));
    return library.openCallbacks(a, reading.gzip.get(), nullptr, readGzip, nullptr);
  }
  // A zip's first header: "PK" and two bytes of its kind.
  const bool zip = had >= 2 && magic[0] == 'P' && magic[1] == 'K';
  return openFile(a, reading.fd, zip ? ZIP_BLOCK : ARCHIVE_BLOCK);
}

// The rest of a gzip file past the archive's end, inflated so that its trailers are checked:
// false, with why, when it is damaged.
bool passGzipRest(ArchiveReading& reading, std::string* err) {
  if (!reading.gzip) {
    return true;
  }
  const unsigned char* bytes = nullptr;
  std::size_t size = 0;
  do {
    if (!reading.gzip->read(&bytes, &size, err)) {
      return false;
    }
  } while (size > 0);
  return true;
}

// A member's bytes for the reader, block by block as the library gives them, holes of a sparse
// member as zeros (the library's copying read leaves out a hole at the end), with what went wrong
// while they were read.
class MemberSource : public ByteSource {
 public:
  explicit MemberSource(ArchiveReading& reading) : reading_(reading) {}
  bool read(std::size_t n, ByteSpan* result, unsigned char* scratch) override;

  uint64_t delivered = 0;  // bytes handed to the reader
  bool failed = false;
  bool fatal = false;  // the archive cannot go on past it
  std::string error;

 private:
  ArchiveReading& reading_;
  MemberBlock block_;  // of the library's last block, the bytes not yet handed on
};

bool MemberSource::read(std::size_t n, ByteSpan* result, unsigned char*) {
  if (failed) {
    return false;
  }
  if (block_.size == 0 && !readMemberBlock(reading_, false, &block_, &fatal, &error)) {
    failed = true;
    return false;
  }
  const std::size_t size = block_.size < n ? static_cast<std::size_t>(block_.size) : n;
  result->data = reinterpret_cast<const unsigned char*>(block_.data);
  result->size = size;
  block_.data += size;
  block_.size -= size;
  delivered += size;
  return true;
}

// Reads the member's bytes to their end as a file's are read, then the rest of them, so that a
// failure at their end (a wrong checksum) is seen too.
FileResult readMember(ArchiveReading& reading, const ReadOptions& options) {
  MemberSource source(reading);
  ScanEvents quiet;
  FileResult result = readSource(source, quiet, options);
  if (!source.failed && !passMemberRest(reading, &source.fatal, &source.error)) {
    source.failed = true;
  }
  if (source.failed) {
    failMember(result, source.delivered, source.error);
  }
  if (source.fatal && !goOnPastMember(reading)) {
    // Nothing after the damage can be read, this member included: the archive's own record,
    // named by the member it was met in.
    failArchive(result, source.error);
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

uint32_t littleEndian16(const unsigned char* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8;
}

// The name bytes of the bare zip's member whose header the library has just read, where it
// cannot give them (flagged UTF-8, yet not): taken from the local header that ends where the
// member's bytes begin. A local header is "PK" 3 4, 26 more bytes with the name's length at 26
// and the extra field's at 28 (16 bits each, little-endian), the name, the extra field.
bool rawZipName(const ArchiveReading& reading, std::string& name) {
  archive* a = asArchive(reading);
  const la_int64_t data = library.filterBytes(a, 0);
  constexpr la_int64_t MOST = 30 + 65535 + 65535;  // the farthest a header starts before
  if (!formatIs(a, ARCHIVE_FORMAT_ZIP) || !bare(reading) || data < 30) {
    return false;
  }
  const la_int64_t from = data > MOST ? data - MOST : 0;
  std::string window(static_cast<std::size_t>(data - from), '\0');
  if (pread(reading.fd, &window[0], window.size(), static_cast<off_t>(from)) !=
      static_cast<ssize_t>(window.size())) {
    return false;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(window.data());
  for (std::size_t at = window.size() - 30 + 1; at-- > 0;) {
    if (std::memcmp(bytes + at, "PK\3\4", 4) != 0) {
      continue;
    }
    const uint32_t nameSize = littleEndian16(bytes + at + 26);
    const uint32_t extraSize = littleEndian16(bytes + at + 28);
    if (at + 30 + nameSize + extraSize == window.size()) {
      name.assign(window, at + 30, nameSize);
      return true;
    }
  }
  return false;
}

// The name a bare xar's table of contents holds for the file entry (the library cuts a base64 one
// at its first line break): found by where its data begins in the heap, where the library's
// reading stands once it has read the entry's header; by its inode where it has no data.
bool xarName(ArchiveReading& reading, archive_entry* entry, const char* member, std::string& name) {
  archive* a = asArchive(reading);
  if (!formatIs(a, ARCHIVE_FORMAT_XAR) || !bare(reading) || library.filetype(entry) != AE_IFREG) {
    return false;
  }
  if (!reading.xar) {
    reading.xar.emplace();
    readXarToc(reading.fd, library.shared, *reading.xar);  // libarchive's scope holds zlib
  }
  const bool sized = library.sizeIsSet(entry) != 0 && library.size(entry) > 0;
  const uint64_t size = sized ? static_cast<uint64_t>(library.size(entry)) : 0;
  const uint64_t at = static_cast<uint64_t>(library.filterBytes(a, 0));
  if (sized && at < reading.xar->heapStart) {
    return false;
  }
  const std::optional<uint64_t> dataAt =
      sized ? std::optional<uint64_t>(at - reading.xar->heapStart) : std::nullopt;
  return takeXarName(*reading.xar, dataAt, size, static_cast<uint64_t>(library.inode(entry)),
                     member, name);
}

}  // namespace

bool loadArchiveLibrary(std::string* err) {
  if (library.shared != nullptr) {
    return true;
  }
  void* shared = dlopen("libarchive.so.13", RTLD_NOW | RTLD_LOCAL);
  if (shared == nullptr) {
    const char* why = dlerror();
    *err = why != nullptr ? why : "libarchive.so.13 cannot be loaded";
    return false;
  }
  library.shared = shared;
  bool found =
      lookUp(library.readNew, "archive_read_new") &&
      lookUp(library.readFree, "archive_read_free") &&
      lookUp(library.openFd, "archive_read_open_fd") &&
      lookUp(library.openCallbacks, "archive_read_open") &&
      lookUp(library.setRead, "archive_read_set_read_callback") &&
      lookUp(library.setSkip, "archive_read_set_skip_callback") &&
      lookUp(library.setSeek, "archive_read_set_seek_callback") &&
      lookUp(library.setClose, "archive_read_set_close_callback") &&
      lookUp(library.setCallbackData, "archive_read_set_callback_data") &&
      lookUp(library.open1, "archive_read_open1") &&
      lookUp(library.clearError, "archive_clear_error") &&
      lookUp(library.setError, "archive_set_error") &&
      lookUp(library.nextHeader, "archive_read_next_header") &&
      lookUp(library.readDataBlock, "archive_read_data_block") &&
      lookUp(library.errorString, "archive_error_string") &&
      lookUp(library.archiveErrno, "archive_errno") && lookUp(library.format, "archive_format") &&
      lookUp(library.filterCount, "archive_filter_count") &&
      lookUp(library.filterBytes, "archive_filter_bytes") &&
      lookUp(library.pathname, "archive_entry_pathname") &&
      lookUp(library.pathnameUtf8, "archive_entry_pathname_utf8") &&
      lookUp(library.filetype, "archive_entry_filetype") &&
      lookUp(library.hardlink, "archive_entry_hardlink") &&
      lookUp(library.size, "archive_entry_size") &&
      lookUp(library.sizeIsSet, "archive_entry_size_is_set") &&
      lookUp(library.dataEncrypted, "archive_entry_is_data_encrypted") &&
      lookUp(library.linkCount, "archive_entry_nlink") &&
      lookUp(library.inode, "archive_entry_ino64") && lookUp(library.device, "archive_entry_dev") &&
      lookUp(library.sparseCount, "archive_entry_sparse_count");
  if (!found) {
    dlclose(shared);
    library = ArchiveLibrary();
    *err = "libarchive.so.13 lacks a call this program makes";
    return false;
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
  // The inflater for gzip: ISA-L's, else the zlib libarchive loads; with neither, the library's
  // own filter.
  std::string none;
  if (loadInflater(Inflater::ISAL, nullptr, &none)) {
    library.inflater = Inflater::ISAL;
  } else if (loadInflater(Inflater::ZLIB, shared, &none)) {
    library.inflater = Inflater::ZLIB;
  }
  return true;
}

ArchiveOpen openArchive(int fd, ArchiveReading& reading, FileResult& result) {
  reading = ArchiveReading();
  reading.fd = fd;
  // A file that starts "MThd" is a MIDI file whatever its header's length, never offered to the
  // library; unless it is a tar whose first member is named so, as its header's checksum says.
  unsigned char start[TAR_BLOCK];
  ssize_t got = pread(fd, start, sizeof start, 0);
  if (library.shared == nullptr || got <= 0 ||
      (got >= 4 && std::memcmp(start, "MThd", 4) == 0 &&
       !isTarHeader(start, static_cast<std::size_t>(got)))) {
    return ArchiveOpen::NOT_ARCHIVE;
  }
  static const bool quiet = quietLibrary();
  (void)quiet;
  archive* a = nullptr;
  int status = openReader(reading, a);
  if (status == ARCHIVE_OK || status == ARCHIVE_WARN) {
    return ArchiveOpen::OPENED;
  }
  // A file no format bids on is no archive, compressed or not; one whose decompression fails
  // from its start is a damaged archive.
  // The library says "Unrecognized archive format" with its file-format error, EILSEQ on a
  // system without EFTYPE.
  // A gzip stream that failed while the formats bid gave them too few bytes: its failure is why.
  const bool gzipFailed = reading.gzip && !reading.gzip->failure().empty();
  const bool recognised = gzipFailed || (a != nullptr && library.archiveErrno(a) != EILSEQ);
  const std::string why = gzipFailed     ? reading.gzip->failure()
                          : a != nullptr ? errorOf(a)
                                         : std::string(std::strerror(ENOMEM));
  closeArchive(reading);
  reading.fd = fd;
  if (!recognised) {
    lseek(fd, 0, SEEK_SET);
    return ArchiveOpen::NOT_ARCHIVE;
  }
  failArchive(result, why);
  return ArchiveOpen::DAMAGED;
}

namespace {

// The set of links of the file the entry is one of, a new one when it is the first met.
LinkSet& linkSetOf(ArchiveReading& reading, archive_entry* entry) {
  const int64_t inode = library.inode(entry);
  const dev_t device = library.device(entry);
  for (LinkSet& set : reading.linkSets) {
    if (set.inode == inode && set.device == device) {
      return set;
    }
  }
  reading.linkSets.push_back(LinkSet());
  LinkSet& set = reading.linkSets.back();
  set.inode = inode;
  set.device = device;
  set.links = library.linkCount(entry);
  return set;
}

// Gives the names of the set as a member of no bytes (as unpacking leaves them: empty files)
// and forgets the set; false when none of its names is a MIDI file's.
bool takeLinkSet(ArchiveReading& reading, std::size_t index, std::vector<std::string>& names) {
  names = std::move(reading.linkSets[index].names);
  reading.linkSets.erase(reading.linkSets.begin() + static_cast<long>(index));
  reading.memberOffset = 0;
  reading.memberSize = 0;
  reading.memberSized = false;
  reading.blockSize = 0;
  reading.memberEnded = false;
  reading.lateFailure.clear();
  reading.noBytes = true;
  return !names.empty();
}

}  // namespace

namespace {

// The next header of the archive, in entry; false when none is left, at its end (the gzip
// stream's rest checked) or at damage, which reading keeps for the archive's record.
bool readNextHeader(ArchiveReading& reading, archive_entry*& entry, int& status) {
  archive* a = asArchive(reading);
  entry = nullptr;
  status = library.nextHeader(a, &entry);
  if (status == ARCHIVE_EOF) {
    reading.headersEnded = true;
    std::string why;
    if (!passGzipRest(reading, &why)) {
      reading.damage = why;  // the archive's record, after its members
    }
    return false;
  }
  if (status != ARCHIVE_OK && status != ARCHIVE_WARN && status != ARCHIVE_FAILED) {
    reading.damage = damageOf(reading, a);
    return false;
  }
  return true;
}

// An entry's name: the library's, else the bytes a zip holds; a xar's as its table of contents
// holds it. Null where none is had. Points into the strings kept here.
struct EntryName {
  const char* member = nullptr;
  std::string raw;     // the name's bytes as the archive holds them, where the library gives none
  std::string listed;  // a xar's name as its table of contents holds it
};

void nameEntry(ArchiveReading& reading, archive_entry* entry, EntryName& name) {
  name.member = memberName(entry);
  if (name.member == nullptr && rawZipName(reading, name.raw)) {
    name.member = name.raw.c_str();
  }
  if (xarName(reading, entry, name.member, name.listed)) {
    name.member = name.listed.c_str();
  }
}

// A regular file's entry. An ar member's mode as GNU ar writes it has no file-type bits: a file
// all the same.
bool isRegularEntry(archive* a, archive_entry* entry) {
  const int type = static_cast<int>(library.filetype(entry));
  return type == AE_IFREG || (type == 0 && formatIs(a, ARCHIVE_FORMAT_AR));
}

// What an entry comes to.
enum class EntryStep {
  PASS,      // no member to read: not a MIDI file's, a link, or its bytes come later
  NO_BYTES,  // the names are a member of no bytes, already set up
  MEMBER,    // the names are those of this entry's bytes
};

// A newc or crc cpio gives each link of a file an entry, the file's bytes with the last: every
// name gets the record of those bytes, as unpacking gives each.
EntryStep takeLink(ArchiveReading& reading, archive_entry* entry, const char* member, bool midi,
                   bool sized, std::vector<std::string>& names) {
  LinkSet& set = linkSetOf(reading, entry);
  if (midi) {
    set.names.push_back(member != nullptr ? member : "");
  }
  ++set.met;
  const std::size_t index = static_cast<std::size_t>(&set - reading.linkSets.data());
  if (!sized && set.met < set.links) {
    return EntryStep::PASS;  // its bytes come with a later link
  }
  if (!sized) {
    // Every link met, and none held a byte.
    return takeLinkSet(reading, index, names) ? EntryStep::NO_BYTES : EntryStep::PASS;
  }
  names = std::move(set.names);
  reading.linkSets.erase(reading.linkSets.begin() + static_cast<long>(index));
  return names.empty() ? EntryStep::PASS : EntryStep::MEMBER;
}

// The names of a regular file's entry, as its format gives them; unnamed when the name given is
// not the member's own.
EntryStep namesOfEntry(ArchiveReading& reading, archive* a, archive_entry* entry, int status,
                       const char* member, std::vector<std::string>& names, bool& unnamed) {
  const bool midi = member == nullptr || hasMidiName(member, std::strlen(member));
  const bool sized = library.sizeIsSet(entry) != 0 && library.size(entry) > 0;
  const int format = library.format(a);
  if ((format == ARCHIVE_FORMAT_CPIO_SVR4_NOCRC || format == ARCHIVE_FORMAT_CPIO_SVR4_CRC) &&
      library.linkCount(entry) > 1) {
    return takeLink(reading, entry, member, midi, sized, names);
  }
  if (library.hardlink(entry) != nullptr && !sized && !formatIs(a, ARCHIVE_FORMAT_CPIO)) {
    // A link to bytes given before (a tar's hard link): passed over. An odc cpio gives every
    // link the file's bytes, so one of none there is an empty file's.
    return EntryStep::PASS;
  }
  if (!midi && status != ARCHIVE_OK && formatIs(a, ARCHIVE_FORMAT_TAR)) {
    // An extended header the library would not take (a path past 1 MB, say): the name given
    // is the ustar header's short one, not the member's own, which may be a MIDI file's.
    names.push_back(member);
    unnamed = true;
    return EntryStep::MEMBER;
  }
  if (!midi) {
    return EntryStep::PASS;  // its bytes are passed over by the next header's read
  }
  names.push_back(member != nullptr ? member : "");
  return EntryStep::MEMBER;
}

// The member's bytes to come are the entry's.
void startMember(ArchiveReading& reading, archive* a, archive_entry* entry) {
  const bool sized = library.sizeIsSet(entry) != 0 && library.size(entry) > 0;
  reading.memberOffset = 0;
  reading.blockSize = 0;
  reading.memberEnded = false;
  reading.lateFailure.clear();
  reading.memberSize = sized ? static_cast<uint64_t>(library.size(entry)) : 0;
  reading.memberSized = library.sizeIsSet(entry) != 0;
  reading.memberStart = static_cast<uint64_t>(library.filterBytes(a, 0));
  reading.memberSparse = library.sparseCount(entry) > 0;
  // A zip member its header gives as empty is read as no bytes, never decoded: the library's
  // LZMA decoding of one always fails (lzma unknown error 10), and each failure would start
  // the zip again. The CRC of its nothing goes unchecked.
  reading.noBytes = reading.memberSized && !sized && formatIs(a, ARCHIVE_FORMAT_ZIP);
}

// Why the member's bytes are not to be read, or empty.
std::string headerFailureOf(archive* a, archive_entry* entry, int status, const char* member,
                            bool unnamed) {
  if (member == nullptr || unnamed) {
    // A file whose name the library cannot give (flagged UTF-8, yet not): it may be a MIDI
    // file, so it gets a record, with an empty name.
    return errorOf(a);
  }
  if (status == ARCHIVE_FAILED) {
    return errorOf(a);  // the entry's header is wrong; the archive goes on
  }
  if (library.dataEncrypted(entry) != 0) {
    return ENCRYPTED_MEMBER;  // not read: in some formats a try ends the archive
  }
  return std::string();
}

// No header is left: the links still waiting for their bytes, then the damage met or the end.
MemberStatus endOfHeaders(ArchiveReading& reading, std::vector<std::string>& names,
                          FileResult& damaged) {
  while (!reading.linkSets.empty()) {
    if (takeLinkSet(reading, 0, names)) {
      return MemberStatus::MEMBER;
    }
  }
  reading.ended = true;
  if (reading.damage.empty()) {
    return MemberStatus::END;
  }
  failArchive(damaged, reading.damage);
  return MemberStatus::DAMAGED;
}

}  // namespace

MemberStatus nextMemberName(ArchiveReading& reading, std::vector<std::string>& names,
                            std::string& headerFailure, FileResult& damaged) {
  headerFailure.clear();
  names.clear();
  if (reading.ended) {
    return MemberStatus::END;
  }
  archive_entry* entry = nullptr;
  int status = ARCHIVE_OK;
  while (!reading.headersEnded && reading.damage.empty() &&
         readNextHeader(reading, entry, status)) {
    ++reading.entries;
    archive* a = asArchive(reading);
    EntryName name;
    nameEntry(reading, entry, name);
    if (!isRegularEntry(a, entry)) {
      continue;
    }
    bool unnamed = false;  // the member's own name is not had
    const EntryStep step = namesOfEntry(reading, a, entry, status, name.member, names, unnamed);
    if (step == EntryStep::PASS) {
      continue;
    }
    if (step == EntryStep::MEMBER) {
      startMember(reading, a, entry);
      headerFailure = headerFailureOf(a, entry, status, name.member, unnamed);
    }
    return MemberStatus::MEMBER;
  }
  return endOfHeaders(reading, names, damaged);
}

namespace {

// The library's next block of the member; for a zip a warning is a failure too (a wrong size or
// CRC at the member's end). One that comes with the last bytes is kept for after them.
int nextDataBlock(ArchiveReading& reading, const void*& block, std::size_t& size,
                  la_int64_t& offset) {
  archive* a = asArchive(reading);
  if (!reading.lateFailure.empty()) {
    return ARCHIVE_FAILED;
  }
  int status = library.readDataBlock(a, &block, &size, &offset);
  if (status == ARCHIVE_WARN && formatIs(a, ARCHIVE_FORMAT_ZIP)) {
    if (size == 0) {
      return ARCHIVE_FAILED;
    }
    reading.lateFailure = errorOf(a);
    status = ARCHIVE_OK;
  }
  return status;
}

// Whether the bare zip's member has given every byte its header gives, and no more is due.
// reached is the offset past the last byte had.
bool wholeZipMember(const ArchiveReading& reading, uint64_t reached) {
  archive* a = asArchive(reading);
  return formatIs(a, ARCHIVE_FORMAT_ZIP) && bare(reading) && reading.memberSized &&
         reached == reading.memberSize && reading.lateFailure.empty();
}

// The library's words on the failure that nextDataBlock gave.
std::string failureOf(ArchiveReading& reading) {
  return reading.lateFailure.empty() ? damageOf(reading, asArchive(reading)) : reading.lateFailure;
}

}  // namespace

bool readMemberBlock(ArchiveReading& reading, bool holesWhole, MemberBlock* got, bool* fatal,
                     std::string* err) {
  static const char ZEROS[65536] = {};
  *got = MemberBlock();
  if (reading.noBytes || reading.memberEnded) {
    return true;
  }
  if (reading.blockSize == 0) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = static_cast<la_int64_t>(reading.memberOffset);
    int status = nextDataBlock(reading, block, size, offset);
    // A block of no bytes is no end: some formats (lha, xar, zisofs) give one where their
    // decoder took input and gave nothing yet.
    while ((status == ARCHIVE_OK || status == ARCHIVE_WARN) && size == 0) {
      status = nextDataBlock(reading, block, size, offset);
    }
    if (status == ARCHIVE_EOF) {
      // A hole at the end of a sparse member comes after its last block: zeros up to its size.
      if (reading.memberSize <= reading.memberOffset) {
        reading.memberEnded = true;
        return true;
      }
      block = nullptr;
      size = 0;
      offset = static_cast<la_int64_t>(reading.memberSize);
    } else if (status == ARCHIVE_FATAL && wholeZipMember(reading, reading.memberOffset)) {
      // Every byte its header gives was had: the library's LZMA decoding fails on the end mark
      // that follows them where a read ends inside it (lzma unknown error 10). Its CRC goes
      // unchecked; the next member comes from a new reader.
      reopenPast(reading);
      reading.memberEnded = true;
      return true;
    } else if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
      *err = failureOf(reading);
      *fatal = status == ARCHIVE_FATAL;
      return false;
    }
    reading.block = static_cast<const char*>(block);
    reading.blockSize = size;
    reading.blockOffset = static_cast<uint64_t>(offset);
  }
  if (reading.blockOffset > reading.memberOffset) {
    // A hole of a sparse member: its bytes are zeros, as a file extracted would hold.
    const uint64_t hole = reading.blockOffset - reading.memberOffset;
    const uint64_t most = holesWhole ? hole : sizeof ZEROS;
    got->data = holesWhole ? nullptr : ZEROS;
    got->size = hole < most ? hole : most;
    reading.memberOffset += got->size;
    return true;
  }
  got->data = reading.block;
  got->size = reading.blockSize;
  reading.memberOffset += reading.blockSize;
  reading.blockSize = 0;
  return true;
}

bool passMemberRest(ArchiveReading& reading, bool* fatal, std::string* err) {
  reading.blockSize = 0;
  if (reading.noBytes || reading.memberEnded) {
    return true;
  }
  uint64_t reached = reading.memberOffset;
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    int status = nextDataBlock(reading, block, size, offset);
    if (status == ARCHIVE_EOF) {
      reading.memberEnded = true;
      return true;
    }
    if ((status == ARCHIVE_OK || status == ARCHIVE_WARN) && offset >= 0) {
      reached = static_cast<uint64_t>(offset) + size;
    }
    if (status == ARCHIVE_FATAL && wholeZipMember(reading, reached)) {
      reopenPast(reading);  // as in readMemberBlock
      reading.memberEnded = true;
      return true;
    }
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
      *err = failureOf(reading);
      *fatal = status == ARCHIVE_FATAL;
      return false;
    }
  }
}

bool goOnPastMember(ArchiveReading& reading) {
  archive* a = asArchive(reading);
  // Each start again reads the 7z's header and passes its entries again: a bound keeps a 7z of
  // many members that all fail from costing their number squared.
  const bool sevenZip = formatIs(a, ARCHIVE_FORMAT_7ZIP) && reading.memberOffset == 0 &&
                        reading.reopens < SEVEN_ZIP_REOPENS;
  const bool apart = bare(reading) && (formatIs(a, ARCHIVE_FORMAT_ZIP) || sevenZip);
  if (sevenZip) {
    ++reading.reopens;
  }
  if (!apart) {
    reading.ended = true;  // one stream: nothing after the damage can be read
    return false;
  }
  reopenPast(reading);
  return true;
}

MemberStatus nextMember(ArchiveReading& reading, const ReadOptions& options,
                        std::vector<std::string>& names, FileResult& result, bool passOver) {
  std::string headerFailure;
  MemberStatus status = nextMemberName(reading, names, headerFailure, result);
  if (status != MemberStatus::MEMBER || passOver) {
    return status;  // passed over: its bytes go by with the next header's read
  }
  if (!headerFailure.empty()) {
    result = FileResult();
    result.result = RunResult::CANNOT_OPEN;
    result.detail = headerFailure;
    return MemberStatus::MEMBER;
  }
  result = readMember(reading, options);
  return result.result == RunResult::DAMAGED_ARCHIVE ? MemberStatus::DAMAGED : MemberStatus::MEMBER;
}

ApartFormat membersReadApart(ArchiveReading& reading) {
  archive* a = asArchive(reading);
  char magic[4];
  if (bare(reading) && pread(reading.fd, magic, sizeof magic, 0) == 4 &&
      std::memcmp(magic, "PK\3\4", 4) == 0) {
    // A local header first: a zip, which only the library's zip readers bid on. Not asked of
    // the library, whose first header of a zip keeps the whole central directory in memory.
    return ApartFormat::ZIP;
  }
  archive_entry* entry = nullptr;
  int status = library.nextHeader(a, &entry);
  const int format = library.format(a) & ARCHIVE_FORMAT_BASE_MASK;
  const bool read = (status == ARCHIVE_OK || status == ARCHIVE_WARN) && bare(reading);
  reading.entries = 0;
  reopenPast(reading);
  if (!read || !reading.damage.empty()) {
    return ApartFormat::NONE;
  }
  return format == ARCHIVE_FORMAT_TAR   ? ApartFormat::TAR
         : format == ARCHIVE_FORMAT_ZIP ? ApartFormat::ZIP
                                        : ApartFormat::NONE;
}

void passEntries(ArchiveReading& reading, uint64_t count) {
  while (reading.entries < count && !reading.headersEnded && reading.damage.empty()) {
    archive* a = asArchive(reading);
    archive_entry* entry = nullptr;
    int status = library.nextHeader(a, &entry);
    if (status == ARCHIVE_EOF) {
      reading.headersEnded = true;
    } else if (status != ARCHIVE_OK && status != ARCHIVE_WARN && status != ARCHIVE_FAILED) {
      reading.damage = damageOf(reading, a);
    } else {
      ++reading.entries;  // passed as nextMemberName passes what it does not give
    }
  }
}

void closeArchive(ArchiveReading& reading) {
  if (reading.handle != nullptr) {
    library.readFree(asArchive(reading));
  }
  reading = ArchiveReading();
}

#else  // built without libarchive's headers: no file is an archive

bool loadArchiveLibrary(std::string* err) {
  *err = "this build of kivora has no libarchive";
  return false;
}

ArchiveOpen openArchive(int fd, ArchiveReading& reading, FileResult&) {
  reading = ArchiveReading();
  reading.fd = fd;
  return ArchiveOpen::NOT_ARCHIVE;
}

MemberStatus nextMember(ArchiveReading&, const ReadOptions&, std::vector<std::string>&, FileResult&,
                        bool) {
  return MemberStatus::END;
}

ApartFormat membersReadApart(ArchiveReading&) {
  return ApartFormat::NONE;
}

void passEntries(ArchiveReading&, uint64_t) {}

MemberStatus nextMemberName(ArchiveReading&, std::vector<std::string>&, std::string&, FileResult&) {
  return MemberStatus::END;
}

bool goOnPastMember(ArchiveReading&) {
  return false;
}

bool passMemberRest(ArchiveReading&, bool*, std::string*) {
  return true;
}

bool readMemberBlock(ArchiveReading&, bool, MemberBlock* got, bool*, std::string*) {
  *got = MemberBlock();
  return true;
}

void closeArchive(ArchiveReading& reading) {
  reading = ArchiveReading();
}

#endif
