/*
 * Runs the string helpers IsDigits, DigitsToInt, SubStr, StrPos and Left over tables of inputs and
 * expected results. Rows are checked with non-fatal EXPECT macros, so one bad row does not hide
 * the next, and SCOPED_TRACE puts the row's input into the failure text. Offsets differ between
 * helpers: SubStr counts its start from 0, while StrPos answers from 1 and keeps 0 for "not
 * found".
 */
#include <gtest/gtest.h>

#include <climits>

#include "TVCommonUnit.h"
#include "TVErrors.h"

TEST(IsDigits, Cases) {
    struct Case { const char* text; bool want; };
    // Only the characters matter, not the range: twenty nines pass although they exceed an int.
    const Case cases[] = {
        {"", false}, {"0", true}, {"007", true}, {"12a", false}, {"-5", false},
        {" 1", false}, {"1 ", false}, {"+1", false}, {"99999999999999999999", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(IsDigits(c.text), c.want);
    }
}

TEST(DigitsToInt, Cases) {
    struct Case { const char* text; int want; };
    // Text with a non-digit gives 0 instead of an error, so a result of 0 does not tell "12a" from
    // "0".
    const Case cases[] = {
        {"007", 7}, {"-5", 0}, {"12a", 0}, {"", 0}, {"0", 0},
        {"2147483647", 2147483647},
        {"00000000000000000002147483647", 2147483647},  // leading zeros do not count towards the limit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DigitsToInt(c.text), c.want);
    }
}

TEST(DigitsToInt, BeyondInt32FailsWithTheConversionError) {
    for (const char* text : {"2147483648", "4294967296", "99999999999999999999999999"}) {
        SCOPED_TRACE(text);
        try {
            DigitsToInt(text);
            ADD_FAILURE() << "no error";
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.what(), "'" + std::string(text) + "' is not a valid integer value");
        }
    }
}

TEST(SubStr, Cases) {
    struct Case { const char* text; int start, count; const char* want; };
    // With count 0, a negative start takes that many characters from the end (-2 gives "ef"); with
    // a positive count it acts as start 0. The INT_MIN and INT_MAX rows catch int overflow from
    // negating start or adding count to it.
    const Case cases[] = {
        {"abcdef", 2, 3, "cde"},
        {"abcdef", -2, 0, "ef"},
        {"abcdef", -10, 0, "abcdef"},
        {"abcdef", 4, 10, "ef"},
        {"abcdef", 6, 1, ""},         // start at the end
        {"abcdef", 1, 0, ""},
        {"abcdef", -2, 3, "abc"},     // start before the beginning keeps the count
        {"abcdef", 0, -1, ""},
        {"abcdef", -1, -1, ""},
        {"abcdef", 0, 0, ""},
        {"abcdef", 7, 2, ""},
        {"abcdef", INT_MIN, 0, "abcdef"},
        {"abcdef", INT_MAX, INT_MAX, ""},
        {"abcdef", 1, INT_MAX, "bcdef"},
        {"", -1, 0, ""},
        {"", 0, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " " << c.start << " " << c.count);
        EXPECT_EQ(SubStr(c.text, c.start, c.count), c.want);
    }
}

TEST(StrPos, Cases) {
    struct Case { const char* haystack; const char* needle; int want; };
    const Case cases[] = {
        {"abcabc", "c", 3}, {"abc", "", 0}, {"", "a", 0}, {"", "", 0},
        {"abcabc", "bca", 2}, {"abc", "abcd", 0}, {"abc", "abc", 1}, {"abc", "x", 0},
        {"a:12;", ";", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.haystack << " / " << c.needle);
        EXPECT_EQ(StrPos(c.haystack, c.needle), c.want);
    }
}

TEST(Left, Cases) {
    struct Case { const char* text; int count; const char* want; };
    const Case cases[] = {
        {"abc", 5, "abc"}, {"abc", -1, ""}, {"abc", 0, ""}, {"abc", 2, "ab"},
        {"abc", INT_MAX, "abc"}, {"", 3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " " << c.count);
        EXPECT_EQ(Left(c.text, c.count), c.want);
    }
}

TEST(Left, KeepsEmbeddedNulBytes) {
    // The explicit length is needed: built from the bare literal, the string would stop at the NUL
    // and hold just "a".
    const std::string text("a\0b;", 4);
    EXPECT_EQ(Left(text, 3), std::string("a\0b", 3));
}
