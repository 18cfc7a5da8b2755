// src/collection/frame.h: the frames a collection and its worker processes send each other
// through pipes: a 16-byte header (type, payload length, the name's place in the collection),
// then the payload. Names go to a worker as JOB frames (a JOB_CANCEL takes one back); its records
// come back as RECORD_BYTES frames of at most 64 KB each, each record ended by one RECORD_END
// frame; an archive's records, and a name taken back, are ended by a JOB_DONE. Decoded in one
// pass, never rescanned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum FrameType : uint32_t {
  JOB_GIVEN = 1,     // a name given on the command line or in a list
  JOB_FOUND = 2,     // a name found beneath a directory: opened piece by piece when long
  RECORD_BYTES = 3,  // the next bytes of the record of the frame's sequence
  RECORD_END = 4,    // that record is whole: its RecordEnd follows
  JOB_DONE = 5,      // no payload: the name's records are all sent (an archive's may be none)
  // An archive's member handed by the worker that inflates it to a reader of its own:
  MEMBER_NAME = 6,   // the member's name
  MEMBER_BYTES = 7,  // its next bytes
  MEMBER_END = 8,    // a MemberEnd byte, then the library's words on a failure
  MEMBER_HOLE = 9,   // its next bytes are zeros of a hole: how many, 8 bytes in the machine's order
  // No payload: the name of the frame's sequence went to another worker; if it has not begun
  // it, the worker answers with its JOB_DONE instead of its records.
  JOB_CANCEL = 10,
};

struct FrameHeader {
  uint32_t type = 0;
  uint32_t length = 0;    // payload bytes after the header
  uint64_t sequence = 0;  // the name's place in the collection, from 0
};
constexpr std::size_t FRAME_HEADER_SIZE = 16;  // the three fields, in the machine's byte order

constexpr uint32_t RECORD_PIECE_MAX = 65536;  // payload bytes of a RECORD_BYTES frame, at most
constexpr uint32_t JOB_NAME_MAX = 1u << 24;   // bytes of a name in a JOB frame, at most

// How a member's bytes ended, the first byte of MEMBER_END.
enum MemberEnd : uint8_t {
  MEMBER_WHOLE = 0,
  MEMBER_FAILED = 1,    // its bytes failed after some were read; the archive goes on
  MEMBER_DAMAGED = 2,   // the archive fails here: its own record in place of the member's
  MEMBER_UNOPENED = 3,  // its header is wrong: it cannot be opened
};

// How the run of a record ended, for the collection's count and status: the payload of RECORD_END.
struct RecordEnd {
  int32_t status = 0;     // the record's exit status
  int32_t result = 0;     // a RunResult
  int32_t estimated = 0;  // 1 when seconds holds the estimate
  int32_t more = 0;       // 1: more records of the same name follow (an archive's members), then
                          // a JOB_DONE; 0: the name's only record
  double seconds = 0.0;
};
constexpr std::size_t RECORD_END_SIZE = 24;

// Appends the header of a frame to out.
void appendFrameHeader(std::string& out, uint32_t type, uint32_t length, uint64_t sequence);
// Appends a whole RECORD_END frame.
void appendRecordEnd(std::string& out, uint64_t sequence, const RecordEnd& end);
RecordEnd recordEndOf(const char* payload);  // RECORD_END_SIZE bytes

// A stream of frames being decoded, its bytes arriving in any pieces.
struct FrameDecoder {
  unsigned char header[FRAME_HEADER_SIZE];  // the header being gathered
  std::size_t headerFilled = 0;
  FrameHeader frame;         // the frame whose payload is being read
  uint32_t payloadLeft = 0;  // of its payload
  bool inPayload = false;
  bool broken = false;  // a header no writer sends: nothing more is decoded
};

enum class PieceKind {
  NONE,     // the bytes given are used up
  HEADER,   // a frame's header is complete: piece.frame
  PAYLOAD,  // bytes of the current frame's payload, in place in the input
  BROKEN,   // an unknown type, or a length above its type's bound
};
struct FramePiece {
  PieceKind kind = PieceKind::NONE;
  FrameHeader frame;
  const char* data = nullptr;  // PAYLOAD
  std::size_t size = 0;
  bool last = false;  // the frame ends with this piece (a HEADER of an empty payload, too)
};

// The next piece of the frames in [at, end): consumes what it returns and moves at past it. Each
// byte is looked at once; payload bytes are not copied.
FramePiece nextFramePiece(FrameDecoder& decoder, const char*& at, const char* end);
