#include "file/member_position.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "smf/byte_source.h"
#include "smf/scan_events.h"

#ifdef KIVORA_HAVE_LIBDEFLATE
#include <dlfcn.h>
#include <libdeflate.h>
#endif

namespace {

constexpr uint64_t LOCAL_HEADER = 30;  // a local header without its name and extra field
// A member is read whole, and a deflated one inflated whole at once, up to this many bytes either
// way; a bigger stored one is read in place, a bigger deflated one goes to the library, which
// inflates it as a stream.
constexpr uint64_t WHOLE_MOST = 8u << 20;
constexpr std::size_t PASS_BLOCK = 65536;  // bytes of a stored member's rest read at a time
// Bytes of a local header's extra field read with it at a guess; a longer one takes a second read.
constexpr uint64_t EXTRA_GUESS = 64;
constexpr uint16_t ENCRYPTED_FLAGS = 0x0041;  // bit 0 encrypted, bit 6 strongly encrypted
constexpr uint16_t UTF8_NAME = 0x0800;        // bit 11: the name is UTF-8

#ifdef KIVORA_HAVE_LIBDEFLATE
// libdeflate's calls, loaded when a zip is first read by positions, as libarchive is loaded when
// archives are first asked for: a run that reads none never pays for them.
struct Inflater {
  bool tried = false;
  libdeflate_decompressor* decompressor = nullptr;
  decltype(&libdeflate_deflate_decompress_ex) inflate = nullptr;
  decltype(&libdeflate_crc32) crc32 = nullptr;
};

Inflater inflater;

// Whether libdeflate is had: loaded at the first call.
bool haveInflater() {
  if (!inflater.tried) {
    inflater.tried = true;
    void* shared = dlopen("libdeflate.so.0", RTLD_NOW | RTLD_LOCAL);
    auto* alloc = shared != nullptr ? reinterpret_cast<decltype(&libdeflate_alloc_decompressor)>(
                                          dlsym(shared, "libdeflate_alloc_decompressor"))
                                    : nullptr;
    inflater.inflate = shared != nullptr
                           ? reinterpret_cast<decltype(&libdeflate_deflate_decompress_ex)>(
                                 dlsym(shared, "libdeflate_deflate_decompress_ex"))
                           : nullptr;
    inflater.crc32 =
        shared != nullptr
            ? reinterpret_cast<decltype(&libdeflate_crc32)>(dlsym(shared, "libdeflate_crc32"))
            : nullptr;
    inflater.decompressor = alloc != nullptr ? alloc() : nullptr;
  }
  return inflater.decompressor != nullptr && inflater.inflate != nullptr &&
         inflater.crc32 != nullptr;
}
#endif

uint16_t le16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t le32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint64_t sizeOf(int fd) {
  struct stat s;
  return fstat(fd, &s) == 0 ? static_cast<uint64_t>(s.st_size) : 0;
}

// The length of the UTF-8 character at p[i] of the n bytes, 0 when none starts there (a lone
// continuation byte, one cut short, an overlong form, a surrogate, past U+10FFFF).
std::size_t utf8Length(const unsigned char* p, std::size_t i, std::size_t n) {
  const unsigned c = p[i];
  const std::size_t more = c < 0x80                 ? 0
                           : c >= 0xC2 && c <= 0xDF ? 1
                           : c >= 0xE0 && c <= 0xEF ? 2
                           : c >= 0xF0 && c <= 0xF4 ? 3
                                                    : 4;
  if (more == 4 || n - i <= more) {
    return 0;
  }
  uint32_t code = more == 0 ? c : c & (0x3F >> more);
  for (std::size_t k = 1; k <= more; ++k) {
    if ((p[i + k] & 0xC0) != 0x80) {
      return 0;
    }
    code = code << 6 | (p[i + k] & 0x3F);
  }
  const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
  if (code < least[more] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return 0;
  }
  return more + 1;
}

// Whether bytes are UTF-8 as the library takes it: no overlong form, no surrogate, nothing past
// U+10FFFF.
bool isUtf8(const std::string& bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = utf8Length(p, i, bytes.size());
    if (length == 0) {
      return false;
    }
    i += length;
  }
  return true;
}

