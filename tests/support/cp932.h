// tests/support/cp932.h: turns expected texts written in UTF-8 into the code page 932 bytes the
// program must print, with the C library's iconv, so that no expected byte is copied from the code.
#pragma once

#include <string>

// Aborts if iconv has no CP932 or a character has no code page 932 form.
std::string cp932(const std::string& utf8);

// The other way: code page 932 bytes as UTF-8. Aborts where a byte does not decode.
std::string utf8FromCp932(const std::string& bytes);

// The bytes as spaced hex pairs, for messages on a mismatch.
std::string hexDump(const std::string& bytes);
