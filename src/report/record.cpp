#include "report/record.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "report/text_encoding.h"

namespace {

// The problem codes by PROBLEM_ bit, lowest first: the order they are listed in.
const char* const PROBLEM_NAMES[PROBLEM_COUNT] = {"chunk-length", "extra-tracks", "trailing-bytes",
                                                  "no-status",    "data-byte",    "system-byte",
                                                  "meta-length",  "stuck-note"};

// Bytes of a long text handled at a time, so that no copy of a whole text is made.
constexpr std::size_t TEXT_PIECE = 65536;

void put(std::FILE* out, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), out);
}

void put(std::FILE* out, const char* s) {
  std::fputs(s, out);
}

// Base64 of the bytes, written a piece at a time.
void putBase64(std::FILE* out, const std::string& bytes) {
  static const char DIGITS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  char piece[TEXT_PIECE];
  std::size_t used = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    std::size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;  // bytes in this group
    if (n > 1) {
      group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    }
    if (n > 2) {
      group |= static_cast<unsigned char>(bytes[i + 2]);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      piece[used++] = k <= n ? DIGITS[(group >> (18 - 6 * k)) & 0x3F] : '=';
    }
    if (used + 4 > sizeof piece) {
      std::fwrite(piece, 1, used, out);
      used = 0;
    }
  }
  std::fwrite(piece, 1, used, out);
}

bool isC1(unsigned char lead, unsigned char next) {
  return lead == 0xC2 && next >= 0x80 && next <= 0x9F;  // U+0080 to U+009F in UTF-8
}

// Well-formed UTF-8 as the inside of a JSON string: escaped by the JSON library a piece at a time
// (each ending on a character), then DEL and the C1 controls, which it leaves as they are, as
// \u007f to \u009f, so that a record cannot drive a terminal and reads back the same.
void putJsonStringBody(std::FILE* out, const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t n = text.size() - at < TEXT_PIECE ? text.size() - at : TEXT_PIECE;
    while (at + n < text.size() && (static_cast<unsigned char>(text[at + n]) & 0xC0) == 0x80) {
      --n;  // a continuation byte: the character starts before the cut
    }
    const std::string dumped = nlohmann::json(text.substr(at, n)).dump();
    for (std::size_t i = 1; i + 1 < dumped.size(); ++i) {  // inside the quotes
      unsigned char c = static_cast<unsigned char>(dumped[i]);
      if (c == 0x7F) {
        put(out, "\\u007f");
      } else if (isC1(c, static_cast<unsigned char>(dumped[i + 1]))) {
        std::fprintf(out, "\\u%04x", static_cast<unsigned char>(dumped[i + 1]));
        ++i;
      } else {
        putc_unlocked(static_cast<char>(c), out);
      }
    }
    at += n;
  }
}

void putJsonPiece(const std::string& piece, void* out) {
  putJsonStringBody(static_cast<std::FILE*>(out), piece);
}

// A text field: a string (UTF-8 as it is, or converted from code page 932 when every byte
// decodes, not for names), or {"bytes": base64} for bytes that are not text.
void putJsonText(std::FILE* out, const std::string& bytes, bool tryCp932) {
  switch (textFormOf(bytes, tryCp932)) {
    case TextForm::UTF8:
      putc_unlocked('"', out);
      putJsonStringBody(out, bytes);
      putc_unlocked('"', out);
      break;
    case TextForm::CP932:
      putc_unlocked('"', out);
      eachUtf8Piece(bytes, putJsonPiece, out);
      putc_unlocked('"', out);
      break;
    case TextForm::RAW:
      put(out, "{\"bytes\":\"");
      putBase64(out, bytes);
      put(out, "\"}");
      break;
  }
}

// A byte of 80h or above at s[i] into to, with the character it starts: as it is, '?' for a C1
// control on a terminal, or \xHH for a byte of raw text that is no part of a UTF-8 character.
// consumed is set to the bytes taken from s; the bytes written (at most 4) are returned.
std::size_t escapeHigh(const std::string& s, std::size_t i, bool raw, bool onTerminal, char* to,
                       std::size_t& consumed) {
  static const char HEX[] = "0123456789ABCDEF";
  const unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t length = raw ? utf8CharLength(s, i) : 1;
  if (length == 0) {
    to[0] = '\\';
    to[1] = 'x';
    to[2] = HEX[c >> 4];
    to[3] = HEX[c & 0xF];
    consumed = 1;
    return 4;
  }
  if (!raw) {  // well-formed: the character's length from its lead byte
    length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  }
  consumed = length;
  if (onTerminal && i + 1 < s.size() && isC1(c, static_cast<unsigned char>(s[i + 1]))) {
    to[0] = '?';
    return 1;
  }
  std::memcpy(to, s.data() + i, length);
  return length;
}

