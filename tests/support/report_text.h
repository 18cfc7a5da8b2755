// tests/support/report_text.h: the report's lines as a reader sees them, in UTF-8. Tests of piped
// output turn them into code page 932 (cp932), tests on a UTF-8 terminal compare them as they are.
#pragma once

#include <string>

const std::string BANNER_TEXT =
    "\x1b[33mK\x1b[37mivora KIVORA Version 0.10   Standard MIDI File playing-time estimator \n";

inline std::string fileLineText(const std::string& name) {
  return "\nファイル名 : " + name + "\n";
}

inline std::string summaryText(unsigned format, unsigned tracks, unsigned division) {
  return "\nMIDIファイルのフォーマット " + std::to_string(format) +
         "\nトラック数　 : " + std::to_string(tracks) +
         "トラック\nタイムベース : " + std::to_string(division) + "／四分音符\n";
}

inline std::string resultText(const std::string& minutes, const std::string& seconds,
                              const std::string& tenths) {
  return "\n予想演奏時間は " + minutes + "分" + seconds + "秒" + tenths + "です。\n\n";
}
