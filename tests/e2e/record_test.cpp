// The record forms end to end: every file of the report table run with --json, --tsv and --csv,
// each record read back (JSON by a real JSON parser) and checked field by field against the report
// of the same file; texts and names of every kind kept whole in all three forms.
#include <iconv.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cp932.h"
#include "support/fingerprint_files.h"
#include "support/midi_bytes.h"
#include "support/report_cases.h"
#include "support/report_text.h"
#include "support/run_kivora.h"

namespace {

using Field = std::optional<std::string>;  // nullopt: null in JSON, empty in TSV and CSV

const std::vector<std::string> FIELD_NAMES = {
    "path",          "status",        "result",     "message",
    "format",        "tracks",        "division",   "time_signatures",
    "text",          "copyright",     "title",      "first_note_tick",
    "last_end_tick", "tempo_changes", "seconds",    "length",
    "member",        "md5",           "notes",      "last_note_off_tick",
    "music_seconds", "problems",      "fingerprint"};

// Finds the index by a linear search. An unknown name marks the test as failed but still returns
// 0, so the caller goes on with the path field instead of indexing out of range.
size_t indexOf(const std::string& name) {
  for (size_t i = 0; i < FIELD_NAMES.size(); ++i) {
    if (FIELD_NAMES[i] == name) {
      return i;
    }
  }
  ADD_FAILURE() << "no field " << name;
  return 0;
}

// A record's values as bytes: texts decoded from UTF-8 or base64, numbers in decimal, time
// signatures joined by blanks. raw marks a text given as {"bytes": ...}.
struct Record {
  // Runs parallel to FIELD_NAMES: fields[i] is the value of FIELD_NAMES[i]. An empty string and
  // nullopt are different values here, as an empty text and null are in JSON.
  std::vector<Field> fields;
  // Same length and indexes as fields, so both have to grow together.
  std::vector<bool> raw;
};

// Tells whether the whole input converts without an invalid or incomplete sequence. out may be
// null when only the answer matters; otherwise it is set even on failure, to the part converted
// before the fault, so callers use it only when the result is true.
bool convertible(const char* to, const char* from, const std::string& in, std::string* out) {
  iconv_t cd = iconv_open(to, from);
  // Four output bytes for an input byte is the worst case, ASCII to UTF-32, and the four extra
  // leave room for a byte order mark: "abc" can need 12 + 4 = 16 bytes.
  std::string buffer(in.size() * 4 + 4, '\0');
  // iconv takes a pointer to non-const input for historical reasons but only moves the pointer;
  // the bytes themselves are not written.
  char* inPtr = const_cast<char*>(in.data());
  size_t inLeft = in.size();
  char* outPtr = &buffer[0];
  size_t outLeft = buffer.size();
  // iconv returns -1 for an invalid sequence and also for one cut off at the end of the input, so
  // a text ending in half a character counts as not convertible.
  bool ok = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) != static_cast<size_t>(-1);
  iconv_close(cd);
  if (out != nullptr) {
    *out = buffer.substr(0, buffer.size() - outLeft);
  }
  return ok;
}

// Each digit adds six bits at the bottom of bits, and a byte is taken from the top of the unread
// ones as soon as eight are there. "TQ==" traced: T is 19 and Q is 16, giving 1232 with 12 bits
// unread; 1232 >> 4 is 77, the letter M, and the 4 bits left are padding.
std::string unbase64(const std::string& in) {
  const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : in) {
    // Padding ends the data; the bits still unread at this point are filler and are dropped.
    if (c == '=') {
      break;
    }
    // Bits already given out stay above the unread ones and fall off the top of the 32-bit value
    // in time; the mask with 0xFF below keeps them out of the next byte.
    bits = (bits << 6) | static_cast<uint32_t>(digits.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

// Reads one JSON line in two ways: through the parser for the values, and as plain text for what
// the parser loses, namely the order of the keys and the digits of a floating-point number. The
// record always gets one entry for each name in FIELD_NAMES, in that order.
Record fromJson(const std::string& line) {
  Record r;
  nlohmann::json j = nlohmann::json::parse(line);  // throws, failing the test, on bad JSON
  EXPECT_TRUE(j.is_object());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) {
    keys.push_back(it.key());
  }
  // The parsed object gives its keys in sorted order, so the expected names are sorted the same
  // way; a missing or an additional key makes the two lists differ.
  std::vector<std::string> sorted = FIELD_NAMES;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, keys) << "every field, and no other";
  // nlohmann's object sorts its keys: the order on the line is checked by position.
  size_t at = 0;
  // Each search starts where the previous key was found, so a key that comes earlier on the line
  // is not found. A quote inside a JSON string is written with a backslash before it, so a text
  // holding "title": cannot be taken for the key. After a failure the position stays, and the
  // names that follow are still judged.
  for (const std::string& name : FIELD_NAMES) {
    size_t found = line.find("\"" + name + "\":", at);
    EXPECT_NE(std::string::npos, found) << name << " out of order";
    at = found == std::string::npos ? at : found;
  }
  for (const std::string& name : FIELD_NAMES) {
    const nlohmann::json& v = j[name];
    // The only object a field may hold is the form for bytes that are not text, with the single
    // member "bytes".
    bool raw = v.is_object();
    Field f;
    if (v.is_string()) {
      f = v.get<std::string>();
    } else if (v.is_number_unsigned()) {
      // Only unsigned numbers are taken as integers. A negative one matches no branch and fails
      // the null check at the end.
      f = std::to_string(v.get<uint64_t>());
    } else if (v.is_number_float()) {
      // As written: the parser's own writer may give other digits.
      size_t start = line.find("\"" + name + "\":") + name.size() + 3;
      // The key with its two quotes and colon is name.size() + 3 characters, 10 for "seconds":,
      // and the number runs from there to the next comma or, in the last field, to the closing
      // brace.
      f = line.substr(start, line.find_first_of(",}", start) - start);
    } else if (v.is_array()) {
      // An empty array becomes an empty string, not nullopt, so a list with nothing in it stays
      // distinct from null when compared with the report.
      std::string joined;
      for (const auto& e : v) {
        joined += (joined.empty() ? "" : " ") + e.get<std::string>();
      }
      f = joined;
    } else if (raw) {
      // Exactly one member is allowed; at() throws, and so fails the test, when that member is not
      // "bytes".
      EXPECT_EQ(1u, v.size());
      f = unbase64(v.at("bytes").get<std::string>());
    } else {
      EXPECT_TRUE(v.is_null()) << name;
    }
    r.fields.push_back(f);
    r.raw.push_back(raw);
  }
  return r;
}

// Undoes \\, \xHH and, for TSV, \t \n \r.
std::string unescape(const std::string& s, bool tsv) {
  // Works from left to right and consumes an escape whole, which is what keeps a doubled backslash
  // apart from an escape: two backslashes followed by xFF give one backslash and the letters xFF,
  // while a single backslash before xFF gives the byte FFh.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash that is the last character has nothing to escape and is kept as it is.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    char e = s[++i];
    // i stands on the x, so both digits have to lie at i + 1 and i + 2 within the string. stoi
    // throws when the first of them is not a hex digit, which fails the test.
    if (e == 'x' && i + 2 < s.size() + 0) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else if (tsv && e == 't') {
      out.push_back('\t');
    } else if (tsv && e == 'n') {
      out.push_back('\n');
    } else if (tsv && e == 'r') {
      out.push_back('\r');
    } else {
      // Handles the doubled backslash. In CSV it also turns an escaped t, n or r into the bare
      // letter, so a CSV writer that used the TSV escapes for control characters would fail the
      // comparison with JSON.
      out.push_back(e);
    }
  }
  return out;
}