// An ASCII byte into to as its field holds it; the bytes written (1 or 2).
std::size_t escapeAscii(unsigned char c, bool tsv, bool onTerminal, char* to) {
  char escape = 0;  // the letter after a backslash, or 0
  switch (c) {
    case '\\':
      escape = '\\';
      break;
    case '\t':
      escape = tsv ? 't' : 0;
      break;
    case '\n':
      escape = tsv ? 'n' : 0;
      break;
    case '\r':
      escape = tsv ? 'r' : 0;
      break;
    case '"':
      if (!tsv) {  // doubled inside CSV's quotes
        to[0] = '"';
        to[1] = '"';
        return 2;
      }
      break;
    default:
      break;
  }
  if (escape != 0) {
    to[0] = '\\';
    to[1] = escape;
    return 2;
  }
  to[0] = onTerminal && (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
  return 1;
}

// A text of a TSV or CSV field, escaped so that it can be undone: every backslash doubled, each
// byte that is no part of a UTF-8 character (raw text) as \xHH, and in TSV tab, line feed and
// carriage return as \t, \n, \r (linear TSV); in CSV a quote doubled (the field is quoted). On a
// terminal each control character left (C0, DEL, C1) is shown as '?'.
void putEscaped(std::FILE* out, const std::string& s, bool raw, bool tsv, bool onTerminal) {
  char piece[TEXT_PIECE];
  std::size_t used = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (used + 8 > sizeof piece) {  // room for the longest form of one character
      std::fwrite(piece, 1, used, out);
      used = 0;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      used += escapeAscii(c, tsv, onTerminal, piece + used);
      ++i;
    } else {
      std::size_t consumed = 1;
      used += escapeHigh(s, i, raw, onTerminal, piece + used, consumed);
      i += consumed;
    }
  }
  std::fwrite(piece, 1, used, out);
}

// A CSV field is quoted when it holds a comma, a quote or a line end. None of these bytes is ever
// the second byte of a code page 932 character, so the source tells for its UTF-8 form too.
bool needsCsvQuotes(const std::string& bytes) {
  for (char c : bytes) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') {
      return true;
    }
  }
  return false;
}

// Where the UTF-8 pieces of a converted text are escaped to.
struct EscapeTo {
  std::FILE* out = nullptr;
  bool tsv = false;
  bool onTerminal = false;
};

void putEscapedPiece(const std::string& piece, void* context) {
  const EscapeTo& to = *static_cast<const EscapeTo*>(context);
  putEscaped(to.out, piece, false, to.tsv, to.onTerminal);
}

// A text field of TSV (linear TSV escapes) or CSV (RFC 4180 quoting, the same escapes but for
// tab and line ends).
void putDelimitedText(std::FILE* out, bool tsv, bool onTerminal, const std::string& bytes,
                      bool tryCp932) {
  const bool quoted = !tsv && needsCsvQuotes(bytes);
  if (quoted) {
    putc_unlocked('"', out);
  }
  switch (textFormOf(bytes, tryCp932)) {
    case TextForm::UTF8:
      putEscaped(out, bytes, false, tsv, onTerminal);
      break;
    case TextForm::CP932: {
      EscapeTo to{out, tsv, onTerminal};
      eachUtf8Piece(bytes, putEscapedPiece, &to);
      break;
    }
    case TextForm::RAW:
      putEscaped(out, bytes, true, tsv, onTerminal);
      break;
  }
  if (quoted) {
    putc_unlocked('"', out);
  }
}

std::string timeSignatureText(uint16_t packed) {
  unsigned nn = packed >> 8;
  unsigned dd = packed & 0xFF;
  if (dd < 64) {
    return std::to_string(nn) + "/" + std::to_string(1ULL << dd);
  }
  return std::to_string(nn) + "/2^" + std::to_string(dd);
}

