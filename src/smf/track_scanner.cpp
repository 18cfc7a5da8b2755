#include "smf/track_scanner.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "smf/fingerprint.h"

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

// The oldest sounding note-on of a slot of more than one leaves it: the first of its ring takes its
// place.
void takeNextSounding(Tally& tally, NoteSlot& slot) {
  SoundingRing& ring = tally.rings[slot.ring - 1u];
  slot.onsetTick = ring.notes[ring.first].tick;
  slot.velocity = ring.notes[ring.first].velocity;
  ring.first = (ring.first + 1) & (SOUNDING_MAX - 1);
  --slot.count;
}

// A note-on of a slot that sounds already joins its ring, which the slot is given when it has
// none. With SOUNDING_MAX sounding the oldest is given up as never ended: true, and it is in
// givenUp.
bool addSounding(Tally& tally, NoteSlot& slot, uint32_t tick, uint8_t velocity,
                 SoundingNote* givenUp) {
  if (slot.ring == 0) {
    tally.rings.emplace_back();
    slot.ring = static_cast<uint16_t>(tally.rings.size());  // at most NOTE_SLOTS rings
  }
  SoundingRing& ring = tally.rings[slot.ring - 1u];
  const bool full = slot.count == SOUNDING_MAX;
  if (full) {
    *givenUp = SoundingNote{slot.onsetTick, slot.velocity};
    takeNextSounding(tally, slot);
    ++ring.givenUp;
    ++tally.givenUp;
  }
  ring.notes[(ring.first + slot.count - 1u) & (SOUNDING_MAX - 1)] = SoundingNote{tick, velocity};
  ++slot.count;
  return full;
}

// The note counters while a run of events is read, each in a register, stored back once; the
// tally's scales; and where there is one, the batch the notes ended one at a time wait in to be
// hashed (the sum is the same in whatever order they join it).
struct NoteRun {
  // notes and sounding kept apart: side by side the compiler adds 1 to both with one 16-byte
  // load and store, which a later 8-byte store to sounding alone keeps from being forwarded to
  // the next note's load (a stall of a dozen cycles a note).
  uint64_t notes = 0;
  uint64_t noteOffEnd = 0;
  uint64_t sounding = 0;
  uint64_t sumLow = 0;  // the sum of the note hashes in two halves
  uint64_t sumHigh = 0;
  uint64_t onsetScale = 0;
  uint64_t durationScale = 0;
  NoteBatch* batch = nullptr;  // null: each note hashed at once
  std::size_t batched = 0;     // notes waiting in it
};

NoteRun startRun(const Tally& tally) {
  NoteRun run;
  run.notes = tally.counts.notes;
  run.sounding = tally.counts.sounding;
  run.noteOffEnd = tally.counts.noteOffEnd;
  run.sumLow = static_cast<uint64_t>(tally.counts.noteSum);  // the low half
  run.sumHigh = static_cast<uint64_t>(tally.counts.noteSum >> 64);
  run.onsetScale = tally.onsetScale;
  run.durationScale = tally.durationScale;
  return run;
}

// The notes waiting in the run's batch join the sum.
// The sum goes through locals of its own: the address of none of the run's fields is taken, so
// that the run's counters can stay in registers.
void flushRun(NoteRun& run) {
  uint64_t sumLow = run.sumLow;
  uint64_t sumHigh = run.sumHigh;
  hashNoteBatch(*run.batch, run.batched, run.onsetScale, run.durationScale, sumLow, sumHigh);
  run.sumLow = sumLow;
  run.sumHigh = sumHigh;
  run.batched = 0;
}

void endRun(NoteRun& run, NoteCounts& counts) {
  if (run.batched != 0) {
    flushRun(run);
  }
  counts.notes = run.notes;
  counts.sounding = run.sounding;
  counts.noteOffEnd = run.noteOffEnd;
  counts.noteSum = static_cast<Uint128>(run.sumHigh) << 64 | run.sumLow;
}

