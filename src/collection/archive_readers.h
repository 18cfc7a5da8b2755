// src/collection/archive_readers.h: the records of an archive's MIDI members, read in a worker
// process. A bare tar's headers or a bare zip's central directory are walked once by the worker,
// and each member's position goes to one of readers of its own in turn, which reads it by its
// offset; a compressed stream is inflated once by the worker and each member's bytes go in turn
// to a reader through a ring of shared memory. Records come in the archive's order, the same
// bytes for any number of readers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "collection/record_stream.h"
#include "file/archive_members.h"

// The records of the archive open in reading (the file name), one a MIDI member and one for
// damage met, then the JOB_DONE that ends them, under sequence. Readers of the worker's own read
// them where the collection may run more than one job; else, or when none can be started, the
// worker reads them itself into records. False when the collection has gone.
bool sendArchiveRecords(uint64_t sequence, const std::string& name, ArchiveReading& reading,
                        const WorkerSetup& setup, RecordStream& stream, std::FILE* records);
