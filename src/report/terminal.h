// src/report/terminal.h: the report's bytes on their way to standard output. Into a pipe or a
// file they are exactly the program's: code page 932 fixed texts, the file's own texts and name as
// they are. On a terminal whose locale is UTF-8 the same characters are shown in UTF-8, and on any
// terminal the file's texts and name cannot send control characters to it.
#pragma once

#include <string>

// Looks once at standard output and, for a terminal, at the locale (LC_CTYPE from the
// environment). Call before the first print.
void startTerminal();

// printf of a fixed text (code page 932) as format; the arguments are inserted as they are.
void printFixed(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A fixed text with no conversions in it.
void printFixedText(const char* text);

// "%s %s\n": a fixed label, then a text from the MIDI file, which holds no zero byte.
void printFileText(const char* label, const std::string& text);

// A fixed text whose one "%s" is a file name; on a terminal the name's controls are shown as '?'.
void printWithName(const char* format, const char* name);

// The banner's title with its colour sequences: exact into a pipe or a file; on a terminal white
// is the terminal's own colour, and with NO_COLOR or TERM=dumb there are no sequences at all.
void printBannerText(const char* text);

// True when standard output is a terminal.
bool onTerminal();

// A status line on standard error, code page 932, in UTF-8 on a UTF-8 terminal: drawn over the
// previous one (a carriage return, blanks over what is left of it); final ends it with a line end.
void printStatusLine(const std::string& text, bool final);
