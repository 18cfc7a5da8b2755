#include "collection/names.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "collection/long_path.h"
#include "collection/unix_io.h"
#include "file/archive_members.h"

namespace {

constexpr std::size_t LIST_BLOCK = 65536;  // bytes asked of each read of the list

// The type of the entry named name in dir: its d_type, or where the file system gives none, what
// lstat says (DT_UNKNOWN when it cannot be had).
unsigned char entryType(DIR* dir, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) {
    return entry.d_type;
  }
  struct stat info;
  if (fstatat(dirfd(dir), entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return DT_UNKNOWN;
  }
  return S_ISDIR(info.st_mode)   ? DT_DIR
         : S_ISREG(info.st_mode) ? DT_REG
         : S_ISLNK(info.st_mode) ? DT_LNK
                                 : DT_UNKNOWN;
}

// Whether a regular file or link of type named name is one to read: a MIDI file's name (or with
// archives an archive's), and for a link, one to a regular file.
bool wantedFile(DIR* dir, const char* name, unsigned char type, bool archives) {
  const std::size_t size = std::strlen(name);
  if ((type != DT_REG && type != DT_LNK) ||
      !(hasMidiName(name, size) || (archives && hasArchiveName(name, size)))) {
    return false;
  }
  struct stat info;
  return type == DT_REG || (fstatat(dirfd(dir), name, &info, 0) == 0 && S_ISREG(info.st_mode));
}

// Reads the entries of the directory open at fd, and closes it: subdirectories (never through a
// link), and the MIDI files and links to them, with archives the archives too; FIFOs, sockets,
// devices and links to anything else are left out. Each name is looked at relative to fd, so the
// directory's path may be of any length. False when the directory cannot be read.
bool readDirectory(int fd, WalkLevel& level, bool archives) {
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) {
      break;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
      continue;
    }
    const unsigned char type = entryType(dir, *entry);
    if (type == DT_DIR) {
      level.entries.push_back(std::string(name) + "/");
    } else if (wantedFile(dir, name, type, archives)) {
      level.entries.emplace_back(name);
    }
  }
  bool whole = errno == 0;
  closedir(dir);
  if (!whole) {
    return false;
  }
  // std::string compares as unsigned bytes: the order of LC_ALL=C.
  std::sort(level.entries.begin(), level.entries.end());
  return true;
}

// The list's bytes are ready to read, or a read gives an error at once. A descriptor open only for
// writing never polls ready for reading, yet its read fails at once.
bool listReady(int fd) {
  pollfd ready{fd, POLLIN, 0};
  if (pollReady(&ready, 1, 0) != 0) {
    return true;  // ready, at its end, or poll itself failed: the read says which
  }
  int flags = fcntl(fd, F_GETFL);
  return flags < 0 || (flags & O_ACCMODE) == O_WRONLY;
}

// Drops the bytes of names given out, when they are at least as many as those kept: each byte is
// moved at most once for every byte given out before it, so that splitting stays linear.
void compactList(NameSource& source) {
  std::size_t kept = source.listBytes.size() - source.listOffset;
  if (source.listOffset == 0 || source.listOffset < kept) {
    return;
  }
  source.listBytes.erase(0, source.listOffset);
  source.listOffset = 0;
  if (source.listBytes.capacity() > 2 * (kept + LIST_BLOCK)) {
    source.listBytes.shrink_to_fit();  // a long name read before leaves no large buffer behind
  }
}

// The next name of the list, once one is whole.
NameStatus nextListedName(NameSource& source, std::string& name) {
  for (;;) {
    if (source.listError != 0) {
      return NameStatus::LIST_ERROR;
    }
    const char* begin = source.listBytes.data() + source.listOffset;
    std::size_t pending = source.listBytes.size() - source.listOffset;
    const void* zero = std::memchr(begin + source.listScanned, 0, pending - source.listScanned);
    if (zero != nullptr) {
      std::size_t length = static_cast<std::size_t>(static_cast<const char*>(zero) - begin);
      name.assign(begin, length);
      source.listOffset += length + 1;
      source.listScanned = 0;
      return NameStatus::NAME;
    }
    source.listScanned = pending;
    if (source.listEnded) {
      if (pending == 0) {
        return NameStatus::END;
      }
      name.assign(begin, pending);  // a last name without its zero byte
      source.listBytes.clear();
      source.listBytes.shrink_to_fit();
      source.listOffset = 0;
      source.listScanned = 0;
      return NameStatus::NAME;
    }
    if (!listReady(source.listFd)) {
      return NameStatus::WAIT;  // the list is still being written
    }
    compactList(source);
    std::size_t old = source.listBytes.size();
    source.listBytes.resize(old + LIST_BLOCK);
    ssize_t got = readSome(source.listFd, &source.listBytes[old], LIST_BLOCK);
    source.listBytes.resize(old + (got > 0 ? static_cast<std::size_t>(got) : 0));
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return NameStatus::WAIT;  // a list open without blocking, its bytes taken by another reader
    }
    if (got < 0) {
      source.listError = errno;
      return NameStatus::LIST_ERROR;
    }
    if (got == 0) {
      source.listEnded = true;
    }
  }
}

// Starts the walk at a name given when, with recursive, it stats as a directory that can be
// opened and read. A name given of PATH_MAX bytes or more fails stat and is given as it is.
bool startWalk(NameSource& source, const std::string& given) {
  struct stat info;
  if (!source.recursive || stat(given.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return false;
  }
  int fd = openLongPath(given, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  WalkLevel top;
  if (fd < 0 || !readDirectory(fd, top, source.archives)) {
    return false;
  }
  source.walkPath = given;
  if (source.walkPath.back() != '/') {
    source.walkPath += '/';
  }
  top.pathLength = source.walkPath.size();
  source.walk.push_back(std::move(top));
  return true;
}

}  // namespace

NameStatus nextName(NameSource& source, Name& name) {
  source.waitingOnList = false;
  for (;;) {
    while (!source.walk.empty()) {
      WalkLevel& level = source.walk.back();
      if (level.next == level.entries.size()) {
        source.walk.pop_back();
        continue;
      }
      source.walkPath.resize(level.pathLength);
      source.walkPath += level.entries[level.next++];
      if (source.walkPath.back() != '/') {
        name.path = source.walkPath;
        name.found = true;
        ++source.produced;
        return NameStatus::NAME;
      }
      // Opened without its '/', so that O_NOFOLLOW refuses a link put in the directory's place.
      source.walkPath.pop_back();
      int fd = openLongPath(source.walkPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      WalkLevel inner;
      if (fd < 0 || !readDirectory(fd, inner, source.archives)) {
        name.path = source.walkPath;  // its record says it cannot be opened
        name.found = false;
        ++source.produced;
        return NameStatus::NAME;
      }
      source.walkPath += '/';
      inner.pathLength = source.walkPath.size();
      source.walk.push_back(std::move(inner));
    }
    std::string given;
    if (source.listFd >= 0) {
      NameStatus status = nextListedName(source, given);
      if (status != NameStatus::NAME) {
        source.waitingOnList = status == NameStatus::WAIT;
        return status;
      }
    } else if (source.nextPath < source.pathCount) {
      given = source.paths[source.nextPath++];
    } else {
      return NameStatus::END;
    }
    if (startWalk(source, given)) {
      continue;
    }
    name.path = std::move(given);
    name.found = false;
    ++source.produced;
    return NameStatus::NAME;
  }
}

bool waitsOnList(const NameSource& source) {
  return source.waitingOnList;
}
