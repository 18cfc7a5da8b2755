/*
 * Builds the tables of end-to-end cases, each holding the files to create, the arguments, the
 * expected output and the exit status. Small helpers assemble both sides of a case: MIDI bytes
 * come from the builders in midi_bytes.h, and the expected text is joined piece by piece in the
 * order the program prints it, the Japanese passing through one code page conversion. Most cases
 * use a single fixture and differ only in what follows the banner, file line and summary.
 */
#include "support/report_cases.h"

#include "support/cp932.h"
#include "support/midi_bytes.h"
#include "support/report_text.h"

namespace {

// The constants of this namespace are built at run time in the order they stand. USAGE copies
// BANNER, so BANNER has to come first. A static initializer in another source file must not call
// the case functions, since these strings may not be built yet.
const std::string BANNER = BANNER_TEXT;

std::string sjis(const std::string& utf8) {
  return cp932(utf8);
}

std::string fileLine(const std::string& name) {
  return sjis(fileLineText(name));
}

// The division is the raw 16-bit header field, so an SMPTE value such as 0xE728 goes in whole, not
// split into frame rate and ticks.
std::string summary(unsigned format, unsigned tracks, unsigned division) {
  return sjis(summaryText(format, tracks, division));
}

// The number is text because some positions have two parts, such as "4-1" and "4-2".
std::string corrupt(const std::string& number) {
  return sjis("このMIDIファイルは破壊されている可能性があります。チェックして下さい。(" + number +
              ")");
}

const std::string USAGE =
    BANNER + sjis(
                 "\nスタンダードMIDIファイルの演奏時間を予測するプログラムです。\n"
                 "使い方 : A>KIVORA <filename>\n");
const std::string NO_NOTE = sjis("\nノート情報がありません。\n");

// A format 0 file, division 480, with one track of these events.
Bytes song(const Bytes& events) {
  return header(0, 1, 480) + track(events);
}
// The same, with the track chunk's length field and everything after it as given.
Bytes rawSong(const std::string& trackHex) {
  // For chunks that track() cannot build, since it always fills in the true length. The digits
  // must come in pairs, or hex() aborts.
  return header(0, 1, 480) + hex(trackHex);
}

// Half a second of one note at the default tempo: 480 ticks at division 480.
const Bytes HALF_SECOND = noteOn(0) + noteOff(480) + endOfTrack(0);

// Format 1 with count tracks: the last holds the half-second note, the others only end.
Bytes manyTracks(uint16_t count) {
  // The note sits in the last track, so the half second appears only if the scan gets through all
  // the tracks before it.
  Bytes out = header(1, count, 480);
  const Bytes empty = track(endOfTrack(0));
  // An empty track takes 12 bytes, so 40000 of them come to about 480 KB; reserving first spares
  // the loop repeated reallocation.
  out.reserve(out.size() + empty.size() * count + 32);
  // Starts at 1 to leave room for the final track: a count of 40000 gives 39999 empty tracks and
  // the one with the note.
  for (uint16_t i = 1; i < count; ++i) {
    out.insert(out.end(), empty.begin(), empty.end());
  }
  return out + track(HALF_SECOND);
}

// The usual case: one fixture "song.mid", run on that name.
Case onSong(const std::string& name, const Bytes& bytes, const std::string& want, int status) {
  // The fixture name, the argument and the file line in lead() must stay the same name. A case
  // with other files, other arguments or another output target is written out as a Case instead.
  return Case{name, {{"song.mid", bytes}}, {"song.mid"}, want, status};
}

}  // namespace

// The parts are given as printed: seconds in two digits and tenths with a leading zero. Half a
// second is therefore "0", "00", "05", where "05" means five tenths, not five hundredths.
std::string result(const std::string& minutes, const std::string& seconds,
                   const std::string& tenths) {
  return sjis(resultText(minutes, seconds, tenths));
}

// Banner, file line and summary of a run on "song.mid".
std::string lead(unsigned format, unsigned tracks, unsigned division) {
  return BANNER + fileLine("song.mid") + summary(format, tracks, division);
}

