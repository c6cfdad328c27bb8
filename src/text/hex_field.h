// Hexadecimal fields of the text formats: numbers read the way a "%x"
// conversion of C's formatted input reads them, fields separated by ",".
#pragma once

#include <cstddef>
#include <cstdint>

// Reads the number at the start of [p, end) as "%x" does: white space is
// passed over, then an optional "+" or "-", an optional "0x" or "0X" and
// hexadecimal digits in either case. A "0" before the "x" is a number of its
// own, so "0x" with no digit after it reads as 0. Only the low 32 bits of a
// longer number count, and "-" gives the two's complement.
//
// When a number stands there it goes to *value; otherwise *value is left as it
// was, which is how a field without a number repeats the last value read.
// Returns where reading stopped: past the digits, or at the first character
// that does not fit.
const char *read_hex_number(const char *p, const char *end, std::uint32_t *value);

// Whether [p, end) is one texel word as the writer and a careful hand write
// it: white space, an optional "0x" or "0X", hexadecimal digits whose value
// fits 32 bits, white space, and nothing else. A field "%x" reads all the
// same but is not a word (no number, a sign, text after the number, more
// than 32 bits) is where a hand-written line went wrong.
bool is_texel_word(const char *p, const char *end);

// Reads every field of [begin, end), cut at each ",", into values[0] on:
// each field's number, or the last number read before it when it holds none.
// *last_value carries that last number in and out, across lines. Returns the
// field count, 1 + the number of ","; `values` must hold (end - begin) + 1
// words. With `first_loose`, the index of the first field that is not a
// texel word goes there (the field count when every field is one), and
// `loose_begin`, `loose_end` get that field's bounds.
std::size_t read_hex_fields(const char *begin, const char *end, std::uint32_t *last_value, std::uint32_t *values);
std::size_t read_hex_fields(const char *begin, const char *end, std::uint32_t *last_value, std::uint32_t *values,
                            std::size_t *first_loose, const char **loose_begin, const char **loose_end);
