#include "smf/track_scanner.h"

#include <string>

namespace {

constexpr uint32_t MTRK = 0x4D54726B;  // "MTrk", compared exactly

// Data bytes of a channel message, by the high four bits of its status byte (80h to EFh).
uint32_t channelDataLength(uint8_t status) {
  switch (status >> 4) {
    case 0xC:  // program change
    case 0xD:  // channel pressure
      return 1;
    default:  // note off and on, key pressure, control change, pitch bend
      return 2;
  }
}

// Bytes after a system status byte F1h to FEh (never F0h, F7h, FFh).
uint32_t systemDataLength(uint8_t status) {
  switch (status) {
    case 0xF2:  // song position pointer
      return 2;
    case 0xF3:  // song select
      return 1;
    default:  // F1h as well, on purpose: its time-code byte is not taken here but read as the
              // next delta time
      return 0;
  }
}

// Skips any chunks that are not "MTrk", by their lengths, and reads the length of the track chunk,
// which does not bound the scan: its end-of-track event does.
void readTrackChunkHeader(ByteReader& reader) {
  while (readChunkField(reader) != MTRK) {
    skipBytes(reader, readBigEndian(reader, 4));
  }
  readBigEndian(reader, 4);
}

// A text event (types 1 to 3) of len bytes, each read as by readByte. The first of its kind is
// kept, its own bytes up to its first zero byte; of a later one nothing is.
void readTextEvent(ByteReader& reader, uint32_t len, bool& shown, TextKind kind, ScanState& state,
                   ScanEvents& events) {
  if (shown) {
    readBytes(reader, len, nullptr);
    return;
  }
  std::string& text = state.firstTexts[static_cast<int>(kind)];
  text.clear();
  readBytes(reader, len, &text);  // grows only as the file delivers bytes
  shown = true;
  events.text(kind, text);
}

// FFh 58h: length byte (assumed 04h), nn, dd, and two bytes not shown.
void readTimeSignature(ByteReader& reader, ScanState& state, ScanEvents& events) {
  skipBytes(reader, 1);
  uint8_t nn = readByte(reader);
  uint8_t dd = readByte(reader);
  skipBytes(reader, 2);
  state.timeSignatures.push_back(static_cast<uint16_t>(nn << 8 | dd));
  events.timeSignature(nn, dd);
}

// The meta event after FFh. True at the end of the track.
bool readMetaEvent(ByteReader& reader, ScanState& state, uint32_t tick, ScanEvents& events) {
  uint8_t type = readByte(reader);
  switch (type) {
    case 0x2F:  // end of track: length byte assumed 00h
      skipBytes(reader, 1);
      if (tick > state.extent.lastEndTick) {
        state.extent.lastEndTick = tick;
      }
      return true;
    case 0x58:
      readTimeSignature(reader, state, events);
      return false;
    case 0x51: {  // set tempo: length byte assumed 03h, then 24 bits of microseconds per quarter
      // The length byte is read, not skipped as those of 2Fh and 58h are: a file that ends at it
      // gets message (2), the one the reader gives for a single byte.
      readByte(reader);
      uint32_t tempo = readBigEndian(reader, 3);
      state.tempoMap.entries.push_back(TempoChange{tick, tempo});
      return false;
    }
    case 0x01:
      readTextEvent(reader, readVarLen(reader), state.textShown.text, TextKind::TEXT, state,
                    events);
      return false;
    case 0x02:
      readTextEvent(reader, readVarLen(reader), state.textShown.copyright, TextKind::COPYRIGHT,
                    state, events);
      return false;
    case 0x03:
      readTextEvent(reader, readVarLen(reader), state.textShown.title, TextKind::TITLE, state,
                    events);
      return false;
    default:
      skipBytes(reader, readVarLen(reader));
      return false;
  }
}

// Where the scan of one track stands.
struct TrackPosition {
  uint32_t tick = 0;  // absolute tick of the current event; wraps at 2^32
  bool noteOnSeen = false;
  uint8_t runningStatus = 0;  // last channel status byte of the track, 0 before the first
};

// A channel status byte s (80h to EFh): only the first note-on status byte of the track counts,
// whatever its velocity.
void takeChannelStatus(TrackPosition& at, SongExtent& extent, uint8_t s) {
  if ((s & 0xF0) == 0x90 && !at.noteOnSeen) {
    at.noteOnSeen = true;
    if (at.tick < extent.firstNoteTick) {
      extent.firstNoteTick = at.tick;
    }
  }
  at.runningStatus = s;
}

// Tempo changes the fast path meets, appended to the map a batch at a time.
struct PendingTempo {
  uint32_t tick;
  uint32_t tempo;
};
constexpr std::size_t PENDING_TEMPOS = 256;

void appendTempos(TempoMap& tempoMap, const PendingTempo* tempos, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    tempoMap.entries.push_back(TempoChange{tempos[i].tick, tempos[i].tempo});
  }
}

