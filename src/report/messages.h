// src/report/messages.h: every fixed text of the report, as the exact code page 932 (Shift_JIS)
// bytes the program writes; the readable text stands above each. Second bytes 5Ch (表, 予, 能) are
// plain bytes at run time.
#pragma once

// "\x1b[33m" "K" "\x1b[37m" "ivora ": the title, its initial in yellow and the rest in white. Into
// a pipe or a file these are the bytes; a terminal gets its own colour in place of the white.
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

// "このMIDIファイルは破壊されている可能性があります。チェックして下さい。(%s)": the number of
// the operation that met the end of the file. No line end.
constexpr char CORRUPT_LINE[] =
    "\x82\xB1\x82\xCCMIDI\x83t\x83@\x83"
    "C\x83\x8B\x82\xCD\x94j\x89\xF3\x82\xB3\x82\xEA\x82\xC4\x82\xA2\x82\xE9\x89\xC2\x94\x5C\x90\xAB"
    "\x82\xAA\x82\xA0\x82\xE8\x82\xDC\x82\xB7\x81"
    "B\x83`\x83"
    "F\x83"
    "b\x83N\x82\xB5\x82\xC4\x89\xBA\x82\xB3\x82\xA2\x81"
    "B(%s)";

// "拍子情報 : %u / %llu 拍子 \n": numerator, then 2 to the power dd.
constexpr char TIME_SIGNATURE_LINE[] = "\x94\x8F\x8Eq\x8F\xEE\x95\xF1 : %u / %llu \x94\x8F\x8Eq \n";
// "拍子情報 : %u / 2^%u 拍子 \n": for dd of 64 or more, whose power has no 64-bit value.
constexpr char TIME_SIGNATURE_POWER_LINE[] =
    "\x94\x8F\x8Eq\x8F\xEE\x95\xF1 : %u / 2^%u \x94\x8F\x8Eq \n";
// "コメント："
constexpr char TEXT_LABEL[] =
    "\x83R\x83\x81\x83\x93\x83g\x81"
    "F";
// "著作権表示："
constexpr char COPYRIGHT_LABEL[] =
    "\x92\x98\x8D\xEC\x8C\xA0\x95\x5C\x8E\xA6\x81"
    "F";
// "タイトル："
constexpr char TITLE_LABEL[] =
    "\x83^\x83"
    "C\x83g\x83\x8B\x81"
    "F";

// "\nノート情報がありません。\n"
constexpr char NO_NOTE_TEXT[] =
    "\n\x83m\x81[\x83g\x8F\xEE\x95\xF1\x82\xAA\x82\xA0\x82\xE8\x82\xDC\x82\xB9\x82\xF1\x81"
    "B\n";
// "\nERROR:タイムベースが不正です。\n"
constexpr char BAD_TIME_BASE_TEXT[] =
    "\nERROR:\x83^\x83"
    "C\x83\x80\x83x\x81[\x83X\x82\xAA\x95s\x90\xB3\x82\xC5\x82\xB7\x81"
    "B\n";
// "\n予想演奏時間は %llu分%02d秒%02dです。\n\n": minutes, seconds, tenths (not hundredths).
constexpr char RESULT_LINE[] =
    "\n\x97\x5C\x91z\x89\x89\x91t\x8E\x9E\x8A\xD4\x82\xCD %llu\x95\xAA%02d\x95"
    "b%02d\x82\xC5\x82\xB7\x81"
    "B\n\n";