// The header line and one record of TSV: every field unescaped.
std::vector<std::string> tsvRows(const std::string& out, std::string& header) {
  // Splits the output at its first line feed: the header goes to the out parameter, and the rest
  // has to be exactly one record.
  size_t end = out.find('\n');
  header = out.substr(0, end);
  std::string line = out.substr(end + 1);
  EXPECT_EQ('\n', line.empty() ? ' ' : line.back());
  // A line feed left unescaped inside a field would be found before the last position, so this
  // also checks that the writer escaped it.
  EXPECT_EQ(line.size() - 1, line.find('\n')) << "one line";
  line.pop_back();
  // The fields are returned still in their written form, and callers pass them through unescape.
  // Splitting has to come first, because an unescaped tab inside a value would look like a
  // separator.
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
    fields.push_back(line.substr(start, tab - start));
  }
  // What follows the last tab is a field too, even when empty, so n tabs always give n + 1 fields
  // and null values at the end of the line are not lost.
  fields.push_back(line.substr(start));
  return fields;
}

// RFC 4180 records: quoted fields may hold commas, quotes (doubled) and line ends.
std::vector<std::vector<std::string>> csvRecords(const std::string& out) {
  // A small state machine over the bytes, with one flag for being inside quotes. It starts with
  // one open record, and each line feed outside quotes closes the current record and opens the
  // next.
  std::vector<std::vector<std::string>> records(1);
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    if (quoted) {
      // Inside quotes a quote needs one byte of lookahead: followed by another it is data, and
      // alone it ends the quoted part. The input "a""b" with its outer quotes gives a"b.
      if (c == '"' && i + 1 < out.size() && out[i + 1] == '"') {
        field.push_back('"');
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        // Commas and line ends inside quotes are ordinary data and do not end a field or a record.
        field.push_back(c);
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      records.back().push_back(field);
      field.clear();
    } else if (c == '\n') {
      records.back().push_back(field);
      field.clear();
      records.emplace_back();
    } else {
      // A carriage return outside quotes has no special meaning and stays in the field, so lines
      // ended by CR LF would leave it on the last column and fail the comparison.
      field.push_back(c);
    }
  }
  EXPECT_TRUE(field.empty() && records.back().empty()) << "ends with a line feed";
  // The final line feed has opened a record that nothing follows; it is dropped here. The check
  // above makes sure that no unfinished data is dropped with it.
  records.pop_back();
  return records;
}

std::string joined(const std::vector<std::string>& names, char separator) {
  std::string out;
  for (const std::string& n : names) {
    out += (out.empty() ? "" : std::string(1, separator)) + n;
  }
  return out;
}

// Reads a number after a code page 932 label in the report, or nothing when the label is absent.
Field numberAfter(const std::string& report, const std::string& label) {
  // The report is in code page 932 while the labels in this source are UTF-8, so the label is
  // converted before the search. The match is by bytes and the first occurrence counts.
  size_t at = report.find(cp932(label));
  if (at == std::string::npos) {
    return std::nullopt;
  }
  at += cp932(label).size();
  // Takes the run of digits right after the label: a label followed by "480" and a line feed gives
  // "480". A label without digits gives an empty string, which is not the same as nullopt for an
  // absent label.
  return report.substr(at, report.find_first_not_of("0123456789", at) - at);
}

// A text as the record must give it: as it is when UTF-8, else converted from code page 932, else
// its bytes (raw).
std::pair<std::string, bool> recordForm(const std::string& bytes, bool tryCp932) {
  // UTF-8 has to be tried first, since many UTF-8 texts are also valid code page 932 and would
  // turn into other characters. The conversion to UTF-32 serves only as the validity check; its
  // output is not wanted. The second member of the result tells whether the bytes are raw.
  std::string utf8;
  if (convertible("UTF-32", "UTF-8", bytes, nullptr)) {
    return {bytes, false};
  }
  if (tryCp932 && convertible("UTF-8", "CP932", bytes, &utf8)) {
    return {utf8, false};
  }
  return {bytes, true};
}

// What the report of the same file says, field by field.
Record fromReport(const ProgramRun& run, const std::string& path) {
  const std::string& out = run.out;
  Record r;
  // Everything starts as null, and only what the report shows is filled in. The fields it never
  // shows stay null, and expectSameAsReport passes over them.
  r.fields.assign(FIELD_NAMES.size(), std::nullopt);
  r.raw.assign(FIELD_NAMES.size(), false);
  auto set = [&r](const char* name, const Field& value) { r.fields[indexOf(name)] = value; };
  auto pathForm = recordForm(path, false);
  set("path", pathForm.first);
  // Index 0 is the path. It is taken from the argument, not read out of the report, and names are
  // never converted from code page 932.
  r.raw[0] = pathForm.second;
  set("status", std::to_string(run.status));
  // The result is recognised by the message the report prints; "ok" stands when none of the
  // messages is found. The first match in the chain wins, and only the damaged and not-smf results
  // carry a message.
  std::string result = "ok";
  Field message;
  const std::string corrupt =
      cp932("このMIDIファイルは破壊されている可能性があります。チェックして下さい。(");
  if (size_t at = out.find(corrupt); at != std::string::npos) {
    result = "damaged";
    // The message is everything after the opening parenthesis except the output's last byte, so
    // this works only while the damage message is the last thing the report writes.
    message = out.substr(at + corrupt.size(), out.size() - 1 - at - corrupt.size());
  } else if (Field n =
                 numberAfter(out, "\nERROR:これはスタンダードMIDIファイルではありません。(")) {
    result = "not-smf";
    message = n;
  } else if (out.find(cp932("ERROR:ファイルを読み込めません。")) != std::string::npos) {
    result = "read-error";
  } else if (out.find(cp932("ERROR:ファイルがオープンできません。")) != std::string::npos) {
    result = "cannot-open";
  } else if (out.find(cp932("ノート情報がありません。")) != std::string::npos) {
    result = "no-notes";
  } else if (out.find(cp932("ERROR:タイムベースが不正です。")) != std::string::npos) {
    result = "bad-time-base";
  } else if (out.find(cp932("このフォーマットには対応していません。")) != std::string::npos) {
    result = "unsupported-format";
  }
  set("result", result);
  set("message", message);
  // The label starts with a line feed, so it matches only at the start of a line.
  Field format = numberAfter(out, "\nMIDIファイルのフォーマット ");
  set("format", format);
  set("tracks", numberAfter(out, "トラック数　 : "));
  set("division", numberAfter(out, "タイムベース : "));
  // Only for formats 0 and 1 is the field a list; it is then set even if no signature is found, to
  // an empty string that matches the empty JSON array. For other formats, or when no format was
  // printed, it stays null.
  if (format && (*format == "0" || *format == "1")) {
    std::string signatures;
    const std::string label = cp932("拍子情報 : ");
    for (size_t at = out.find(label); at != std::string::npos; at = out.find(label, at + 1)) {
      size_t start = at + label.size();
      // The value runs from the label to the first blank after the denominator: " / " is found
      // first, three characters are skipped, and the next blank ends it. The text "4 / 4 " gives
      // "4 / 4", and the line below makes it "4/4", as the records write it.
      std::string line = out.substr(start, out.find(' ', out.find(" / ", start) + 3) - start);
      line.replace(line.find(" / "), 3, "/");
      signatures += (signatures.empty() ? "" : " ") + line;
    }
    set("time_signatures", signatures);
  }
  // The order of the labels has to follow the fields 8, 9 and 10 of FIELD_NAMES, because the loop
  // computes the index as 8 + k.
  const char* labels[] = {"コメント： ", "著作権表示： ", "タイトル： "};
  for (int k = 0; k < 3; ++k) {
    size_t at = out.find(cp932(labels[k]));
    if (at != std::string::npos) {
      at += cp932(labels[k]).size();
      // The text is cut at the next line feed, so a text that itself contains one cannot be read
      // back from the report. Tests with such titles compare the JSON record with a given value
      // instead.
      auto text = recordForm(out.substr(at, out.find('\n', at) - at), true);
      r.fields[static_cast<size_t>(8 + k)] = text.first;
      r.raw[static_cast<size_t>(8 + k)] = text.second;
    }
  }
  const std::string resultLabel = cp932("\n予想演奏時間は ");
  if (size_t at = out.find(resultLabel); at != std::string::npos) {
    std::string fields = out.substr(at + resultLabel.size());
    unsigned long long minutes = 0;
    int seconds = 0;
    int tenths = 0;
    // sscanf compares the characters between the conversions byte by byte, so the pattern has to
    // be in the report's code page as well.
    std::string pattern = cp932("%llu分%d秒%d");
    EXPECT_EQ(3, std::sscanf(fields.c_str(), pattern.c_str(), &minutes, &seconds, &tenths));
    char length[64];
    // Builds the form the records use, with the seconds padded to two digits: 0 minutes, 1 second
    // and 2 tenths give "0:01.2".
    std::snprintf(length, sizeof length, "%llu:%02d.%d", minutes, seconds, tenths);
    set("length", std::string(length));
  }
  return r;
}

