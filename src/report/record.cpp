#include "report/record.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "report/terminal.h"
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
std::string lengthText(const RunRecord& r) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%llu:%02d.%d", static_cast<unsigned long long>(r.minutes),
                r.wholeSeconds, r.tenths);
  return buffer;
}

// The shortest decimal that reads back as the same double, as the JSON library writes it.
std::string secondsText(double seconds) {
  return nlohmann::json(seconds).dump();
}

void put(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
}

nlohmann::json jsonNumber(bool present, uint64_t value) {
  return present ? nlohmann::json(value) : nlohmann::json(nullptr);
}

// A JSON line being written: "{" before its first field, "," before every other.
struct JsonLine {
  bool first = true;
};

// "name":value, each written by the JSON library.
void putJsonField(JsonLine& line, const char* name, const nlohmann::json& value) {
  put((line.first ? "{" : ",") + nlohmann::json(name).dump() + ":" + value.dump());
  line.first = false;
}

// JSON Lines. The time signatures are streamed one by one, however many the file holds.
void writeJson(const RunRecord& r) {
  JsonLine line;
  putJsonField(line, "path", jsonText(true, r.path, false));
  putJsonField(line, "status", r.status);
  putJsonField(line, "result", resultName(r.result));
  putJsonField(line, "message", r.message != nullptr ? nlohmann::json(r.message) : nullptr);
  putJsonField(line, "format", jsonNumber(r.headerRead, r.format));
  putJsonField(line, "tracks", jsonNumber(r.headerRead, r.trackCount));
  putJsonField(line, "division", jsonNumber(r.headerRead, r.division));
  if (!r.tracksRead) {
    putJsonField(line, "time_signatures", nullptr);
  } else {
    put(",\"time_signatures\":[");
    for (std::size_t i = 0; i < r.timeSignatures.size(); ++i) {
      put((i == 0 ? "" : ",") + nlohmann::json(timeSignatureText(r.timeSignatures[i])).dump());
    }
    put("]");
  }
  putJsonField(line, "text", jsonText(r.textSeen[0], r.texts[0], true));
  putJsonField(line, "copyright", jsonText(r.textSeen[1], r.texts[1], true));
  putJsonField(line, "title", jsonText(r.textSeen[2], r.texts[2], true));
  putJsonField(line, "first_note_tick", jsonNumber(r.scanned && r.noteSeen, r.firstNoteTick));
  putJsonField(line, "last_end_tick", jsonNumber(r.scanned, r.lastEndTick));
  putJsonField(line, "tempo_changes", jsonNumber(r.scanned, r.tempoChanges));
  putJsonField(line, "seconds", r.estimated ? nlohmann::json(r.seconds) : nullptr);
  putJsonField(line, "length", r.estimated ? nlohmann::json(lengthText(r)) : nullptr);
  put("}\n");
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

std::string delimitedText(bool tsv, bool present, const std::string& bytes, bool tryCp932) {
  if (!present) {
    return "";
  }
  RecordText t = recordText(bytes, tryCp932);
  std::string field = tsv ? escaped(t, true) : csvQuoted(t.raw ? escaped(t, false) : t.utf8);
  return onTerminal() ? withoutControls(field) : field;
}

std::string delimitedNumber(bool present, uint64_t value) {
  return present ? std::to_string(value) : std::string();
}

// TSV and CSV: the same fields in the same order, escaped and separated as each form wants.
void writeDelimited(const RunRecord& r, bool tsv) {
  const char separator = tsv ? '\t' : ',';
  const std::string fields1[] = {
      delimitedText(tsv, true, r.path, false),
      std::to_string(r.status),
      resultName(r.result),
      r.message != nullptr ? r.message : "",
      delimitedNumber(r.headerRead, r.format),
      delimitedNumber(r.headerRead, r.trackCount),
      delimitedNumber(r.headerRead, r.division),
  };
  for (const std::string& f : fields1) {
    put(f);
    std::putchar(separator);
  }
  for (std::size_t i = 0; i < r.timeSignatures.size(); ++i) {  // blank-separated, never quoted
    if (i > 0) {
      std::putchar(' ');
    }
    put(timeSignatureText(r.timeSignatures[i]));
  }
  const std::string fields2[] = {
      delimitedText(tsv, r.textSeen[0], r.texts[0], true),
      delimitedText(tsv, r.textSeen[1], r.texts[1], true),
      delimitedText(tsv, r.textSeen[2], r.texts[2], true),
      delimitedNumber(r.scanned && r.noteSeen, r.firstNoteTick),
      delimitedNumber(r.scanned, r.lastEndTick),
      delimitedNumber(r.scanned, r.tempoChanges),
      r.estimated ? secondsText(r.seconds) : "",
      r.estimated ? lengthText(r) : "",
  };
  for (const std::string& f : fields2) {
    std::putchar(separator);
    put(f);
  }
  std::putchar('\n');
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

void writeRecordHeader(OutputForm form) {
  if (form != OutputForm::TSV && form != OutputForm::CSV) {
    return;
  }
  bool first = true;
  for (const char* name : FIELD_NAMES) {
    if (!first) {
      std::putchar(form == OutputForm::TSV ? '\t' : ',');
    }
    std::fputs(name, stdout);
    first = false;
  }
  std::putchar('\n');
}

void writeRecord(OutputForm form, const RunRecord& record) {
  switch (form) {
    case OutputForm::JSON:
      writeJson(record);
      break;
    case OutputForm::TSV:
      writeDelimited(record, true);
      break;
    case OutputForm::CSV:
      writeDelimited(record, false);
      break;
    case OutputForm::REPORT:
      break;
  }
}
