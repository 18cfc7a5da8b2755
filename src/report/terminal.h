// src/report/terminal.h: the report's bytes on their way to standard output. Into a pipe or a
// file they are exactly the program's: code page 932 fixed texts, the file's own texts and name as
// they are. On a terminal whose locale is UTF-8 the same characters are shown in UTF-8, and on any
// terminal the file's texts and name cannot send control characters to it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// Where the report goes and what it goes to, looked at once before anything is written; a pipe or
// a file leaves the flags all false.
struct Terminal {
  std::FILE* out = stdout;     // the report's stream
  std::FILE* err = stderr;     // the stream for messages about the run itself
  bool terminal = false;       // standard output is a terminal
  bool utf8 = false;           // ... whose locale is UTF-8
  bool colour = false;         // ... and neither NO_COLOR (set and not empty) nor TERM=dumb
  bool errorTerminal = false;  // standard error is a terminal
  bool utf8Locale = false;     // LC_CTYPE is UTF-8, looked at when either is a terminal
  bool sameTerminal = false;   // standard output and standard error are one terminal
};

// Looks at standard output and standard error and, for a terminal, at the locale (LC_CTYPE from
// the environment); the streams are stdout and stderr.
Terminal lookAtTerminal();

// printf of a fixed text (code page 932) as format; the arguments are inserted as they are.
void printFixed(const Terminal& terminal, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// A fixed text with no conversions in it.
void printFixedText(const Terminal& terminal, const char* text);

// "%s %s\n": a fixed label, then a text from the MIDI file, which holds no zero byte.
void printFileText(const Terminal& terminal, const char* label, const std::string& text);

// A fixed text whose one "%s" is a file name; on a terminal the name's controls are shown as '?'.
void printWithName(const Terminal& terminal, const char* format, const char* name);

// The banner's title with its colour sequences: exact into a pipe or a file; on a terminal white
// is the terminal's own colour, and with NO_COLOR or TERM=dumb there are no sequences at all.
void printBannerText(const Terminal& terminal, const char* text);

// A fixed text as the terminal's locale shows it: UTF-8 where it is, else the bytes themselves.
std::string shownFixed(bool utf8, const char* text);

// Outside text (a file's text, a file name) made harmless for a terminal: each control of the
// locale's encoding (C0, DEL, C1), and each byte 80h-9Fh that belongs to no character of it, as
// '?'. Other bytes that do not decode are kept.
std::string withControlsShown(const std::string& s);