// Whether the library takes the entry, by its attributes, for a regular file beyond doubt: the
// Unix mode's type (the high 16 bits of external, for system 3) none, regular or a FIFO; for
// MS-DOS (system 0) no directory bit (0x10); no attributes for any other system.
bool plainlyRegular(const ZipEntry& entry) {
  const unsigned system = entry.madeBy >> 8;
  const uint32_t type = (entry.external >> 16) & 0xF000;
  switch (system) {
    case 0:
      return (entry.external & 0x10) == 0;
    case 3:
      return type == 0 || type == 0x8000 || type == 0x1000;
    default:
      return true;
  }
}

// Whether the entry's bytes and name can be had by offset exactly as the library has them: stored
// or deflated, or encrypted the traditional way (bit 0 alone: never read, as the library does not
// read it), a name with no zero byte and no backslash (which the library may turn into a slash),
// in UTF-8 where flagged so.
bool plainZipEntry(const ZipEntry& entry) {
  const bool method =
      (entry.method == 0 && entry.stored == entry.length) ||
      (entry.method == 8 && entry.stored <= WHOLE_MOST && entry.length <= WHOLE_MOST);
  const uint16_t encrypted = entry.flags & ENCRYPTED_FLAGS;
  return (encrypted == 0x0001 || (method && encrypted == 0)) && plainlyRegular(entry) &&
         entry.name.find('\0') == std::string::npos && entry.name.find('\\') == std::string::npos &&
         ((entry.flags & UTF8_NAME) == 0 || isUtf8(entry.name));
}

bool nextTarPosition(PositionWalk& walk, MemberPosition& position) {
  std::vector<std::string> names;
  std::string headerFailure;
  FileResult damaged;
  ArchiveReading& reading = *walk.reading;
  const MemberStatus status = nextMemberName(reading, names, headerFailure, damaged);
  if (status == MemberStatus::END) {
    return false;
  }
  position = MemberPosition();
  if (status == MemberStatus::DAMAGED) {
    position.kind = PositionKind::DAMAGE;
    position.words = damaged.detail.value_or(std::string());
    walk.ended = true;
    return true;
  }
  position.entry = reading.entries;
  position.name = names.empty() ? std::string() : names[0];  // a tar gives each name its bytes
  position.offset = reading.memberStart;
  position.size = reading.memberSize;
  // Its bytes and the zeros that pad them to a 512-byte block: the library fails a member whose
  // padding is cut, so such a member is left to it.
  const uint64_t padded = position.size + (512 - position.size % 512) % 512;
  const bool inFile = position.offset <= walk.fileSize && padded >= position.size &&
                      padded <= walk.fileSize - position.offset;
  if (!headerFailure.empty()) {
    position.kind = PositionKind::UNOPENED;
    position.words = headerFailure;
  } else if (reading.memberSparse || !inFile || names.size() != 1) {
    position.kind = PositionKind::LIBRARY;  // holes to make, or bytes past the end to fail on
  }
  return true;
}

bool nextZipPosition(PositionWalk& walk, MemberPosition& position) {
  ZipEntry entry;
  bool broken = false;
  while (nextZipEntry(walk.directory, entry, broken)) {
    if (!hasMidiName(entry.name.data(), entry.name.size()) &&
        entry.name.find('\0') == std::string::npos) {
      continue;  // a name the library cuts at a zero byte may end in .mid where it is cut
    }
    position = MemberPosition();
    position.kind = plainZipEntry(entry) ? PositionKind::ZIP : PositionKind::LIBRARY;
    position.entry = walk.directory.read;
    position.offset = entry.localOffset;
    position.size = entry.stored;
    position.length = entry.length;
    position.crc = entry.crc;
    position.method = entry.method;
    position.flags = entry.flags;
    position.name = entry.name;
    return true;
  }
  if (broken) {  // whole when it was checked at the start
    position = MemberPosition();
    position.kind = PositionKind::DAMAGE;
    position.words = ARCHIVE_CHANGED;
    walk.ended = true;
    return true;
  }
  return false;
}

