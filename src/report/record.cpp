#include "report/record.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "report/text_encoding.h"

namespace {

const char* const FIELD_NAMES[] = {
    "path",          "status",        "result",   "message",
    "format",        "tracks",        "division", "time_signatures",
    "text",          "copyright",     "title",    "first_note_tick",
    "last_end_tick", "tempo_changes", "seconds",  "length",
    "member",        "md5",           "notes",    "last_note_off_tick",
    "music_seconds", "problems"};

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

// A text field: null, a string (UTF-8 as it is, or converted from code page 932 when every byte
// decodes, not for names), or {"bytes": base64} for bytes that are not text.
void putJsonText(std::FILE* out, bool present, const std::string& bytes, bool tryCp932) {
  if (!present) {
    put(out, "null");
    return;
  }
  if (isUtf8(bytes)) {
    putc_unlocked('"', out);
    putJsonStringBody(out, bytes);
    putc_unlocked('"', out);
    return;
  }
  if (tryCp932 && decodesAsCp932(bytes)) {
    putc_unlocked('"', out);
    Cp932Decoder decoder;
    startCp932(decoder, bytes);
    std::string piece;
    while (nextUtf8Piece(decoder, piece) && !piece.empty()) {  // whole characters each
      putJsonStringBody(out, piece);
    }
    putc_unlocked('"', out);
    return;
  }
  put(out, "{\"bytes\":\"");
  putBase64(out, bytes);
  put(out, "\"}");
}

// A text of a TSV or CSV field, escaped so that it can be undone: every backslash doubled, each
// byte that is no part of a UTF-8 character (raw text) as \xHH, and in TSV tab, line feed and
// carriage return as \t, \n, \r (linear TSV); in CSV a quote doubled (the field is quoted). On a
// terminal each control character left (C0, DEL, C1) is shown as '?'.
void putEscaped(std::FILE* out, const std::string& s, bool raw, bool tsv, bool onTerminal) {
  static const char HEX[] = "0123456789ABCDEF";
  char piece[TEXT_PIECE];
  std::size_t used = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (used + 8 > sizeof piece) {  // room for the longest form of one character
      std::fwrite(piece, 1, used, out);
      used = 0;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t length = raw ? utf8CharLength(s, i) : 1;
      if (length == 0) {
        piece[used++] = '\\';
        piece[used++] = 'x';
        piece[used++] = HEX[c >> 4];
        piece[used++] = HEX[c & 0xF];
        ++i;
        continue;
      }
      if (!raw) {  // well-formed: the character's length from its lead byte
        length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      }
      if (onTerminal && i + 1 < s.size() && isC1(c, static_cast<unsigned char>(s[i + 1]))) {
        piece[used++] = '?';
      } else {
        std::memcpy(piece + used, s.data() + i, length);
        used += length;
      }
      i += length;
      continue;
    }
    char escape = 0;  // the letter after a backslash, or 0
    if (c == '\\') {
      escape = '\\';
    } else if (tsv && c == '\t') {
      escape = 't';
    } else if (tsv && c == '\n') {
      escape = 'n';
    } else if (tsv && c == '\r') {
      escape = 'r';
    }
    if (escape != 0) {
      piece[used++] = '\\';
      piece[used++] = escape;
    } else if (!tsv && c == '"') {
      piece[used++] = '"';
      piece[used++] = '"';
    } else if (onTerminal && (c < 0x20 || c == 0x7F)) {
      piece[used++] = '?';
    } else {
      piece[used++] = static_cast<char>(c);
    }
    ++i;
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

// A text field of TSV (linear TSV escapes) or CSV (RFC 4180 quoting, the same escapes but for
// tab and line ends); empty when absent.
void putDelimitedText(std::FILE* out, bool tsv, bool onTerminal, bool present,
                      const std::string& bytes, bool tryCp932) {
  if (!present) {
    return;
  }
  const bool quoted = !tsv && needsCsvQuotes(bytes);
  if (quoted) {
    putc_unlocked('"', out);
  }
  if (isUtf8(bytes)) {
    putEscaped(out, bytes, false, tsv, onTerminal);
  } else if (tryCp932 && decodesAsCp932(bytes)) {
    Cp932Decoder decoder;
    startCp932(decoder, bytes);
    std::string piece;
    while (nextUtf8Piece(decoder, piece) && !piece.empty()) {
      putEscaped(out, piece, false, tsv, onTerminal);
    }
  } else {
    putEscaped(out, bytes, true, tsv, onTerminal);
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
std::string lengthText(const FileResult& r) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%llu:%02d.%d",
                static_cast<unsigned long long>(r.time.minutes), r.time.seconds, r.time.tenths);
  return buffer;
}

// The shortest decimal that reads back as the same double (the digits std::to_chars gives), laid
// out as the JSON library lays out a double: plain up to 15 digits before the point and from
// 0.0001 on, always with a point, else d.ddde+XX.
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

// The problem codes in their order: a JSON list of strings, or blank-separated.
std::string problemsText(uint32_t problems, bool json) {
  std::string out = json ? "[" : "";
  for (int i = 0; i < PROBLEM_COUNT; ++i) {
    if ((problems & (1u << i)) == 0) {
      continue;
    }
    if (out.size() > 1 || (!json && !out.empty())) {
      out += json ? "," : " ";
    }
    out += json ? std::string("\"") + PROBLEM_NAMES[i] + "\"" : PROBLEM_NAMES[i];
  }
  return json ? out + "]" : out;
}

std::string jsonNumber(bool present, uint64_t value) {
  return present ? std::to_string(value) : std::string("null");
}

// "name":value, the name and a short value written by the JSON library.
void putJsonField(std::FILE* out, const char* name, const nlohmann::json& value) {
  putc_unlocked(',', out);
  put(out, nlohmann::json(name).dump());
  putc_unlocked(':', out);
  put(out, value.dump());
}

// ,"name": before a value written in place.
void putJsonName(std::FILE* out, const char* name) {
  putc_unlocked(',', out);
  put(out, nlohmann::json(name).dump());
  putc_unlocked(':', out);
}

// JSON Lines. Texts and the time signatures are written a piece at a time, however long.
void writeJson(const std::string& path, const std::string* member, const FileResult& r,
               std::FILE* out) {
  put(out, "{\"path\":");
  putJsonText(out, true, path, false);
  putJsonField(out, "status", exitStatus(r));
  putJsonField(out, "result", resultName(r.result));
  if (r.message != nullptr) {
    putJsonField(out, "message", r.message);
  } else {
    putJsonName(out, "message");
    putJsonText(out, !r.detail.empty(), r.detail, false);
  }
  putJsonName(out, "format");
  put(out, jsonNumber(r.headerRead, r.header.format));
  putJsonName(out, "tracks");
  put(out, jsonNumber(r.headerRead, r.header.trackCount));
  putJsonName(out, "division");
  put(out, jsonNumber(r.headerRead, r.header.division));
  putJsonName(out, "time_signatures");
  if (!r.tracksRead) {
    put(out, "null");
  } else {
    putc_unlocked('[', out);
    for (std::size_t i = 0; i < r.timeSignatures.size(); ++i) {
      if (i > 0) {
        putc_unlocked(',', out);
      }
      putc_unlocked('"', out);
      put(out, timeSignatureText(r.timeSignatures[i]));
      putc_unlocked('"', out);
    }
    putc_unlocked(']', out);
  }
  const char* const textNames[TEXT_KINDS] = {"text", "copyright", "title"};
  for (int k = 0; k < TEXT_KINDS; ++k) {
    putJsonName(out, textNames[k]);
    putJsonText(out, r.textSeen[k], r.texts[k], true);
  }
  putJsonName(out, "first_note_tick");
  put(out, jsonNumber(r.scanned && r.noteSeen, r.firstNoteTick));
  putJsonName(out, "last_end_tick");
  put(out, jsonNumber(r.scanned, r.lastEndTick));
  putJsonName(out, "tempo_changes");
  put(out, jsonNumber(r.scanned, r.tempoChanges));
  putJsonName(out, "seconds");
  put(out, r.estimated ? secondsText(r.seconds) : "null");
  putJsonName(out, "length");
  put(out, r.estimated ? "\"" + lengthText(r) + "\"" : "null");
  putJsonName(out, "member");
  putJsonText(out, member != nullptr, member != nullptr ? *member : std::string(), false);
  putJsonName(out, "md5");
  put(out, r.md5.empty() ? "null" : "\"" + r.md5 + "\"");
  putJsonName(out, "notes");
  put(out, jsonNumber(r.scanned, r.notes));
  putJsonName(out, "last_note_off_tick");
  put(out, jsonNumber(r.scanned && r.noteOffSeen, r.lastNoteOffTick));
  putJsonName(out, "music_seconds");
  put(out, r.musicEstimated ? secondsText(r.musicSeconds) : "null");
  putJsonName(out, "problems");
  put(out, r.tracksRead ? problemsText(r.problems, true) : "null");
  put(out, "}\n");
}

std::string delimitedNumber(bool present, uint64_t value) {
  return present ? std::to_string(value) : std::string();
}

// TSV and CSV: the same fields in the same order, escaped and separated as each form wants.
void writeDelimited(const std::string& path, const std::string* member, const FileResult& r,
                    bool tsv, bool onTerminal, std::FILE* out) {
  const char separator = tsv ? '\t' : ',';
  putDelimitedText(out, tsv, onTerminal, true, path, false);
  putc_unlocked(separator, out);
  put(out, std::to_string(exitStatus(r)));
  putc_unlocked(separator, out);
  put(out, resultName(r.result));
  putc_unlocked(separator, out);
  if (r.message != nullptr) {
    put(out, r.message);
  } else {
    putDelimitedText(out, tsv, onTerminal, !r.detail.empty(), r.detail, false);
  }
  const std::string fields1[] = {
      delimitedNumber(r.headerRead, r.header.format),
      delimitedNumber(r.headerRead, r.header.trackCount),
      delimitedNumber(r.headerRead, r.header.division),
  };
  for (const std::string& f : fields1) {
    putc_unlocked(separator, out);
    put(out, f);
  }
  putc_unlocked(separator, out);
  for (std::size_t i = 0; i < r.timeSignatures.size(); ++i) {  // blank-separated, never quoted
    if (i > 0) {
      putc_unlocked(' ', out);
    }
    put(out, timeSignatureText(r.timeSignatures[i]));
  }
  for (int k = 0; k < TEXT_KINDS; ++k) {
    putc_unlocked(separator, out);
    putDelimitedText(out, tsv, onTerminal, r.textSeen[k], r.texts[k], true);
  }
  const std::string fields2[] = {
      delimitedNumber(r.scanned && r.noteSeen, r.firstNoteTick),
      delimitedNumber(r.scanned, r.lastEndTick),
      delimitedNumber(r.scanned, r.tempoChanges),
      r.estimated ? secondsText(r.seconds) : "",
      r.estimated ? lengthText(r) : "",
  };
  for (const std::string& f : fields2) {
    putc_unlocked(separator, out);
    put(out, f);
  }
  putc_unlocked(separator, out);
  putDelimitedText(out, tsv, onTerminal, member != nullptr,
                   member != nullptr ? *member : std::string(), false);
  const std::string fields3[] = {
      r.md5,
      delimitedNumber(r.scanned, r.notes),
      delimitedNumber(r.scanned && r.noteOffSeen, r.lastNoteOffTick),
      r.musicEstimated ? secondsText(r.musicSeconds) : "",
      r.tracksRead ? problemsText(r.problems, false) : "",
  };
  for (const std::string& f : fields3) {
    putc_unlocked(separator, out);
    put(out, f);
  }
  putc_unlocked('\n', out);
}

}  // namespace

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
  for (const char* name : FIELD_NAMES) {
    if (!first) {
      putc_unlocked(form == RecordForm::TSV ? '\t' : ',', out);
    }
    put(out, name);
    first = false;
  }
  putc_unlocked('\n', out);
}

void writeRecord(RecordForm form, const std::string& path, const FileResult& result,
                 bool onTerminal, std::FILE* out, const std::string* member) {
  switch (form) {
    case RecordForm::JSON:
      writeJson(path, member, result, out);
      break;
    case RecordForm::TSV:
      writeDelimited(path, member, result, true, onTerminal, out);
      break;
    case RecordForm::CSV:
      writeDelimited(path, member, result, false, onTerminal, out);
      break;
  }
}
