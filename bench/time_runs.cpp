// kivora_time_runs: runs commands on one input file, interleaved, and prints the median wall time,
// throughput, the ratio to the first command (the raw read limit) and the peak resident memory.
//   kivora_time_runs RUNS FILE LABEL PROGRAM [LABEL PROGRAM ...]
// Each PROGRAM is split at blanks into a program and its first arguments (so no path in it may hold
// a blank) and run with FILE as its last argument, standard output to /dev/null, no shell between.
// When FILE is a directory, one run of a command is PROGRAM run on each file in it in turn, in name
// order: the times summed.
#include <dirent.h>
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

// The words of a command line split at blanks.
std::vector<std::string> wordsOf(const char* command) {
  std::vector<std::string> words;
  std::string word;
  for (const char* c = command;; ++c) {
    if (*c == ' ' || *c == '\0') {
      if (!word.empty()) {
        words.push_back(word);
      }
      word.clear();
      if (*c == '\0') {
        return words;
      }
    } else {
      word.push_back(*c);
    }
  }
}

Timing runOnce(const char* program, const char* file) {
  std::vector<std::string> words = wordsOf(program);
  words.push_back(file);
  std::vector<char*> args;
  for (std::string& w : words) {
    args.push_back(&w[0]);
  }
  args.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDOUT_FILENO);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  auto end = std::chrono::steady_clock::now();
  return Timing{std::chrono::duration<double>(end - start).count(), usage.ru_maxrss};
}

// The files a run reads: FILE itself, or the regular files in the directory FILE in name order.
std::vector<std::string> inputsOf(const char* file, bool directory) {
  std::vector<std::string> inputs;
  if (!directory) {
    inputs.push_back(file);
    return inputs;
  }
  DIR* dir = opendir(file);
  if (dir == nullptr) {
    return inputs;
  }
  for (dirent* entry; (entry = readdir(dir)) != nullptr;) {
    std::string path = std::string(file) + "/" + entry->d_name;
    struct stat info {};
    if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      inputs.push_back(path);
    }
  }
  closedir(dir);
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

// One run of program over every input: the times summed, the largest peak.
Timing runAll(const char* program, const std::vector<std::string>& inputs) {
  Timing all;
  for (const std::string& input : inputs) {
    Timing t = runOnce(program, input.c_str());
    all.seconds += t.seconds;
    all.maxRssKb = std::max(all.maxRssKb, t.maxRssKb);
  }
  return all;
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
  const std::vector<std::string> inputs = inputsOf(file, S_ISDIR(info.st_mode));
  double bytes = 0;
  for (const std::string& input : inputs) {
    struct stat one {};
    if (stat(input.c_str(), &one) == 0) {
      bytes += static_cast<double>(one.st_size);
    }
  }
  double megabytes = bytes / 1e6;
  size_t commands = static_cast<size_t>(argc - 3) / 2;
  std::vector<std::vector<double>> times(commands);
  std::vector<long> peak(commands, 0);
  for (size_t c = 0; c < commands; ++c) {
    runAll(argv[4 + 2 * c], inputs);  // warm the page cache and the program
  }
  for (int r = 0; r < runs; ++r) {
    for (size_t c = 0; c < commands; ++c) {
      Timing t = runAll(argv[4 + 2 * c], inputs);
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