// The significant digits of a decimal number as written, without sign, point, leading zeros or
// exponent.
std::string significantDigits(const std::string& number) {
  // Reduces a number to what identifies its precision, whatever notation it is written in:
  // "0.0500" gives "5", "1.25e+03" gives "125", and zero gives an empty string. The magnitude is
  // lost, so this compares digits only and not values.
  std::string digits;
  for (char c : number.substr(0, number.find_first_of("eE"))) {
    // A zero is skipped only while no other digit has been taken; zeros inside the number are
    // kept.
    if (std::isdigit(static_cast<unsigned char>(c)) && !(digits.empty() && c == '0')) {
      digits.push_back(c);
    }
  }
  while (!digits.empty() && digits.back() == '0') {
    digits.pop_back();
  }
  return digits;
}

// The digits of the shortest decimal that reads back as value.
std::string shortestDigits(double value) {
  // to_chars without a precision gives the shortest form that reads back as the same double. The
  // notation does not matter, since significantDigits drops point and exponent: 0.5 comes out as
  // 5e-01 and leaves "5".
  char buffer[64];
  std::to_chars_result end =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  return significantDigits(std::string(buffer, end.ptr));
}

// Compares field by field where the report has the information. For the rest it checks which
// fields are present together, so that a value that is missing or given too early is still
// noticed.
void expectSameAsReport(const Record& report, const Record& json) {
  for (size_t i = 0; i < FIELD_NAMES.size(); ++i) {
    const std::string& name = FIELD_NAMES[i];
    if (name == "first_note_tick" || name == "last_end_tick" || name == "tempo_changes" ||
        name == "seconds" || name == "member" || name == "md5" || name == "notes" ||
        name == "last_note_off_tick" || name == "music_seconds" || name == "problems" ||
        name == "fingerprint") {
      continue;  // the report does not show them; checked against the fixtures below
    }
    SCOPED_TRACE(name);
    EXPECT_EQ(report.fields[i], json.fields[i]);
    EXPECT_EQ(report.raw[i], json.raw[i]);
  }
  // Whatever the report shows of the estimate, seconds is the shortest decimal of its double.
  const Field& seconds = json.fields[indexOf("seconds")];
  // An estimate has both forms or neither: length is read from the report, seconds from the
  // record.
  EXPECT_EQ(report.fields[indexOf("length")].has_value(), seconds.has_value());
  const Field& music = json.fields[indexOf("music_seconds")];
  for (const Field& f : {seconds, music}) {
    if (f) {
      // A numeric comparison would let a longer decimal of the same double pass. Reading the
      // number and asking for its shortest digits catches that: 1255.0629210500001 would fail
      // where 1255.06292105 passes.
      EXPECT_EQ(shortestDigits(std::stod(*f)), significantDigits(*f)) << *f;
    }
  }
  // The fields the report leaves out are there exactly where the run got to them.
  EXPECT_EQ(std::nullopt, json.fields[indexOf("member")]);
  // The runs compared here are made without --md5, so the digest has to be null.
  EXPECT_EQ(std::nullopt, json.fields[indexOf("md5")]);
  // The notes, the last end tick and the fingerprint are known only once the tracks have been
  // read, so the three are present or null together.
  EXPECT_EQ(json.fields[indexOf("last_end_tick")].has_value(),
            json.fields[indexOf("notes")].has_value());
  EXPECT_EQ(json.fields[indexOf("notes")].has_value(),
            json.fields[indexOf("fingerprint")].has_value());
  // fromReport sets time_signatures exactly when the format is 0 or 1, so this says that problems
  // is a list, perhaps an empty one, for those formats and null otherwise. A damaged file keeps
  // its list.
  EXPECT_EQ(report.fields[indexOf("time_signatures")].has_value(),
            json.fields[indexOf("problems")].has_value());
  // The music's length implies an estimate and at least one note-off; the reverse does not hold,
  // since a file can have a note-off and no notes.
  if (music) {
    EXPECT_EQ("ok", json.fields[indexOf("result")]);
    EXPECT_TRUE(json.fields[indexOf("last_note_off_tick")].has_value());
  }
}

// TSV and CSV give the same values as JSON once unescaped: null as empty, every backslash doubled,
// raw texts in their escaped form.
void expectSameAsJson(const Record& json, const std::vector<std::string>& fields, bool tsv) {
  // A fatal check, because the loop below indexes fields by the positions of FIELD_NAMES and must
  // not run past a short line.
  ASSERT_EQ(FIELD_NAMES.size(), fields.size());
  for (size_t i = 0; i < FIELD_NAMES.size(); ++i) {
    SCOPED_TRACE(FIELD_NAMES[i]);
    std::string value = unescape(fields[i], tsv);
    // TSV and CSV have no null, so null and an empty text both compare as empty here. Telling them
    // apart is left to the JSON record.
    EXPECT_EQ(json.fields[i].value_or(""), value);
  }
}

// The outputs of four separate runs over the same file, one for each form.
struct Runs {
  ProgramRun report, json, tsv, csv;
};

Runs runAll(const std::vector<Fixture>& files, const std::string& path) {
  Runs runs;
  runs.report = runKivoraIn(files, {path});
  runs.json = runKivoraIn(files, {"--json", path});
  runs.tsv = runKivoraIn(files, {path, "--tsv"});  // options anywhere
  // The double dash ends the options, so the path after it is taken as a name whatever it starts
  // with.
  runs.csv = runKivoraIn(files, {"--csv", "--", path});
  return runs;
}

// Checks every form of one file against its report; gives the JSON record.
Record checkForms(const std::vector<Fixture>& files, const std::string& path) {
  // The JSON record is the pivot: it is compared with the report, then TSV and CSV are compared
  // with it. A fault in the JSON form can therefore show up as a failure of all three.
  Runs runs = runAll(files, path);
  Record json;
  for (const ProgramRun* run : {&runs.json, &runs.tsv, &runs.csv}) {
    EXPECT_EQ(runs.report.status, run->status);
  }
  EXPECT_EQ('\n', runs.json.out.empty() ? ' ' : runs.json.out.back());
  // A size of one more than the position of the first line feed means that there is a single line
  // and nothing after it.
  EXPECT_EQ(runs.json.out.size() - 1, runs.json.out.find('\n')) << "one line";
  json = fromJson(runs.json.out);
  expectSameAsReport(fromReport(runs.report, path), json);

  std::string header;
  std::vector<std::string> tsv = tsvRows(runs.tsv.out, header);
  EXPECT_EQ(joined(FIELD_NAMES, '\t'), header);
  expectSameAsJson(json, tsv, true);

  std::vector<std::vector<std::string>> csv = csvRecords(runs.csv.out);
  EXPECT_EQ(2u, csv.size());
  // This function returns a value, so the fatal ASSERT macros cannot be used in it. The test on
  // the size keeps csv[1] in range after the check above has failed.
  if (csv.size() == 2) {
    EXPECT_EQ(FIELD_NAMES, csv[0]);
    expectSameAsJson(json, csv[1], false);
  }
  return json;
}