// Covers arguments, opening, the header and the track count. The expected text shows how far a run
// gets: a file that cannot be opened has no file line, and one that ends within its header has no
// summary, even when only the extra header bytes are cut. Counts of 32768 and above would turn
// negative in a signed 16-bit integer. With fewer tracks announced than held, the unread second
// track lasts 7680 ticks, so reading it would give 8 seconds instead of 0.5. The /dev/full case
// expects empty text because its output goes there.
std::vector<Case> driverCases() {
  return {
      {"no argument", {}, {}, USAGE, 1},
      {"two arguments", {{"song.mid", song(HALF_SECOND)}}, {"song.mid", "song.mid"}, USAGE, 1},
      {"missing file",
       {},
       {"missing.mid"},
       BANNER + sjis("\nERROR:ファイルがオープンできません。:missing.mid\n"),
       1},
      onSong("empty file", {},
             BANNER + fileLine("song.mid") +
                 sjis("\nERROR:これはスタンダードMIDIファイルではありません。(1)\n"),
             1),
      onSong("three bytes", text("MTh"),
             BANNER + fileLine("song.mid") +
                 sjis("\nERROR:これはスタンダードMIDIファイルではありません。(1)\n"),
             1),
      onSong("magic in capitals", text("MTHD") + hex("00 00 00 06 00 00 00 01 01 E0"),
             BANNER + fileLine("song.mid") +
                 sjis("\nERROR:これはスタンダードMIDIファイルではありません。(2)\n"),
             1),
      onSong("ends after the magic", text("MThd"), BANNER + fileLine("song.mid") + corrupt("1"), 1),
      onSong("ends inside the header length", text("MThd") + hex("00 00"),
             BANNER + fileLine("song.mid") + corrupt("1"), 1),
      onSong("ends after the header length", text("MThd") + hex("00 00 00 06"),
             BANNER + fileLine("song.mid") + corrupt("3"), 1),
      onSong("ends inside the division", text("MThd") + hex("00 00 00 06 00 00 00 01 01"),
             BANNER + fileLine("song.mid") + corrupt("3"), 1),
      onSong("format 2 is not supported", header(2, 1, 480) + track(HALF_SECOND),
             lead(2, 1, 480) + sjis("\nこのフォーマットには対応していません。\n"), 0),
      onSong("header length 8: two extra bytes skipped",
             text("MThd") + hex("00 00 00 08  00 00 00 01 01 E0  AA BB") + track(HALF_SECOND),
             lead(0, 1, 480) + result("0", "00", "05"), 0),
      onSong("header length 4: the three values are read all the same",
             text("MThd") + hex("00 00 00 04  00 00 00 01 01 E0") + track(HALF_SECOND),
             lead(0, 1, 480) + result("0", "00", "05"), 0),
      onSong("ends inside the extra header bytes",
             text("MThd") + hex("00 00 00 08 00 00 00 01 01 E0 AA"),
             BANNER + fileLine("song.mid") + corrupt("1"), 1),
      {"a directory cannot be opened as a file",
       {{"sub/song.mid", song(HALF_SECOND)}},
       {"sub"},
       BANNER + sjis("\nERROR:ファイルがオープンできません。:sub\n"),
       1},
      {"a read error is not the end of the file",
       {},
       {"/proc/self/mem"},  // reading its first page fails with EIO
       BANNER + fileLine("/proc/self/mem") + sjis("\nERROR:ファイルを読み込めません。\n"),
       1},
      {"name with a path printed as given",
       {{"sub/dir/song.mid", song(HALF_SECOND)}},
       {"sub/dir/song.mid"},
       BANNER + fileLine("sub/dir/song.mid") + summary(0, 1, 480) + result("0", "00", "05"),
       0},
      {"standard output cannot be written",
       {{"song.mid", song(HALF_SECOND)}},
       {"song.mid"},
       "",
       1,
       "/dev/full"},
      onSong("track count 0 reads no track", header(1, 0, 480) + track(HALF_SECOND),
             lead(1, 0, 480) + NO_NOTE, 1),
      onSong("track count 32768: the missing second track ends the file",
             header(1, 32768, 480) + track(HALF_SECOND), lead(1, 32768, 480) + corrupt("1"), 1),
      onSong("track count 65535: every announced track is read",
             header(1, 65535, 480) + track(metaEvent(0, 0x03, text("One")) + HALF_SECOND),
             lead(1, 65535, 480) + sjis("タイトル： One\n") + corrupt("1"), 1),
      onSong("40000 tracks, all present", manyTracks(40000),
             lead(1, 40000, 480) + result("0", "00", "05"), 0),
      onSong("more tracks announced than held",
             header(1, 2, 480) + track(metaEvent(0, 0x03, text("One")) + HALF_SECOND),
             lead(1, 2, 480) + sjis("タイトル： One\n") + corrupt("1"), 1),
      onSong("fewer tracks announced than held",
             header(1, 1, 480) + track(HALF_SECOND) + track(noteOn(0) + endOfTrack(7680)),
             lead(1, 1, 480) + result("0", "00", "05"), 0),
  };
}

