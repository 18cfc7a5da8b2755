// kivora_time_runs: runs commands on one input file, interleaved, and prints the median wall time,
// throughput, the ratio to the first command (the raw read limit) and the peak resident memory.
//   kivora_time_runs RUNS FILE LABEL PROGRAM [LABEL PROGRAM ...]
// Each PROGRAM is run as PROGRAM FILE with standard output to /dev/null.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Timing {
  double seconds = 0;
  long maxRssKb = 0;
};

Timing runOnce(const char* program, const char* file) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDOUT_FILENO);
    execl(program, program, file, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  auto end = std::chrono::steady_clock::now();
  return Timing{std::chrono::duration<double>(end - start).count(), usage.ru_maxrss};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc % 2 != 1) {
    std::fprintf(stderr, "usage: kivora_time_runs RUNS FILE LABEL PROGRAM [LABEL PROGRAM ...]\n");
    return 2;
  }
  int runs = std::atoi(argv[1]);
  const char* file = argv[2];
  struct stat info {};
  if (stat(file, &info) != 0) {
    std::perror(file);
    return 1;
  }
  double megabytes = static_cast<double>(info.st_size) / 1e6;
  size_t commands = static_cast<size_t>(argc - 3) / 2;
  std::vector<std::vector<double>> times(commands);
  std::vector<long> peak(commands, 0);
  for (size_t c = 0; c < commands; ++c) {
    runOnce(argv[4 + 2 * c], file);  // warm the page cache and the program
  }
  for (int r = 0; r < runs; ++r) {
    for (size_t c = 0; c < commands; ++c) {
      Timing t = runOnce(argv[4 + 2 * c], file);
      times[c].push_back(t.seconds);
      peak[c] = std::max(peak[c], t.maxRssKb);
    }
  }
  double base = median(times[0]);
  for (size_t c = 0; c < commands; ++c) {
    double m = median(times[c]);
    std::printf("%-28s %-8s %9.2f MB %9.3f ms %9.1f MB/s %7.2fx %8ld KB\n",
                std::string(file).substr(std::string(file).find_last_of('/') + 1).c_str(),
                argv[3 + 2 * c], megabytes, m * 1e3, megabytes / m, m / base, peak[c]);
  }
  return 0;
}