// A member's bytes read with pread into the reader's scratch block; with a running CRC-32 for a
// zip's. Bytes past the file's end fail the read: the file is shorter than its headers said.
class PreadSource : public ByteSource {
 public:
  PreadSource(int fd, uint64_t at, uint64_t size, bool summed)
      : fd_(fd), at_(at), left_(size), summed_(summed) {}
  bool read(std::size_t n, ByteSpan* result, unsigned char* scratch) override;
  uint64_t left() const { return left_; }
  uint32_t crc() const { return crc_; }

 private:
  int fd_;
  uint64_t at_;
  uint64_t left_;
  bool summed_;
  uint32_t crc_ = 0;
};

bool PreadSource::read(std::size_t n, ByteSpan* result, unsigned char* scratch) {
  const std::size_t want = left_ < n ? static_cast<std::size_t>(left_) : n;
  result->data = scratch;
  result->size = 0;
  if (want == 0) {
    return true;
  }
  ssize_t got = pread(fd_, scratch, want, static_cast<off_t>(at_));
  while (got < 0 && errno == EINTR) {
    got = pread(fd_, scratch, want, static_cast<off_t>(at_));
  }
  if (got <= 0) {
    return false;
  }
#ifdef KIVORA_HAVE_LIBDEFLATE
  if (summed_) {
    crc_ = inflater.crc32(crc_, scratch, static_cast<std::size_t>(got));
  }
#endif
  result->size = static_cast<std::size_t>(got);
  at_ += static_cast<uint64_t>(got);
  left_ -= static_cast<uint64_t>(got);
  return true;
}

FileResult readFrom(ByteSource& source, const ReadOptions& options) {
  ScanEvents quiet;
  return readSource(source, quiet, options);
}

// Reads the member's local header, name and extra field, and its data where it is held whole,
// with one pread (a second where the extra field is longer than guessed) into reading.stored.
// dataAt gets the offset there of its data's first byte; false when the file is too short.
bool readMemberHead(PositionReading& reading, const MemberPosition& position, std::size_t& dataAt) {
  const bool read = position.size <= WHOLE_MOST && (position.flags & ENCRYPTED_FLAGS) == 0;
  const uint64_t whole = read ? position.size : 0;
  const uint64_t left = reading.fileSize > position.offset ? reading.fileSize - position.offset : 0;
  uint64_t want = LOCAL_HEADER + position.name.size() + EXTRA_GUESS + whole;
  for (int tries = 0; tries < 2; ++tries) {
    want = want < left ? want : left;
    reading.stored.resize(static_cast<std::size_t>(want));
    if (want < LOCAL_HEADER ||
        pread(reading.fd, &reading.stored[0], reading.stored.size(),
              static_cast<off_t>(position.offset)) != static_cast<ssize_t>(want)) {
      return false;
    }
    const auto* head = reinterpret_cast<const unsigned char*>(reading.stored.data());
    dataAt = LOCAL_HEADER + le16(head + 26) + le16(head + 28);
    if (dataAt + whole <= want) {
      return true;
    }
    want = dataAt + whole;
  }
  return false;
}

