#include "text/hex_field.h"

#include <array>

namespace {

constexpr std::uint8_t not_a_digit = 0xff;

// The value of each hexadecimal digit character; not_a_digit for the rest.
constexpr std::array<std::uint8_t, 256> make_digit_table()
{
    std::array<std::uint8_t, 256> table{};
    table.fill(not_a_digit);
    for (int d = 0; d < 10; ++d) {
        table['0' + d] = static_cast<std::uint8_t>(d);
    }
    for (int d = 0; d < 6; ++d) {
        table['a' + d] = static_cast<std::uint8_t>(10 + d);
        table['A' + d] = static_cast<std::uint8_t>(10 + d);
    }
    return table;
}

constexpr std::array<std::uint8_t, 256> hex_digits = make_digit_table();

unsigned digit_value(char c)
{
    // The cast keeps bytes above 127 from becoming negative indexes where char is signed.
    return hex_digits[static_cast<unsigned char>(c)];
}

// White space as the C locale's isspace sees it.
bool is_white_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Eight hexadecimal digits at p, the whole number of a common field, read
// at once into *number; false (and nothing read) unless all eight are there.
bool read_eight_digits(const char *p, const char *end, std::uint32_t *number)
{
    if (end - p < 8) {
        return false;
    }
    std::uint32_t value = 0;
    unsigned any = 0;
    for (int i = 0; i < 8; ++i) {
        unsigned digit = digit_value(p[i]);
        any |= digit;
        value = value * 16u + digit; // of no use unless all eight are digits
    }
    if (any > 15) { // a non-digit's not_a_digit sets the high bits
        return false;
    }
    *number = value;
    return true;
}

} // namespace

const char *read_hex_number(const char *p, const char *end, std::uint32_t *value)
{
    while (p != end && is_white_space(*p)) {
        ++p;
    }
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    bool found = false;
    if (p != end && *p == '0') {
        found = true;
        ++p;
        if (p != end && (*p == 'x' || *p == 'X')) {
            ++p;
        }
    }
    std::uint32_t number = 0;
    if (read_eight_digits(p, end, &number)) {
        found = true;
        p += 8;
    }
    unsigned digit = 0;
    while (p != end && (digit = digit_value(*p)) != not_a_digit) {
        number = number * 16u + digit; // wraps: the low 32 bits are kept
        found = true;
        ++p;
    }
    if (found) {
        *value = negative ? 0u - number : number;
    }
    return p;
}

bool is_texel_word(const char *p, const char *end)
{
    while (p != end && is_white_space(*p)) {
        ++p;
    }
    if (end - p >= 3 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) != not_a_digit) {
        p += 2;
    }
    const char *digits = p;
    while (p != end && *p == '0') {
        ++p;
    }
    const char *significant = p;
    while (p != end && digit_value(*p) != not_a_digit) {
        ++p;
    }
    if (p == digits || p - significant > 8) {
        return false;
    }
    while (p != end && is_white_space(*p)) {
        ++p;
    }
    return p == end;
}

namespace {

// The common field, quickly: blanks, then one to eight digits, "0x" before
// them or not, up to where read_hex_number stopped (so that, past a leading
// digit or "0x", every byte there is a digit).
bool is_plain_texel_word(const char *p, const char *number_end)
{
    while (p != number_end && is_white_space(*p)) {
        ++p;
    }
    std::ptrdiff_t length = number_end - p;
    if (length >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        return length >= 3 && length <= 10;
    }
    return length >= 1 && length <= 8 && digit_value(p[0]) != not_a_digit;
}

// A field as the writers write it, read at once: a blank or none, "0x" or
// none, eight digits and no more; nullptr (and nothing read) for any other,
// which read_hex_number then reads to the same value.
const char *read_written_field(const char *p, const char *end, std::uint32_t *value)
{
    if (p != end && *p == ' ') {
        ++p;
    }
    if (end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
    }
    std::uint32_t number = 0;
    if (!read_eight_digits(p, end, &number)) {
        return nullptr;
    }
    p += 8;
    if (p != end && digit_value(*p) != not_a_digit) {
        return nullptr;
    }
    *value = number;
    return p;
}

} // namespace

std::size_t read_hex_fields(const char *begin, const char *end, std::uint32_t *last_value, std::uint32_t *values)
{
    return read_hex_fields(begin, end, last_value, values, nullptr, nullptr, nullptr);
}

std::size_t read_hex_fields(const char *begin, const char *end, std::uint32_t *last_value, std::uint32_t *values,
                            std::size_t *first_loose, const char **loose_begin, const char **loose_end)
{
    std::uint32_t last = *last_value;
    std::size_t count = 0;
    bool loose_found = first_loose == nullptr;
    const char *p = begin;
    for (;;) {
        const char *field = p;
        const char *number_end = read_written_field(p, end, &last);
        bool plain = number_end != nullptr;
        if (!plain) {
            number_end = read_hex_number(p, end, &last);
        }
        values[count++] = last;
        bool blank_after = true;
        for (p = number_end; p != end && *p != ','; ++p) {
            blank_after = blank_after && is_white_space(*p);
        }
        if (!loose_found && !(blank_after && (plain || is_plain_texel_word(field, number_end))) &&
            !is_texel_word(field, p)) {
            loose_found = true;
            *first_loose = count - 1;
            *loose_begin = field;
            *loose_end = p;
        }
        if (p == end) {
            break;
        }
        ++p;
    }
    if (!loose_found) {
        *first_loose = count;
    }
    *last_value = last;
    return count;
}