Field at(const Record& r, const char* name) {
  return r.fields[indexOf(name)];
}

}  // namespace

TEST(Records, AgreeWithTheReportOnEveryFixture) {
  std::vector<Case> cases = driverCases();
  // Joins the tables of the report tests into one list, so a fixture added to any of them is
  // checked in the record forms as well.
  for (std::vector<Case> more : {truncatedTrackCases(), scannerCases(), estimateCases()}) {
    cases.insert(cases.end(), more.begin(), more.end());
  }
  int checked = 0;
  for (const Case& c : cases) {
    // Only cases with a single argument, the file, and with captured output have a report that can
    // be compared with a record.
    if (c.args.size() != 1 || c.stdoutPath != nullptr) {
      continue;  // command-line and output cases: below
    }
    SCOPED_TRACE(c.name);
    checkForms(c.files, c.args[0]);
    ++checked;
  }
  // Guards the filter above: should it ever skip nearly everything, the test fails instead of
  // passing with nothing checked.
  EXPECT_GT(checked, 50);
}

TEST(Records, TicksTempoChangesAndSeconds) {
  // Tempo 400000 from tick 0 and 250000 from 960, in a conductor track; a note from tick 0 to
  // 1920: 0.8 s + 0.5 s.
  Bytes file = header(1, 2, 480) +
               track(tempoEvent(0, 400000) + tempoEvent(960, 250000) + endOfTrack(0)) +
               track(noteOn(10) + noteOff(950) + endOfTrack(960));
  // Delta times add up: the note starts at tick 10, ends at 960, and the track ends at 1920. The
  // estimate counts from the first note: 950 ticks at 400000 microseconds a quarter of 480 are
  // 0.79166... s, and the 960 ticks after the tempo change at 250000 are 0.5 s.
  Record r = checkForms({{"song.mid", file}}, "song.mid");
  EXPECT_EQ("10", at(r, "first_note_tick"));
  EXPECT_EQ("1920", at(r, "last_end_tick"));
  EXPECT_EQ("2", at(r, "tempo_changes"));
  // 0.7916666666666666 (the first span, held as a double) + 0.5: not the double nearest 31/24.
  EXPECT_EQ("1.2916666666666665", at(r, "seconds"));
  // The tenths are cut off, not rounded: 1.2916... s gives 1.2 and not 1.3.
  EXPECT_EQ("0:01.2", at(r, "length"));

  // A file without a note still has its tracks read, so the end of the last track is known while
  // the first note is null. No tempo event counts as "0", not as null.
  Record none = checkForms({{"song.mid", header(0, 1, 480) + track(endOfTrack(96))}}, "song.mid");
  EXPECT_EQ(std::nullopt, at(none, "first_note_tick"));
  EXPECT_EQ("96", at(none, "last_end_tick"));
  EXPECT_EQ("0", at(none, "tempo_changes"));
}

TEST(Records, TextsAndNamesOfEveryKindKeptWhole) {
  struct TextCase {
    const char* name;
    std::string title;  // the title event's bytes
    std::string want;   // the title's value: UTF-8, or the bytes when raw
    bool raw;
  };
  // The first two rows are valid in one encoding; the others test the borders. A byte sequence
  // that UTF-8 forbids is still tried as code page 932, so some overlong forms come out as
  // katakana or kanji, and only what fails in both encodings is given as raw bytes.
  const TextCase cases[] = {
      {"UTF-8", "夜の曲 Ω", "夜の曲 Ω", false},
      {"code page 932", cp932("夜の曲"), "夜の曲", false},
      {"neither", "Bad\xFF\xFE\\x41!", "Bad\xFF\xFE\\x41!", true},
      {"tab, quotes, comma, newlines, backslash", "a\tb \"q\", c\nd\re\\f",
       "a\tb \"q\", c\nd\re\\f", false},
      {"escape sequences and other controls", "\x1b]0;x\x07\x1b[2J\x01", "\x1b]0;x\x07\x1b[2J\x01",
       false},
      {"cut at the first zero byte", std::string("ab\0cd", 5), "ab", false},
      {"overlong form: not UTF-8, code page 932", "\xC0\xAF", "ﾀｯ", false},
      {"surrogate: not UTF-8", "\xED\xA0\x80", "\xED\xA0\x80", true},
      {"past U+10FFFF: not UTF-8", "\xF4\x90\x80\x80", "\xF4\x90\x80\x80", true},
      {"overlong three-byte form: not UTF-8, code page 932", "\xE0\x80\xAF", "烙ｯ", false},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Meta event 03h carries the title. It stands before the first note, and the note lasts one
    // quarter, so the file itself is sound and only the text varies.
    Bytes file = header(0, 1, 480) + track(metaEvent(0, 0x03, text(c.title)) + noteOn(0) +
                                           noteOff(480) + endOfTrack(0));
    // The report is not compared here, because a title with line feeds cannot be cut out of it
    // again; the JSON value is checked against the table, and TSV and CSV against JSON.
    Runs runs = runAll({{"song.mid", file}}, "song.mid");
    Record json = fromJson(runs.json.out);
    EXPECT_EQ(c.want, at(json, "title"));
    EXPECT_EQ(c.raw, json.raw[indexOf("title")]);
    std::string header;
    expectSameAsJson(json, tsvRows(runs.tsv.out, header), true);
    std::vector<std::vector<std::string>> csv = csvRecords(runs.csv.out);
    ASSERT_EQ(2u, csv.size());
    expectSameAsJson(json, csv[1], false);
  }
  // A name that is not UTF-8 (and would decode as code page 932: names are never converted).
  const std::string name = "\x83\x41\tx\n.mid";
  // The name holds a tab and a line feed besides the two bytes that are not UTF-8, so it also
  // tests that a path cannot split a TSV line or a CSV record.
  Record r = checkForms({{name, header(0, 1, 480) + track(noteOn(0) + endOfTrack(480))}}, name);
  EXPECT_EQ(name, at(r, "path"));
  EXPECT_TRUE(r.raw[0]);
  // The four characters x\xFF and the byte FFh give two fields in every form, each reading back
  // as its own name.
  const Bytes song = header(0, 1, 480) + track(noteOn(0) + endOfTrack(480));
  const std::string written = "x\\xFF.mid";
  const std::string byte = "x\xFF.mid";
  std::vector<std::string> fields;
  for (const std::string& n : {written, byte}) {
    SCOPED_TRACE(n);
    Runs runs = runAll({{n, song}}, n);
    EXPECT_EQ(n, at(fromJson(runs.json.out), "path"));
    std::vector<std::vector<std::string>> csv = csvRecords(runs.csv.out);
    ASSERT_EQ(2u, csv.size());
    EXPECT_EQ(n, unescape(csv[1][0], false));
    std::string header;
    EXPECT_EQ(n, unescape(tsvRows(runs.tsv.out, header)[0], true));
    fields.push_back(csv[1][0]);
  }
  // Without the doubling of backslashes both names would be written as x, one backslash, xFF, and
  // a reader could not tell which file was meant. Doubled, the written forms differ before any
  // decoding.
  EXPECT_NE(fields[0], fields[1]);
}

