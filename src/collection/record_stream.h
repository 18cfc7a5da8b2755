// src/collection/record_stream.h: the way a worker process, or a reader of its own, sends records
// back: a stream whose every piece becomes a RECORD_BYTES frame of the name being read, gathered
// so that a short record and its end go in one write, and what every worker needs to know.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "collection/frame.h"
#include "file/read_file.h"
#include "report/record.h"

// What every worker needs to know.
struct WorkerSetup {
  RecordForm form = RecordForm::JSON;
  bool onTerminal = false;  // standard output is a terminal: fields shown without controls
  bool md5 = false;         // each record with its file's MD5
  bool archives = false;    // a name that holds an archive gives a record for each MIDI member
  unsigned jobs = 1;        // the collection's workers at most: readers an archive may use
  int listFd = -1;          // the list of names the collection reads, closed in the workers
  // Descriptors the caller gave the collection (0, or above 2), kept open in every worker so
  // that /dev/fd/N names what it names in a run alone, in ascending order.
  std::vector<int> inherited;
  // Those among them that are the list or standard output's pipe or socket: /dev/null in a
  // worker, so that no worker takes the names or the records; ascending.
  std::vector<int> silenced;
};

// Where the frames go, and those gathered but not yet written.
struct RecordStream {
  int fd = -1;
  uint64_t sequence = 0;  // of the record being written
  std::string frames;
  bool failed = false;  // the reader of fd has gone
  // A name's last record is gathered too, up to FRAMES_GATHERED: the one who writes to the
  // stream sends it (a worker, between its files).
  bool gatherNames = false;
};

// Frames of short records are gathered up to this many bytes before they are written, so that an
// archive's small members go a batch at a time.
constexpr std::size_t FRAMES_GATHERED = 32768;

// A stream of the records written to it, buffered in buffer; null when none can be had.
std::FILE* openRecordStream(RecordStream& stream, char (&buffer)[RECORD_PIECE_MAX]);

// Writes the frames gathered; false once the reader of the stream's fd has gone.
bool sendFrames(RecordStream& stream);

// The record of one result under sequence, written to records (a stream of openRecordStream),
// then its RECORD_END; more when further records of the name follow. Sent at once for a name's
// last record unless the stream gathers names, else once enough is gathered. False when the
// record cannot be sent.
bool sendRecord(uint64_t sequence, const std::string& name, const std::string* member,
                const FileResult& result, bool more, const WorkerSetup& setup, RecordStream& stream,
                std::FILE* records);
