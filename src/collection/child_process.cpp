#include "collection/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>

#include "collection/child_exit.h"
#include "collection/unix_io.h"

namespace {

void closeAll(std::vector<int>& fds) {
  for (int fd : fds) {
    close(fd);
  }
  fds.clear();
}

// In the new child: the signals of a process of its own. A stop signal still ignored here was
// ignored by the program's caller (nohup, a script's background job): it stays so.
void takeOwnSignals() {
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    struct sigaction given {};
    if (signal == SIGPIPE ||
        (sigaction(signal, nullptr, &given) == 0 && given.sa_handler != SIG_IGN)) {
      std::signal(signal, SIG_DFL);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : childPid(other.childPid),
      ownEnds(std::move(other.ownEnds)),
      childEnds(std::move(other.childEnds)) {
  other.childPid = -1;
  other.ownEnds.clear();
  other.childEnds.clear();
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    end(true);
    closeAll(childEnds);
    childPid = other.childPid;
    ownEnds = std::move(other.ownEnds);
    childEnds = std::move(other.childEnds);
    other.childPid = -1;
    other.ownEnds.clear();
    other.childEnds.clear();
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  end(true);
  closeAll(childEnds);
}

bool ChildProcess::openPipe(bool toChild, int* ownEnd, int* childEnd, std::string* err) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *err = std::strerror(errno);
    return false;
  }
  // fds[0] reads, fds[1] writes.
  *ownEnd = toChild ? fds[1] : fds[0];
  *childEnd = toChild ? fds[0] : fds[1];
  ownEnds.push_back(*ownEnd);
  childEnds.push_back(*childEnd);
  return true;
}

bool ChildProcess::start(ChildBody body, void* context, std::string* err) {
  std::fflush(stdout);  // nothing of the caller's may be written twice
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    const int error = errno;
    *err = std::strerror(error);
    closeAll(ownEnds);
    closeAll(childEnds);
    errno = error;
    return false;
  }
  if (pid == 0) {
    takeOwnSignals();
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // no child outlives the process that started it
    if (getppid() != parent) {
      _exit(CHILD_CANNOT_SEND);  // it died before the request was made
    }
    closeAll(ownEnds);
    int code = CHILD_DONE;
    try {
      code = body(context);
    } catch (const std::bad_alloc&) {
      endAsOutOfMemory();  // never back in the caller's code
    }
    _exit(code);
  }
  closeAll(childEnds);
  childPid = pid;
  return true;
}

void ChildProcess::closeEnd(int fd) {
  for (std::size_t i = 0; i < ownEnds.size(); ++i) {
    if (ownEnds[i] == fd) {
      close(fd);
      ownEnds.erase(ownEnds.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

int ChildProcess::end(bool kill) {
  if (kill && childPid > 0) {
    ::kill(childPid, SIGKILL);
  }
  closeAll(ownEnds);
  if (childPid <= 0) {
    return 0;
  }
  const int status = waitForChild(childPid);
  childPid = -1;
  return status;
}