TEST(Records, CommandLine) {
  const Bytes song = header(0, 1, 480) + track(noteOn(0) + endOfTrack(480));
  const std::string usage =
      BANNER_TEXT + cp932(
                        "\nスタンダードMIDIファイルの演奏時間を予測するプログラムです。\n"
                        "使い方 : A>KIVORA <filename>\n");
  // The first line of the help text. After a fault only this beginning is compared, so the list of
  // options below it can change without breaking the test.
  const std::string help = cp932("スタンダードMIDIファイルの演奏時間を予測するプログラムです。\n");
  struct CommandCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string wantStart;  // the output's opening bytes; "usage" for the usage text of old
    const char* fault;      // with options: the line on standard error, then the usage
  };
  // The rows fall into three kinds, told apart by fault and wantStart: a fault with its exact line
  // on standard error, the old usage text compared whole, and a normal run of which only the
  // beginning is compared.
  const CommandCase cases[] = {
      {"--version", {"--version"}, 0, "kivora 0.10\n", nullptr},
      {"--help", {"--help"}, 0, help, nullptr},
      {"a single -x.mid is a file name", {"-x.mid"}, 0, "\x1b[33mK", nullptr},
      {"a single --jsonx is a file name", {"--jsonx"}, 1, "\x1b[33mK", nullptr},
      {"a format option without a file", {"--json"}, 1, "usage", nullptr},
      {"two names without options", {"a.mid", "b.mid"}, 1, "usage", nullptr},
      {"a name like an option is an unknown option",
       {"--tsv", "-x.mid", "-x.mid"},
       1,
       "",
       "kivora: unknown option '-x'\n"},
      {"two forms",
       {"--tsv", "--csv", "-x.mid"},
       1,
       "",
       "kivora: only one of --json, --tsv and --csv can be given\n"},
      {"an unknown option", {"--jsno", "-r", "d"}, 1, "", "kivora: unknown option '--jsno'\n"},
      {"an ambiguous abbreviation", {"--j", "-x.mid"}, 1, "", "kivora: option '--j' is ambiguous\n"},
      {"a value for an option without one",
       {"--json=yes", "-x.mid"},
       1,
       "",
       "kivora: option '--json' doesn't allow an argument\n"},
      {"an option twice",
       {"--json", "--files0-from=a", "--files0-from=b"},
       1,
       "",
       "kivora: option '--files0-from' given more than once\n"},
      {"an option twice, its values apart",
       {"--json", "--files0-from", "a", "--files0-from", "b"},
       1,
       "",
       "kivora: option '--files0-from' given more than once\n"},
      {"-j with a blank before its digits",
       {"--json", "-j", " 4", "--", "-x.mid"},
       1,
       "",
       "kivora: invalid number of jobs ' 4': from 1 to 4096\n"},
      {"two arguments without a format option",
       {"--", "-x.mid"},
       1,
       "",
       "kivora: one of --json, --tsv and --csv is needed\n"},
      {"-r without a format option",
       {"-r", "--", "-x.mid"},
       1,
       "",
       "kivora: one of --json, --tsv and --csv is needed\n"},
      {"-j 0",
       {"--json", "-j", "0", "--", "-x.mid"},
       1,
       "",
       "kivora: invalid number of jobs '0': from 1 to 4096\n"},
      {"-j not a number",
       {"--json", "--jobs=two", "--", "-x.mid"},
       1,
       "",
       "kivora: invalid number of jobs 'two': from 1 to 4096\n"},
      {"-j without its number",
       {"--json", "-j"},
       1,
       "",
       "kivora: option '-j' requires an argument\n"},
      {"no names", {"--json", "-r"}, 1, "", "kivora: no file names given\n"},
      {"names and a list",
       {"--json", "--files0-from=-", "--", "-x.mid"},
       1,
       "",
       "kivora: extra operand '-x.mid': file names cannot be combined with --files0-from\n"},
      {"-- ends the options", {"--json", "--", "-x.mid"}, 0, "{\"path\":\"-x.mid\"", nullptr},
      {"an unambiguous abbreviation", {"--js", "--", "-x.mid"}, 0, "{\"path\":\"-x.mid\"", nullptr},
      {"--no-header", {"--tsv", "--no-header", "--", "-x.mid"}, 0, "-x.mid\t0\tok", nullptr},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.captureStderr = true;
    // The directory holds files whose names begin with dashes, so that a name taken for an option,
    // or the reverse, changes the outcome.
    ProgramRun run = runKivoraIn({{"-x.mid", song}, {"--jsonx.mid", song}}, c.args, options);
    EXPECT_EQ(c.status, run.status);
    if (c.fault != nullptr) {
      // Nothing on standard output, so that no fault lands in a file of records.
      EXPECT_EQ("", run.out);
      // The fault line has to come first and the help text directly after it; what follows is not
      // compared.
      EXPECT_EQ(std::string(c.fault) + help, run.err.substr(0, std::strlen(c.fault) + help.size()));
    } else if (std::string(c.wantStart) == "usage") {
      EXPECT_EQ(usage, run.out);  // exactly as of old: banner, description, usage line
      EXPECT_EQ("", run.err);
    } else {
      // A prefix is enough here: it shows which form the program chose and that the name was
      // accepted. The empty standard error below shows that nothing was complained about.
      EXPECT_EQ(c.wantStart, run.out.substr(0, c.wantStart.size()));
      EXPECT_EQ("", run.err);
    }
  }
  // Output that cannot be written: status 1 in every form.
  for (const char* form : {"--json", "--tsv", "--csv"}) {
    SCOPED_TRACE(form);
    // Each write to /dev/full fails with "no space left on device", which stands in for a full
    // disk.
    EXPECT_EQ(1, runKivoraIn({{"a.mid", song}}, {form, "a.mid"}, RunOptions{"/dev/full"}).status);
  }
}

namespace {

// The JSON record of one file, parsed.
nlohmann::json recordOf(const Bytes& file, const std::vector<std::string>& options = {}) {
  // Puts --json first, then the given options, then the file name. The parse throws when the
  // program writes nothing, so a rejected option fails the test.
  std::vector<std::string> args = options;
  args.insert(args.begin(), "--json");
  args.push_back("song.mid");
  return nlohmann::json::parse(runKivoraIn({{"song.mid", file}}, args).out);
}

// A track chunk whose declared length is off by the given bytes.
Bytes trackDeclaring(const Bytes& events, int32_t lengthOff) {
  // The sum is made with signed numbers, so an offset of -1 gives one byte less than the events
  // have; only the result is turned into the unsigned field of four bytes, most significant first.
  return text("MTrk") +
         bigEndian(static_cast<uint32_t>(static_cast<int32_t>(events.size()) + lengthOff), 4) +
         events;
}

// A note that starts at 0 and ends after 96 ticks: no problem of its own.
const Bytes NOTE = noteOn(0) + noteOff(96);

// Without OpenSSL, --md5 is a fault of the command line: nothing on standard output.
bool md5Built() {
  // The file does not exist, but a build with OpenSSL still writes a record for it, so any output
  // at all means that the option was accepted. Every call starts the program once.
  return !runKivoraIn({}, {"--json", "--md5", "missing.mid"}).out.empty();
}

}  // namespace

