// src/report/record.h: one run as a record for scripts: JSON Lines, TSV or CSV, always one whole,
// well-formed line (CSV: one record, quoted where it must be) in UTF-8, formatted from the run's
// result. The fields stand once, in record.cpp's FIELDS: a name and how its value is had; the
// header line and every form walk that table.
#pragma once

#include <cstdio>
#include <string>

#include "file/read_file.h"

enum class RecordForm { JSON, TSV, CSV };

// The record's name of a result ("ok", "damaged", ...).
const char* resultName(RunResult result);

// The shortest decimal that reads back as the same double, laid out as the JSON library lays out
// a double: plain with a point up to 15 digits before it and from 0.0001 on, else d.ddde+XX. The
// form of seconds and music_seconds in every record.
std::string secondsText(double seconds);

// The TSV and CSV header line of the field names; nothing for JSON.
void writeRecordHeader(RecordForm form, std::FILE* out);

// The record of the file named path as one line (JSON, TSV) or one RFC 4180 record (CSV), written
// to out a piece at a time, so that a long text is never copied whole. member names the member of
// the archive path that was read, as the archive holds it; null for a file read whole and for an
// archive's own record. On a terminal a field's control characters are shown as '?'.
void writeRecord(RecordForm form, const std::string& path, const FileResult& result,
                 bool onTerminal, std::FILE* out, const std::string* member = nullptr);