// The hash of a note of the run joins the sum; durationTicks 0 and the word's ended bit clear
// for a note never ended.
inline void addToSum(NoteRun& run, uint32_t onsetTick, uint32_t durationTicks, uint32_t word) {
  if (run.batch == nullptr) {
    addNoteHash(run.sumLow, run.sumHigh, onsetTick * run.onsetScale,
                durationTicks * run.durationScale, word);
    return;
  }
  run.batch->times[run.batched] = noteTimes(onsetTick, durationTicks);
  run.batch->words[run.batched] = word;
  if (++run.batched == NOTE_BATCH) {
    flushRun(run);
  }
}

// A note-off that finds no note-on sounding in a slot that has given some up takes one of those.
void takeGivenUp(Tally& tally, const NoteSlot& slot) {
  SoundingRing& ring = tally.rings[slot.ring - 1u];
  if (ring.givenUp != 0) {
    --ring.givenUp;
    --tally.givenUp;
  }
}

// A note message, 8nh or 9nh, with its key and velocity bytes, at tick. A note-on with a velocity
// above 0 starts a note; any other message ends the oldest note-on sounding of its channel and key,
// and the note goes to be hashed.
[[gnu::always_inline]] inline void takeNote(Tally& tally, NoteRun& run, NoteSlot* slots,
                                            uint8_t status, uint8_t key, uint8_t velocity,
                                            uint32_t tick) {
  const uint32_t index = (status & 0x0Fu) << 8 | key;
  NoteSlot& slot = slots[index];
  if ((status & 0xF0) == 0x90 && velocity != 0) {
    ++run.notes;
    ++run.sounding;
    if (slot.count == 0) {
      slot.onsetTick = tick;
      slot.velocity = velocity;
      slot.count = 1;
      return;
    }
    SoundingNote givenUp;
    if (addSounding(tally, slot, tick, velocity, &givenUp)) {
      --run.sounding;
      addToSum(run, givenUp.tick, 0, noteWord(false, index, givenUp.velocity));
    }
    return;
  }
  run.noteOffEnd = std::max(run.noteOffEnd, uint64_t{tick} + 1);
  if (slot.count == 0) {
    if (slot.ring != 0) {
      takeGivenUp(tally, slot);
    }
    return;
  }
  --run.sounding;
  addToSum(run, slot.onsetTick, tick - slot.onsetTick,  // the duration wraps at 2^32
           noteWord(true, index, slot.velocity));
  if (slot.count == 1) {
    slot.count = 0;
  } else {
    takeNextSounding(tally, slot);
  }
}

// The 256 slots of the channel of a note status (8nh, 9nh) are zeroed the first time the file
// gives the status: most songs use a few of the 16 channels, and zeroing all 32 KB of slots took
// 2.6% of a collection's reading. Every note message's status was given before it in its track,
// by a status byte that comes here, so no note meets a slot not yet zeroed.
inline void readyChannel(Tally& tally, uint8_t status) {
  const uint32_t channel = status & 0x0Fu;
  if ((tally.readyChannels >> channel & 1) == 0) {
    std::memset(static_cast<void*>(tally.slots.get() + (channel << 8)), 0, 256 * sizeof(NoteSlot));
    tally.readyChannels |= static_cast<uint16_t>(1u << channel);
  }
}