TEST(Records, ProblemCodes) {
  struct ProblemCase {
    const char* name;
    Bytes file;
    // A braced list of strings makes a JSON array, even with one element, and nullptr makes null.
    // An empty array means that the tracks were examined and nothing was found; null means that
    // they were not examined.
    nlohmann::json want;  // the problems field
  };
  // Most rows add one irregularity to a sound file, so that exactly one code is expected. The
  // codes have a fixed order, independent of where they are met: in the damaged row the clock byte
  // F8h comes before the bad velocity C0h, yet data-byte is listed before system-byte.
  const ProblemCase cases[] = {
      {"a sound file", header(0, 1, 96) + track(NOTE + endOfTrack(0)), nlohmann::json::array()},
      {"a whole chunk of another type after the track",
       header(0, 1, 96) + track(NOTE + endOfTrack(0)) + chunk("XTRA", hex("01 02 03")),
       nlohmann::json::array()},
      {"the chunk declares a byte more than its events",
       header(0, 1, 96) + trackDeclaring(NOTE + endOfTrack(0) + hex("00"), 0),
       {"chunk-length"}},
      {"the chunk declares a byte less than its events",
       header(0, 1, 96) + trackDeclaring(NOTE + endOfTrack(0), -1),
       {"chunk-length"}},
      {"a track more than the header announces",
       header(0, 1, 96) + track(NOTE + endOfTrack(0)) + track(NOTE + endOfTrack(0)),
       {"extra-tracks"}},
      {"an extra track after a header that announces none",
       header(1, 0, 96) + track(NOTE + endOfTrack(0)),
       {"extra-tracks"}},
      {"three bytes after the track",
       header(0, 1, 96) + track(NOTE + endOfTrack(0)) + hex("00 0A 0D"),
       {"trailing-bytes"}},
      {"a chunk after the track whose length runs past the end of the file",
       header(0, 1, 96) + track(NOTE + endOfTrack(0)) + text("XTRA") + hex("00 00 00 09 01"),
       {"trailing-bytes"}},
      {"a data byte before any status",
       header(0, 1, 96) + track(hex("00 3C") + NOTE + endOfTrack(0)),
       {"no-status"}},
      {"a velocity of 80h or above",
       header(0, 1, 96) + track(hex("00 90 3C C0") + noteOff(96) + endOfTrack(0)),
       {"data-byte"}},
      {"a key of 80h or above",
       header(0, 1, 96) + track(NOTE + hex("00 A0 BC 10") + endOfTrack(0)),
       {"data-byte"}},
      {"a second data byte of 80h or above in running status",
       header(0, 1, 96) + track(NOTE + hex("00 3C C0") + endOfTrack(0)),
       {"data-byte"}},
      {"a timing clock in the track",
       header(0, 1, 96) + track(NOTE + hex("00 F8") + endOfTrack(0)),
       {"system-byte"}},
      {"a song select in the track",
       header(0, 1, 96) + track(NOTE + hex("00 F3 01") + endOfTrack(0)),
       {"system-byte"}},
      {"end of track with length byte 01h",
       header(0, 1, 96) + track(NOTE + hex("00 FF 2F 01")),
       {"meta-length"}},
      {"tempo with length byte 04h",
       header(0, 1, 96) + track(hex("00 FF 51 04 07 A1 20") + NOTE + endOfTrack(0)),
       {"meta-length"}},
      {"time signature with length byte 03h",
       header(0, 1, 96) + track(hex("00 FF 58 03 04 02 18 08") + NOTE + endOfTrack(0)),
       {"meta-length"}},
      {"a note-on never ended",
       header(0, 1, 96) + track(noteOn(0) + endOfTrack(96)),
       {"stuck-note"}},
      {"a note-off of another channel ends nothing",
       header(0, 1, 96) + track(noteOn(0) + hex("60 81 3C 00") + endOfTrack(0)),
       {"stuck-note"}},
      {"two note-ons of one key, one note-off",
       header(0, 1, 96) + track(noteOn(0) + noteOn(0) + noteOff(96) + endOfTrack(0)),
       {"stuck-note"}},
      {"note-ons ended in the next track are stuck all the same",
       header(1, 2, 96) + track(noteOn(0) + endOfTrack(96)) + track(noteOff(96) + endOfTrack(0)),
       {"stuck-note"}},
      {"no-notes: the tracks are read",
       header(0, 1, 96) + track(hex("00 F8") + endOfTrack(96)),
       {"system-byte"}},
      {"several, listed in their order, not as met",
       header(0, 1, 96) +
           trackDeclaring(hex("00 F8  00 3C") + noteOn(0) + hex("00 FF 2F 01") + hex("00"), 0) +
           track(NOTE + endOfTrack(0)) + hex("00"),
       {"chunk-length", "extra-tracks", "trailing-bytes", "no-status", "system-byte", "meta-length",
        "stuck-note"}},
      {"damaged: the codes met before the damage",
       header(0, 1, 96) + text("MTrk") + hex("00 00 00 20  00 F8  00 90 3C C0  00"),
       {"data-byte", "system-byte"}},
      {"not a MIDI file", text("RIFF") + hex("00 00 00 00"), nullptr},
      {"format 2 is not read", header(2, 1, 96) + track(hex("00 F8") + endOfTrack(0)), nullptr},
  };
  for (const ProblemCase& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json r = recordOf(c.file);
    EXPECT_EQ(c.want, r["problems"]);
    // The same in TSV and CSV, blank-separated.
    std::string want;
    // Iterating over a null value runs zero times, so null and an empty array both expect an empty
    // column; the JSON comparison above has already told them apart.
    for (const auto& code : c.want) {
      want += (want.empty() ? "" : " ") + code.get<std::string>();
    }
    std::string header;
    std::vector<std::string> tsv =
        tsvRows(runKivoraIn({{"song.mid", c.file}}, {"--tsv", "song.mid"}).out, header);
    ASSERT_EQ(FIELD_NAMES.size(), tsv.size());
    EXPECT_EQ(want, tsv[indexOf("problems")]);
    std::vector<std::vector<std::string>> csv =
        csvRecords(runKivoraIn({{"song.mid", c.file}}, {"--csv", "song.mid"}).out);
    ASSERT_EQ(2u, csv.size());
    EXPECT_EQ(want, csv[1][indexOf("problems")]);
  }
}

TEST(Records, NotesNoteOffsAndMusicSeconds) {
  // The two durations both start at the first note-on: seconds runs to the end of the longest
  // track, music_seconds to the last note-off. In the row with the tempo change, 960 ticks at the
  // default tempo are 1.0 s and 960 at the new one 0.5 s, so the music lasts 1.5 s; the 960 ticks
  // of silence after it add 0.5 s.
  struct NoteCase {
    const char* name;
    Bytes file;
    nlohmann::json notes, lastNoteOff, music, seconds;
  };
  // The first row traced: note-ons at ticks 0 and 96, a velocity of 0 at 96, then the delta 83 60
  // (3 * 128 + 96 = 480) leads to 576 and 84 40 (576) to 1152, the last note-off; the track ends
  // at 1344. At 500000 microseconds a quarter of 480 ticks this gives 1.2 s and 1.4 s.
  const NoteCase cases[] = {
      {"running status: note-ons, note-offs as 9nh with velocity 0 and as 8nh",
       header(0, 1, 480) + track(hex("00 90 3C 40  60 3E 40  00 3C 00  83 60 3E 00") +
                                 hex("00 80 40 7F  84 40 40 40") + endOfTrack(192)),
       2, 1152, 1.2, 1.4},
      {"a note-on with velocity 0 is no note",
       header(0, 1, 480) + track(hex("00 90 3C 00  00 3C 40  83 60 3C 00") + endOfTrack(0)), 1, 480,
       0.5, 0.5},
      {"a tempo change between the first note-on and the last note-off",
       header(1, 2, 480) + track(tempoEvent(960, 250000) + endOfTrack(0)) +
           track(noteOn(0) + noteOff(1920) + endOfTrack(960)),
       1, 1920, 1.5, 2.0},
      {"an SMPTE time base: 25 frames of 40 ticks, 1000 ticks a second",
       header(0, 1, 0xE728) +
           track(tempoEvent(0, 250000) + noteOn(0) + noteOff(1500) + endOfTrack(500)),
       1, 1500, 1.5, 2.0},
      {"the last note-off before the first note-on: 0",
       header(0, 1, 480) + track(noteOff(0) + noteOn(96) + endOfTrack(864)), 1, 0, 0.0, 0.9},
      {"no note-off", header(0, 1, 480) + track(noteOn(0) + endOfTrack(480)), 1, nullptr, nullptr,
       0.5},
      {"shortest digits: 1255.06292105, where the JSON library writes 1255.0629210500001",
       header(0, 1, 480) +
           track(tempoEvent(0, 415236) + noteOn(0) + noteOff(1450814) + endOfTrack(0)),
       1, 1450814, 1255.06292105, 1255.06292105},
      {"no-notes: counted, no estimate",
       header(0, 1, 480) + track(hex("00 80 3C 00") + endOfTrack(480)), 0, 0, nullptr, nullptr},
      {"damaged: nothing counted", header(0, 1, 480) + text("MTrk") + hex("00 00 00 20") + NOTE,
       nullptr, nullptr, nullptr, nullptr},
      {"a track of the announced two missing", header(1, 2, 480) + track(NOTE + endOfTrack(0)),
       nullptr, nullptr, nullptr, nullptr},
  };
  for (const NoteCase& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json r = recordOf(c.file);
    EXPECT_EQ(c.notes, r["notes"]);
    EXPECT_EQ(c.lastNoteOff, r["last_note_off_tick"]);
    // Exact equality of doubles, not a tolerance: the expected values are literals of the doubles
    // the program has to produce.
    EXPECT_EQ(c.music, r["music_seconds"]);
    EXPECT_EQ(c.seconds, r["seconds"]);
  }
  // Written as the shortest decimal, in every form.
  const Bytes shortest = header(0, 1, 480) + track(tempoEvent(0, 415236) + noteOn(0) +
                                                   noteOff(1450814) + endOfTrack(0));
  const std::string line = runKivoraIn({{"song.mid", shortest}}, {"--json", "song.mid"}).out;
  // Searches the raw line, because parsing would hide additional digits. The comma in the search
  // text marks the end of the number, so a longer decimal does not match.
  EXPECT_NE(std::string::npos, line.find("\"seconds\":1255.06292105,")) << line;
  EXPECT_NE(std::string::npos, line.find("\"music_seconds\":1255.06292105,")) << line;
  std::string header;
  std::vector<std::string> tsv =
      tsvRows(runKivoraIn({{"song.mid", shortest}}, {"--tsv", "song.mid"}).out, header);
  ASSERT_EQ(FIELD_NAMES.size(), tsv.size());
  EXPECT_EQ("1255.06292105", tsv[indexOf("seconds")]);
  EXPECT_EQ("1255.06292105", tsv[indexOf("music_seconds")]);
}

