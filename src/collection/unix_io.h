// src/collection/unix_io.h: the system's reads, writes and waits as the collection makes them:
// each made again when a signal interrupts it (EINTR), and a write carried to its end through
// short writes. A failure leaves errno as the failed call set it, for the caller that tells why.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

// One read() or write(): what it gave, -1 on a failure other than EINTR.
ssize_t readSome(int fd, char* buffer, std::size_t size);
ssize_t writeSome(int fd, const char* data, std::size_t size);

// Writes the size bytes at data, whatever number of calls it takes. With written, the bytes that
// went are added to it, on a failure too. False on a failure: errno is that of the write, or EIO
// when a write took nothing.
bool writeAll(int fd, const char* data, std::size_t size, uint64_t* written);
// The same for count pieces gathered in one writev() at a time; pieces is changed as they go.
bool writeAllVectors(int fd, iovec* pieces, int count);

// poll() until it is not interrupted: the count of ready descriptors, 0 when the time (in
// milliseconds, -1 for none) is up, -1 on a failure.
int pollReady(pollfd* fds, std::size_t count, int timeout);

// Waits for the child pid to end: its wait status, or 0 when it is no child to wait for.
int waitForChild(pid_t pid);

// Takes one of signals that is pending or comes within wait: the signal, or -1 when none came.
int takeSignal(const sigset_t& signals, const timespec& wait);
