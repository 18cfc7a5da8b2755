#include "report/record.h"

#include <cstdio>
#include <new>

#include <nlohmann/json.hpp>

#include "report/text_encoding.h"

namespace {

const char* const FIELD_NAMES[] = {"path",          "status",        "result",   "message",
                                   "format",        "tracks",        "division", "time_signatures",
                                   "text",          "copyright",     "title",    "first_note_tick",
                                   "last_end_tick", "tempo_changes", "seconds",  "length"};

// A text as a record gives it: UTF-8 as it is, or converted from code page 932 when every byte
// decodes (not for paths), else the bytes themselves (raw).
struct RecordText {
  std::string utf8;
  bool raw = false;
};

RecordText recordText(const std::string& bytes, bool tryCp932) {
  RecordText out;
  if (isUtf8(bytes)) {
    out.utf8 = bytes;
  } else if (!(tryCp932 && cp932ToUtf8(bytes, out.utf8))) {
    out.utf8 = bytes;
    out.raw = true;
  }
  return out;
}

std::string base64(const std::string& bytes) {
  static const char DIGITS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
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
      out.push_back(k <= n ? DIGITS[(group >> (18 - 6 * k)) & 0x3F] : '=');
    }
  }
  return out;
}

// The value of a text field: null, a string, or {"bytes": base64} for bytes that are not text.
nlohmann::json jsonText(bool present, const std::string& bytes, bool tryCp932) {
  if (!present) {
    return nullptr;
  }
  RecordText t = recordText(bytes, tryCp932);
  if (t.raw) {
    return nlohmann::json{{"bytes", base64(t.utf8)}};
  }
  return t.utf8;
}

// Backslashes doubled and each byte that is not part of a UTF-8 character as \xHH; with tsv also
// tab, line feed and carriage return as \t, \n, \r (linear TSV).
std::string escaped(const RecordText& t, bool tsv) {
  std::string out;
  const std::string& s = t.utf8;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t length = t.raw ? utf8CharLength(s, i) : 1;
    char c = s[i];
    if (length == 0) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X",
                    static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += hex;
      ++i;
      continue;
    }
    if (c == '\\') {
      out += "\\\\";
    } else if (tsv && c == '\t') {
      out += "\\t";
    } else if (tsv && c == '\n') {
      out += "\\n";
    } else if (tsv && c == '\r') {
      out += "\\r";
    } else {
      out.append(s, i, length);
    }
    i += length;
  }
  return out;
}

// A CSV field, quoted (quotes doubled) when it holds a comma, a quote or a line end.
std::string csvQuoted(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) {
    return s;
  }
  std::string out = "\"";
  for (char c : s) {
    out += c;
    if (c == '"') {
      out += '"';
    }
  }
  return out + "\"";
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

// The shortest decimal that reads back as the same double, as the JSON library writes it.
std::string secondsText(double seconds) {
  return nlohmann::json(seconds).dump();
}


nlohmann::json jsonNumber(bool present, uint64_t value) {
  return present ? nlohmann::json(value) : nlohmann::json(nullptr);
}

// A JSON line being written: "{" before its first field, "," before every other.
struct JsonLine {
  bool first = true;
};

// "name":value, each written by the JSON library.
void putJsonField(std::string& out, JsonLine& line, const char* name, const nlohmann::json& value) {
  out += line.first ? "{" : ",";
  out += nlohmann::json(name).dump();
  out += ':';
  out += value.dump();
  line.first = false;
}

// JSON Lines. The time signatures are written one by one, however many the file holds.
void writeJson(const std::string& path, const FileResult& r, std::string& out) {
  JsonLine line;
  putJsonField(out, line, "path", jsonText(true, path, false));
  putJsonField(out, line, "status", exitStatus(r));
  putJsonField(out, line, "result", resultName(r.result));
  putJsonField(out, line, "message", r.message != nullptr ? nlohmann::json(r.message) : nullptr);
  putJsonField(out, line, "format", jsonNumber(r.headerRead, r.header.format));
  putJsonField(out, line, "tracks", jsonNumber(r.headerRead, r.header.trackCount));
  putJsonField(out, line, "division", jsonNumber(r.headerRead, r.header.division));
  if (!r.tracksRead) {
    putJsonField(out, line, "time_signatures", nullptr);
  } else {
    out += ",\"time_signatures\":[";
    for (std::size_t i = 0; i < r.timeSignatures.size(); ++i) {
      if (i > 0) {
        out += ',';
      }
      out += nlohmann::json(timeSignatureText(r.timeSignatures[i])).dump();
    }
    out += ']';
  }
  putJsonField(out, line, "text", jsonText(r.textSeen[0], r.texts[0], true));
  putJsonField(out, line, "copyright", jsonText(r.textSeen[1], r.texts[1], true));
  putJsonField(out, line, "title", jsonText(r.textSeen[2], r.texts[2], true));
  putJsonField(out, line, "first_note_tick", jsonNumber(r.scanned && r.noteSeen, r.firstNoteTick));
  putJsonField(out, line, "last_end_tick", jsonNumber(r.scanned, r.lastEndTick));
  putJsonField(out, line, "tempo_changes", jsonNumber(r.scanned, r.tempoChanges));
  putJsonField(out, line, "seconds", r.estimated ? nlohmann::json(r.seconds) : nullptr);
  putJsonField(out, line, "length", r.estimated ? nlohmann::json(lengthText(r)) : nullptr);
  out += "}\n";
}