TEST(Records, Md5OfTheWholeFileAsMd5sumGivesIt) {
  if (!md5Built()) {
    GTEST_SKIP() << "built without OpenSSL";
  }
  // mkdtemp writes the name it chose over the six X characters, so this has to be a writable array
  // and not a string literal.
  char dirTemplate[] = "/tmp/kivora-md5-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dirTemplate));
  const std::string dir = dirTemplate;
  const Bytes song = header(0, 1, 96) + track(NOTE + endOfTrack(0));
  struct Md5Case {
    const char* name;
    Bytes file;
    const char* result;
  };
  // The rows end the reading of the file at different points: in the header, within a track, after
  // the tracks. The digest must cover the bytes to the end in every one of them, and the large
  // fillers make sure that the rest does not fit in a small buffer.
  const Md5Case cases[] = {
      {"sound", song, "ok"},
      {"damaged: cut in its track", Bytes(song.begin(), song.end() - 3), "damaged"},
      {"not a MIDI file", text("RIFF") + Bytes(100000, 0x55), "not-smf"},
      {"shorter than its magic", text("MT"), "not-smf"},
      {"empty", Bytes{}, "not-smf"},
      {"format 2: no track read, the file hashed to its end", header(2, 1, 96) + Bytes(70000, 0x01),
       "unsupported-format"},
      {"trailing bytes after blocks of text",
       header(0, 1, 96) + track(metaEvent(0, 0x01, Bytes(150000, 'a')) + NOTE + endOfTrack(0)) +
           hex("00 01 02"),
       "ok"},
      {"a chunk after the track that runs past the end",
       song + text("XTRA") + hex("00 01 00 00") + Bytes(70000, 0x02), "ok"},
  };
  for (const Md5Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/in.mid";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    if (!c.file.empty()) {
      std::fwrite(c.file.data(), 1, c.file.size(), f);
    }
    // Closing flushes the buffered bytes; md5sum and the program open the file by its name
    // afterwards and have to see all of it.
    std::fclose(f);
    std::FILE* pipe = popen(("md5sum " + path).c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    // md5sum prints the 32 hex digits first and the file name after them. The 33rd byte stays zero
    // and ends the string.
    char sum[33] = {};
    ASSERT_EQ(32u, std::fread(sum, 1, 32, pipe));
    pclose(pipe);
    // The path is absolute, so the file is found whatever directory the program is run in.
    nlohmann::json r = nlohmann::json::parse(runKivoraIn({}, {"--json", "--md5", path}).out);
    EXPECT_EQ(c.result, r["result"]);
    EXPECT_EQ(std::string(sum), r["md5"]);
    nlohmann::json plain = nlohmann::json::parse(runKivoraIn({}, {"--json", path}).out);
    EXPECT_EQ(nullptr, plain["md5"]);
    plain.erase("md5");
    // The digest is taken out of both records, so that the comparison below covers all the other
    // fields at once.
    r.erase("md5");
    EXPECT_EQ(plain, r) << "--md5 changes no other field";
    // The directory has to be empty for the rmdir after the loop to succeed.
    std::remove(path.c_str());
  }
  rmdir(dir.c_str());
  // A file that cannot be opened has none; a collection gives each file's record as alone.
  EXPECT_EQ(nullptr,
            nlohmann::json::parse(runKivoraIn({}, {"--json", "--md5", "missing.mid"}).out)["md5"]);
  const std::vector<Fixture> files = {{"a.mid", song}, {"b.mid", text("RIFF")}};
  EXPECT_EQ(runKivoraIn(files, {"--json", "--md5", "a.mid"}).out +
                runKivoraIn(files, {"--json", "--md5", "b.mid"}).out,
            runKivoraIn(files, {"--json", "--md5", "-j", "2", "a.mid", "b.mid"}).out);
}

// One worker digests small files together, a batch at a time, and a longer one alone: each record
// is the file's alone, in order, whether its digest was made beside others' or not.
TEST(Records, Md5OfSmallFilesMadeTogetherAsEachAlone) {
  if (!md5Built()) {
    GTEST_SKIP() << "built without OpenSSL";
  }
  const Bytes song = header(0, 1, 96) + track(NOTE + endOfTrack(0));
  // The same kinds of files as in the test of single digests, small and larger ones mixed, so that
  // files whose reading ends early stand next to others in one batch.
  const std::vector<Fixture> files = {
      {"sound.mid", song},
      {"cut.mid", Bytes(song.begin(), song.end() - 3)},
      {"other.mid", text("RIFF") + Bytes(100000, 0x55)},
      {"short.mid", text("MT")},
      {"format2.mid", header(2, 1, 96) + Bytes(70000, 0x01)},
      {"texts.mid", header(0, 1, 96) +
                        track(metaEvent(0, 0x01, Bytes(150000, 'a')) + NOTE + endOfTrack(0)) +
                        hex("00 01 02")},
      {"chunk.mid", song + text("XTRA") + hex("00 01 00 00") + Bytes(70000, 0x02)},
      {"empty.mid", Bytes{}},
      {"long.mid", song + Bytes(300000, 0x03)},  // past 256 KB: digested alone
  };
  std::string alone;
  // One worker takes all the files, so their digests have to be shared out within it and not
  // between processes.
  std::vector<std::string> args = {"--json", "--md5", "-j", "1"};
  for (const Fixture& f : files) {
    // The expected text comes from runs with one file each, where there is no other file to be
    // digested beside it.
    alone += runKivoraIn(files, {"--json", "--md5", f.name}).out;
  }
  std::string expected;
  for (int round = 0; round < 5; ++round) {  // more files than a batch takes
    for (const Fixture& f : files) {
      args.push_back(f.name);
    }
    expected += alone;
  }
  EXPECT_EQ(expected, runKivoraIn(files, args).out);
}

