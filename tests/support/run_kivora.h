// tests/support/run_kivora.h: runs the built kivora as a user would, without a shell, in a fresh
// temporary directory holding the fixture files, and captures its standard output and status.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/midi_bytes.h"

struct ProgramRun {
  std::string out;    // every byte written to standard output
  int status = -1;    // exit status, or 128 + signal number
  long maxRssKb = 0;  // peak resident memory, with RunOptions::measureMemory
};

struct RunOptions {
  const char* stdoutPath = nullptr;  // standard output to this file (/dev/full) instead of a pipe
  bool readerGone = false;           // the pipe's read end is closed before kivora starts
  bool ignoreSigpipe = false;        // kivora starts with SIGPIPE ignored
  bool measureMemory = false;        // kivora runs under kivora_peak_rss
  const char* terminalLocale = nullptr;  // standard output a pseudo-terminal, LC_ALL set to this
  const char* term = "xterm";            // TERM on the pseudo-terminal
  const char* noColor = nullptr;         // NO_COLOR, unset when null
  long long addressSpaceLimit = 0;       // RLIMIT_AS of kivora in bytes, when not 0
};

struct Fixture {
  std::string name;  // path inside the temporary directory
  Bytes bytes;
};

// The program under test is the kivora built with the tests, unless KIVORA_TEST_PROGRAM names
// another build of it (for example one for another processor); KIVORA_TEST_EMULATOR, if set, is
// the command that runs it (words separated by blanks, such as "qemu-aarch64 -L /usr/...").
bool underEmulator();

// Writes the fixtures into a new temporary directory, runs kivora there with args (the program
// name is added) and removes the directory. Output that does not go to the pipe leaves out empty.
ProgramRun runKivoraIn(const std::vector<Fixture>& fixtures, const std::vector<std::string>& args,
                       const RunOptions& options = {});
