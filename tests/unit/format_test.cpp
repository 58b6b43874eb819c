// format_test.cpp -- Display widths of the text table view: the byte forms
// Tcl 8.6 may hold a character in (1 to 4 bytes, a surrogate pair of two
// 3-byte sequences, NUL as C0 80) and the width classes (narrow, wide,
// zero-width), including malformed and truncated sequences.
#include <gtest/gtest.h>

#include <string>

#include "kel_format.h"

namespace {

TEST(FormatDisplayWidth, ByteFormsAndWidthClasses) {
    struct Case {
        std::string bytes;
        int width;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"\xC3\xA9", 1},                  // é, 2 bytes
        {"e\xCC\x81", 1},                 // e + combining acute
        {"\xE6\x97\xA5\xE6\x9C\xAC", 4},  // 日本: wide
        {"\xEF\xBD\x97", 2},              // fullwidth w
        {"\xE2\x80\x8B", 0},              // zero-width space
        {"\xF0\x9F\x98\x80", 2},          // U+1F600 in 4 bytes
        {"\xED\xA0\xBD\xED\xB8\x80", 2},  // U+1F600 as a surrogate pair
        {"\xED\xA0\xBDx", 2},             // a lone high surrogate, then x
        {"\xC0\x80", 1},                  // NUL as Tcl holds it
        {"\xFF", 1},                      // a stray byte
        {"\xE6\x97", 2},                  // a truncated sequence: two stray bytes
        {"\xE0\xB8\x81\xE0\xB8\xB4", 1},  // Thai consonant + combining vowel
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Kel_FormatDisplayWidth(c.bytes.data(), static_cast<int>(c.bytes.size())), c.width)
            << "bytes of length " << c.bytes.size();
    }
}

}  // namespace
