// src/collection/child_process.h: a process the program forks (a worker of the collection, a reader
// of a worker's own). It owns the child's pid and the caller's ends of the pipes to it, and ends
// and reaps the child when it goes, so that no child is left running or unreaped behind its owner.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// What a child runs once it is set up: its exit code, one of child_exit.h. context is the caller's.
using ChildBody = int (*)(void* context);

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;  // ends the child this one holds
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();  // SIGKILL if it still runs, then reaped

  // A pipe to the child to be started, both ends close-on-exec: toChild, the caller writes. The
  // caller's end is given in ownEnd and kept here (closed in the child, and by end); the child's in
  // childEnd, closed here once the child is started. False, with err, when no pipe can be had.
  bool openPipe(bool toChild, int* ownEnd, int* childEnd, std::string* err);

  // Forks and runs body in the child, which never returns from here. The child first takes the
  // default action for SIGINT, SIGTERM, SIGHUP (each unless the caller ignores it) and SIGPIPE,
  // unblocks every signal, is killed when its parent dies (it exits CHILD_CANNOT_SEND at once if
  // the parent died before it could ask), and closes the caller's ends of its pipes; then it exits
  // with body's code, or as the out-of-memory killer would end it when body runs out of memory.
  // False in the caller, with err and errno, when fork fails: the pipes are closed then.
  bool start(ChildBody body, void* context, std::string* err);

  bool running() const { return childPid > 0; }
  pid_t pid() const { return childPid; }

  // Closes one of the caller's ends while the child runs: the child then meets the pipe's end.
  void closeEnd(int fd);

  // Closes the caller's ends and waits for the child to end, with kill sending SIGKILL first; its
  // wait status, or 0 when no child runs.
  int end(bool kill);

 private:
  pid_t childPid = -1;
  std::vector<int> ownEnds;    // the caller's ends of the pipes
  std::vector<int> childEnds;  // the child's, until it is started
};