// What the file holds before it ends, and the message that follows the summary.
std::vector<Case> truncatedTrackCases() {
  struct Row {
    const char* name;
    const char* trackHex;  // from the track chunk's type on
    const char* number;
  };
  // Most rows declare a track of 10h (16) bytes but hold fewer, so the file ends before the chunk
  // does. The last row is different: its length of 4 is exactly filled by one note-on, and the
  // scan fails on the delta time it looks for next. A variable length quantity gives 4-1 when its
  // first byte is missing and 4-2 when a later one is, whether it is a delta time or the length of
  // a sysex or text event.
  const Row rows[] = {
      {"chunk type", "4D 54", "1"},
      {"chunk length", "4D 54 72 6B 00 00", "3"},
      {"delta time, first byte", "4D 54 72 6B 00 00 00 10", "4-1"},
      {"delta time, later byte", "4D 54 72 6B 00 00 00 10 81", "4-2"},
      {"status byte", "4D 54 72 6B 00 00 00 10 00", "2"},
      {"channel data", "4D 54 72 6B 00 00 00 10 00 90 3C", "1"},
      {"running-status data", "4D 54 72 6B 00 00 00 10 00 90 3C 40 00 3E", "1"},
      {"system message data", "4D 54 72 6B 00 00 00 10 00 F2 01", "1"},
      {"sysex length, first byte", "4D 54 72 6B 00 00 00 10 00 F0", "4-1"},
      {"sysex length, later byte", "4D 54 72 6B 00 00 00 10 00 F0 81", "4-2"},
      {"sysex data", "4D 54 72 6B 00 00 00 10 00 F0 05 7E 7F", "2"},
      {"escape data", "4D 54 72 6B 00 00 00 10 00 F7 02 F8", "2"},
      {"meta type", "4D 54 72 6B 00 00 00 10 00 FF", "2"},
      {"end-of-track length", "4D 54 72 6B 00 00 00 10 00 FF 2F", "1"},
      {"time signature length", "4D 54 72 6B 00 00 00 10 00 FF 58", "1"},
      {"time signature dd", "4D 54 72 6B 00 00 00 10 00 FF 58 04 06", "2"},
      {"time signature last bytes", "4D 54 72 6B 00 00 00 10 00 FF 58 04 06 03 18", "1"},
      {"tempo length", "4D 54 72 6B 00 00 00 10 00 FF 51", "2"},
      {"tempo bytes", "4D 54 72 6B 00 00 00 10 00 FF 51 03 07 A1", "3"},
      {"text length, first byte", "4D 54 72 6B 00 00 00 10 00 FF 01", "4-1"},
      {"text length, later byte", "4D 54 72 6B 00 00 00 10 00 FF 03 81", "4-2"},
      {"text bytes", "4D 54 72 6B 00 00 00 10 00 FF 02 05 41 42", "2"},
      {"other meta data", "4D 54 72 6B 00 00 00 10 00 FF 7F 05 01", "1"},
      {"inside a chunk of another type", "58 46 49 48 00 00 00 10 01 02", "1"},
      {"no end-of-track before the file ends", "4D 54 72 6B 00 00 00 04 00 90 3C 40", "4-1"},
  };
  std::vector<Case> cases;
  for (const Row& row : rows) {
    // The error follows the summary directly, so a text or time signature cut short must print no
    // line of its own, not even with the part that was read.
    cases.push_back(onSong(std::string("ends inside: ") + row.name, rawSong(row.trackHex),
                           lead(0, 1, 480) + corrupt(row.number), 1));
  }
  return cases;
}