// --help: what the program does, its two usage forms, every option, the record fields.
// スタンダードMIDIファイルの演奏時間を予測するプログラムです。
//
// 使い方 : kivora <filename>
//          kivora --json|--tsv|--csv [-r] [-z] [-j N] [--files0-from=F] [--no-progress]
//                 [--no-header] [--md5] <path>...
//
//   <filename>          レポートを表示します：ファイル名、ヘッダ情報、拍子、最初のテキスト、
//                       著作権表示とタイトル、予想演奏時間。
//   --json              レポートの代わりに、ファイルごとのレコードを JSON Lines で出力します。
//   --tsv               レコードを TSV で出力します（最初の行は項目名）。
//   --csv               レコードを CSV で出力します（最初の行は項目名）。
//   -r, --recursive     ディレクトリの下の MIDI ファイル（.mid .midi .smf .kar）を読みます。
//   -z, --archives      アーカイブ（tar、zip、7z など）の中の MIDI ファイルを読みます。
//   -j, --jobs=N        同時に読むファイルの数（1 から 4096、既定は CPU の数）。
//   --files0-from=F     ファイル名を F から読みます（ゼロバイト区切り、- は標準入力）。
//   --no-progress       端末の標準エラーに進み具合を表示しません。
//   --no-header         TSV と CSV の最初の行（項目名）を出力しません。
//   --md5               レコードにファイル全体の MD5 を入れます。
//   --help              この説明を表示します。
//   --version           バージョンを表示します。
//
// レコードの項目 : path status result message format tracks division time_signatures
//                  text copyright title first_note_tick last_end_tick tempo_changes
//                  seconds length member md5 notes last_note_off_tick music_seconds
//                  problems
// 終了ステータス : 0 レポートを表示した（複数のファイルではすべてのレコードが 0）、
//                  1 エラー、255 ファイルを閉じられなかった。
constexpr char HELP_TEXT[] =
    "\x83X\x83^\x83\x93\x83_\x81[\x83hMIDI\x83t\x83@\x83"
    "C\x83\x8B\x82\xCC\x89\x89\x91t\x8E\x9E\x8A\xD4\x82\xF0\x97\x5C\x91\xAA\x82\xB7\x82\xE9\x83v"
    "\x83\x8D\x83O\x83\x89\x83\x80\x82\xC5\x82\xB7\x81"
    "B\n"
    "\n"
    "\x8Eg\x82\xA2\x95\xFB : kivora <filename>\n"
    "         kivora --json|--tsv|--csv [-r] [-z] [-j N] [--files0-from=F] [--no-progress]\n"
    "                [--no-header] [--md5] <path>...\n"
    "\n"
    "  <filename>          "
    "\x83\x8C\x83|\x81[\x83g\x82\xF0\x95\x5C\x8E\xA6\x82\xB5\x82\xDC\x82\xB7\x81"
    "F\x83t\x83@\x83"
    "C\x83\x8B\x96\xBC\x81"
    "A\x83w\x83"
    "b\x83_\x8F\xEE\x95\xF1\x81"
    "A\x94\x8F\x8Eq\x81"
    "A\x8D\xC5\x8F\x89\x82\xCC\x83"
    "e\x83L\x83X\x83g\x81"
    "A\n"
    "                      \x92\x98\x8D\xEC\x8C\xA0\x95\x5C\x8E\xA6\x82\xC6\x83^\x83"
    "C\x83g\x83\x8B\x81"
    "A\x97\x5C\x91z\x89\x89\x91t\x8E\x9E\x8A\xD4\x81"
    "B\n"
    "  --json              \x83\x8C\x83|\x81[\x83g\x82\xCC\x91\xE3\x82\xED\x82\xE8\x82\xC9\x81"
    "A\x83t\x83@\x83"
    "C\x83\x8B\x82\xB2\x82\xC6\x82\xCC\x83\x8C\x83R\x81[\x83h\x82\xF0 JSON Lines "
    "\x82\xC5\x8Fo\x97\xCD\x82\xB5\x82\xDC\x82\xB7\x81"
    "B\n"
    "  --tsv               \x83\x8C\x83R\x81[\x83h\x82\xF0 TSV "
    "\x82\xC5\x8Fo\x97\xCD\x82\xB5\x82\xDC\x82\xB7\x81i\x8D\xC5\x8F\x89\x82\xCC\x8Ds\x82\xCD\x8D"
    "\x80\x96\xDA\x96\xBC\x81j\x81"
    "B\n"
    "  --csv               \x83\x8C\x83R\x81[\x83h\x82\xF0 CSV "
    "\x82\xC5\x8Fo\x97\xCD\x82\xB5\x82\xDC\x82\xB7\x81i\x8D\xC5\x8F\x89\x82\xCC\x8Ds\x82\xCD\x8D"
    "\x80\x96\xDA\x96\xBC\x81j\x81"
    "B\n"
    "  -r, --recursive     \x83"
    "f\x83"
    "B\x83\x8C\x83N\x83g\x83\x8A\x82\xCC\x89\xBA\x82\xCC MIDI \x83t\x83@\x83"
    "C\x83\x8B\x81i.mid .midi .smf .kar\x81j\x82\xF0\x93\xC7\x82\xDD\x82\xDC\x82\xB7\x81"
    "B\n"
    "  -z, --archives      \x83" "A\x81[\x83J\x83" "C\x83u\x81itar\x81" "Azip\x81" "A7z \x82\xC8\x82\xC7\x81j\x82\xCC\x92\x86\x82\xCC MIDI \x83t\x83@\x83" "C\x83\x8B\x82\xF0\x93\xC7\x82\xDD\x82\xDC\x82\xB7\x81" "B\n"
    "  -j, --jobs=N        \x93\xAF\x8E\x9E\x82\xC9\x93\xC7\x82\xDE\x83t\x83@\x83"
    "C\x83\x8B\x82\xCC\x90\x94\x81i1 \x82\xA9\x82\xE7 4096\x81"
    "A\x8A\xF9\x92\xE8\x82\xCD CPU \x82\xCC\x90\x94\x81j\x81"
    "B\n"
    "  --files0-from=F     \x83t\x83@\x83"
    "C\x83\x8B\x96\xBC\x82\xF0 F "
    "\x82\xA9\x82\xE7\x93\xC7\x82\xDD\x82\xDC\x82\xB7\x81i\x83[\x83\x8D\x83o\x83"
    "C\x83g\x8B\xE6\x90\xD8\x82\xE8\x81"
    "A- \x82\xCD\x95W\x8F\x80\x93\xFC\x97\xCD\x81j\x81"
    "B\n"
    "  --no-progress       "
    "\x92[\x96\x96\x82\xCC\x95W\x8F\x80\x83G\x83\x89\x81["
    "\x82\xC9\x90i\x82\xDD\x8B\xEF\x8D\x87\x82\xF0\x95\x5C\x8E\xA6\x82\xB5\x82\xDC\x82\xB9\x82\xF1"
    "\x81"
    "B\n"
    "  --no-header         TSV \x82\xC6 CSV "
    "\x82\xCC\x8D\xC5\x8F\x89\x82\xCC\x8Ds\x81i\x8D\x80\x96\xDA\x96\xBC\x81j"
    "\x82\xF0\x8Fo\x97\xCD\x82\xB5\x82\xDC\x82\xB9\x82\xF1\x81"
    "B\n"
    "  --md5               \x83\x8C\x83R\x81[\x83h\x82\xC9\x83t\x83@\x83"
    "C\x83\x8B\x91S\x91\xCC\x82\xCC MD5 \x82\xF0\x93\xFC\x82\xEA\x82\xDC\x82\xB7\x81"
    "B\n"
    "  --help              "
    "\x82\xB1\x82\xCC\x90\xE0\x96\xBE\x82\xF0\x95\x5C\x8E\xA6\x82\xB5\x82\xDC\x82\xB7\x81"
    "B\n"
    "  --version           "
    "\x83o\x81[\x83W\x83\x87\x83\x93\x82\xF0\x95\x5C\x8E\xA6\x82\xB5\x82\xDC\x82\xB7\x81"
    "B\n"
    "\n"
    "\x83\x8C\x83R\x81[\x83h\x82\xCC\x8D\x80\x96\xDA : path status result message format tracks "
    "division time_signatures\n"
    "                 text copyright title first_note_tick last_end_tick tempo_changes\n"
    "                 seconds length member md5 notes last_note_off_tick music_seconds\n"
    "                 problems\n"
    "\x8FI\x97\xB9\x83X\x83"
    "e\x81[\x83^\x83X : 0 "
    "\x83\x8C\x83|\x81["
    "\x83g\x82\xF0\x95\x5C\x8E\xA6\x82\xB5\x82\xBD\x81i\x95\xA1\x90\x94\x82\xCC\x83t\x83@\x83"
    "C\x83\x8B\x82\xC5\x82\xCD\x82\xB7\x82\xD7\x82\xC4\x82\xCC\x83\x8C\x83R\x81[\x83h\x82\xAA "
    "0\x81j\x81"
    "A\n"
    "                 1 \x83G\x83\x89\x81[\x81"
    "A255 \x83t\x83@\x83"
    "C\x83\x8B\x82\xF0\x95\xC2\x82\xB6\x82\xE7\x82\xEA\x82\xC8\x82\xA9\x82\xC1\x82\xBD\x81"
    "B\n";

