// src/collection/collection.h: many files in one command. The names (from the command line, the
// directories beneath them, or a list separated by zero bytes) go to long-lived worker processes,
// each reading file after file; their records come out in the order of the names, each as soon as
// every earlier one is out.
#pragma once

#include "report/record.h"
#include "report/terminal.h"

struct Collection {
  RecordForm form = RecordForm::JSON;
  bool recursive = false;            // -r: a directory stands for the MIDI files beneath it
  unsigned jobs = 0;                 // -j: workers at most; 0 for the CPUs it may run on
  const char* files0From = nullptr;  // --files0-from: names separated by zero bytes; "-" stdin
  bool progress = true;              // off with --no-progress; shown only on a terminal
  bool header = true;                // the TSV and CSV header line; off with --no-header
  bool md5 = false;                  // --md5: the MD5 of each file in its record
  bool archives = false;             // -z: an archive gives a record for each MIDI member; the
                                     // archive library must be loaded first
  char** paths = nullptr;            // the names on the command line
  int pathCount = 0;
};

// Runs the collection and gives the exit status: 0 when every record has status 0, else 1 (also
// for a list that cannot be read, output that cannot be written, or no worker at all). Ends the
// process by the signal when SIGINT, SIGTERM or SIGHUP stops it.
int runCollection(const Collection& request, const Terminal& terminal);