// Whether the local header read into reading.stored tells the central directory's story: the
// same flags for encryption and the name's encoding, the same method and name, sizes and CRC that
// are either unset or the same, no field the library takes a name from (0x7075) or a cipher from
// (0x9901), and data that ends inside the file.
bool localHeaderAgrees(const PositionReading& reading, const MemberPosition& position,
                       std::size_t dataAt) {
  const auto* head = reinterpret_cast<const unsigned char*>(reading.stored.data());
  const uint16_t flags = le16(head + 6);
  const uint32_t crc = le32(head + 14);
  const std::size_t nameSize = le16(head + 26);
  const uint16_t kept = ENCRYPTED_FLAGS | UTF8_NAME;
  auto agrees = [](uint32_t local, uint64_t central) {
    return local == 0 || local == 0xFFFFFFFF || local == central;
  };
  if (std::memcmp(head, "PK\3\4", 4) != 0 || (flags & kept) != (position.flags & kept) ||
      le16(head + 8) != position.method || (crc != 0 && crc != position.crc) ||
      !agrees(le32(head + 18), position.size) || !agrees(le32(head + 22), position.length) ||
      nameSize != position.name.size() ||
      reading.stored.compare(LOCAL_HEADER, nameSize, position.name) != 0) {
    return false;
  }
  const unsigned char* extra = head + LOCAL_HEADER + nameSize;
  const std::size_t extraSize = dataAt - LOCAL_HEADER - nameSize;
  for (std::size_t at = 0; at + 4 <= extraSize; at += 4 + le16(extra + at + 2)) {
    const uint16_t id = le16(extra + at);
    if (id == 0x7075 || id == 0x9901) {
      return false;
    }
  }
  const uint64_t data = position.offset + dataAt;
  return data <= reading.fileSize && position.size <= reading.fileSize - data;
}

// A stored member too big to be held whole, read in place, its CRC-32 checked over every byte,
// those readFile left too.
bool readStoredInPlace(const PositionReading& reading, const MemberPosition& position,
                       uint64_t data, const ReadOptions& options, FileResult& result) {
  PreadSource source(reading.fd, data, position.size, true);
  result = readFrom(source, options);
  unsigned char rest[PASS_BLOCK];
  ByteSpan span;
  while (source.left() > 0) {
    if (!source.read(sizeof rest, &span, rest)) {
      return false;
    }
  }
  return source.crc() == position.crc;
}

// A member held whole at bytes: stored, or deflated and inflated at once; every stored byte taken,
// the length and CRC-32 the directory gives.
bool readWholeMember(PositionReading& reading, const MemberPosition& position, const char* bytes,
                     const ReadOptions& options, FileResult& result) {
#ifdef KIVORA_HAVE_LIBDEFLATE
  const std::size_t size = static_cast<std::size_t>(position.size);
  const char* data = bytes;
  std::size_t length = size;
  if (position.method == 8) {
    reading.inflated.resize(static_cast<std::size_t>(position.length));
    std::size_t taken = 0;
    std::size_t made = 0;
    if (inflater.inflate(inflater.decompressor, bytes, size, &reading.inflated[0],
                         reading.inflated.size(), &taken, &made) != LIBDEFLATE_SUCCESS ||
        taken != size || made != reading.inflated.size()) {
      return false;
    }
    data = reading.inflated.data();
    length = made;
  }
  if (inflater.crc32(0, data, length) != position.crc) {
    return false;
  }
  MemorySource source(reinterpret_cast<const unsigned char*>(data), length);
  result = readFrom(source, options);
  return true;
#else
  (void)reading;
  (void)position;
  (void)bytes;
  (void)options;
  (void)result;
  return false;
#endif
}

bool readZipMember(PositionReading& reading, const MemberPosition& position,
                   const ReadOptions& options, FileResult& result) {
  std::size_t dataAt = 0;
  if (!readMemberHead(reading, position, dataAt) || !localHeaderAgrees(reading, position, dataAt)) {
    return false;
  }
  if ((position.flags & ENCRYPTED_FLAGS) != 0) {
    result = FileResult();  // not read, as the library reads none: no passphrase is asked for
    result.result = RunResult::CANNOT_OPEN;
    result.detail = ENCRYPTED_MEMBER;
    return true;
  }
  if (position.length == 0) {
    // Read as no bytes, never inflated, as the library reads a member its header gives as empty.
    MemorySource none(nullptr, 0);
    result = readFrom(none, options);
    return true;
  }
  if (position.size > WHOLE_MOST) {  // stored: a deflated one this big is the library's
    return readStoredInPlace(reading, position, position.offset + dataAt, options, result);
  }
  return readWholeMember(reading, position, reading.stored.data() + dataAt, options, result);
}