// "\nERROR:メモリが足りません。\n": an allocation failed; the run ends at once.
constexpr char OUT_OF_MEMORY_TEXT[] =
    "\nERROR:\x83\x81\x83\x82\x83\x8A\x82\xAA\x91\xAB\x82\xE8\x82\xDC\x82\xB9\x82\xF1\x81"
    "B\n";
// "\nERROR:ファイルを読み込めません。\n": reading the file failed (not its end).
constexpr char READ_ERROR_TEXT[] =
    "\nERROR:\x83t\x83@\x83"
    "C\x83\x8B\x82\xF0\x93\xC7\x82\xDD\x8D\x9E\x82\xDF\x82\xDC\x82\xB9\x82\xF1\x81"
    "B\n";

// A collection's progress line on a terminal's standard error, and its summary line.
// "処理済み %llu ファイル": files done while the names are still coming.
constexpr char PROGRESS_DONE[] =
    "\x8F\x88\x97\x9D\x8D\xCF\x82\xDD %llu \x83t\x83@\x83"
    "C\x83\x8B";
// "処理済み %llu / %llu ファイル": files done of all the names.
constexpr char PROGRESS_DONE_OF[] =
    "\x8F\x88\x97\x9D\x8D\xCF\x82\xDD %llu / %llu \x83t\x83@\x83"
    "C\x83\x8B";
