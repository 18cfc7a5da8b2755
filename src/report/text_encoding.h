// src/report/text_encoding.h: what the bytes of a text are: UTF-8, or code page 932 that converts
// to UTF-8. The terminal view and the records both decide by these.
#pragma once

#include <cstddef>
#include <string>

// Well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates or values past
// U+10FFFF.
bool isUtf8(const std::string& s);

// The length of the well-formed UTF-8 character at s[i], or 0 where none starts there.
std::size_t utf8CharLength(const std::string& s, std::size_t i);

// Converts code page 932 bytes to UTF-8 a piece at a time, so that no copy of a long text is made
// whole. Each call fills out with the next piece (at most about 64 KB); false where a byte does
// not decode or iconv has no code page 932.
struct Cp932Decoder {
  const char* next = nullptr;  // the bytes still to convert
  std::size_t left = 0;
};
void startCp932(Cp932Decoder& decoder, const std::string& in);
// True with the next piece in out (empty once all is converted); false on a byte that does not
// decode.
bool nextUtf8Piece(Cp932Decoder& decoder, std::string& out);

// True when every byte of the text decodes as code page 932; converts it without keeping it.
bool decodesAsCp932(const std::string& text);

// The whole UTF-8 form of code page 932 bytes; false where a byte does not decode.
bool cp932ToUtf8(const std::string& in, std::string& out);
