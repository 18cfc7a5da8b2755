/*
 * Writes hand-made results as JSON, TSV and CSV records and checks them field by field. The JSON
 * record is compared with the values listed in resultCases(), and then serves as the reference for
 * the two delimited forms, whose fields are matched by their place in the header line. Values that
 * are set but empty or zero are kept apart from those not set, which JSON shows as null. The last
 * tests check secondsText alone, for its layout and for reading back exactly.
 */
#include "report/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/mem_out.h"

namespace {

// Gives one field more than there are separators, so "a,,b" is three fields and an empty line is
// one empty field. It knows nothing of CSV quotes: the cases must hold no value that needs
// quoting.
std::vector<std::string> split(const std::string& line, char separator) {
  std::vector<std::string> fields(1);
  for (char c : line) {
    if (c == separator) {
      fields.emplace_back();
    } else {
      fields.back().push_back(c);
    }
  }
  return fields;
}

// The path is always "a.mid", the value each case expects. A null member is an absent one, which
// differs from a pointer to an empty string.
std::string recordOf(RecordForm form, const FileResult& result, const std::string* member = nullptr,
                     bool onTerminal = false) {
  MemOut out;
  writeRecord(form, "a.mid", result, onTerminal, out.file, member);
  return out.text();
}

// The header line's field names, its line end checked and taken off.
std::vector<std::string> fieldNames(RecordForm form) {
  MemOut out;
  writeRecordHeader(form, out.file);
  std::string header = out.text();
  // An empty header is recorded as a failure here, as back() may not be called on an empty string.
  EXPECT_EQ('\n', header.empty() ? 0 : header.back());
  if (!header.empty()) {
    header.pop_back();
  }
  return split(header, form == RecordForm::TSV ? '\t' : ',');
}

// A field of a JSON record as TSV and CSV give it when it holds nothing to escape or quote: null
// empty, a list blank-separated, a string as it is, a number as JSON writes it.
std::string delimitedForm(const nlohmann::json& value) {
  // Strings are handled before dump() is reached, since dump() would put quotes round them. An
  // empty list gives the same empty field as null, and the list of "4/4" and "3/2^64" gives "4/4
  // 3/2^64".
  if (value.is_null()) {
    return "";
  }
  if (value.is_string()) {
    return value.get<std::string>();
  }
  if (value.is_array()) {
    std::string out;
    for (const nlohmann::json& item : value) {
      out += (out.empty() ? "" : " ") + item.get<std::string>();
    }
    return out;
  }
  return value.dump();
}

// A field left out of present is expected to be null, so a case that sets another field of result
// must list it in present too.
struct ResultCase {
  const char* name;
  FileResult result;
  const char* member;      // null: a file read whole
  nlohmann::json present;  // the fields that are not null, with their values
};

FileResult withHeader(RunResult how, uint16_t format) {
  FileResult r;
  r.result = how;
  // Two tracks and a division of 480, which the cases using this repeat in their expected fields.
  r.header = MidiHeader{format, 2, 480};
  return r;
}

std::vector<ResultCase> resultCases() {
  std::vector<ResultCase> cases;
  {
    FileResult r;
    r.result = RunResult::CRASHED;
    // The expected status is 128 + 11 = 139, as a shell reports a process ended by signal 11.
    r.signal = 11;
    cases.push_back({"crashed by a signal",
                     r,
                     nullptr,
                     {{"path", "a.mid"}, {"status", 139}, {"result", "crashed"}}});
  }
  {
    FileResult r;
    r.result = RunResult::CANNOT_OPEN;
    cases.push_back(
        {"cannot open, no words",
         r,
         "x/b.mid",
         {{"path", "a.mid"}, {"status", 1}, {"result", "cannot-open"}, {"member", "x/b.mid"}}});
  }
  {
    FileResult r;
    r.result = RunResult::DAMAGED_ARCHIVE;
    // With no message number set, these words become the record's message; the next case sets
    // message instead.
    r.detail = "truncated gzip input";
    cases.push_back({"archive damage with the library's words",
                     r,
                     nullptr,
                     {{"path", "a.mid"},
                      {"status", 1},
                      {"result", "damaged-archive"},
                      {"message", "truncated gzip input"}}});
  }
  {
    FileResult r;
    r.result = RunResult::NOT_SMF;
    r.message = "2";
    cases.push_back({"not MThd",
                     r,
                     nullptr,
                     {{"path", "a.mid"}, {"status", 1}, {"result", "not-smf"}, {"message", "2"}}});
  }
  // timeSignatures stays unset here, so the field must be null; the later cases that set an empty
  // list expect [] instead.
  cases.push_back({"unsupported format: no track read",
                   withHeader(RunResult::UNSUPPORTED_FORMAT, 2),
                   nullptr,
                   {{"path", "a.mid"},
                    {"status", 0},
                    {"result", "unsupported-format"},
                    {"format", 2},
                    {"tracks", 2},
                    {"division", 480}}});
  {
    FileResult r = withHeader(RunResult::DAMAGED, 1);
    r.message = "4-2";
    // The high byte is the numerator and the low byte the power of two below it: 0x0402 is 4 over
    // 2^2, so "4/4". In 0x0340 the power is 0x40 = 64, and as 2^64 does not fit in 64 bits, the
    // record is expected to keep it as a power.
    r.timeSignatures = std::vector<uint16_t>{0x0402, 0x0340};  // 4/4, and 3 over 2^64
    r.texts[static_cast<int>(TextKind::TITLE)] = "Song";
    r.problems = PROBLEM_CHUNK_LENGTH | PROBLEM_STUCK_NOTE;
    cases.push_back({"damaged in a track",
                     r,
                     nullptr,
                     {{"path", "a.mid"},
                      {"status", 1},
                      {"result", "damaged"},
                      {"message", "4-2"},
                      {"format", 1},
                      {"tracks", 2},
                      {"division", 480},
                      {"time_signatures", {"4/4", "3/2^64"}},
                      {"title", "Song"},
                      {"problems", {"chunk-length", "stuck-note"}}}});
  }
  {
    FileResult r = withHeader(RunResult::OK, 0);
    // Sets the optional to an empty list, which must be written as [] and not as null.
    r.timeSignatures.emplace();
    r.texts[static_cast<int>(TextKind::TEXT)] = "";  // met, and empty
    // A tick of 0 is a value: it must come out as 0, not null. The same goes for problems below,
    // where 0 means an empty list.
    r.firstNoteTick = 0;
    r.lastEndTick = 1920;
    r.tempoChanges = 1;
    r.seconds = 2.0;
    // Minutes, seconds and tenths: the seconds are padded to two digits, giving "0:02.0".
    r.time = PlayingTime{0, 2, 0};
    r.md5 = "0123456789abcdef0123456789abcdef";
    r.notes = 4;
    r.problems = 0;
    // Changes the status to 255 while the result stays "ok".
    r.closeFailed = true;
    cases.push_back({"estimated, no note-off, the close failed",
                     r,
                     "songs/a.mid",
                     {{"path", "a.mid"},
                      {"status", 255},
                      {"result", "ok"},
                      {"format", 0},
                      {"tracks", 2},
                      {"division", 480},
                      {"time_signatures", nlohmann::json::array()},
                      {"text", ""},
                      {"first_note_tick", 0},
                      {"last_end_tick", 1920},
                      {"tempo_changes", 1},
                      {"seconds", 2.0},
                      {"length", "0:02.0"},
                      {"member", "songs/a.mid"},
                      {"md5", "0123456789abcdef0123456789abcdef"},
                      {"notes", 4},
                      {"problems", nlohmann::json::array()}}});
  }
  {
    FileResult r = withHeader(RunResult::OK, 1);
    r.timeSignatures.emplace();
    // This is 2^32 - 1, which would come out as -1 if it passed through a signed 32-bit number.
    r.firstNoteTick = 4294967295u;
    r.lastEndTick = 4294967295u;
    // More than 65535, so a 16-bit count would lose part of it.
    r.tempoChanges = 70000;
    r.seconds = 4474.5;
    // 74 * 60 + 34.5 = 4474.5 seconds; the minutes run past 60 with no field for hours.
    r.time = PlayingTime{74, 34, 5};
    r.notes = 0;
    r.lastNoteOffTick = 4294967295u;
    r.musicSeconds = 0.1;
    // All eight bits are set, so eight names are expected, in the order listed below.
    r.problems = 0xFF;
    cases.push_back({"estimated, every problem, ticks at their largest",
                     r,
                     nullptr,
                     {{"path", "a.mid"},
                      {"status", 0},
                      {"result", "ok"},
                      {"format", 1},
                      {"tracks", 2},
                      {"division", 480},
                      {"time_signatures", nlohmann::json::array()},
                      {"first_note_tick", 4294967295u},
                      {"last_end_tick", 4294967295u},
                      {"tempo_changes", 70000},
                      {"seconds", 4474.5},
                      {"length", "74:34.5"},
                      {"notes", 0},
                      {"last_note_off_tick", 4294967295u},
                      {"music_seconds", 0.1},
                      {"problems",
                       {"chunk-length", "extra-tracks", "trailing-bytes", "no-status", "data-byte",
                        "system-byte", "meta-length", "stuck-note"}}}});
  }
  return cases;
}

}  // namespace