// takeNote on the tally's own counters, for the general way through a track.
void tallyNote(Tally& tally, uint8_t status, uint8_t key, uint8_t velocity, uint32_t tick) {
  NoteRun run = startRun(tally);
  takeNote(tally, run, tally.slots.get(), status, key, velocity, tick);
  endRun(run, tally.counts);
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
    readyChannel(tally, s);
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

// The note-off tick of a note of the batch: its onset plus its duration, modulo 2^32 as they were
// taken.
inline uint32_t endOf(const NoteBatch& batch, std::size_t i) {
  return static_cast<uint32_t>(batch.times[i] + (batch.times[i] >> 32));  // the low 32 bits
}

// Raises noteOffEnd to 1 + the latest note-off tick of the batch's notes from first up to end,
// which were ended in this order. Their ticks only grow unless they wrapped at 2^32 among them:
// then the latest is looked for.
void raiseNoteOffEnd(const NoteBatch& batch, std::size_t first, std::size_t end, bool wrapped,
                     uint64_t& noteOffEnd) {
  if (first == end) {
    return;
  }
  uint32_t latest = endOf(batch, end - 1);
  for (std::size_t i = first; wrapped && i < end; ++i) {
    latest = std::max(latest, endOf(batch, i));
  }
  noteOffEnd = std::max(noteOffEnd, uint64_t{latest} + 1);
}

// Eight bytes from p, the first lowest: one load where the processor allows it. They must lie in
// the block.
inline uint64_t eightBytesAt(const unsigned char* p) {
  uint64_t bytes;
  std::memcpy(&bytes, p, sizeof bytes);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  bytes = __builtin_bswap64(bytes);
#endif
  return bytes;
}

// Where takePairGroups stopped: the next event and the tick of the last note-off taken.
struct PairGroups {
  const unsigned char* p;
  uint32_t at;
};

// Groups of eight pairs a dense run takes at once where the processor has 512-bit vectors: each
// group's 48 bytes spread one pair to a 64-bit lane and tested as the loop of pairs tests one; a
// group of which any pair fails is left to that loop. From p while 64 bytes lie before the block's
// end (last + 7) and the group's 16 events before stop; the notes go to the batch from ended on,
// one for each six bytes taken. Values in and out, not references, so that the caller's stay in
// registers.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target("default"))) PairGroups takePairGroups(const unsigned char* p,
                                                             const unsigned char*,
                                                             const unsigned char*, const NoteSlot*,
                                                             uint32_t, uint64_t, uint32_t at,
                                                             NoteBatch&, std::size_t) {
  return PairGroups{p, at};  // the baseline's vectors take no eight 64-bit lanes at once
}

__attribute__((target("arch=x86-64-v4"))) PairGroups takePairGroups(
    const unsigned char* p, const unsigned char* stop, const unsigned char* last,
    const NoteSlot* slots, uint32_t channel, uint64_t wordBase, uint32_t at, NoteBatch& batch,
    std::size_t ended) {
  typedef unsigned char Bytes64 __attribute__((vector_size(64)));
  typedef uint64_t Lanes __attribute__((vector_size(64)));
  // Lane i takes bytes 6i to 6i + 5 of the group, its two high bytes 0 (index 64: the zeros).
  const Bytes64 spread = {0,  1,  2,  3,  4,  5,  64, 64, 6,  7,  8,  9,  10, 11, 64, 64,
                          12, 13, 14, 15, 16, 17, 64, 64, 18, 19, 20, 21, 22, 23, 64, 64,
                          24, 25, 26, 27, 28, 29, 64, 64, 30, 31, 32, 33, 34, 35, 64, 64,
                          36, 37, 38, 39, 40, 41, 64, 64, 42, 43, 44, 45, 46, 47, 64, 64};
  const Bytes64 noBytes = {};
  const Lanes zeros = {};
  const Lanes up1 = {8, 0, 1, 2, 3, 4, 5, 6};  // each lane from the one below, 0 into the first
  const Lanes up2 = {8, 8, 0, 1, 2, 3, 4, 5};
  const Lanes up4 = {8, 8, 8, 8, 0, 1, 2, 3};
  std::size_t taken = 0;
  while (stop - p >= 48 && last - p >= 57) {
    Bytes64 raw;
    std::memcpy(&raw, p, sizeof raw);
    const Lanes bytes = reinterpret_cast<Lanes>(__builtin_shuffle(raw, noBytes, spread));
    const Lanes bad = (bytes & 0xFF8080808080) | ((bytes ^ bytes >> 24) & 0xFF00) |
                      (~(bytes + 0x7F0000) & 0x800000);  // bit 23 clear: v1 is 0
    Lanes any = bad | __builtin_shuffle(bad, Lanes{4, 5, 6, 7, 0, 1, 2, 3});
    any |= __builtin_shuffle(any, Lanes{2, 3, 0, 1, 6, 7, 4, 5});
    any |= __builtin_shuffle(any, Lanes{1, 0, 3, 2, 5, 4, 7, 6});
    if (any[0] != 0) {
      break;
    }
    bool sounding = false;  // a slot of the group's keys not empty
    for (int i = 0; i < 8; ++i) {
      sounding |= slots[channel | p[6 * i + 1]].count != 0;
    }
    if (sounding) {
      break;
    }
    // Ticks: the group's deltas d1 + d2 summed lane by lane up to each pair, then its d1.
    const Lanes deltas = (bytes & 0xFF) + (bytes >> 24 & 0xFF);
    Lanes upTo = deltas + __builtin_shuffle(deltas, zeros, up1);
    upTo += __builtin_shuffle(upTo, zeros, up2);
    upTo += __builtin_shuffle(upTo, zeros, up4);
    const Lanes onsets = (at + (upTo - deltas) + (bytes & 0xFF)) & 0xFFFFFFFF;  // wraps at 2^32
    const Lanes times = onsets | (bytes >> 24 & 0xFF) << 32;
    const Lanes words = wordBase | (bytes & 0xFF00) | (bytes >> 16 & 0xFF);
    std::memcpy(batch.times + ended + taken, &times, sizeof times);
    std::memcpy(batch.words + ended + taken, &words, sizeof words);
    at += static_cast<uint32_t>(upTo[7]);  // wraps at 2^32
    taken += 8;
    p += 48;
  }
  return PairGroups{p, at};
}
#endif

