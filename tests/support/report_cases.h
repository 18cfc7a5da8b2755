// tests/support/report_cases.h: the end-to-end table of reports: fixture files, arguments, the
// exact bytes kivora prints and its status. The report test checks them; the record test runs the
// same files in the record forms.
#pragma once

#include <string>
#include <vector>

#include "support/run_kivora.h"

struct Case {
  std::string name;
  std::vector<Fixture> files;
  std::vector<std::string> args;
  std::string want;
  int status;
  const char* stdoutPath = nullptr;
};

std::vector<Case> driverCases();
std::vector<Case> truncatedTrackCases();
std::vector<Case> scannerCases();
std::vector<Case> estimateCases();

// Banner, file line and summary of a run on "song.mid", in code page 932.
std::string lead(unsigned format, unsigned tracks, unsigned division);
// The result line in code page 932.
std::string result(const std::string& minutes, const std::string& seconds,
                   const std::string& tenths);