// "M:SS.T" from the report's own truncated fields.
std::string lengthText(const PlayingTime& time) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%llu:%02d.%d",
                static_cast<unsigned long long>(time.minutes), time.seconds, time.tenths);
  return buffer;
}

// How a field's value is written in each form.
enum class FieldKind {
  ABSENT,           // null in JSON; an empty field in TSV and CSV
  NUMBER,           // digits, or a double's layout, as they are in every form
  WORD,             // ASCII with nothing to escape or quote: a JSON string, else as it is
  TEXT,             // any bytes: a JSON string or {"bytes": base64}; escaped in TSV and CSV
  TIME_SIGNATURES,  // a JSON list of "nn/dd" strings; blank-separated in TSV and CSV
  PROBLEMS,         // a JSON list of the problem codes; blank-separated in TSV and CSV
};

// One field's value. A text or a list points into the result, so that it is never copied.
struct FieldValue {
  FieldKind kind = FieldKind::ABSENT;
  std::string word;                                   // NUMBER, WORD
  const std::string* text = nullptr;                  // TEXT
  bool cp932 = false;                                 // TEXT: a MIDI file's, tried as code page 932
  const std::vector<uint16_t>* signatures = nullptr;  // TIME_SIGNATURES
  uint32_t problems = 0;                              // PROBLEMS: PROBLEM_ bits
};

// What a record is made of: the name it was read under, the archive member (null for none) and
// the result.
struct RecordSource {
  const std::string* path = nullptr;
  const std::string* member = nullptr;
  const FileResult* result = nullptr;
};

FieldValue numberValue(uint64_t n) {
  FieldValue v;
  v.kind = FieldKind::NUMBER;
  v.word = std::to_string(n);
  return v;
}

FieldValue numberValue(const std::optional<uint64_t>& n) {
  return n ? numberValue(*n) : FieldValue();
}

FieldValue wordValue(std::string word, FieldKind kind = FieldKind::WORD) {
  FieldValue v;
  v.kind = kind;
  v.word = std::move(word);
  return v;
}

FieldValue textValue(const std::string* text, bool cp932) {
  FieldValue v;
  if (text != nullptr) {
    v.kind = FieldKind::TEXT;
    v.text = text;
    v.cp932 = cp932;
  }
  return v;
}

FieldValue textValue(const std::optional<std::string>& text, bool cp932) {
  return textValue(text ? &*text : nullptr, cp932);
}

// The first text of a kind from the MIDI file, tried as code page 932 where it is not UTF-8.
FieldValue fileTextValue(const FileResult& r, TextKind kind) {
  return textValue(r.texts[static_cast<int>(kind)], true);
}

FieldValue secondsValue(const std::optional<double>& seconds) {
  return seconds ? wordValue(secondsText(*seconds), FieldKind::NUMBER) : FieldValue();
}

// One field of the record: its name (plain ASCII, written as it is) and how its value is had.
struct RecordField {
  const char* name;
  FieldValue (*value)(const RecordSource& source);
};

