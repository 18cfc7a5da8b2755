// tests/support/kill_on_read.cpp: a library the collection tests preload into kivora. A read of a
// file whose name ends in "die.mid" ends the process by SIGKILL, as the kernel's out-of-memory
// killer ends a worker in the middle of a file; every other read is the C library's own.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
  using Read = ssize_t (*)(int, void*, size_t);
  static const Read real = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "read"));
  char link[64];
  char path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path);
  if (n >= 7 && std::memcmp(path + n - 7, "die.mid", 7) == 0) {
    raise(SIGKILL);
  }
  return real(fd, buffer, count);
}
