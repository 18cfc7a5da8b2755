// tests/support/run_kivora.h: runs the built kivora as a user would, without a shell, in a fresh
// temporary directory holding the fixture files, and captures its standard output and status.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/midi_bytes.h"

struct ProgramRun {
  std::string out;  // every byte written to standard output
  int status = -1;  // exit status, or 128 + signal number
};

struct Fixture {
  std::string name;  // path inside the temporary directory
  Bytes bytes;
};

// Writes the fixtures into a new temporary directory, runs kivora there with args (the program
// name is added) and removes the directory. With stdoutPath set, standard output goes to that file
// (for example /dev/full) and out stays empty.
ProgramRun runKivoraIn(const std::vector<Fixture>& fixtures, const std::vector<std::string>& args,
                       const char* stdoutPath = nullptr);