// The record's fields in their order: the header line, JSON, TSV and CSV are all written from
// this one list.
const RecordField FIELDS[] = {
    {"path", [](const RecordSource& s) { return textValue(s.path, false); }},
    {"status",
     [](const RecordSource& s) {
       return numberValue(static_cast<uint64_t>(exitStatus(*s.result)));
     }},
    {"result", [](const RecordSource& s) { return wordValue(resultName(s.result->result)); }},
    {"message",
     [](const RecordSource& s) {
       return s.result->message != nullptr ? wordValue(s.result->message)
                                           : textValue(s.result->detail, false);
     }},
    {"format",
     [](const RecordSource& s) {
       return s.result->header ? numberValue(s.result->header->format) : FieldValue();
     }},
    {"tracks",
     [](const RecordSource& s) {
       return s.result->header ? numberValue(s.result->header->trackCount) : FieldValue();
     }},
    {"division",
     [](const RecordSource& s) {
       return s.result->header ? numberValue(s.result->header->division) : FieldValue();
     }},
    {"time_signatures",
     [](const RecordSource& s) {
       FieldValue v;
       if (s.result->timeSignatures) {
         v.kind = FieldKind::TIME_SIGNATURES;
         v.signatures = &*s.result->timeSignatures;
       }
       return v;
     }},
    {"text", [](const RecordSource& s) { return fileTextValue(*s.result, TextKind::TEXT); }},
    {"copyright",
     [](const RecordSource& s) { return fileTextValue(*s.result, TextKind::COPYRIGHT); }},
    {"title", [](const RecordSource& s) { return fileTextValue(*s.result, TextKind::TITLE); }},
    {"first_note_tick", [](const RecordSource& s) { return numberValue(s.result->firstNoteTick); }},
    {"last_end_tick", [](const RecordSource& s) { return numberValue(s.result->lastEndTick); }},
    {"tempo_changes", [](const RecordSource& s) { return numberValue(s.result->tempoChanges); }},
    {"seconds", [](const RecordSource& s) { return secondsValue(s.result->seconds); }},
    {"length",
     [](const RecordSource& s) {
       return s.result->time ? wordValue(lengthText(*s.result->time)) : FieldValue();
     }},
    {"member", [](const RecordSource& s) { return textValue(s.member, false); }},
    {"md5",
     [](const RecordSource& s) {
       return s.result->md5 ? wordValue(*s.result->md5) : FieldValue();
     }},
    {"notes", [](const RecordSource& s) { return numberValue(s.result->notes); }},
    {"last_note_off_tick",
     [](const RecordSource& s) { return numberValue(s.result->lastNoteOffTick); }},
    {"music_seconds", [](const RecordSource& s) { return secondsValue(s.result->musicSeconds); }},
    {"problems",
     [](const RecordSource& s) {
       FieldValue v;
       if (s.result->problems) {
         v.kind = FieldKind::PROBLEMS;
         v.problems = *s.result->problems;
       }
       return v;
     }},
    {"fingerprint",
     [](const RecordSource& s) {
       return s.result->fingerprint ? wordValue(*s.result->fingerprint) : FieldValue();
     }},
};

// One item of a list field, ASCII with nothing to escape: a JSON string after a comma, or a word
// after a blank in TSV and CSV (never quoted: no item holds a comma or a quote).
void putListItem(std::FILE* out, const std::string& item, bool json, bool first) {
  if (!first) {
    putc_unlocked(json ? ',' : ' ', out);
  }
  if (json) {
    putc_unlocked('"', out);
  }
  put(out, item);
  if (json) {
    putc_unlocked('"', out);
  }
}

// A list field, an item at a time however many: in brackets in JSON.
void putList(std::FILE* out, const FieldValue& v, bool json) {
  if (json) {
    putc_unlocked('[', out);
  }
  bool first = true;
  if (v.kind == FieldKind::TIME_SIGNATURES) {
    for (uint16_t packed : *v.signatures) {
      putListItem(out, timeSignatureText(packed), json, first);
      first = false;
    }
  } else {
    for (int i = 0; i < PROBLEM_COUNT; ++i) {
      if ((v.problems & (1u << i)) != 0) {
        putListItem(out, PROBLEM_NAMES[i], json, first);
        first = false;
      }
    }
  }
  if (json) {
    putc_unlocked(']', out);
  }
}

void putJsonValue(std::FILE* out, const FieldValue& v) {
  switch (v.kind) {
    case FieldKind::ABSENT:
      put(out, "null");
      break;
    case FieldKind::NUMBER:
      put(out, v.word);
      break;
    case FieldKind::WORD:
      putc_unlocked('"', out);
      put(out, v.word);
      putc_unlocked('"', out);
      break;
    case FieldKind::TEXT:
      putJsonText(out, *v.text, v.cp932);
      break;
    case FieldKind::TIME_SIGNATURES:
    case FieldKind::PROBLEMS:
      putList(out, v, true);
      break;
  }
}

void putDelimitedValue(std::FILE* out, const FieldValue& v, bool tsv, bool onTerminal) {
  switch (v.kind) {
    case FieldKind::ABSENT:
      break;
    case FieldKind::NUMBER:
    case FieldKind::WORD:
      put(out, v.word);
      break;
    case FieldKind::TEXT:
      putDelimitedText(out, tsv, onTerminal, *v.text, v.cp932);
      break;
    case FieldKind::TIME_SIGNATURES:
    case FieldKind::PROBLEMS:
      putList(out, v, false);
      break;
  }
}

