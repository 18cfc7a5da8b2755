#include "collection/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "collection/child_exit.h"

namespace {

// A child that never ends by itself; with a descriptor given, it first writes its pid there.
int runForever(void* context) {
  const int* fd = static_cast<const int*>(context);
  if (fd != nullptr) {
    const pid_t self = getpid();
    if (write(*fd, &self, sizeof self) != static_cast<ssize_t>(sizeof self)) {
      return CHILD_CANNOT_SEND;
    }
  }
  for (;;) {
    pause();
  }
}

// Whether pid is a child of this process, zombie or not, that is still to be reaped.
bool stillOurChild(pid_t pid) {
  return waitpid(pid, nullptr, WNOHANG) != -1 || errno != ECHILD;
}

// Waits up to 30 s (a sanitized build under load is slow) for fd to be readable or at its end.
bool readableSoon(int fd) {
  pollfd ready{fd, POLLIN, 0};
  int got;
  while ((got = poll(&ready, 1, 30000)) < 0 && errno == EINTR) {
  }
  return got == 1;
}

TEST(ChildProcess, DestructorKillsAndReapsAChildThatRunsForever) {
  pid_t pid = -1;
  {
    ChildProcess child;
    std::string err;
    ASSERT_TRUE(child.start(runForever, nullptr, &err)) << err;
    pid = child.pid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(stillOurChild(pid));
  }
  EXPECT_FALSE(stillOurChild(pid)) << "the child was left running or unreaped";
  EXPECT_NE(0, kill(pid, 0)) << "a process of that pid is still there";
}

int exitBadFrames(void*) {
  return CHILD_BAD_FRAMES;
}

int runOutOfMemory(void*) {
  throw std::bad_alloc();
}

// The byte the child reads first from its pipe is written back, then the pipe's end is awaited:
// it comes only if the caller's end is the only writer left, i.e. the child holds none of it.
int echoUntilEnd(void* context) {
  const int* fds = static_cast<const int*>(context);  // [0] from the caller, [1] to it
  char byte = 0;
  if (read(fds[0], &byte, 1) != 1 || write(fds[1], &byte, 1) != 1) {
    return CHILD_CANNOT_SEND;
  }
  return read(fds[0], &byte, 1) == 0 ? CHILD_DONE : CHILD_BAD_FRAMES;
}

TEST(ChildProcess, EndGivesHowTheChildEnded) {
  struct Case {
    const char* name;
    ChildBody body;
    bool exited;
    int code;  // exit code, or the signal
  };
  const Case cases[] = {
      {"a named exit code", exitBadFrames, true, CHILD_BAD_FRAMES},
      {"out of memory ends it as the kernel's killer would", runOutOfMemory, false, SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess child;
    std::string err;
    ASSERT_TRUE(child.start(c.body, nullptr, &err)) << err;
    const int status = child.end(false);
    EXPECT_FALSE(child.running());
    ASSERT_EQ(c.exited, WIFEXITED(status));
    EXPECT_EQ(c.code, c.exited ? WEXITSTATUS(status) : WTERMSIG(status));
  }
}

TEST(ChildProcess, PipesReachTheChildAndCloseWithTheCaller) {
  ChildProcess child;
  std::string err;
  int toChild = -1;
  int fromChild = -1;
  int childEnds[2] = {-1, -1};
  ASSERT_TRUE(child.openPipe(true, &toChild, &childEnds[0], &err)) << err;
  ASSERT_TRUE(child.openPipe(false, &fromChild, &childEnds[1], &err)) << err;
  ASSERT_TRUE(child.start(echoUntilEnd, childEnds, &err)) << err;
  ASSERT_EQ(1, write(toChild, "k", 1));
  char byte = 0;
  ASSERT_TRUE(readableSoon(fromChild));
  ASSERT_EQ(1, read(fromChild, &byte, 1));
  EXPECT_EQ('k', byte);
  // The caller's end of its results: read to the end, which comes once the child has exited, as
  // the parent holds no write end of its own.
  child.closeEnd(toChild);
  ASSERT_TRUE(readableSoon(fromChild));
  EXPECT_EQ(0, read(fromChild, &byte, 1)) << "the child's end stayed open in the caller";
  const int status = child.end(false);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(CHILD_DONE, WEXITSTATUS(status)) << "the child held the caller's end of its pipe";
}

int reportStopSignals(void*) {
  struct sigaction hup {};
  struct sigaction term {};
  sigaction(SIGHUP, nullptr, &hup);
  sigaction(SIGTERM, nullptr, &term);
  sigset_t blocked;
  sigprocmask(SIG_BLOCK, nullptr, &blocked);
  const bool right = hup.sa_handler == SIG_IGN && term.sa_handler == SIG_DFL &&
                     sigismember(&blocked, SIGTERM) == 0;
  return right ? CHILD_DONE : CHILD_BAD_FRAMES;
}

void noteSignal(int) {}

TEST(ChildProcess, IgnoredStopSignalsStayIgnoredAndOthersTakeTheirDefault) {
  struct sigaction handled {};
  handled.sa_handler = noteSignal;
  struct sigaction oldTerm {};
  struct sigaction oldHup {};
  sigaction(SIGTERM, &handled, &oldTerm);
  std::signal(SIGHUP, SIG_IGN);
  sigset_t term;
  sigset_t oldMask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, &oldMask);
  ChildProcess child;
  std::string err;
  const bool started = child.start(reportStopSignals, nullptr, &err);
  const int status = child.end(false);
  sigprocmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  sigaction(SIGHUP, &oldHup, nullptr);
  ASSERT_TRUE(started) << err;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(CHILD_DONE, WEXITSTATUS(status));
}

// The descriptors of a grandchild: where it tells its pid, and where it tells its parent it has.
struct GrandchildFds {
  int pidFd = -1;
  int readyFd = -1;
};

int tellAndRunForever(void* context) {
  const GrandchildFds& fds = *static_cast<const GrandchildFds*>(context);
  const pid_t self = getpid();
  if (write(fds.pidFd, &self, sizeof self) != static_cast<ssize_t>(sizeof self) ||
      write(fds.readyFd, "r", 1) != 1) {
    return CHILD_CANNOT_SEND;
  }
  return runForever(nullptr);
}

// A process that starts a child that runs forever and, once the child has told its pid, dies by
// SIGKILL (no destructor runs): the child must not outlive it.
int startAndDie(void* context) {
  ChildProcess grandchild;
  std::string err;
  GrandchildFds fds;
  fds.pidFd = *static_cast<const int*>(context);
  int ready = -1;
  char byte = 0;
  if (!grandchild.openPipe(false, &ready, &fds.readyFd, &err) ||
      !grandchild.start(tellAndRunForever, &fds, &err) || read(ready, &byte, 1) != 1) {
    return CHILD_CANNOT_SEND;
  }
  kill(getpid(), SIGKILL);
  return CHILD_DONE;  // not reached
}

TEST(ChildProcess, ChildEndsWhenItsParentDies) {
  int fds[2];
  ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
  ChildProcess parent;
  std::string err;
  const bool started = parent.start(startAndDie, &fds[1], &err);
  close(fds[1]);  // the grandchild's is then the only write end left when its parent has died
  ASSERT_TRUE(started) << err;
  pid_t grandchild = -1;
  ASSERT_TRUE(readableSoon(fds[0]));
  ASSERT_EQ(static_cast<ssize_t>(sizeof grandchild), read(fds[0], &grandchild, sizeof grandchild));
  const int status = parent.end(false);
  ASSERT_TRUE(WIFSIGNALED(status));
  const bool ended = readableSoon(fds[0]);
  char byte = 0;
  const ssize_t got = ended ? read(fds[0], &byte, 1) : -1;
  if (!ended) {
    kill(grandchild, SIGKILL);
  }
  close(fds[0]);
  EXPECT_TRUE(ended && got == 0) << "the child outlived its parent";
}

}  // namespace