// What a dense run of notes carries between its loop of pairs and its other events.
struct NoteRunScan {
  Tally& tally;
  NoteRun& run;
  NoteSlot* slots;
  uint32_t channel;  // (0 to 15) << 8
  uint8_t status;
  bool noteOn;        // the status is 9nh
  uint32_t at;        // tick of the last event taken; wraps at 2^32
  std::size_t ended;  // notes in the batch
  uint64_t others;    // events takeNote took
  NoteBatch& batch;
};

// One note message of the run, d key velocity at p, taken the same way whether it is a note-on or
// a note-off: the note a note-off would end goes to the batch either way and counts only for a
// note-off. A note-on of a slot sounding already, or a note-off of a slot with none, goes to
// takeNote. False, the event untouched, for a byte of 80h or above.
inline bool takeRunNote(NoteRunScan& r, const unsigned char* p) {
  const uint32_t delta = p[0];
  const uint32_t key = p[1];
  const uint32_t velocity = p[2];
  if (((delta | key | velocity) & 0x80) != 0) {
    return false;
  }
  const uint32_t index = r.channel | key;
  NoteSlot& slot = r.slots[index];
  const uint32_t off = r.noteOn && velocity != 0 ? 0 : 1;
  const uint32_t now = r.at + delta;  // wraps at 2^32
  r.at = now;
  if (slot.count != off) {
    takeNote(r.tally, r.run, r.slots, r.status, static_cast<uint8_t>(key),
             static_cast<uint8_t>(velocity), now);
    ++r.others;
    return true;
  }
  r.batch.times[r.ended] = noteTimes(slot.onsetTick, now - slot.onsetTick);  // wraps at 2^32
  r.batch.words[r.ended] = noteWord(true, index, slot.velocity);
  r.ended += off;
  slot.onsetTick = now;  // left as it is when the slot empties: an empty slot's is never read
  slot.velocity = static_cast<uint8_t>(velocity);
  slot.count = static_cast<uint8_t>(off ^ 1);
  return true;
}

