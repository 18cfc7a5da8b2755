// src/cli/driver.h: the whole run: banner, command line, header chunk and summary, then the track
// scan and the estimate over the one open file.
#pragma once

// Runs the program on its argument vector and gives the exit status: 0 after a report (or the
// unsupported-format message), 1 after an error message or the usage text, or when standard output
// could not be written, 255 when closing the file fails.
int runKivora(int argc, char** argv);

// One file's run in the output form already set: its records fresh, the report or record written.
// Gives 0, or 255 when closing the file fails, or 1 when standard output could not be written;
// any other failure ends the process there with its message and status 1.
int runFile(const char* name);
