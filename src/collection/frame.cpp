/*
 * Builds frames for the pipes and takes them apart again. The append functions copy fields to
 * fixed offsets that recordEndOf and nextFramePiece read back, so both sides must change together.
 * FrameDecoder carries the state between calls, which gather a header, check it, then hand its
 * payload on until payloadLeft is 0, so input may be cut at any byte.
 */
#include "collection/frame.h"

#include <cstring>

namespace {

// Relies on the types being numbered without gaps: 0 and 11 are refused, and a type added after
// JOB_CANCEL needs this range widened.
bool knownType(uint32_t type) {
  return type >= JOB_GIVEN && type <= JOB_CANCEL;
}

// The bound on a payload by the frame's type; 0 for a type with none or that no writer sends.
uint64_t payloadBound(uint32_t type) {
  switch (type) {
    case JOB_GIVEN:
    case JOB_FOUND:
    case MEMBER_NAME:
    case MEMBER_END:
      return JOB_NAME_MAX;
    case RECORD_BYTES:
    case MEMBER_BYTES:
      return RECORD_PIECE_MAX;
    case RECORD_END:
      return RECORD_END_SIZE;
    case MEMBER_HOLE:
      return sizeof(uint64_t);
    default:
      return 0;
  }
}

}  // namespace

void appendFrameHeader(std::string& out, uint32_t type, uint32_t length, uint64_t sequence) {
  char bytes[FRAME_HEADER_SIZE];
  std::memcpy(bytes, &type, 4);
  std::memcpy(bytes + 4, &length, 4);
  std::memcpy(bytes + 8, &sequence, 8);
  out.append(bytes, sizeof bytes);
}

void appendRecordEnd(std::string& out, uint64_t sequence, const RecordEnd& end) {
  appendFrameHeader(out, RECORD_END, RECORD_END_SIZE, sequence);
  char bytes[RECORD_END_SIZE];
  std::memcpy(bytes, &end.status, 4);
  std::memcpy(bytes + 4, &end.result, 4);
  std::memcpy(bytes + 8, &end.estimated, 4);
  std::memcpy(bytes + 12, &end.more, 4);
  std::memcpy(bytes + 16, &end.seconds, 8);
  out.append(bytes, sizeof bytes);
}

RecordEnd recordEndOf(const char* payload) {
  RecordEnd end;
  std::memcpy(&end.status, payload, 4);
  std::memcpy(&end.result, payload + 4, 4);
  std::memcpy(&end.estimated, payload + 8, 4);
  std::memcpy(&end.more, payload + 12, 4);
  std::memcpy(&end.seconds, payload + 16, 8);
  return end;
}

FramePiece nextFramePiece(FrameDecoder& decoder, const char*& at, const char* end) {
  FramePiece piece;
  if (decoder.broken) {
    piece.kind = PieceKind::BROKEN;
    return piece;
  }
  if (decoder.inPayload) {
    if (at == end) {
      return piece;
    }
    std::size_t available = static_cast<std::size_t>(end - at);
    // A payload of 10 bytes arriving as 4 and then 6 gives two pieces, and only the second has
    // last set.
    std::size_t size = available < decoder.payloadLeft ? available : decoder.payloadLeft;
    piece.kind = PieceKind::PAYLOAD;
    piece.frame = decoder.frame;
    piece.data = at;
    piece.size = size;
    at += size;
    decoder.payloadLeft -= static_cast<uint32_t>(size);  // size <= payloadLeft
    piece.last = decoder.payloadLeft == 0;
    decoder.inPayload = !piece.last;
    return piece;
  }
  std::size_t wanted = FRAME_HEADER_SIZE - decoder.headerFilled;
  std::size_t available = static_cast<std::size_t>(end - at);
  std::size_t taken = available < wanted ? available : wanted;
  std::memcpy(decoder.header + decoder.headerFilled, at, taken);
  decoder.headerFilled += taken;
  at += taken;
  if (decoder.headerFilled < FRAME_HEADER_SIZE) {
    return piece;
  }
  // Reset before the checks, so the next header is gathered from its first byte.
  decoder.headerFilled = 0;
  FrameHeader& frame = decoder.frame;
  std::memcpy(&frame.type, decoder.header, 4);
  std::memcpy(&frame.length, decoder.header + 4, 4);
  std::memcpy(&frame.sequence, decoder.header + 8, 8);
  uint64_t bound = payloadBound(frame.type);
  // The type needs its own test, as an unknown one with length 0 would pass the bound. RECORD_END
  // must match exactly because recordEndOf reads all 24 bytes whatever the length.
  if (!knownType(frame.type) || frame.length > bound ||
      (frame.type == RECORD_END && frame.length != RECORD_END_SIZE)) {
    decoder.broken = true;
    piece.kind = PieceKind::BROKEN;
    return piece;
  }
  piece.kind = PieceKind::HEADER;
  piece.frame = frame;
  decoder.payloadLeft = frame.length;
  // An empty payload leaves the decoder waiting for a header, so no PAYLOAD piece follows and the
  // HEADER piece itself is the last.
  decoder.inPayload = frame.length > 0;
  piece.last = frame.length == 0;
  return piece;
}