// The bulk of a dense track: note messages of one status in running status after one-byte delta
// times, three bytes each with no byte of 80h or above. A note-on and its note-off are taken at
// once where they come together and the slot is empty; every other note by takeRunNote. From p
// while p <= last, at most NOTE_BATCH events; returns at the first event that is no note in
// running status after a one-byte delta time, leaving it unread. The ended notes are hashed a
// batch at the end; the note-ons counted as events less note-offs and those takeNote counted.
[[gnu::noinline]] const unsigned char* scanNoteRun(const unsigned char* p,
                                                   const unsigned char* last, uint8_t status,
                                                   Tally& tally, NoteSlot* slots, uint32_t& tick,
                                                   NoteRun& run) {
  NoteBatch batch;
  const uint32_t channel = (status & 0x0Fu) << 8;
  const bool noteOn = (status & 0xF0) == 0x90;
  NoteRunScan r{tally, run, slots, channel, status, noteOn, tick, 0, 0, batch};
  std::size_t room = static_cast<std::size_t>(last - p) / 3 + 1;  // events that surely fit
  if (room > NOTE_BATCH) {
    room = NOTE_BATCH;
  }
  const unsigned char* const from = p;
  // p + 3 x room - 3 <= last: while two events are left, the second starts at or before last, so
  // eight bytes from the first lie in the block.
  const unsigned char* const stop = p + 3 * room;
  const unsigned char* const pairsStop = r.noteOn ? stop - 3 : p;  // a pair starts before it
  const uint64_t wordBase = noteWord(true, r.channel, 0);
  for (;;) {
    // A note-on and its note-off: d1 key v1, d2 key 00, v1 above 0, the slot empty before and
    // after. Kept in locals: few enough values for the registers.
    uint32_t at = r.at;
    std::size_t ended = r.ended;
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
    std::size_t alone = 0;  // pairs to take one at a time before a group is tried again
#endif
    while (p < pairsStop) {
      const uint64_t bytes = eightBytesAt(p);  // the pair's six and two after, unlooked at
      if (((bytes & 0xFF8080808080) | ((bytes ^ bytes >> 24) & 0xFF00)) != 0 ||
          (bytes & 0xFF0000) == 0 || slots[r.channel | p[1]].count != 0) {
        break;
      }
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
      // Groups are tried only where a pair begins, and after one fails not again for eight pairs.
      if (alone == 0) {
        const PairGroups groups =
            takePairGroups(p, stop, last, slots, r.channel, wordBase, at, r.batch, ended);
        if (groups.p != p) {
          ended += static_cast<std::size_t>(groups.p - p) / 6;
          p = groups.p;
          at = groups.at;
          continue;
        }
        alone = 8;
      }
      --alone;
#endif
      const uint32_t onset = at + p[0];  // wraps at 2^32
      r.batch.times[ended] = noteTimes(onset, p[3]);
      // The word's key << 8 | v1 is bytes 1 and 2 swapped.
      r.batch.words[ended] = wordBase | __builtin_bswap16(static_cast<uint16_t>(bytes >> 8));
      ++ended;
      at = onset + p[3];  // wraps at 2^32
      p += 6;
    }
    r.at = at;
    r.ended = ended;
    if (p == stop || !takeRunNote(r, p)) {
      break;
    }
    p += 3;
  }
  const uint64_t started = static_cast<uint64_t>(p - from) / 3 - r.ended - r.others;
  run.notes += started;
  run.sounding = run.sounding + started - r.ended;  // never below 0: each ended one was sounding
  // At most NOTE_BATCH deltas of at most 7Fh each: the ticks wrapped once at most.
  raiseNoteOffEnd(r.batch, 0, r.ended, r.at < tick, run.noteOffEnd);
  hashNoteBatch(r.batch, r.ended, run.onsetScale, run.durationScale, run.sumLow, run.sumHigh);
  tick = r.at;
  return p;
}

// Where the kept scan of a block stands: the track's position and the note counters, held in
// registers through the block and stored back once, and the tempo changes met, appended a batch
// at a time.
struct KeptScan {
  Tally& tally;
  TrackPosition& at;  // its noteOnSeen is kept there; tick and running status here
  SongExtent& extent;
  TempoMap& tempoMap;
  NoteSlot* slots;
  uint32_t tick;
  uint8_t runningStatus;
  bool runningNote;    // the running status is 8nh or 9nh
  bool runningNoteOn;  // it is 9nh
  NoteRun run;
  std::size_t pendingTempos;
  PendingTempo* tempos;  // PENDING_TEMPOS of them
};

// A delta time of one to four bytes from q, which it passes. False for five bytes or more.
inline bool readBlockDelta(const unsigned char*& q, uint32_t& delta) {
  delta = 0;
  int length = 0;  // bytes of the delta time read
  do {
    delta = (delta << 7) | (*q & 0x7Fu);
  } while ((*q++ & 0x80) != 0 && ++length < 4);
  return (q[-1] & 0x80) == 0;
}

// FFh 51h after its delta time, q at the 51h: a length byte assumed 03h, 24 bits of microseconds
// per quarter note, as readMetaEvent takes them. Where the events go on from.
[[gnu::always_inline]] inline const unsigned char* takeBlockTempo(KeptScan& k,
                                                                  const unsigned char* q,
                                                                  uint32_t delta) {
  k.tick += delta;  // wraps at 2^32
  uint32_t tempo = uint32_t{q[2]} << 16 | uint32_t{q[3]} << 8 | q[4];
  if (q[1] != 0x03) {
    k.tally.problems |= PROBLEM_META_LENGTH;
  }
  if (k.pendingTempos == PENDING_TEMPOS) {
    appendTempos(k.tempoMap, k.tempos, k.pendingTempos);
    k.pendingTempos = 0;
  }
  k.tempos[k.pendingTempos++] = PendingTempo{k.tick, tempo};
  return q + 5;
}