// "  %llu ファイル/秒  経過 %s": files a second, time since the start.
constexpr char PROGRESS_RATE[] =
    "  %llu \x83t\x83@\x83"
    "C\x83\x8B/\x95"
    "b  \x8Co\x89\xDF %s";
// "  残り %s": the time left at the rate so far.
constexpr char PROGRESS_LEFT[] =
    "  \x8E"
    "c\x82\xE8 %s";
// "%llu ファイル : %s  合計演奏時間 %s": files, how many of each result, the total playing time.
constexpr char SUMMARY_LINE[] =
    "%llu \x83t\x83@\x83"
    "C\x83\x8B : %s  \x8D\x87\x8Cv\x89\x89\x91t\x8E\x9E\x8A\xD4 %s";

// Messages about a collection itself, on standard error in the form GNU tools give them: the
// program's name, the fault, and the system's reason.
// "kivora: cannot open '%s' for reading: %s\n": the list of names, and why.
constexpr char LIST_OPEN_FAILED_MESSAGE[] = "kivora: cannot open '%s' for reading: %s\n";
// "kivora: %s: read error: %s\n": the list of names could not be read to its end.
constexpr char LIST_READ_FAILED_MESSAGE[] = "kivora: %s: read error: %s\n";
// "kivora: write error: %s\n": standard output could not take the records.
constexpr char WRITE_FAILED_MESSAGE[] = "kivora: write error: %s\n";
// "kivora: cannot start a worker process: %s\n": not one worker could be started.
constexpr char NO_WORKER_MESSAGE[] = "kivora: cannot start a worker process: %s\n";
// "kivora: memory exhausted\n": the collection itself ran out of memory.
constexpr char COLLECTION_OUT_OF_MEMORY_MESSAGE[] = "kivora: memory exhausted\n";

// Faults of a command line that holds options, each given on standard error after "kivora: "
// and followed by the usage.
constexpr char COMMAND_LINE_FAULT[] = "kivora: %s\n";
constexpr char UNKNOWN_OPTION[] = "unknown option '%s'";
constexpr char AMBIGUOUS_OPTION[] = "option '%s' is ambiguous";
constexpr char OPTION_NEEDS_ARGUMENT[] = "option '%s' requires an argument";
constexpr char OPTION_TAKES_NO_ARGUMENT[] = "option '%s' doesn't allow an argument";
constexpr char OPTION_TWICE[] = "option '%s' given more than once";
constexpr char BAD_JOBS[] = "invalid number of jobs '%s': from 1 to 4096";
constexpr char TWO_FORMS[] = "only one of --json, --tsv and --csv can be given";
constexpr char NO_FORM[] = "one of --json, --tsv and --csv is needed";
constexpr char NO_NAMES[] = "no file names given";
constexpr char NO_MD5[] = "option '--md5' needs a build with OpenSSL's libcrypto";
constexpr char NO_ARCHIVES[] = "option '--archives' needs libarchive: %s";
constexpr char NAMES_WITH_LIST[] = "extra operand '%s': file names cannot be combined with --files0-from";
