// src/collection/worker_pool.h: the worker processes of a collection. Each is long-lived: it reads
// name after name from its job pipe, reads the file into a result (a failed file is a record like
// any other), and sends the record back framed through its result pipe. The collection's side of
// each pipe never blocks.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "collection/child_process.h"
#include "collection/frame.h"
#include "collection/ordered_output.h"
#include "collection/record_stream.h"
#include "report/record.h"

// A name sent to a worker.
struct SentName {
  uint64_t sequence = 0;
  bool moved = false;  // sent to another worker since: what this one sends of it is dropped
};

// Which worker may begin each name sent out: one word a name, in memory the collection shares with
// its workers, indexed by sequence modulo count (at least the names the window holds). A word is
// the sequence shifted left CLAIM_OWNER_BITS, with the worker it was offered to (its place plus
// 1) or CLAIM_BEGUN below. The worker turns its own offer into CLAIM_BEGUN before it opens the
// name; the collection moves an offer to another worker only while it is still an offer, so that
// a name is begun once (a FIFO or a pipe cannot be read twice) and never by no one.
class NameClaims {
 public:
  NameClaims() = default;
  NameClaims(const NameClaims&) = delete;
  NameClaims& operator=(const NameClaims&) = delete;
  ~NameClaims();
  std::atomic<uint64_t>* words = nullptr;  // null when no shared memory could be had
  std::size_t count = 0;
};
constexpr unsigned CLAIM_OWNER_BITS = 20;  // sequences below 2^44 fit beside the owner
constexpr uint64_t CLAIM_BEGUN = (uint64_t{1} << CLAIM_OWNER_BITS) - 1;
constexpr std::size_t CLAIM_WORKERS_MAX = CLAIM_BEGUN - 1;  // places 0 to this minus 1

// Maps count words shared with every worker forked after; false when it cannot. Without them no
// name is ever moved.
bool openNameClaims(NameClaims& claims, std::size_t count);

// Names a worker may hold at most, the one it reads among them.
constexpr std::size_t QUEUE_DEPTH_MAX = 64;
// A file read in less than this doubles its worker's depth; one read in SLOW_FILE or more, or
// read for that long already, is slow: the names behind it may go to another worker.
constexpr auto QUICK_FILE = std::chrono::milliseconds(1);
constexpr auto SLOW_FILE = std::chrono::milliseconds(10);

struct Worker {
  ChildProcess process;        // not running for a place with no worker; owns the two fds below
  std::size_t place = 0;       // its index in the pool, which names it in the claims
  int jobFd = -1;              // write end of the job pipe, non-blocking
  int resultFd = -1;           // read end of the result pipe, non-blocking
  std::deque<SentName> queue;  // in the order sent: the front is being read
  std::size_t held = 0;        // names of queue not moved
  // Names it may hold at once: 1 for a new worker, doubled after each quick file up to
  // QUEUE_DEPTH_MAX, back to 1 after a slow one, so that few names wait behind a slow file.
  std::size_t depth = 1;
  std::chrono::steady_clock::time_point frontSince;  // when the front was begun, as seen here
  std::string outgoing;                              // job frames not yet taken by the pipe
  std::size_t outgoingDone = 0;
  FrameDecoder decoder;                 // of the result pipe
  char endBytes[RECORD_END_SIZE] = {};  // a RECORD_END payload being gathered
  std::size_t endFilled = 0;
  bool frontAnswering = false;  // bytes of the front's records have come: it was being sent
};

constexpr std::size_t RESULT_READ_SIZE = 1u << 20;  // bytes taken from a result pipe in a read
constexpr std::size_t JOB_READ_SIZE = 65536;        // bytes a worker takes from its job pipe

// What the pool reads into, made once by the collection before it starts a worker, so that every
// worker has its part from the start, as the collection has (a stack under an address-space
// limit may not grow by so much). Its pages are touched only by the reads that fill them.
struct PoolBuffers {
  char results[RESULT_READ_SIZE];  // the collection's reads of the workers' results
  char jobs[JOB_READ_SIZE];        // a worker's reads of its job pipe
  char records[RECORD_PIECE_MAX];  // a worker's record stream
};

// Starts a worker in workers[index], which must have none. False, with the system's reason in err,
// when a pipe or the fork fails.
bool startWorker(std::vector<Worker>& workers, std::size_t index, const WorkerSetup& setup,
                 NameClaims& claims, PoolBuffers& buffers, std::string* err);

// Queues a name for the worker (JOB_GIVEN or JOB_FOUND), to go with the next flushJobs, and offers
// it to that worker in the claims.
void sendJob(Worker& worker, NameClaims& claims, uint64_t sequence, uint32_t type,
             const std::string& name);
// Takes back queue[index], which is not the front, for the worker at place to: false when the
// worker has begun it already (it stays). Else it is marked moved, offered to to, and a
// JOB_CANCEL is queued for it; the caller sends it to that worker.
bool cancelJob(Worker& worker, NameClaims& claims, std::size_t index, std::size_t to);

// Where in the worker's queue the last name it began lies: the one it was reading, those before it
// read whole. 0 where the claims tell none, or were never had, and where bytes of the front's
// records had come: the worker died sending them, and what came cannot be taken back.
std::size_t lastBegun(const Worker& worker, const NameClaims& claims);
// Writes queued job frames while the pipe takes them.
void flushJobs(Worker& worker);
bool jobsWaiting(const Worker& worker);

// A record a worker has finished, or the end of a name's records.
struct EndedRecord {
  uint64_t sequence = 0;
  bool record = true;    // false: a JOB_DONE, with no record of its own
  bool nameDone = true;  // no more records of the sequence follow
  RecordEnd end;
};

// What a read of a pipe between the collection and a worker came to, at either end.
enum class WorkerRead {
  MORE,    // the other end goes on
  ENDED,   // the pipe is closed: the other end has ended
  BROKEN,  // it wrote something its writer never writes
};
// Reads what the pipe holds now (one read): record bytes go to out under their sequence; each
// record that is whole is finished there and appended to ended, and so is each name whose records
// are all sent. What comes of a moved name is dropped.
WorkerRead readWorker(Worker& worker, PoolBuffers& buffers, OrderedOutput& out,
                      std::vector<EndedRecord>& ended);

// Closes the worker's pipes and waits for it to end; its wait status. With kill, SIGKILL first.
int endWorker(Worker& worker, bool kill);
// Closes the worker's job pipe: a worker given no more names ends once it has read them all.
void closeJobs(Worker& worker);