// A text field of TSV (linear TSV escapes) or CSV (RFC 4180 quoting; bytes that are not text in
// the escaped form); empty when absent.
// On a terminal a field's control characters (C0 but tab and line ends, DEL, and C1 as C2h 80h to
// C2h 9Fh) are shown as '?', so that a name or a text cannot drive it. JSON escapes them itself.
std::string withoutControls(const std::string& field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(field[i]);
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) {
      out.push_back('?');
    } else if (c == 0xC2 && i + 1 < field.size() &&
               (static_cast<unsigned char>(field[i + 1]) & 0xE0) == 0x80) {
      out.push_back('?');
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string delimitedText(bool tsv, bool onTerminal, bool present, const std::string& bytes,
                          bool tryCp932) {
  if (!present) {
    return "";
  }
  RecordText t = recordText(bytes, tryCp932);
  std::string field = tsv ? escaped(t, true) : csvQuoted(t.raw ? escaped(t, false) : t.utf8);
  return onTerminal ? withoutControls(field) : field;
}

std::string delimitedNumber(bool present, uint64_t value) {
  return present ? std::to_string(value) : std::string();
}

// TSV and CSV: the same fields in the same order, escaped and separated as each form wants.
void writeDelimited(const std::string& path, const FileResult& r, bool tsv, bool onTerminal,
                    std::string& out) {
  const char separator = tsv ? '\t' : ',';
  const std::string fields1[] = {
      delimitedText(tsv, onTerminal, true, path, false),
      std::to_string(exitStatus(r)),
      resultName(r.result),
      r.message != nullptr ? r.message : "",
      delimitedNumber(r.headerRead, r.header.format),
      delimitedNumber(r.headerRead, r.header.trackCount),
      delimitedNumber(r.headerRead, r.header.division),
  };
  for (const std::string& f : fields1) {
    out += f;
    out += separator;
  }
  for (std::size_t i = 0; i < r.timeSignatures.size(); ++i) {  // blank-separated, never quoted
    if (i > 0) {
      out += ' ';
    }
    out += timeSignatureText(r.timeSignatures[i]);
  }
  const std::string fields2[] = {
      delimitedText(tsv, onTerminal, r.textSeen[0], r.texts[0], true),
      delimitedText(tsv, onTerminal, r.textSeen[1], r.texts[1], true),
      delimitedText(tsv, onTerminal, r.textSeen[2], r.texts[2], true),
      delimitedNumber(r.scanned && r.noteSeen, r.firstNoteTick),
      delimitedNumber(r.scanned, r.lastEndTick),
      delimitedNumber(r.scanned, r.tempoChanges),
      r.estimated ? secondsText(r.seconds) : "",
      r.estimated ? lengthText(r) : "",
  };
  for (const std::string& f : fields2) {
    out += separator;
    out += f;
  }
  out += '\n';
}

void writeRecordOf(RecordForm form, const std::string& path, const FileResult& result,
                   bool onTerminal, std::string& out) {
  switch (form) {
    case RecordForm::JSON:
      writeJson(path, result, out);
      break;
    case RecordForm::TSV:
      writeDelimited(path, result, true, onTerminal, out);
      break;
    case RecordForm::CSV:
      writeDelimited(path, result, false, onTerminal, out);
      break;
  }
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
    case RunResult::CRASHED:
      return "crashed";
  }
  return "crashed";
}

void writeRecordHeader(RecordForm form, std::string& out) {
  if (form == RecordForm::JSON) {
    return;
  }
  bool first = true;
  for (const char* name : FIELD_NAMES) {
    if (!first) {
      out += form == RecordForm::TSV ? '\t' : ',';
    }
    out += name;
    first = false;
  }
  out += '\n';
}

void writeRecord(RecordForm form, const std::string& path, const FileResult& result,
                 bool onTerminal, std::string& out) {
  const std::size_t start = out.size();
  try {
    writeRecordOf(form, path, result, onTerminal, out);
  } catch (const std::bad_alloc&) {
    // What the run collected is dropped, so that its record fits: an out-of-memory run.
    out.resize(start);
    FileResult dropped;
    dropped.result = RunResult::OUT_OF_MEMORY;
    dropped.headerRead = result.headerRead;
    dropped.header = result.header;
    writeRecordOf(form, path, dropped, onTerminal, out);
  }
}
