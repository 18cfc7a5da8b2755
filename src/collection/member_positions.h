// src/collection/member_positions.h: members' positions as the worker that walks an archive
// hands them to its readers through a pipe, a few at a time: each a fixed head of its numbers and
// the sizes of its name and words, then their bytes, in the machine's byte order.
#pragma once

#include <cstddef>
#include <string>

#include "file/member_position.h"

// Appends the position as it goes through the pipe.
void appendPosition(std::string& out, const MemberPosition& position);

// A reader's end of the pipe and the bytes read from it but not yet taken.
struct PositionPipe {
  int fd = -1;
  std::string bytes;
  std::size_t at = 0;
  bool ended = false;  // the worker has closed its end
};

enum class PositionTaken {
  GOT,
  EMPTY,   // no whole position is buffered: fillPositions, which may wait
  END,     // the worker has closed its end after a whole position
  BROKEN,  // it closed it in the middle of one
};
PositionTaken takePosition(PositionPipe& pipe, MemberPosition& position);

// Reads what the pipe holds, waiting for it; sets ended at its end. False on a read error.
bool fillPositions(PositionPipe& pipe);
