// src/collection/ordered_output.h: a collection's records on standard output in the order of the
// names, each written once it is whole and every earlier one is out; later ones are held in a
// window the caller bounds in records and in bytes. Only whole records are written, writes never
// block on a pipe or a terminal and end where a record ends when one fits, and a failed write
// cuts a regular file back to its last whole record.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

struct OrderedSlot {
  bool done = false;
  std::string bytes;  // what arrived of the record while an earlier one was still out
  // Bytes of bytes that are whole records already: an archive's members, each whole before the
  // next begins.
  std::size_t wholeBytes = 0;
};

struct OrderedOutput {
  int fd = -1;
  bool regularFile = false;  // a failure cuts the file back
  bool appending = false;    // opened with O_APPEND: every write goes to the end
  bool writesWait = false;   // a pipe, a socket or a terminal: written when poll says so
  bool hasReader = false;    // a pipe or a socket: poll says POLLERR once its reader has gone
  // The record at the head goes out as it comes, not once whole: into a regular file, which a run
  // that dies can be cut back from, or a device that keeps nothing (/dev/null).
  bool streamsHead = false;
  off_t startOffset = 0;       // where the output began in a regular file
  std::size_t writeChunk = 0;  // bytes a write may take when the fd says it is ready
  std::deque<OrderedSlot> window;
  uint64_t base = 0;                 // sequence of window.front()
  std::size_t heldBytes = 0;         // bytes held in the window's slots
  std::string pending;               // whole records in order, then what has come of the head's
  std::size_t pendingDone = 0;       // bytes of pending already written
  uint64_t queued = 0;               // bytes ever put in pending
  uint64_t written = 0;              // bytes ever written
  std::deque<uint64_t> recordEnds;   // offsets (in queued) where whole records end, not yet written
  uint64_t lastRecordEnd = 0;        // the offset where the last whole record queued ends
  uint64_t wholeWritten = 0;         // bytes written that end a whole record
  uint64_t writeLimit = UINT64_MAX;  // bytes (counted as written is) past which none is written
  bool failed = false;
  int error = 0;  // errno of the write that failed
};

// Looks at fd (a regular file, a pipe, a terminal) to choose how to write to it.
void startOrderedOutput(OrderedOutput& out, int fd);

// Bytes that go out before every record (the TSV and CSV header line), as a whole record.
void putLeadingBytes(OrderedOutput& out, const std::string& bytes);

// A place for the next name's record: its sequence number, counted from 0.
uint64_t addSlot(OrderedOutput& out);
// The next bytes of a record in its window: straight to pending at the head, else held.
void addRecordBytes(OrderedOutput& out, uint64_t sequence, const char* data, std::size_t size);
// What has come of a record that will never be whole (its run died) is dropped; whole records
// of the same sequence before it stay.
void dropRecordBytes(OrderedOutput& out, uint64_t sequence);
// The record is whole: it and every whole record after it that is next in order go to pending.
void finishRecord(OrderedOutput& out, uint64_t sequence);
// One record of several under the sequence (an archive's member) is whole; more may follow, and
// finishRecord ends them.
void finishRecordOfMany(OrderedOutput& out, uint64_t sequence);

// Bytes waiting that may be written now: of whole records, and with streamsHead the head's too.
std::size_t pendingBytes(const OrderedOutput& out);

// Writes what the fd takes now without blocking: everything into a regular file, a piece at a
// time while poll says a pipe or a terminal is ready. False once a write has failed.
bool writeOutput(OrderedOutput& out);

// After a failed write: a regular file is cut back to the end of its last whole record.
void cutBackOutput(OrderedOutput& out);

// After a stop: nothing more is written but the rest of a record of which part is out already
// (a pipe or a terminal cannot take it back); true when there is such a record.
bool limitToBegunRecord(OrderedOutput& out);

// The whole records waiting in order, written whatever it takes (the collection is ending on a
// failure of its own), and a regular file cut back to the last of them; no allocation.
void flushWholeRecords(OrderedOutput& out);
