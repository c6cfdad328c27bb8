// The field parser against the C library's own "%x" conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "text/hex_field.h"

namespace {

// Two different starting values tell "no number" (value left as it was)
// apart from a number that happens to equal one of them.
constexpr std::uint32_t first_marker = 0x5eed0001;
constexpr std::uint32_t second_marker = 0xa11ce002;

// `value` is 0 whenever `found` is false; it carries no meaning then, and the comparison below
// skips it.
struct parse_result {
    bool found;
    std::uint32_t value;
};

// Parses the field twice into targets that start out different. A number overwrites both, so the
// field counts as empty-handed only when both markers survive. The field "5eed0001" leaves `first`
// equal to its marker but turns `second` into 0x5eed0001, and is still reported as found.
parse_result parse_with_ours(const std::string &field)
{
    std::uint32_t first = first_marker;
    std::uint32_t second = second_marker;
    read_hex_number(field.data(), field.data() + field.size(), &first);
    read_hex_number(field.data(), field.data() + field.size(), &second);
    if (first == first_marker && second == second_marker) {
        return {false, 0};
    }
    // Both runs read the same text, so unequal results mean that one target was left alone or that
    // its old value leaked into the number.
    EXPECT_EQ(first, second) << "[" << field << "]";
    return {true, first};
}

// The reference result. sscanf returns 1 for a converted number, 0 for text that does not match
// and EOF when the input ends first, as with "" or a lone space; testing for anything but 1 covers
// the last two alike.
parse_result parse_with_sscanf(const std::string &field)
{
    unsigned value = 0;
    if (std::sscanf(field.c_str(), "%x", &value) != 1) {
        return {false, 0};
    }
    return {true, static_cast<std::uint32_t>(value)};
}

// Whether a number was found is compared first, and the values only when both sides have one. The
// brackets in the message make leading and trailing blanks visible.
void expect_same_as_sscanf(const std::string &field)
{
    parse_result ours = parse_with_ours(field);
    parse_result theirs = parse_with_sscanf(field);
    EXPECT_EQ(ours.found, theirs.found) << "[" << field << "]";
    if (ours.found && theirs.found) {
        EXPECT_EQ(ours.value, theirs.value) << std::hex << "[" << field << "]";
    }
}

TEST(hex_field, agrees_with_sscanf_on_tricky_fields)
{
    // No expected values are listed because sscanf supplies them. The fields probe the edges of
    // the syntax: blanks before the number, lone and doubled signs, a prefix without digits, a
    // repeated prefix, and characters that end a number.
    const char *const fields[] = {
        "",
        " ",
        "\t\r\n",
        "\v\f7",
        "0",
        "1",
        "10",
        "ff0000ff",
        "FF00FF00",
        "0xff0000ff",
        "0XaBcD",
        "0x",
        "0X",
        "0xg",
        "0xx",
        "00x5",
        "0x0x5",
        "-",
        "+",
        "-0x",
        "+0x",
        "-0xg",
        "  -ff",
        "-1",
        "+1",
        "+-1",
        "--1",
        "- 1",
        "0x 1",
        " 0x1 ",
        "x1",
        "g",
        ",5",
        "5,6",
        "\"5\"",
        "1 2",
        "0x-1",
        "-0",
        "ffffffff",
        "-ffffffff",
#ifndef _WIN32 // the Windows C library clamps these; see overflowing_fields_keep_their_low32_bits
        "100000000",
        "123456789abcdef0",
        "-123456789abcdef0",
        "fffffffffffffff",
#endif
    };
    for (const char *field : fields) {
        expect_same_as_sscanf(field);
    }
}

// Numbers longer than 32 bits keep their low 32 bits, "-" negating them.
// glibc's "%x" does the same; the Windows C library clamps such a number to
// ffffffff instead, so there the rule alone is checked.
TEST(hex_field, overflowing_fields_keep_their_low32_bits)
{
    struct long_field {
        const char *text;
        std::uint32_t value;
    };
    // The last eight hex digits decide the result. "-123456789abcdef0" keeps 9abcdef0 and negates
    // it to 0x65432110; "-100000001" keeps 1, which becomes 0xffffffff.
    const long_field fields[] = {
        {"100000000", 0},
        {"123456789abcdef0", 0x9abcdef0},
        {"-123456789abcdef0", 0u - 0x9abcdef0u},
        {"fffffffffffffff", 0xffffffff},
        {"1ffffffff", 0xffffffff},
        {"-100000001", 0xffffffff},
    };
    for (const long_field &field : fields) {
        parse_result ours = parse_with_ours(field.text);
        EXPECT_TRUE(ours.found) << field.text;
        EXPECT_EQ(ours.value, field.value) << field.text;
#ifndef _WIN32
        expect_same_as_sscanf(field.text);
#endif
    }
}

TEST(hex_field, agrees_with_sscanf_on_random_short_fields)
{
    // Mostly blanks, signs, zeros and x, so that short random fields often hit a broken prefix or
    // sign; g, the comma and the quote stand for characters that end a number.
    static const char alphabet[] = " \t\r\n+-0xXaAfFgG9,\"";
    // The fixed seed repeats the same fields on every run with one standard library. Another
    // library may turn the same engine output into different lengths and letters.
    std::mt19937 random(20240611);
    std::uniform_int_distribution<std::size_t> length(0, 7);
    // `sizeof` counts the terminating null and both bounds are inclusive, so the last letter has
    // index size - 2.
    std::uniform_int_distribution<std::size_t> letter(0, sizeof alphabet - 2);
    for (int round = 0; round < 200000; ++round) {
        std::string field(length(random), ' ');
        for (char &c : field) {
            c = alphabet[letter(random)];
        }
        expect_same_as_sscanf(field);
        // A failed EXPECT does not end the test; without this check one fault could be reported up
        // to 200,000 times.
        if (HasFailure()) {
            return;
        }
    }
}

// Fields about eight digits long, mostly digits, so that a run of eight
// digits is there in some and broken by another character in others.
TEST(hex_field, agrees_with_sscanf_on_random_fields_near_eight_digits)
{
    static const char alphabet[] = "0123456789abcdefABCDEF0123456789 -x,g";
    std::mt19937 random(8);
#ifdef _WIN32 // the Windows C library clamps longer numbers; see overflowing_fields_keep_their_low32_bits
    std::uniform_int_distribution<std::size_t> length(6, 8);
#else
    std::uniform_int_distribution<std::size_t> length(6, 14);
#endif
    std::uniform_int_distribution<std::size_t> letter(0, sizeof alphabet - 2);
    std::uniform_int_distribution<int> coin(0, 1);
    for (int round = 0; round < 200000; ++round) {
        std::string field(length(random), ' ');
        for (char &c : field) {
            c = alphabet[letter(random)];
        }
        if (coin(random) == 1) {
            field.insert(0, " 0x");
        }
        expect_same_as_sscanf(field);
        if (HasFailure()) {
            return;
        }
    }
}

// Only the low 32 bits of a long number count, "-" negating them. The C
// library agrees up to the width of its own intermediate value and then
// saturates, so long numbers are checked against the rule itself.
TEST(hex_field, long_numbers_keep_their_low32_bits)
{
    static const char digits[] = "0123456789abcdefABCDEF";
    std::mt19937 random(7);
    std::uniform_int_distribution<std::size_t> length(1, 40);
    std::uniform_int_distribution<std::size_t> digit(0, sizeof digits - 2);
    std::uniform_int_distribution<int> coin(0, 1);
    for (int round = 0; round < 20000; ++round) {
        std::string number(length(random), '0');
        for (char &c : number) {
            c = digits[digit(random)];
        }
        bool negative = coin(random) == 1;
        std::string field = std::string(negative ? " -" : " +") + (coin(random) == 1 ? "0x" : "") + number;
        // Eight hex digits are exactly 32 bits, so the digits before them cannot affect the
        // result, and strtoul cannot overflow on what is left even where unsigned long has 32
        // bits.
        std::string low_digits = number.size() > 8 ? number.substr(number.size() - 8) : number;
        auto low = static_cast<std::uint32_t>(std::strtoul(low_digits.c_str(), nullptr, 16));
        parse_result ours = parse_with_ours(field);
        ASSERT_TRUE(ours.found) << field;
        // Unsigned subtraction wraps modulo 2^32: a low part of 1 negates to 0xffffffff, and 0
        // stays 0.
        ASSERT_EQ(ours.value, negative ? 0u - low : low) << field;
        // An unsigned long holds two hex digits a byte: 16 digits where it has 8 bytes, 8 where it
        // has 4. Up to that length sscanf does not saturate and can be compared too.
        if (number.size() <= 2 * sizeof(unsigned long)) {
            expect_same_as_sscanf(field);
        }
    }
}

// `last_before` is the value carried in, used by fields without a number until one is found. The
// final entry of `values` is also the value expected to be carried out, so the list must not be
// empty.
struct fields_case {
    const char *text;
    std::uint32_t last_before;
    std::vector<std::uint32_t> values;
};

TEST(hex_field, splits_at_every_comma_and_repeats_the_last_value)
{
    // In the row that starts with 9, "x" has no number and repeats 9, "5" gives 5, the quoted 6
    // and the lone "-" repeat 5, and "0x" counts as the number 0. In "1 2,3" the 2 is skipped,
    // since a field yields one value.
    const fields_case cases[] = {
        {"1,2,3", 0, {1, 2, 3}},
        {"", 7, {7}},
        {"\n", 7, {7}},
        {",,", 7, {7, 7, 7}},
        {"1,2,", 0, {1, 2, 2}},
        {" 1 , 2 ,3\r\n", 0, {1, 2, 3}},
        {"x,5,\"6\",-,0x", 9, {9, 5, 5, 5, 0}},
        {"1 2,3", 0, {1, 3}},
        {"10,0x10,-10", 0, {0x10, 0x10, 0xfffffff0}},
        {"ff0000ff,0xff00ff00", 0, {0xff0000ff, 0xff00ff00}},
    };
    for (const fields_case &c : cases) {
        std::string text = c.text;
        // A text of n characters has at most n commas and so at most n + 1 fields; even the empty
        // text has one. The filler makes a slot that was counted but not written stand out.
        std::vector<std::uint32_t> values(text.size() + 1, 0xdeadbeef);
        std::uint32_t last = c.last_before;
        std::size_t count = read_hex_fields(text.data(), text.data() + text.size(), &last, values.data());
        values.resize(count);
        EXPECT_EQ(values, c.values) << "[" << c.text << "]";
        EXPECT_EQ(last, c.values.back()) << "[" << c.text << "]";
    }
}

// Lines near the written shape (" 0x" and eight digits, or eight digits
// alone), read whole, agree field by field with read_hex_number and
// is_texel_word on the fields cut at each ",": the quick read of a written
// field is the same reading.
TEST(hex_field, lines_near_the_written_shape_read_as_field_by_field)
{
    static const char alphabet[] = "0123456789abcdefABCDEF0123456789 x,-\n";
    std::mt19937 random(11);
    std::uniform_int_distribution<std::size_t> length(0, 40);
    std::uniform_int_distribution<std::size_t> letter(0, sizeof alphabet - 2);
    std::uniform_int_distribution<int> shape(0, 3);
    for (int round = 0; round < 100000; ++round) {
        std::string text;
        for (int field = 0; field < 3; ++field) {
            text += field == 0 ? "" : ",";
            int kind = shape(random);
            text += kind == 0 ? " 0x" : kind == 1 ? "" : kind == 2 ? "0X" : "  ";
            std::size_t letters = kind == 3 ? length(random) % 12 : 8 + length(random) % 3 - 1;
            for (std::size_t i = 0; i < letters; ++i) {
                text += alphabet[letter(random)];
            }
        }
        std::vector<std::uint32_t> values(text.size() + 1, 0);
        std::uint32_t last = 0x12345678;
        std::size_t loose = 0;
        const char *loose_begin = nullptr;
        const char *loose_end = nullptr;
        const char *begin = text.data();
        const char *end = begin + text.size();
        std::size_t count = read_hex_fields(begin, end, &last, values.data(), &loose, &loose_begin, &loose_end);

        std::uint32_t expected_last = 0x12345678;
        std::size_t expected_loose = std::string::npos;
        std::size_t index = 0;
        for (const char *field = begin;; ++index) {
            const char *field_end = std::find(field, end, ',');
            read_hex_number(field, field_end, &expected_last);
            ASSERT_LT(index, count) << "[" << text << "]";
            ASSERT_EQ(values[index], expected_last) << "field " << index << " of [" << text << "]";
            if (expected_loose == std::string::npos && !is_texel_word(field, field_end)) {
                expected_loose = index;
            }
            if (field_end == end) {
                break;
            }
            field = field_end + 1;
        }
        ASSERT_EQ(count, index + 1) << "[" << text << "]";
        ASSERT_EQ(loose, expected_loose == std::string::npos ? count : expected_loose) << "[" << text << "]";
    }
}

} // namespace
