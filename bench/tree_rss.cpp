// kivora_tree_rss: runs PROGRAM ARGS... as a process group of its own and writes to RSS_FILE the
// peak, over the run, of the resident memory of all its processes summed (KB), sampled every
// 2 ms from /proc. The exit status is the program's.
//   kivora_tree_rss RSS_FILE PROGRAM [ARGS...]
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Resident KB of every process in the group, summed.
long groupRssKb(pid_t group) {
  long pageKb = sysconf(_SC_PAGESIZE) / 1024;
  long total = 0;
  DIR* proc = opendir("/proc");
  while (dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
      continue;
    }
    std::string base = std::string("/proc/") + entry->d_name;
    std::FILE* stat = std::fopen((base + "/stat").c_str(), "r");
    if (stat == nullptr) {
      continue;
    }
    int ppid = 0;
    int pgrp = 0;
    char state = 0;
    // pid (comm) state ppid pgrp: comm may hold blanks, so read past the last ')'.
    char line[1024];
    bool ok = std::fgets(line, sizeof line, stat) != nullptr;
    std::fclose(stat);
    const char* close = ok ? std::strrchr(line, ')') : nullptr;
    if (close == nullptr || std::sscanf(close + 2, "%c %d %d", &state, &ppid, &pgrp) != 3 ||
        pgrp != group) {
      continue;
    }
    std::FILE* statm = std::fopen((base + "/statm").c_str(), "r");
    long size = 0;
    long resident = 0;
    if (statm != nullptr && std::fscanf(statm, "%ld %ld", &size, &resident) == 2) {
      total += resident * pageKb;
    }
    if (statm != nullptr) {
      std::fclose(statm);
    }
  }
  if (proc != nullptr) {
    closedir(proc);
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: kivora_tree_rss RSS_FILE PROGRAM [ARGS...]\n");
    return 2;
  }
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  setpgid(pid, pid);
  long peak = 0;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    long now = groupRssKb(pid);
    peak = now > peak ? now : peak;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::FILE* f = std::fopen(argv[1], "w");
  if (f != nullptr) {
    std::fprintf(f, "%ld\n", peak);
    std::fclose(f);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