TEST(Record, JsonHoldsEachFieldTheResultHasAndNullForTheRest) {
  const std::vector<std::string> names = fieldNames(RecordForm::TSV);
  for (const ResultCase& c : resultCases()) {
    SCOPED_TRACE(c.name);
    std::string member = c.member != nullptr ? c.member : "";
    const std::string line = recordOf(RecordForm::JSON, c.result, c.member ? &member : nullptr);
    ASSERT_EQ('\n', line.back());
    // The first line end must be the last character, so no value may bring in a raw one of its
    // own.
    ASSERT_EQ(line.size() - 1, line.find('\n')) << "one line only";
    const nlohmann::json record = nlohmann::json::parse(line);
    std::vector<std::string> keys;
    for (auto it = record.begin(); it != record.end(); ++it) {
      keys.push_back(it.key());
    }
    // nlohmann's object sorts its keys: the line's own order is checked against the header's.
    std::size_t at = 0;
    // Each search starts where the last key was found, so a key that stands earlier in the line
    // than the header has it is not found. The quotes and colon keep a name from matching inside a
    // longer one.
    for (const std::string& name : names) {
      const std::string key = "\"" + name + "\":";
      at = line.find(key, at);
      ASSERT_NE(std::string::npos, at) << key << " missing or out of the header's order";
    }
    for (auto it = record.begin(); it != record.end(); ++it) {
      SCOPED_TRACE(it.key());
      // The const operator[] of nlohmann::json must not be given a missing key, so contains() is
      // asked first.
      if (c.present.contains(it.key())) {
        EXPECT_EQ(c.present[it.key()], it.value());
      } else {
        EXPECT_TRUE(it.value().is_null()) << it.value();
      }
    }
    // The loop above only visits keys the record has; this one catches an expected field that the
    // record lacks.
    for (auto it = c.present.begin(); it != c.present.end(); ++it) {
      EXPECT_TRUE(record.contains(it.key())) << it.key();
    }
  }
}

