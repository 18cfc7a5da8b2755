// src/report/text_encoding.h: what the bytes of a text are: UTF-8, or code page 932 that converts
// to UTF-8. The terminal view and the records both decide by these.
#pragma once

#include <cstddef>
#include <cwchar>
#include <string>

// Well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates or values past
// U+10FFFF.
bool isUtf8(const std::string& s);

// The length of the well-formed UTF-8 character at s[i], or 0 where none starts there.
std::size_t utf8CharLength(const std::string& s, std::size_t i);

// Hands the UTF-8 form of code page 932 bytes to take a piece at a time (at most about 64 KB, of
// whole characters), so that no copy of a long text is made whole, and says whether every byte
// decoded (the pieces before a byte that does not are handed on). context goes to take as it is.
bool eachUtf8Piece(const std::string& cp932, void (*take)(const std::string& piece, void* context),
                   void* context);

// True when every byte of the text decodes as code page 932; converts it without keeping it.
bool decodesAsCp932(const std::string& text);

// The whole UTF-8 form of code page 932 bytes; false where a byte does not decode.
bool cp932ToUtf8(const std::string& in, std::string& out);

// What the bytes of a text from outside (a MIDI file's text, a name) are, decided once for all the
// ways it is written: UTF-8 as it is; else, where code page 932 is to be tried, code page 932 that
// converts whole; else bytes that are no text.
enum class TextForm { UTF8, CP932, RAW };
TextForm textFormOf(const std::string& text, bool tryCp932);

// The character at s[i] in the locale's encoding (mbrtowc): its length, with wc, or 0 where no
// character starts there, which counts as one byte and starts state afresh.
std::size_t nextLocaleChar(const std::string& s, std::size_t i, std::mbstate_t& state, wchar_t& wc);