// A channel message after its delta time: s its status byte, or its first data byte in running
// status, with q just past s. Where the events go on from.
[[gnu::always_inline]] inline const unsigned char* takeBlockChannelMessage(KeptScan& k,
                                                                           const unsigned char* q,
                                                                           uint8_t s,
                                                                           uint32_t delta) {
  k.tick += delta;  // wraps at 2^32
  uint8_t first;
  if (s < 0x80) {
    first = s;  // running status
    if (k.runningStatus == 0) {
      k.tally.problems |= PROBLEM_NO_STATUS;
      return q;  // the byte stands alone
    }
  } else {
    TrackPosition now{k.tick, k.at.noteOnSeen, k.runningStatus};
    takeChannelStatus(now, k.extent, s);
    k.at.noteOnSeen = now.noteOnSeen;
    k.runningStatus = s;
    k.runningNote = s < 0xA0;
    if (k.runningNote) {
      readyChannel(k.tally, s);
    }
    k.runningNoteOn = (s & 0xF0) == 0x90;
    first = *q++;
  }
  // Computed from the status, not kept: one register fewer in the loop.
  const uint32_t skip = channelDataLength(k.runningStatus) - 1;
  uint8_t second = skip != 0 ? *q : 0;
  q += skip;
  if (((first | second) & 0x80) != 0) {
    k.tally.problems |= PROBLEM_DATA_BYTE;
  }
  if (k.runningNote) {
    takeNote(k.tally, k.run, k.slots, k.runningStatus, first, second, k.tick);
  }
  return q;
}

// A note message in running status after its delta time, q at its key byte: the key known to be
// below 80h, the velocity byte taken as a data byte whatever it is, as takeBlockChannelMessage
// takes it. Where the events go on from.
[[gnu::always_inline]] inline const unsigned char* takeRunningNote(KeptScan& k,
                                                                   const unsigned char* q,
                                                                   uint32_t delta) {
  k.tick += delta;  // wraps at 2^32
  if ((q[1] & 0x80) != 0) {
    k.tally.problems |= PROBLEM_DATA_BYTE;
  }
  takeNote(k.tally, k.run, k.slots, k.runningStatus, q[0], q[1], k.tick);
  return q + 2;
}

// Note-ons each followed by its note-off in running status 9nh (status), each after a delta time
// of one or two bytes (d1 key v1 d2 key 00, v1 above 0), taken one after another while the slot
// is empty and eight bytes from the pair lie in the block (p < last): each note goes straight to
// the run's batch and the slot is not touched. Where the events go on from: p itself where the
// events at p are no such pair. Out of line, with values in and out, so that the loop has the
// registers to itself.
[[gnu::noinline]] const unsigned char* scanNotePairs(const unsigned char* p,
                                                     const unsigned char* last, uint8_t status,
                                                     const NoteSlot* slots, uint32_t& tickIo,
                                                     NoteRun& run) {
  const uint32_t channel = (status & 0x0Fu) << 8;
  uint32_t tick = tickIo;
  std::size_t batched = run.batched;
  NoteBatch& batch = *run.batch;  // always there in a kept scan
  // The notes and the latest note-off are counted from the batch, a batch at a time: fewer values
  // for the registers. A batch's notes span less than 2^32 ticks, so they wrap once at most.
  std::size_t first = batched;
  uint32_t firstTick = tick;
  while (p < last) {
    const unsigned char* q = p;
    uint32_t high = 0;  // the second bytes of the delta times, their top bits to be clear
    uint32_t onsetDelta = *q++;
    if (onsetDelta >= 0x80) {
      high = *q;
      onsetDelta = (onsetDelta & 0x7Fu) << 7 | *q++;
    }
    const uint32_t key = q[0];
    const uint32_t velocity = q[1];
    q += 2;
    uint32_t duration = *q++;
    if (duration >= 0x80) {
      high |= *q;
      duration = (duration & 0x7Fu) << 7 | *q++;
    }
    if (((high | key | velocity) & 0x80) != 0 || velocity == 0 || q[0] != key || q[1] != 0 ||
        slots[channel | key].count != 0) {
      break;
    }
    const uint32_t onset = tick + onsetDelta;  // wraps at 2^32
    tick = onset + duration;                   // the same
    batch.times[batched] = noteTimes(onset, duration);
    batch.words[batched] = noteWord(true, channel | key, static_cast<uint8_t>(velocity));
    p = q + 2;
    if (++batched == NOTE_BATCH) {
      run.notes += batched - first;
      raiseNoteOffEnd(batch, first, batched, tick < firstTick, run.noteOffEnd);
      run.batched = batched;
      flushRun(run);
      batched = 0;
      first = 0;
      firstTick = tick;
    }
  }
  run.notes += batched - first;
  raiseNoteOffEnd(batch, first, batched, tick < firstTick, run.noteOffEnd);
  run.batched = batched;
  tickIo = tick;
  return p;
}