// Covers event parsing, mostly by placing the note so that a misread changes the time. In the F7h
// escape case the real note-on is at tick 480 and the end at 960, giving 0.5 s; counting the
// escaped one at tick 0 would give 1.0 s. For the tempo change, 480 ticks at 500000 and 480 at
// 250000 make 0.75 s, printed as 7 tenths. In the two-track case the note at tick 0 and the end at
// 7680 come from the second track: 8 s.
std::vector<Case> scannerCases() {
  const Bytes tail = noteOff(480) + endOfTrack(0);  // 480 ticks after the first note-on
  // A "#" note inside a fixture string needs its "\n", or hex() drops the bytes after it. The
  // title in the block boundary case starts at byte 65530: 14 bytes of file header, 8 of track
  // header, 6 before the filler's data, 65498 of filler and 4 before the title. Changing any of
  // these moves it, and the case no longer tests the boundary. Title bytes that are already in the
  // output code page are appended outside sjis(), which takes UTF-8.
  return {
      onSong("running status after a note-on", song(hex("00 90 3C 40  10 3C 00  83 60 FF 2F 00")),
             lead(0, 1, 480) + result("0", "00", "05"), 0),
      onSong("running status after a program change",
             song(hex("00 C0 05  00 06  00 90 3C 40") + tail),
             lead(0, 1, 480) + result("0", "00", "05"), 0),
      onSong("meta event between running-status messages",
             song(hex("00 90 3C 40  00 FF 01 00  00 3E 40") + tail),
             lead(0, 1, 480) + sjis("コメント： \n") + result("0", "00", "05"), 0),
      onSong("data byte before any status stands alone", song(hex("00 3C  00 90 3C 40") + tail),
             lead(0, 1, 480) + result("0", "00", "05"), 0),
      onSong("time signatures, every one in file order",
             song(hex("00 FF 58 04 06 03 18 08   # 6/8\n"
                      "00 FF 58 04 04 00 18 08   # dd 0\n"
                      "00 FF 58 04 03 02 18 08   # dd 2\n"
                      "00 FF 58 04 02 14 18 08   # dd 20\n"
                      "00 FF 58 04 01 3F 18 08   # dd 63\n"
                      "00 FF 58 04 01 40 18 08   # dd 64\n"
                      "00 FF 58 04 01 FF 18 08   # dd 255\n") +
                  HALF_SECOND),
             lead(0, 1, 480) +
                 sjis("拍子情報 : 6 / 8 拍子 \n拍子情報 : 4 / 1 拍子 \n拍子情報 : 3 / 4 拍子 \n"
                      "拍子情報 : 2 / 1048576 拍子 \n拍子情報 : 1 / 9223372036854775808 拍子 \n"
                      "拍子情報 : 1 / 2^64 拍子 \n拍子情報 : 1 / 2^255 拍子 \n") +
                 result("0", "00", "05"),
             0),
      onSong("tempo change applies from its tick",
             song(noteOn(0) + tempoEvent(480, 250000) + noteOff(480) + endOfTrack(0)),
             lead(0, 1, 480) + result("0", "00", "07"), 0),
      onSong("first text of each type only; empty title",
             song(metaEvent(0, 0x02, text("(c) first")) + metaEvent(0, 0x03, Bytes{}) +
                  metaEvent(0, 0x02, text("(c) second")) + metaEvent(0, 0x01, text("note")) +
                  metaEvent(0, 0x03, text("late title")) + metaEvent(0, 0x01, text("other")) +
                  HALF_SECOND),
             lead(0, 1, 480) + sjis("著作権表示： (c) first\nタイトル： \nコメント： note\n") +
                 result("0", "00", "05"),
             0),
      onSong("text bytes printed raw, up to the first zero byte",
             song(metaEvent(0, 0x03, hex("83 5E 83 43 83 67 83 8B 00 41 42")) + HALF_SECOND),
             lead(0, 1, 480) + sjis("タイトル： ") + "\x83\x5E\x83\x43\x83\x67\x83\x8B\n" +
                 result("0", "00", "05"),
             0),
      onSong("2000-byte text printed whole, then a short one",
             song(metaEvent(0, 0x01, Bytes(2000, 'a')) + metaEvent(0, 0x03, text("Short")) +
                  HALF_SECOND),
             lead(0, 1, 480) + sjis("コメント： ") + std::string(2000, 'a') + "\n" +
                 sjis("タイトル： Short\n") + result("0", "00", "05"),
             0),
      onSong("first note-on per track, the least over tracks; last end the greatest",
             header(1, 2, 480) + track(noteOn(960) + endOfTrack(960)) +
                 track(noteOn(0) + endOfTrack(7680)),
             lead(1, 2, 480) + result("0", "08", "00"), 0),
      onSong("note-on with velocity 0 counts", song(hex("83 60 90 3C 00") + endOfTrack(480)),
             lead(0, 1, 480) + result("0", "00", "05"), 0),
      onSong("divided sysex followed by notes",
             song(hex("00 F0 03 43 12 00   # first packet, no F7h\n"
                      "00 F7 02 34 F7      # last packet\n") +
                  HALF_SECOND),
             lead(0, 1, 480) + result("0", "00", "05"), 0),
      onSong("complete sysex ending in F7h", song(hex("00 F0 05 7E 7F 09 01 F7") + HALF_SECOND),
             lead(0, 1, 480) + result("0", "00", "05"), 0),
      onSong("F7h escape holding a note-on is data",
             song(hex("00 F7 03 90 3C 40") + noteOn(480) + noteOff(480) + endOfTrack(0)),
             lead(0, 1, 480) + result("0", "00", "05"), 0),
      onSong("chunks of other types skipped before the track",
             header(0, 1, 480) + chunk("XFIH", hex("00 90 3C 40 00 FF 2F 00")) +
                 chunk("MTRK", hex("00 FF 01 01 41 00 FF 2F 00")) + track(HALF_SECOND),
             lead(0, 1, 480) + result("0", "00", "05"), 0),
      onSong("time signature length byte 03h: four bytes read all the same",
             song(hex("00 FF 58 03 03 02 18 08") + HALF_SECOND),
             lead(0, 1, 480) + sjis("拍子情報 : 3 / 4 拍子 \n") + result("0", "00", "05"), 0),
      onSong("tempo length byte 04h: three tempo bytes read all the same",
             song(noteOn(0) + hex("00 FF 51 04 03 D0 90") + noteOff(480) + endOfTrack(0)),
             lead(0, 1, 480) + result("0", "00", "02"), 0),
      onSong("each track starts with no running status",
             header(1, 2, 480) + track(hex("00 90 3C 40  83 60 3C 00  00 FF 2F 00")) +
                 track(hex("00 40   # a data byte alone, not a note-on's\n"
                           "00 90 3C 40  83 60 FF 2F 00")),
             lead(1, 2, 480) + result("0", "00", "05"), 0),
      // The title runs from byte 65530 to 65550 of the file, across the end of the first block.
      onSong("a title across the first block boundary is kept whole",
             song(metaEvent(0, 0x7F, Bytes(65498, 0x55)) +
                  metaEvent(0, 0x03, text("0123456789ABCDEFGHIJ")) + HALF_SECOND),
             lead(0, 1, 480) + sjis("タイトル： 0123456789ABCDEFGHIJ\n") + result("0", "00", "05"),
             0),
      onSong("other meta events skipped by their length",
             song(metaEvent(0, 0x7F, hex("00 FF 2F 00 90")) + metaEvent(0, 0x21, hex("00")) +
                  HALF_SECOND),
             lead(0, 1, 480) + result("0", "00", "05"), 0),
  };
}

