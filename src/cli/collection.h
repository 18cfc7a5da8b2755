// src/cli/collection.h: many files in one command. The names (from the command line, the
// directories beneath them, or a list of names separated by zero bytes) go to worker processes,
// each running one file after another exactly as a single run would; their records come out in the
// order of the names, each as soon as every earlier one is out.
#pragma once

#include "report/report.h"

struct Collection {
  OutputForm form = OutputForm::JSON;
  bool recursive = false;            // -r: a directory stands for the MIDI files beneath it
  unsigned jobs = 0;                 // -j: files read at once; 0 for the CPUs online
  const char* files0From = nullptr;  // --files0-from: names separated by zero bytes; "-" stdin
  bool progress = true;              // off with --no-progress; shown only on a terminal
  char** paths = nullptr;            // the names on the command line
  int pathCount = 0;
};

// Runs the collection and gives the exit status: 0 when every record has status 0, else 1.
int runCollection(const Collection& collection);