// scanNotePairs from p, through copies for the reason flushRun gives, where the running status is
// 9nh; p itself where it is not.
[[gnu::always_inline]] inline const unsigned char* takeNotePairs(KeptScan& k,
                                                                 const unsigned char* p,
                                                                 const unsigned char* last) {
  if (!k.runningNoteOn) {
    return p;
  }
  uint32_t tick = k.tick;
  NoteRun run = k.run;
  p = scanNotePairs(p, last, k.runningStatus, k.slots, tick, run);
  k.tick = tick;
  k.run = run;
  return p;
}

// Notes in running status from p: the run of notes scanNoteRun takes, then the one event that
// ended it when it is a note in running status after a one-byte delta time too. Where the events
// go on from.
[[gnu::always_inline]] inline const unsigned char* takeNoteRun(KeptScan& k, const unsigned char* p,
                                                               const unsigned char* last) {
  if (p + 6 > last || ((p[3] | p[4] | p[6] | p[7]) & 0x80) != 0) {
    // A note alone or one of two, the next two events not both of a run (a longer delta time, a
    // status byte): taken on the spot, as a run's setting up costs more than the notes.
    const unsigned char* after = takeNotePairs(k, p, last);
    return after != p ? after : takeRunningNote(k, p + 1, p[0]);
  }
  // Through copies, for the reason flushRun gives.
  uint32_t tick = k.tick;
  NoteRun run = k.run;
  p = scanNoteRun(p, last, k.runningStatus, k.tally, k.slots, tick, run);
  k.tick = tick;
  k.run = run;
  if (p > last || ((p[0] | p[1]) & 0x80) != 0) {
    return p;  // the next event is not of the run
  }
  k.tick += p[0];  // wraps at 2^32
  if ((p[2] & 0x80) != 0) {
    k.tally.problems |= PROBLEM_DATA_BYTE;
  }
  takeNote(k.tally, k.run, k.slots, k.runningStatus, p[1], p[2], k.tick);
  return p + 3;
}

