#include "smf/track_scanner.h"

#include <algorithm>
#include <cstring>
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
// which does not bound the scan: its end-of-track event does. The file offset of the chunk's
// declared end.
uint64_t readTrackChunkHeader(ByteReader& reader) {
  while (readChunkField(reader) != MTRK) {
    skipBytes(reader, readBigEndian(reader, 4));
  }
  uint32_t length = readBigEndian(reader, 4);
  return readerOffset(reader) + length;
}

// A note message, 8nh or 9nh, with its key and velocity bytes, at tick. Each note-off ends one
// note-on of its channel and key still sounding.
void tallyNote(Tally& tally, uint8_t status, uint8_t key, uint8_t velocity, uint32_t tick) {
  uint64_t& sounding = tally.sounding[(status & 0x0Fu) << 8 | key];
  if ((status & 0xF0) == 0x90 && velocity != 0) {
    ++tally.notes;
    ++sounding;
    ++tally.soundingTotal;
    return;
  }
  if (!tally.noteOffSeen || tick > tally.lastNoteOffTick) {
    tally.noteOffSeen = true;
    tally.lastNoteOffTick = tick;
  }
  if (sounding != 0) {
    --sounding;
    --tally.soundingTotal;
  }
}

// A channel message of status s (80h to EFh) whose first data byte has been read: the second
// where there is one (message (1) at the end of the file, as skipBytes gives), then its tally.
void tallyChannelMessage(ByteReader& reader, Tally& tally, uint8_t s, uint8_t first,
                         uint32_t tick) {
  uint8_t second = s >= 0xC0 && s < 0xE0 ? 0 : readSkippedByte(reader);
  if (((first | second) & 0x80) != 0) {
    tally.problems |= PROBLEM_DATA_BYTE;
  }
  if (s < 0xA0) {
    tallyNote(tally, s, first, second, tick);
  }
}

// The event's length byte, skipped as ever, or read when the tally is kept and compared with the
// one the event must have: message (1) at the end of the file either way.
void takeMetaLength(ByteReader& reader, Tally& tally, uint8_t want) {
  if (!tally.kept) {
    skipBytes(reader, 1);
    return;
  }
  if (readSkippedByte(reader) != want) {
    tally.problems |= PROBLEM_META_LENGTH;
  }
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
  takeMetaLength(reader, state.tally, 0x04);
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
      takeMetaLength(reader, state.tally, 0x00);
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
      if (readByte(reader) != 0x03) {
        state.tally.problems |= PROBLEM_META_LENGTH;
      }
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

// A message in running status met in the block, first its first data byte and next the byte after
// it: its second data byte when the message has two (runningSkip 1).
void tallyRunning(Tally& tally, uint32_t& problems, const TrackPosition& now,
                  std::size_t runningSkip, uint8_t first, uint8_t next) {
  if (now.runningStatus == 0) {
    problems |= PROBLEM_NO_STATUS;
    return;
  }
  uint8_t second = runningSkip != 0 ? next : 0;
  if ((second & 0x80) != 0) {
    problems |= PROBLEM_DATA_BYTE;
  }
  if (now.runningStatus < 0xA0) {
    tallyNote(tally, now.runningStatus, first, second, now.tick);
  }
}

// The longest event the fast path decodes: a 4-byte delta time, a status byte, two data bytes.
constexpr std::size_t LONGEST_CHANNEL_EVENT = 7;

// The bulk of a track, channel messages and tempo changes, decoded straight from the reader's
// block while a whole event surely lies in it: the same bytes consumed and the same results as the
// general loop of scanTrack, without a bounds check per byte. Stops before any other event,
// leaving it unread.
void scanChannelEvents(ByteReader& reader, TrackPosition& at, SongExtent& extent,
                       TempoMap& tempoMap, Tally& tally) {
  if (reader.filled - reader.next < LONGEST_CHANNEL_EVENT) {
    return;
  }
  const unsigned char* p = reader.block + reader.next;  // start of the next undecoded event
  const unsigned char* end = reader.block + reader.filled;
  const unsigned char* last = end - LONGEST_CHANNEL_EVENT;
  TrackPosition now = at;               // kept in registers; written back once
  PendingTempo tempos[PENDING_TEMPOS];  // left uninitialised: filled before it is read
  std::size_t pending = 0;
  const bool keep = tally.kept;
  uint32_t problems = 0;  // met here; added to the tally's once
  // Data bytes after the first one of a running-status message. Kept apart so that the next
  // event's address waits on no loaded byte, only on predicted branches.
  std::size_t runningSkip = now.runningStatus != 0 ? channelDataLength(now.runningStatus) - 1 : 0;
  while (p <= last) {
    if (((p[0] | p[1]) & 0x80) == 0) {
      // The commonest event of all: a one-byte delta time and a message in running status.
      now.tick += p[0];  // wraps at 2^32
      if (keep) {
        tallyRunning(tally, problems, now, runningSkip, p[1], p[2]);
      }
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
      if (q[1] != 0x03) {
        problems |= PROBLEM_META_LENGTH;
      }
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
      if (keep) {
        tallyRunning(tally, problems, now, runningSkip, s, q[0]);
      }
      q += runningSkip;  // s was the first data byte
    } else {
      takeChannelStatus(now, extent, s);
      runningSkip = channelDataLength(s) - 1;
      if (keep) {
        uint8_t second = runningSkip != 0 ? q[1] : 0;
        if (((q[0] | second) & 0x80) != 0) {
          problems |= PROBLEM_DATA_BYTE;
        }
        if (s < 0xA0) {
          tallyNote(tally, s, q[0], second, now.tick);
        }
      }
      q += runningSkip + 1;
    }
    p = q;
  }
  appendTempos(tempoMap, tempos, pending);
  reader.next = static_cast<std::size_t>(p - reader.block);
  at = now;
  tally.problems |= problems;
}

// At the end-of-track event, its length byte read: where the event ends against the chunk's
// declared end, and the note-ons left sounding, which the next track starts without.
void endTrackTally(const ByteReader& reader, Tally& tally, uint64_t declaredEnd) {
  uint64_t eventEnd = readerOffset(reader);
  if (eventEnd != declaredEnd) {
    tally.problems |= PROBLEM_CHUNK_LENGTH;
  }
  tally.chunksFrom = eventEnd > declaredEnd ? eventEnd : declaredEnd;
  if (tally.soundingTotal != 0) {
    tally.problems |= PROBLEM_STUCK_NOTE;
    std::fill(tally.sounding.begin(), tally.sounding.end(), 0);
    tally.soundingTotal = 0;
  }
}

}  // namespace

