// src/cli/messages.h: the driver's fixed texts, as the exact code page 932 (Shift_JIS) bytes the
// program writes; the readable text stands above each. Second bytes 5Ch (表, 予, 能) are plain
// bytes at run time.
#pragma once

// "\x1b[33m" "K" "\x1b[37m" "ivora ": each word of the title with its initial in yellow, the rest
// in white. The console is left in white.
constexpr char BANNER_TITLE[] = "\x1b[33mK\x1b[37mivora ";
// "KIVORA Version %.2f": the version, printed after the title with no line end.
constexpr char BANNER_VERSION[] = "KIVORA Version %.2f";
// "   %s \n": completes the banner line with the credit.
constexpr char BANNER_CREDIT_LINE[] = "   %s \n";
constexpr char BANNER_CREDIT[] = "Standard MIDI File playing-time estimator";

// "\nスタンダードMIDIファイルの演奏時間を予測するプログラムです。\n"
constexpr char DESCRIPTION_TEXT[] =
    "\n\x83X\x83^\x83\x93\x83_\x81[\x83hMIDI\x83t\x83@\x83"
    "C\x83\x8B\x82\xCC\x89\x89\x91t\x8E\x9E\x8A\xD4\x82\xF0\x97\x5C\x91\xAA\x82\xB7\x82\xE9\x83v"
    "\x83\x8D\x83O\x83\x89\x83\x80\x82\xC5\x82\xB7\x81"
    "B\n";
// "使い方 : A>KIVORA <filename>\n"
constexpr char USAGE_TEXT[] = "\x8Eg\x82\xA2\x95\xFB : A>KIVORA <filename>\n";

// "\nERROR:ファイルがオープンできません。:%s\n": the name as received.
constexpr char OPEN_FAILED_LINE[] =
    "\nERROR:\x83t\x83@\x83"
    "C\x83\x8B\x82\xAA\x83I\x81[\x83v\x83\x93\x82\xC5\x82\xAB\x82\xDC\x82\xB9\x82\xF1\x81"
    "B:%s\n";
// "\nファイル名 : %s\n": the name as received.
constexpr char FILE_NAME_LINE[] =
    "\n\x83t\x83@\x83"
    "C\x83\x8B\x96\xBC : %s\n";

// "\nERROR:これはスタンダードMIDIファイルではありません。(1)\n": fewer than four bytes.
constexpr char NOT_SMF_SHORT_TEXT[] =
    "\nERROR:\x82\xB1\x82\xEA\x82\xCD\x83X\x83^\x83\x93\x83_\x81[\x83hMIDI\x83t\x83@\x83"
    "C\x83\x8B\x82\xC5\x82\xCD\x82\xA0\x82\xE8\x82\xDC\x82\xB9\x82\xF1\x81"
    "B(1)\n";
// "\nERROR:これはスタンダードMIDIファイルではありません。(2)\n": the first four bytes are not
// "MThd".
constexpr char NOT_SMF_MAGIC_TEXT[] =
    "\nERROR:\x82\xB1\x82\xEA\x82\xCD\x83X\x83^\x83\x93\x83_\x81[\x83hMIDI\x83t\x83@\x83"
    "C\x83\x8B\x82\xC5\x82\xCD\x82\xA0\x82\xE8\x82\xDC\x82\xB9\x82\xF1\x81"
    "B(2)\n";

// "\nMIDIファイルのフォーマット %u\n"
constexpr char FORMAT_LINE[] =
    "\nMIDI\x83t\x83@\x83"
    "C\x83\x8B\x82\xCC\x83t\x83H\x81[\x83}\x83"
    "b\x83g %u\n";
// "トラック数　 : %uトラック\n": an ideographic space (81h 40h), then an ASCII blank.
constexpr char TRACK_COUNT_LINE[] =
    "\x83g\x83\x89\x83"
    "b\x83N\x90\x94\x81@ : %u\x83g\x83\x89\x83"
    "b\x83N\n";
// "タイムベース : %u／四分音符\n": a full-width solidus (81h 5Eh).
constexpr char TIME_BASE_LINE[] =
    "\x83^\x83"
    "C\x83\x80\x83x\x81[\x83X : %u\x81^\x8El\x95\xAA\x89\xB9\x95\x84\n";
// "\nこのフォーマットには対応していません。\n"
constexpr char UNSUPPORTED_FORMAT_TEXT[] =
    "\n\x82\xB1\x82\xCC\x83t\x83H\x81[\x83}\x83"
    "b\x83g\x82\xC9\x82\xCD\x91\xCE\x89\x9E\x82\xB5\x82\xC4\x82\xA2\x82\xDC\x82\xB9\x82\xF1\x81"
    "B\n";