TEST(Record, TsvAndCsvGiveTheSameFieldsAsJson) {
  for (RecordForm form : {RecordForm::TSV, RecordForm::CSV}) {
    const char separator = form == RecordForm::TSV ? '\t' : ',';
    const std::vector<std::string> names = fieldNames(form);
    for (const ResultCase& c : resultCases()) {
      SCOPED_TRACE(std::string(c.name) + (form == RecordForm::TSV ? ", TSV" : ", CSV"));
      std::string member = c.member != nullptr ? c.member : "";
      const std::string* m = c.member != nullptr ? &member : nullptr;
      // The JSON record can serve as the reference because the test before this one checks it
      // against the same cases.
      const nlohmann::json json = nlohmann::json::parse(recordOf(RecordForm::JSON, c.result, m));
      std::string line = recordOf(form, c.result, m);
      ASSERT_EQ('\n', line.back());
      line.pop_back();
      const std::vector<std::string> fields = split(line, separator);
      // Stops the test on a mismatch, since the loop below uses one index for both lists. A
      // separator written inside a value would show up here as an extra field.
      ASSERT_EQ(names.size(), fields.size()) << line;
      for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(delimitedForm(json[names[i]]), fields[i]);
      }
    }
  }
}

TEST(Record, AnEmptyTextIsNotAnAbsentOne) {
  FileResult r = withHeader(RunResult::OK, 0);
  r.texts[static_cast<int>(TextKind::COPYRIGHT)] = "";
  r.detail = "";  // no message number: the empty words stand
  const nlohmann::json json = nlohmann::json::parse(recordOf(RecordForm::JSON, r));
  EXPECT_EQ("", json["copyright"]);
  EXPECT_EQ(nullptr, json["text"]);
  EXPECT_EQ("", json["message"]);
  const std::string* none = nullptr;
  EXPECT_EQ(recordOf(RecordForm::TSV, withHeader(RunResult::OK, 0), none),
            recordOf(RecordForm::TSV, r, none))
      << "TSV shows an empty text and an absent one alike";
}