// Runs the same three files under a rising limit on address space and judges the output line by
// line: a line either equals one of the unlimited run or reports out-of-memory. A limit too small
// even for loading the program gives no lines, which is accepted.
TEST(Records, Md5UnderAMemoryLimitGivesEachRecordOrOutOfMemory) {
#ifdef KIVORA_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime needs more address space than a limit leaves";
#endif
  if (!md5Built() || underEmulator()) {
    GTEST_SKIP() << "built without OpenSSL, or the limit would bind the emulator";
  }
  // A worker that cannot have the 2 MB its batch of small files is read into reads them one at a
  // time, as without --md5: under limits from one that lets little more than the program load to
  // one that lets every record be made, each record is the file's own or out-of-memory, never
  // crashed (its worker ended for the memory, every worker after it too).
  const Bytes song = header(0, 1, 96) + track(NOTE + endOfTrack(0));
  const std::vector<Fixture> files = {
      {"a.mid", song}, {"b.mid", Bytes(song.begin(), song.end() - 3)}, {"c.mid", text("RIFF")}};
  // The header line is left out, so that every line between two limit marks is a record.
  const std::vector<std::string> args = {"--tsv", "--no-header", "--md5", "-j",
                                         "1",     "a.mid",       "b.mid", "c.mid"};
  // The run without a limit is the reference; the check for three lines makes sure that it is
  // complete before anything is compared with it.
  const std::string whole = runKivoraIn(files, args).out;
  ASSERT_EQ(3, std::count(whole.begin(), whole.end(), '\n')) << whole;
  // The limit is set in a subshell, since a lowered limit cannot be counted on to be raised again
  // and the loop itself has to go on. The output goes through a file, and the mark "limit" after
  // it tells the test where one run ends.
  const std::string sweep =
      "v=4096; while [ $v -le 40960 ]; do "
      "(ulimit -v $v; \"$@\" > out 2> /dev/null); cat out; echo \"limit $v\"; v=$((v + 256)); "
      "done; rm -f out";
  RunOptions options;
  // The last "sh" becomes $0 of the script, so the program and its arguments, placed after the
  // prefix, arrive as "$@".
  options.commandPrefix = {"sh", "-c", sweep, "sh"};
  const std::string runs = runKivoraIn(files, args, options).out;
  std::size_t limits = 0;
  std::size_t wholeRuns = 0;
  std::string run;
  for (std::size_t at = 0, end; (end = runs.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = runs.substr(at, end + 1 - at);
    if (line.compare(0, 6, "limit ") != 0) {
      run += line;
      // Each line keeps its line feed, and a line feed is put before both texts, so only a
      // complete record matches and not the tail of one.
      if (("\n" + whole).find("\n" + line) == std::string::npos) {
        EXPECT_NE(std::string::npos, line.find("\t1\tout-of-memory\t")) << line;
      }
      continue;
    }
    ++limits;
    // Counts the limits under which all three records came out, in order and unchanged.
    wholeRuns += run == whole ? 1 : 0;
    run.clear();
  }
  // From 4096 to 40960 KB in steps of 256 there are (40960 - 4096) / 256 + 1 = 145 limits. A
  // different number means that the shell loop broke off or that its marks were lost.
  EXPECT_EQ(145u, limits);
  EXPECT_GE(wholeRuns, 1u) << "the largest limit lets every record be made:\n" << runs;
}

TEST(Records, FingerprintOfTheMusicHoweverWritten) {
  // Expected values from tests/fingerprint_oracle.py over the files kivora_midigen fingerprints
  // writes (mido reads them; the oracle cannot read the file with a chunk of another type, whose
  // music is the same by the definition).
  const std::string music = "6979d7ff71fd3ca0ea7b64543e948171";
  // The files write one piece of music in different ways, so they all have to give the same
  // fingerprint.
  for (const FingerprintFile& f : sameMusicFiles()) {
    SCOPED_TRACE(f.name);
    nlohmann::json r = recordOf(f.bytes);
    EXPECT_EQ("ok", r["result"]);
    EXPECT_EQ(music, r["fingerprint"]);
  }
  struct Changed {
    const char* name;  // the row of changedMusicFiles
    const char* want;
  };
  // The rows are matched with changedMusicFiles by position, and the name is compared as well, so
  // that a reordered list fails clearly and not with a puzzling digest.
  const Changed changed[] = {
      {"one onset a tick later", "d995a7ff8a32fbe618e18d4690933631"},
      {"one key", "6ffb4971c40834257b1b38e0d1563129"},
      {"one velocity", "ceb6c53532e9281f5e6ba76497d6a1a9"},
      {"one duration", "92008a9083040aeb5d7a9fc3ab8807a4"},
      {"one note removed", "d97e6544e83716449b00759657bfd22c"},
      {"one tempo value", "303ca2184c77ed2bb5e2ece246811bdc"},
  };
  const std::vector<FingerprintFile> files = changedMusicFiles();
  ASSERT_EQ(std::size(changed), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].name);
    ASSERT_EQ(std::string(changed[i].name), files[i].name);
    EXPECT_EQ(changed[i].want, recordOf(files[i].bytes)["fingerprint"]);
    EXPECT_NE(music, changed[i].want);
    // With the comparison against the unchanged music above, this shows that the expected values
    // are all different: each kind of change is visible and none looks like another.
    for (size_t j = 0; j < i; ++j) {
      EXPECT_NE(std::string(changed[j].want), changed[i].want) << changed[j].name;
    }
  }
  // Positions in seconds: 40 ticks a frame, and 80 with every tick doubled, alike.
  for (const FingerprintFile& f : smpteFiles()) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ("77ee012805c07d081a760278bdc5b61a", recordOf(f.bytes)["fingerprint"]);
  }
  // Given wherever notes is: a file without notes has one; a file whose tracks were not all read
  // has none, nor one of another format.
  struct Given {
    const char* name;
    Bytes file;
    nlohmann::json want;
  };
  const Bytes whole = sameMusicFiles()[0].bytes;
  // The row with the missing track drops the first 14 bytes, the whole header chunk, and puts a
  // header announcing four tracks in their place; the tracks themselves stay intact.
  const Given given[] = {
      {"no notes", header(0, 1, 96) + track(endOfTrack(96)), "324ec1f15863475e32a5fa0119bbb948"},
      {"damaged: cut in its last track", Bytes(whole.begin(), whole.end() - 5), nullptr},
      {"a track of those announced missing",
       header(1, 4, 96) + Bytes(whole.begin() + 14, whole.end()), nullptr},
      {"format 2", header(2, 1, 96) + track(NOTE + endOfTrack(0)), nullptr},
      {"not a MIDI file", text("RIFF") + hex("00 00 00 00"), nullptr},
  };
  for (const Given& g : given) {
    SCOPED_TRACE(g.name);
    nlohmann::json r = recordOf(g.file);
    EXPECT_EQ(g.want, r["fingerprint"]);
    // Ties the two fields together: a fingerprint is given exactly where the notes were counted.
    EXPECT_EQ(g.want.is_null(), r["notes"].is_null());
  }
  // TSV and CSV give the same digits last.
  std::string head;
  std::vector<std::string> tsv =
      tsvRows(runKivoraIn({{"song.mid", whole}}, {"--tsv", "song.mid"}).out, head);
  ASSERT_EQ(FIELD_NAMES.size(), tsv.size());
  // The fingerprint is the last name in FIELD_NAMES, which is why back() finds it; a field added
  // after it would need indexOf here.
  EXPECT_EQ(music, tsv.back());
  std::vector<std::vector<std::string>> csv =
      csvRecords(runKivoraIn({{"song.mid", whole}}, {"--csv", "song.mid"}).out);
  ASSERT_EQ(2u, csv.size());
  EXPECT_EQ(music, csv[1].back());
}