// scanChannelEvents with the tally kept: the same events decoded the same way, each note message
// taken, each data byte and length byte checked.
void scanNoteEvents(ByteReader& reader, TrackPosition& at, SongExtent& extent, TempoMap& tempoMap,
                    Tally& tally) {
  if (reader.filled - reader.next < LONGEST_CHANNEL_EVENT) {
    return;
  }
  const unsigned char* p = reader.block + reader.next;
  const unsigned char* const end = reader.block + reader.filled;
  const unsigned char* const last = end - LONGEST_CHANNEL_EVENT;
  PendingTempo tempos[PENDING_TEMPOS];  // left uninitialised: filled before it is read
  NoteBatch batch;                      // the same
  KeptScan k{tally,
             at,
             extent,
             tempoMap,
             tally.slots.get(),
             at.tick,
             at.runningStatus,
             at.runningStatus >= 0x80 && at.runningStatus < 0xA0,
             (at.runningStatus & 0xF0) == 0x90,
             startRun(tally),
             0,
             tempos};
  k.run.batch = &batch;
  while (p <= last) {
    if (((p[0] | p[1]) & 0x80) == 0) {  // a one-byte delta time and a message in running status
      p = k.runningNote ? takeNoteRun(k, p, last) : takeBlockChannelMessage(k, p + 2, p[1], p[0]);
      continue;
    }
    if (((p[1] | p[2]) & 0x80) == 0 && k.runningNote) {
      // A two-byte delta time and a note in running status: a note after a rest, or after a note
      // longer than 127 ticks.
      const unsigned char* after = takeNotePairs(k, p, last);
      p = after != p ? after : takeRunningNote(k, p + 2, (p[0] & 0x7Fu) << 7 | p[1]);
      continue;
    }
    const unsigned char* q = p;
    uint32_t delta;
    if (!readBlockDelta(q, delta)) {
      break;  // five bytes or more: the general way
    }
    const uint8_t s = *q++;
    if (s == 0xFF && q[0] == 0x51 && end - q >= 5) {
      p = takeBlockTempo(k, q, delta);
    } else if (s < 0xF0) {
      p = takeBlockChannelMessage(k, q, s, delta);
    } else {
      break;
    }
  }
  appendTempos(tempoMap, k.tempos, k.pendingTempos);
  reader.next = static_cast<std::size_t>(p - reader.block);
  at.tick = k.tick;
  at.runningStatus = k.runningStatus;
  endRun(k.run, tally.counts);
}

// At the end-of-track event, its length byte read: where the event ends against the chunk's
// declared end, and the note-ons left sounding, which the next track starts without: each a note
// never ended, its hash added to the sum.
void endTrackTally(const ByteReader& reader, Tally& tally, uint64_t declaredEnd) {
  uint64_t eventEnd = readerOffset(reader);
  if (eventEnd != declaredEnd) {
    tally.problems |= PROBLEM_CHUNK_LENGTH;
  }
  tally.chunksFrom = eventEnd > declaredEnd ? eventEnd : declaredEnd;
  NoteCounts& counts = tally.counts;
  if (counts.sounding == 0 && tally.givenUp == 0) {
    return;
  }
  tally.problems |= PROBLEM_STUCK_NOTE;
  if (tally.givenUp != 0) {
    for (SoundingRing& ring : tally.rings) {
      ring.givenUp = 0;
    }
    tally.givenUp = 0;
  }
  uint64_t sumLow = static_cast<uint64_t>(counts.noteSum);  // the low half
  uint64_t sumHigh = static_cast<uint64_t>(counts.noteSum >> 64);
  for (uint32_t index = 0; index < NOTE_SLOTS && counts.sounding != 0; ++index) {
    if ((tally.readyChannels >> (index >> 8) & 1) == 0) {
      index |= 0xFF;  // a channel no note has used: its slots were never zeroed
      continue;
    }
    NoteSlot& slot = tally.slots[index];
    for (; slot.count != 0; --counts.sounding) {
      addNoteHash(sumLow, sumHigh, slot.onsetTick * tally.onsetScale, 0,
                  noteWord(false, index, slot.velocity));
      if (slot.count == 1) {
        slot.count = 0;
      } else {
        takeNextSounding(tally, slot);
      }
    }
  }
  counts.noteSum = static_cast<Uint128>(sumHigh) << 64 | sumLow;
}

}  // namespace

void scanTrack(ByteReader& reader, ScanState& state, ScanEvents& events) {
  uint64_t declaredEnd = readTrackChunkHeader(reader);
  Tally& tally = state.tally;
  TrackPosition at;
  bool endOfTrack = false;
  while (!endOfTrack) {
    if (tally.kept) {
      scanNoteEvents(reader, at, state.extent, state.tempoMap, tally);
    } else {
      scanChannelEvents(reader, at, state.extent, state.tempoMap);
    }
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

void keepTally(Tally& tally) {
  tally.kept = true;
  tally.slots.reset(new NoteSlot[NOTE_SLOTS]);  // left uninitialised: zeroed by readyChannel
  tally.readyChannels = 0;
#if defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer (the whole test suite runs so in CI), slots no channel made ready hold
  // garbage rather than what fresh memory happens to hold, so that a note reaching one shows in
  // the counts.
  std::memset(static_cast<void*>(tally.slots.get()), 0xA5, NOTE_SLOTS * sizeof(NoteSlot));
#endif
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
