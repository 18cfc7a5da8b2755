#include "collection/unix_io.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

std::atomic<int> interruptions{0};

void countInterruption(int) {
  interruptions.fetch_add(1);
}

// The bytes of a write that interruptions cut short: each byte its offset's low bits, so that a
// byte lost, doubled or moved shows.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>(i * 7 + i / 251);  // wraps at 256 on purpose
  }
  return bytes;
}

bool writeWithAll(int fd, const std::string& bytes) {
  uint64_t written = 0;
  return writeAll(fd, bytes.data(), bytes.size(), &written) && written == bytes.size();
}

// Three pieces of different lengths, none a multiple of the pipe's size.
bool writeWithVectors(int fd, const std::string& bytes) {
  const std::size_t first = 1000;
  const std::size_t second = bytes.size() / 3;
  iovec pieces[3] = {
      {const_cast<char*>(bytes.data()), first},
      {const_cast<char*>(bytes.data()) + first, second},
      {const_cast<char*>(bytes.data()) + first + second, bytes.size() - first - second}};
  return writeAllVectors(fd, pieces, 3);
}

// A blocking write of a megabyte into a pipe of one page, read a little at a time by a thread that
// signals the writer (a handler without SA_RESTART) between its reads: the writes come back short
// or with EINTR, and every byte must still arrive once, in order.
TEST(UnixIo, WritesInterruptedBySignalsAndCutShortComplete) {
  struct Case {
    const char* name;
    bool (*write)(int fd, const std::string& bytes);
  };
  const Case cases[] = {
      {"writeAll", writeWithAll},
      {"writeAllVectors", writeWithVectors},
  };
  struct sigaction handler {};
  handler.sa_handler = countInterruption;
  sigemptyset(&handler.sa_mask);
  handler.sa_flags = 0;  // no SA_RESTART: a blocked write is interrupted
  struct sigaction old {};
  ASSERT_EQ(0, sigaction(SIGUSR1, &handler, &old));
  const std::string bytes = patterned(1u << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    interruptions = 0;
    const pthread_t writer = pthread_self();
    std::string got;
    std::thread reader([&] {
      char block[1500];
      for (;;) {
        pthread_kill(writer, SIGUSR1);
        const ssize_t n = readSome(fds[0], block, sizeof block);
        if (n <= 0) {
          return;
        }
        got.append(block, static_cast<std::size_t>(n));
      }
    });
    const bool whole = c.write(fds[1], bytes);
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_TRUE(whole);
    EXPECT_GT(interruptions.load(), 0) << "no write was interrupted";
    EXPECT_TRUE(got == bytes) << "got " << got.size() << " bytes of " << bytes.size();
  }
  sigaction(SIGUSR1, &old, nullptr);
}

TEST(UnixIo, WriteIntoAPipeWithoutReaderFailsWithItsErrno) {
  int fds[2];
  ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
  close(fds[0]);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  sigaction(SIGPIPE, &ignore, &old);
  uint64_t written = 0;
  errno = 0;
  const bool whole = writeAll(fds[1], "abc", 3, &written);
  const int error = errno;
  sigaction(SIGPIPE, &old, nullptr);
  close(fds[1]);
  EXPECT_FALSE(whole);
  EXPECT_EQ(EPIPE, error);
  EXPECT_EQ(0u, written);
}

}  // namespace