// Covers the arithmetic from ticks to printed time. At division 480 and the default tempo, 960
// ticks are one second, so 288 ticks are 0.3 s. Tenths are cut, not rounded, which is why 1.2 s,
// whose double lies just below it, prints 1 tenth.
std::vector<Case> estimateCases() {
  const std::string badTimeBase = sjis("\nERROR:タイムベースが不正です。\n");
  // SMPTE: 25 frames of 40 ticks make 1000 ticks a second whatever the tempo event says, so
  // 1151520 ticks are 19 minutes 11.52 s. In the 0.1 + 0.2 + 0.1 case the total is rounded to the
  // double just below 0.3, then to the one just below 0.4, hence 3 tenths. With two tracks, the
  // merged tempo changes give 480 ticks at 500000, 480 at 1000000 and 960 at 250000: 0.5 + 1.0 +
  // 0.5 = 2.0 s.
  return {
      onSong("no note-on: earlier lines kept",
             song(metaEvent(0, 0x03, text("Empty")) + endOfTrack(960)),
             lead(0, 1, 480) + sjis("タイトル： Empty\n") + NO_NOTE, 1),
      onSong("division 0", header(0, 1, 0) + track(HALF_SECOND), lead(0, 1, 0) + badTimeBase, 1),
      onSong("division 0 without notes: the no-note message first",
             header(0, 1, 0) + track(endOfTrack(0)), lead(0, 1, 0) + NO_NOTE, 1),
      onSong("SMPTE with 0 ticks per frame", header(0, 1, 0xE700) + track(HALF_SECOND),
             lead(0, 1, 0xE700) + badTimeBase, 1),
      onSong("SMPTE 25 fps, 40 ticks per frame",
             header(0, 1, 0xE728) + track(tempoEvent(0, 250000) + noteOn(0) + endOfTrack(1151520)),
             lead(0, 1, 0xE728) + result("19", "11", "05"), 0),
      onSong("over 65536 minutes, never wrapped",
             header(0, 1, 1) + track(tempoEvent(0, 0xFFFFFF) + noteOn(0) + endOfTrack(0xFFFFFFFF)),
             lead(0, 1, 1) + result("1200959828", "46", "01"), 0),
      onSong("0.3 s lies just below its double", song(noteOn(0) + endOfTrack(288)),
             lead(0, 1, 480) + result("0", "00", "02"), 0),
      onSong("1.2 s", song(noteOn(0) + endOfTrack(1152)), lead(0, 1, 480) + result("0", "01", "01"),
             0),
      onSong("4.3 s", song(noteOn(0) + endOfTrack(4128)), lead(0, 1, 480) + result("0", "04", "02"),
             0),
      onSong("75.35 s", song(noteOn(0) + endOfTrack(72336)),
             lead(0, 1, 480) + result("1", "15", "03"), 0),
      onSong("0.1 + 0.2 + 0.1 s, a double between spans",
             song(noteOn(0) + tempoEvent(96, 250000) + tempoEvent(384, 400000) + endOfTrack(120)),
             lead(0, 1, 480) + result("0", "00", "03"), 0),
      onSong("tempo changes of two tracks in time order",
             header(1, 2, 480) + track(tempoEvent(960, 250000) + endOfTrack(0)) +
                 track(noteOn(0) + tempoEvent(480, 1000000) + endOfTrack(1440)),
             lead(1, 2, 480) + result("0", "02", "00"), 0),
  };
}