// JSON Lines: {"name":value,...}. Texts and lists are written a piece at a time, however long.
void writeJson(const RecordSource& source, std::FILE* out) {
  char separator = '{';
  for (const RecordField& field : FIELDS) {
    putc_unlocked(separator, out);
    putc_unlocked('"', out);
    put(out, field.name);
    put(out, "\":");
    putJsonValue(out, field.value(source));
    separator = ',';
  }
  put(out, "}\n");
}

// TSV and CSV: the same fields in the same order, escaped and separated as each form wants.
void writeDelimited(const RecordSource& source, bool tsv, bool onTerminal, std::FILE* out) {
  bool first = true;
  for (const RecordField& field : FIELDS) {
    if (!first) {
      putc_unlocked(tsv ? '\t' : ',', out);
    }
    first = false;
    putDelimitedValue(out, field.value(source), tsv, onTerminal);
  }
  putc_unlocked('\n', out);
}
}  // namespace

std::string secondsText(double seconds) {
  char digits[32];  // the shortest digits in scientific form: "-d.ddde-XXX" at most 25 bytes
  std::to_chars_result end =
      std::to_chars(digits, digits + sizeof digits, seconds, std::chars_format::scientific);
  const std::string sci(digits, end.ptr);
  const std::size_t e = sci.find('e');
  const bool negative = sci[0] == '-';
  std::string mantissa = sci.substr(negative ? 1 : 0, e - (negative ? 1 : 0));
  mantissa.erase(std::remove(mantissa.begin(), mantissa.end(), '.'), mantissa.end());
  const int k = static_cast<int>(mantissa.size());   // significant digits
  const int n = std::atoi(sci.c_str() + e + 1) + 1;  // place of the point after the first digit
  std::string out = negative ? "-" : "";
  if (seconds == 0.0) {
    out += "0.0";
  } else if (k <= n && n <= 15) {  // digits, zeros, ".0"
    out += mantissa + std::string(static_cast<std::size_t>(n - k), '0') + ".0";
  } else if (0 < n && n <= 15) {  // the point among the digits
    out += mantissa.substr(0, static_cast<std::size_t>(n)) + "." +
           mantissa.substr(static_cast<std::size_t>(n));
  } else if (-4 < n && n <= 0) {  // "0." and zeros before the digits
    out += "0." + std::string(static_cast<std::size_t>(-n), '0') + mantissa;
  } else {
    out += mantissa.substr(0, 1);
    if (k > 1) {
      out += "." + mantissa.substr(1);
    }
    char exponent[16];
    std::snprintf(exponent, sizeof exponent, "e%c%02d", n - 1 < 0 ? '-' : '+',
                  n - 1 < 0 ? 1 - n : n - 1);
    out += exponent;
  }
  return out;
}

const char* resultName(RunResult result) {
  switch (result) {
    case RunResult::OK:
      return "ok";
    case RunResult::UNSUPPORTED_FORMAT:
      return "unsupported-format";
    case RunResult::NO_NOTES:
      return "no-notes";
    case RunResult::BAD_TIME_BASE:
      return "bad-time-base";
    case RunResult::DAMAGED:
      return "damaged";
    case RunResult::NOT_SMF:
      return "not-smf";
    case RunResult::CANNOT_OPEN:
      return "cannot-open";
    case RunResult::READ_ERROR:
      return "read-error";
    case RunResult::OUT_OF_MEMORY:
      return "out-of-memory";
    case RunResult::DAMAGED_ARCHIVE:
      return "damaged-archive";
    case RunResult::CRASHED:
      return "crashed";
  }
  return "crashed";
}

void writeRecordHeader(RecordForm form, std::FILE* out) {
  if (form == RecordForm::JSON) {
    return;
  }
  bool first = true;
  for (const RecordField& field : FIELDS) {
    if (!first) {
      putc_unlocked(form == RecordForm::TSV ? '\t' : ',', out);
    }
    put(out, field.name);
    first = false;
  }
  putc_unlocked('\n', out);
}

void writeRecord(RecordForm form, const std::string& path, const FileResult& result,
                 bool onTerminal, std::FILE* out, const std::string* member) {
  const RecordSource source{&path, member, &result};
  switch (form) {
    case RecordForm::JSON:
      writeJson(source, out);
      break;
    case RecordForm::TSV:
      writeDelimited(source, true, onTerminal, out);
      break;
    case RecordForm::CSV:
      writeDelimited(source, false, onTerminal, out);
      break;
  }
}