TEST(Record, SecondsTextIsTheShortestDecimalInTheJsonLayout) {
  struct Case {
    const char* name;
    double seconds;
    const char* want;
  };
  // Plain notation is expected from 0.0001 up to, but not including, 1e15, with ".0" added to
  // whole numbers; outside that range an exponent of at least two digits is. 0.1 + 0.2 needs all
  // 17 digits, because "0.3" reads back as a different double.
  const Case cases[] = {
      {"zero", 0.0, "0.0"},
      {"whole", 2.0, "2.0"},
      {"digits after the point", 1255.06292105, "1255.06292105"},
      {"a sum that is not a short decimal", 0.1 + 0.2, "0.30000000000000004"},
      {"15 digits before the point", 123456789012345.0, "123456789012345.0"},
      {"15 digits with zeros", 100000000000000.0, "100000000000000.0"},
      {"16 digits: an exponent", 1e15, "1e+15"},
      {"16 significant digits past 15", 1234567890123456.0, "1.234567890123456e+15"},
      {"the smallest plain", 0.0001, "0.0001"},
      {"below it: an exponent", 0.00001, "1e-05"},
      {"digits below it", 0.000012345, "1.2345e-05"},
      {"the point among digits", 0.5, "0.5"},
      {"the smallest subnormal", 5e-324, "5e-324"},
      {"the largest double", 1.7976931348623157e308, "1.7976931348623157e+308"},
      {"negative", -1.5, "-1.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, secondsText(c.seconds));
  }
}

TEST(Record, SecondsTextReadsBackAsTheSameDouble) {
  // The fixed seed gives the same values in every run, so a failure can be repeated.
  std::mt19937_64 random(29);
  for (int i = 0; i < 20000; ++i) {
    // Random bits rather than random numbers reach every size of exponent, both signs and
    // subnormals. Patterns with all exponent bits set are infinities or NaN, about 1 in 2048, and
    // are passed over below.
    uint64_t bits = random();
    double value = 0.0;
    std::memcpy(&value, &bits, sizeof value);
    if (!std::isfinite(value)) {
      continue;
    }
    const std::string text = secondsText(value);
    SCOPED_TRACE(text);
    ASSERT_EQ(value, std::strtod(text.c_str(), nullptr));
    // "2" would be read as an integer, while "2.0" or "1e+15" is read as a double.
    ASSERT_NE(std::string::npos, text.find_first_of(".e")) << "JSON reads it back as a double";
  }
}
