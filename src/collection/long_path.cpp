#include "collection/long_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>

namespace {

// Opens one piece relative to the directory at, then closes at (unless it is AT_FDCWD), keeping the
// errno of the open.
int openPiece(int at, const std::string& piece, int flags) {
  int fd = openat(at, piece.c_str(), flags);
  if (at != AT_FDCWD) {
    int openError = errno;
    close(at);
    errno = openError;
  }
  return fd;
}

std::size_t skipSlashes(const std::string& path, std::size_t position) {
  while (position < path.size() && path[position] == '/') {
    ++position;
  }
  return position;
}

}  // namespace

int openLongPath(const std::string& path, int flags) {
  if (path.size() < PATH_MAX) {
    return open(path.c_str(), flags);
  }
  int at = AT_FDCWD;
  std::size_t start = 0;
  if (path[0] == '/') {
    // Every piece is then relative: one starting with '/' would leave the directory it is given.
    at = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (at < 0) {
      return -1;
    }
    start = skipSlashes(path, 0);
  }
  // A piece ends before a '/' no further than PATH_MAX - 1 bytes on, so that with its zero byte
  // it fits in PATH_MAX.
  while (path.size() - start >= PATH_MAX) {
    std::size_t cut = path.rfind('/', start + PATH_MAX - 1);
    if (cut == std::string::npos || cut <= start) {
      // One component of PATH_MAX bytes or more: far past NAME_MAX, no file can have it.
      if (at != AT_FDCWD) {
        close(at);
      }
      errno = ENAMETOOLONG;
      return -1;
    }
    at = openPiece(at, path.substr(start, cut - start), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (at < 0) {
      return -1;
    }
    start = skipSlashes(path, cut);
  }
  // Nothing left means the path ended in '/': it names the directory last opened.
  std::string last = start < path.size() ? path.substr(start) : std::string(".");
  return openPiece(at, last, flags);
}
