// The program's message texts, stored in code page 932 (Shift-JIS) exactly as
// the narrow message box receives them.
#pragma once

// "形式不明" (format not recognised): caption of the usage message.
inline constexpr char usage_caption[] = "\x8c\x60\x8e\xae\x95\x73\x96\xbe";
inline constexpr char usage_text[] = "Quenvar [fname]\n fname := *.csv|*.dsm|*.png\n";

// "ファイルエラー" (file error): text and caption of the file-error message,
// and caption of the width-limit message.
inline constexpr char file_error_text[] = "\x83\x74\x83\x40\x83\x43\x83\x8b\x83\x47\x83\x89\x81\x5b";

// "横幅が512を超えました" (the width exceeds 512).
inline constexpr char width_limit_text[] = "\x89\xa1\x95\x9d\x82\xaa"
                                           "512"
                                           "\x82\xf0\x92\xb4\x82\xa6\x82\xdc\x82\xb5\x82\xbd";
