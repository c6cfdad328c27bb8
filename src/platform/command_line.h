// The command tail WinMain receives, cut from the process's command line by
// the start-up code's rule, apart from any system call so that every
// platform's start-up code and the tests share it.
//
// The program's name comes first. A name that begins with a double quote ends
// after the next double quote; inside it a byte that leads a double-byte
// character of the ANSI code page is stepped over together with the byte
// after it. Any other name ends at the first byte not above the space code
// (32). Every byte from 1 to 32 after the name is skipped; whatever follows
// (quotes, further words, trailing blanks) is the tail.
#pragma once

// Whether a byte leads a double-byte character in the ANSI code page.
using lead_byte_test = bool (*)(unsigned char byte);

// The tail of `command_line`: a pointer into it, at its terminating zero when
// there is no tail.
const char *command_tail_of(const char *command_line, lead_byte_test is_lead_byte);

// `text` with its leading bytes from 1 to 32 left off.
const char *skip_blank_bytes(const char *text);