// The longest event the fast path decodes: a 4-byte delta time, a status byte, two data bytes.
constexpr std::size_t LONGEST_CHANNEL_EVENT = 7;

// The bulk of a track, channel messages and tempo changes, decoded straight from the reader's
// block while a whole event surely lies in it: the same bytes consumed and the same results as the
// general loop of scanTrack, without a bounds check per byte. Stops before any other event,
// leaving it unread.
void scanChannelEvents(ByteReader& reader, TrackPosition& at, SongExtent& extent,
                       TempoMap& tempoMap) {
  if (reader.filled - reader.next < LONGEST_CHANNEL_EVENT) {
    return;
  }
  const unsigned char* p = reader.block + reader.next;  // start of the next undecoded event
  const unsigned char* end = reader.block + reader.filled;
  const unsigned char* last = end - LONGEST_CHANNEL_EVENT;
  TrackPosition now = at;               // kept in registers; written back once
  PendingTempo tempos[PENDING_TEMPOS];  // left uninitialised: filled before it is read
  std::size_t pending = 0;
  // Data bytes after the first one of a running-status message. Kept apart so that the next
  // event's address waits on no loaded byte, only on predicted branches.
  std::size_t runningSkip = now.runningStatus != 0 ? channelDataLength(now.runningStatus) - 1 : 0;
  while (p <= last) {
    if (((p[0] | p[1]) & 0x80) == 0) {
      // The commonest event of all: a one-byte delta time and a message in running status.
      now.tick += p[0];  // wraps at 2^32
      p += 2 + runningSkip;
      continue;
    }
    const unsigned char* q = p;
    uint32_t delta = 0;
    int length = 0;  // bytes of the delta time read
    do {
      delta = (delta << 7) | (*q & 0x7Fu);
    } while ((*q++ & 0x80) != 0 && ++length < 4);
    if ((q[-1] & 0x80) != 0) {
      break;  // five bytes or more: the general way
    }
    uint8_t s = *q++;
    if (s == 0xFF && q[0] == 0x51 && end - q >= 5) {
      // Set tempo, the bulk of a conductor track: FFh 51h, a length byte assumed 03h, 24 bits of
      // microseconds per quarter note, as readMetaEvent takes them.
      now.tick += delta;  // wraps at 2^32
      uint32_t tempo = uint32_t{q[2]} << 16 | uint32_t{q[3]} << 8 | q[4];
      if (pending == PENDING_TEMPOS) {
        appendTempos(tempoMap, tempos, pending);
        pending = 0;
      }
      tempos[pending++] = PendingTempo{now.tick, tempo};
      p = q + 5;
      continue;
    }
    if (s >= 0xF0) {
      break;
    }
    now.tick += delta;  // wraps at 2^32
    if (s < 0x80) {
      q += runningSkip;  // s was the first data byte
    } else {
      takeChannelStatus(now, extent, s);
      runningSkip = channelDataLength(s) - 1;
      q += runningSkip + 1;
    }
    p = q;
  }
  appendTempos(tempoMap, tempos, pending);
  reader.next = static_cast<std::size_t>(p - reader.block);
  at = now;
}

}  // namespace

void scanTrack(ByteReader& reader, ScanState& state, ScanEvents& events) {
  readTrackChunkHeader(reader);
  TrackPosition at;
  bool endOfTrack = false;
  while (!endOfTrack) {
    scanChannelEvents(reader, at, state.extent, state.tempoMap);
    at.tick += readVarLen(reader);  // delta time; 32-bit wrap intended
    uint8_t s = readByte(reader);
    if (s < 0x80) {
      // A data byte: the first of a message in running status. Before any channel status in the
      // track it stands alone.
      if (at.runningStatus != 0) {
        skipBytes(reader, channelDataLength(at.runningStatus) - 1);
      }
      continue;
    }
    if (s < 0xF0) {
      takeChannelStatus(at, state.extent, s);
      skipBytes(reader, channelDataLength(s));
      continue;
    }
    switch (s) {
      case 0xF0:  // system exclusive, and F7h escapes or continuation packets: length, then data
      case 0xF7:
        readBytes(reader, readVarLen(reader), nullptr);
        break;
      case 0xFF:
        endOfTrack = readMetaEvent(reader, state, at.tick, events);
        break;
      default:
        skipBytes(reader, systemDataLength(s));
        break;
    }
  }
}
