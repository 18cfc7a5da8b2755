// src/cli/driver.h: the program's command line: one file's report or record, --help and
// --version, the usage text, or a collection of many files.
#pragma once

// Runs the program on its argument vector and gives the exit status: 0 after a report (or the
// unsupported-format message), 1 after an error message or the usage text, or when standard output
// could not be written, 255 when closing the file fails.
int runKivora(int argc, char** argv);
