// kivora_tree_rss: runs PROGRAM ARGS... as a process group of its own and writes to RSS_FILE the
// peaks, over the run, of the resident memory of all its processes summed and of their
// proportional set sizes summed (KB, one line: RSS then PSS), sampled every 2 ms from /proc. PSS
// counts a page shared by n processes as 1/n in each (the program's text, a forked copy's pages),
// so that its sum is what the run costs the machine. The exit status is the program's.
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

// The Pss line of /proc/PID/smaps_rollup (KB); 0 when it cannot be read.
long pssKb(const std::string& base) {
  std::FILE* rollup = std::fopen((base + "/smaps_rollup").c_str(), "r");
  long kb = 0;
  char line[256];
  while (rollup != nullptr && std::fgets(line, sizeof line, rollup) != nullptr) {
    if (std::sscanf(line, "Pss: %ld kB", &kb) == 1) {
      break;
    }
  }
  if (rollup != nullptr) {
    std::fclose(rollup);
  }
  return kb;
}

struct Memory {
  long rssKb = 0;
  long pssKb = 0;
};

// Resident and proportional KB of every process in the group, each summed.
Memory groupMemory(pid_t group) {
  long pageKb = sysconf(_SC_PAGESIZE) / 1024;
  Memory total;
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
      total.rssKb += resident * pageKb;
    }
    total.pssKb += pssKb(base);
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
  Memory peak;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    const Memory now = groupMemory(pid);
    peak.rssKb = now.rssKb > peak.rssKb ? now.rssKb : peak.rssKb;
    peak.pssKb = now.pssKb > peak.pssKb ? now.pssKb : peak.pssKb;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::FILE* f = std::fopen(argv[1], "w");
  if (f != nullptr) {
    std::fprintf(f, "%ld %ld\n", peak.rssKb, peak.pssKb);
    std::fclose(f);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