void scanTrack(ByteReader& reader, ScanState& state, ScanEvents& events) {
  uint64_t declaredEnd = readTrackChunkHeader(reader);
  Tally& tally = state.tally;
  TrackPosition at;
  bool endOfTrack = false;
  while (!endOfTrack) {
    scanChannelEvents(reader, at, state.extent, state.tempoMap, tally);
    at.tick += readVarLen(reader);  // delta time; 32-bit wrap intended
    uint8_t s = readByte(reader);
    if (s < 0x80) {
      // A data byte: the first of a message in running status. Before any channel status in the
      // track it stands alone.
      if (at.runningStatus == 0) {
        tally.problems |= PROBLEM_NO_STATUS;
      } else if (tally.kept) {
        tallyChannelMessage(reader, tally, at.runningStatus, s, at.tick);
      } else {
        skipBytes(reader, channelDataLength(at.runningStatus) - 1);
      }
      continue;
    }
    if (s < 0xF0) {
      takeChannelStatus(at, state.extent, s);
      if (tally.kept) {
        tallyChannelMessage(reader, tally, s, readSkippedByte(reader), at.tick);
      } else {
        skipBytes(reader, channelDataLength(s));
      }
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
      default:  // F1h to F6h, F8h to FEh: no status a file holds
        tally.problems |= PROBLEM_SYSTEM_BYTE;
        skipBytes(reader, systemDataLength(s));
        break;
    }
  }
  if (tally.kept) {
    endTrackTally(reader, tally, declaredEnd);
  }
}

void scanChunksAfterTracks(ByteReader& reader, Tally& tally) {
  uint64_t at = readerOffset(reader);
  if (tally.chunksFrom > at && skipUpTo(reader, tally.chunksFrom - at) < tally.chunksFrom - at) {
    return;  // the file ends before: nothing follows the tracks
  }
  for (;;) {
    unsigned char head[8];  // type and length
    int got = 0;
    for (int c; got < 8 && (c = nextByte(reader)) != EOF; ++got) {
      head[got] = static_cast<unsigned char>(c);
    }
    if (got == 0) {
      return;
    }
    if (got < 8) {
      tally.problems |= PROBLEM_TRAILING_BYTES;
      return;
    }
    // A chunk's type is four ASCII letters: other bytes (zeros, say) are no chunk, and the walk
    // ends there rather than run on through them eight bytes at a time.
    for (int i = 0; i < 4; ++i) {
      const unsigned char letter = head[i] | 0x20;  // 'A'-'Z' (0x41-0x5A) to lower case
      if (letter < 'a' || letter > 'z') {
        tally.problems |= PROBLEM_TRAILING_BYTES;
        return;
      }
    }
    if (std::memcmp(head, "MTrk", 4) == 0) {
      tally.problems |= PROBLEM_EXTRA_TRACKS;
    }
    uint32_t length =
        uint32_t{head[4]} << 24 | uint32_t{head[5]} << 16 | uint32_t{head[6]} << 8 | head[7];
    if (skipUpTo(reader, length) < length) {
      tally.problems |= PROBLEM_TRAILING_BYTES;  // the chunk runs past the end of the file
      return;
    }
  }
}
