/*
 * Turns positions into bytes and back. A reader calls takePosition until it gives EMPTY, then
 * fillPositions to add bytes behind those still held, and tries again. Both work on PositionPipe,
 * where at marks the first byte not yet taken. The order and widths of the fields written must
 * match those read, and add up to HEAD_SIZE.
 */
#include "collection/member_positions.h"

#include <cstdint>
#include <cstring>

#include "collection/unix_io.h"

namespace {

// The head: kind (1 byte), entry, offset, size, length (8 each), crc (4), method, flags (2 each),
// the name's size and the words' (8 each).
constexpr std::size_t HEAD_SIZE = 1 + 4 * 8 + 4 + 2 * 2 + 2 * 8;
constexpr std::size_t PIPE_READ = 65536;  // bytes taken from the pipe in one read

// Writes as many bytes as T has, so changing a field's type changes the layout.
template <typename T>
void put(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

template <typename T>
T get(const char*& at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  at += sizeof value;
  return value;
}

}  // namespace

void appendPosition(std::string& out, const MemberPosition& position) {
  put(out, static_cast<uint8_t>(position.kind));
  put(out, position.entry);
  put(out, position.offset);
  put(out, position.size);
  put(out, position.length);
  put(out, position.crc);
  put(out, position.method);
  put(out, position.flags);
  put(out, static_cast<uint64_t>(position.name.size()));
  put(out, static_cast<uint64_t>(position.words.size()));
  out += position.name;
  out += position.words;
}

// Only GOT moves pipe.at, so after EMPTY the same head is read again from its start; position's
// numbers may have been overwritten by then.
PositionTaken takePosition(PositionPipe& pipe, MemberPosition& position) {
  const std::size_t held = pipe.bytes.size() - pipe.at;
  const char* at = pipe.bytes.data() + pipe.at;
  if (held < HEAD_SIZE) {
    // Once the pipe has ended, 0 bytes held is a proper end, while 1 to 56 are a head cut short.
    return !pipe.ended ? PositionTaken::EMPTY
           : held == 0 ? PositionTaken::END
                       : PositionTaken::BROKEN;
  }
  const uint8_t kind = get<uint8_t>(at);
  position.entry = get<uint64_t>(at);
  position.offset = get<uint64_t>(at);
  position.size = get<uint64_t>(at);
  position.length = get<uint64_t>(at);
  position.crc = get<uint32_t>(at);
  position.method = get<uint16_t>(at);
  position.flags = get<uint16_t>(at);
  const uint64_t nameSize = get<uint64_t>(at);
  const uint64_t wordsSize = get<uint64_t>(at);
  if (kind < static_cast<uint8_t>(PositionKind::BYTES) ||
      kind > static_cast<uint8_t>(PositionKind::DAMAGE) || nameSize > held || wordsSize > held) {
    return PositionTaken::BROKEN;
  }
  if (held - HEAD_SIZE < nameSize + wordsSize) {
    return pipe.ended ? PositionTaken::BROKEN : PositionTaken::EMPTY;
  }
  position.kind = static_cast<PositionKind>(kind);
  position.name.assign(at, static_cast<std::size_t>(nameSize));
  position.words.assign(at + nameSize, static_cast<std::size_t>(wordsSize));
  pipe.at += HEAD_SIZE + static_cast<std::size_t>(nameSize + wordsSize);
  return PositionTaken::GOT;
}

bool fillPositions(PositionPipe& pipe) {
  // Moves the bytes not yet taken to the front: with 100 held and at 70, 30 stay and the read
  // lands after them.
  pipe.bytes.erase(0, pipe.at);
  pipe.at = 0;
  const std::size_t had = pipe.bytes.size();
  pipe.bytes.resize(had + PIPE_READ);
  const ssize_t got = readSome(pipe.fd, &pipe.bytes[had], PIPE_READ);
  // Cuts off the unfilled room, whose zeros would otherwise be taken for data.
  pipe.bytes.resize(had + (got > 0 ? static_cast<std::size_t>(got) : 0));
  pipe.ended = got == 0;
  return got >= 0;
}