// The member read by the library: a reading of the archive of this process's own, moved on to
// the entry before the position's (opened again from the start when it has passed it).
MemberStatus readByLibrary(PositionReading& reading, const MemberPosition& position,
                           const ReadOptions& options, std::vector<std::string>& names,
                           FileResult& result) {
  if (reading.libraryOpen && reading.library.entries >= position.entry) {
    closePositionReading(reading);
  }
  if (!reading.libraryOpen) {
    // Opened again through its descriptor: the same file, with an offset of its own.
    const std::string own = "/proc/self/fd/" + std::to_string(reading.fd);
    const int fd = open(own.c_str(), O_RDONLY | O_CLOEXEC);
    FileResult opened;
    if (fd < 0 || openArchive(fd, reading.library, opened) != ArchiveOpen::OPENED) {
      if (fd >= 0) {
        close(fd);
      }
      reading.library = ArchiveReading();
      names.clear();
      failArchive(result, ARCHIVE_CHANGED);
      return MemberStatus::DAMAGED;
    }
    reading.libraryOpen = true;
  }
  passEntries(reading.library, position.entry - 1);
  const MemberStatus status = nextMember(reading.library, options, names, result);
  if (status == MemberStatus::MEMBER && reading.library.entries != position.entry) {
    names.clear();  // the library takes the entry for no MIDI member: no record
    closePositionReading(reading);
  }
  return status == MemberStatus::END ? MemberStatus::MEMBER : status;
}

}  // namespace

bool startPositionWalk(ArchiveReading& reading, ApartFormat format, PositionWalk& walk) {
  walk = PositionWalk();
  walk.format = format;
  walk.reading = &reading;
  walk.fileSize = sizeOf(reading.fd);
  if (format == ApartFormat::TAR) {
    return true;
  }
#ifdef KIVORA_HAVE_LIBDEFLATE
  return format == ApartFormat::ZIP && haveInflater() &&
         openZipDirectory(reading.fd, walk.fileSize, walk.directory) &&
         zipDirectoryInOrder(walk.directory);
#else
  return false;
#endif
}

bool nextPosition(PositionWalk& walk, MemberPosition& position) {
  if (walk.ended) {
    return false;
  }
  return walk.format == ApartFormat::TAR ? nextTarPosition(walk, position)
                                         : nextZipPosition(walk, position);
}

MemberStatus readPosition(PositionReading& reading, const MemberPosition& position,
                          const ReadOptions& options, std::vector<std::string>& names,
                          FileResult& result) {
  if (reading.fileSize == 0) {
    reading.fileSize = sizeOf(reading.fd);
  }
  names.assign(1, position.name);
  switch (position.kind) {
    case PositionKind::BYTES: {
      PreadSource source(reading.fd, position.offset, position.size, false);
      result = readFrom(source, options);
      return MemberStatus::MEMBER;
    }
    case PositionKind::ZIP:
      if (readZipMember(reading, position, options, result)) {
        return MemberStatus::MEMBER;
      }
      return readByLibrary(reading, position, options, names, result);
    case PositionKind::UNOPENED:
      result = FileResult();
      result.result = RunResult::CANNOT_OPEN;
      result.detail = position.words;
      return MemberStatus::MEMBER;
    case PositionKind::DAMAGE:
      names.clear();
      failArchive(result, position.words);
      return MemberStatus::DAMAGED;
    default:  // LIBRARY
      return readByLibrary(reading, position, options, names, result);
  }
}

void closePositionReading(PositionReading& reading) {
  if (reading.libraryOpen) {
    const int fd = reading.library.fd;
    closeArchive(reading.library);
    close(fd);
    reading.libraryOpen = false;
  }
}
