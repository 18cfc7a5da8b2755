/*
 * Thin loops over the system calls repeat one only while it fails with EINTR, so any other
 * failure, EAGAIN among them, goes straight back to the caller. writeAll builds on writeSome,
 * while writeAllVectors has its own loop because it must also move through the pieces.
 */
#include "collection/unix_io.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

ssize_t readSome(int fd, char* buffer, std::size_t size) {
  ssize_t got;
  do {
    got = read(fd, buffer, size);
  } while (got < 0 && errno == EINTR);
  return got;
}

ssize_t writeSome(int fd, const char* data, std::size_t size) {
  ssize_t put;
  do {
    put = write(fd, data, size);
  } while (put < 0 && errno == EINTR);
  return put;
}

bool writeAll(int fd, const char* data, std::size_t size, uint64_t* written) {
  while (size > 0) {
    const ssize_t put = writeSome(fd, data, size);
    if (put <= 0) {
      if (put == 0) {
        // A write that returns 0 sets no errno, and trying again could loop without end.
        errno = EIO;
      }
      return false;
    }
    data += put;
    size -= static_cast<std::size_t>(put);
    if (written != nullptr) {
      *written += static_cast<uint64_t>(put);
    }
  }
  return true;
}

bool writeAllVectors(int fd, iovec* pieces, int count) {
  while (count > 0) {
    ssize_t put;
    do {
      put = writev(fd, pieces, count);
    } while (put < 0 && errno == EINTR);
    if (put <= 0) {
      if (put == 0) {
        errno = EIO;
      }
      return false;
    }
    std::size_t left = static_cast<std::size_t>(put);
    // With pieces of 24 and 100 bytes and put 40, the first is passed, left falls to 16, and the
    // second goes on from byte 16 with 84 to write.
    while (count > 0 && left >= pieces->iov_len) {
      left -= pieces->iov_len;
      ++pieces;
      --count;
    }
    // Once all is written, pieces points past the array and must not be touched.
    if (count > 0) {
      pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
      pieces->iov_len -= left;
    }
  }
  return true;
}

int pollReady(pollfd* fds, std::size_t count, int timeout) {
  int ready;
  do {
    ready = poll(fds, static_cast<nfds_t>(count), timeout);
  } while (ready < 0 && errno == EINTR);
  return ready;
}

int waitForChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return 0;
    }
  }
  return status;
}

int takeSignal(const sigset_t& signals, const timespec& wait) {
  int signal;
  do {
    signal = sigtimedwait(&signals, nullptr, &wait);
  } while (signal < 0 && errno == EINTR);
  return signal;
}
