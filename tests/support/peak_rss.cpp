// kivora_peak_rss: runs PROGRAM ARGS... and writes its peak resident memory in KB to RSS_FILE.
// A fresh small process of its own, so that the figure is the program's alone, not that of a large
// test process it was forked from. The exit status is the program's, or 128 + its signal.
//   kivora_peak_rss RSS_FILE PROGRAM [ARGS...]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: kivora_peak_rss RSS_FILE PROGRAM [ARGS...]\n");
    return 2;
  }
  pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  std::FILE* f = std::fopen(argv[1], "w");
  if (f != nullptr) {
    std::fprintf(f, "%ld\n", usage.ru_maxrss);
    std::fclose(f);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
