/*
 * relationtext_test.cpp -- The in-place scanner and the one-pass generator
 * against the general parser and generator, on random texts: what the
 * scanner accepts it reads exactly as the general path does (same tuples,
 * same order, same strings), and the generator writes the general path's
 * bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kel_fastpath.h"
#include "kel_relationobj.h"
#include "kel_relationtext.h"
#include "kel_unit.h"

namespace {

// Texts are assembled from the tables below as Tcl lists, then given to both paths. The general
// path is reached by clearing the global kelFastPaths.textScanner around a conversion, so each
// place that clears it must put the saved value back. One test compares the scanner with the
// general parser through canonical strings, one lists texts the scanner must decline, and one
// compares the two generators on relations that parsed. A null from the scanner or the one-pass
// generator means "not taken", which is no error by itself.
const char *const names[] = {"a", "b c", "x_1", "\xc3\xa9", "d{e}f", "g#", "#h", "{", "q\"r"};
const char *const types[] = {"int", "string", "double", "long", "wideInt", "boolean", "list"};
// Several entries spell one number, such as 0x10 and 16, or " 7 " and 0o7, so tuples with
// different text can hold equal values. The empty string is no integer and makes the text an
// error.
const char *const ints[] = {"1", "0x10", "16", " 7 ", "+3", "", "0o7", "-0", "42"};
// 1e2, 100.0 and 100 are one value in three spellings, and 0.0 equals -0.0 although the two print
// differently.
const char *const doubles[] = {"0.0", "-0.0", "1e2", "100.0", "100", "2.5", "", "-3"};
const char *const booleans[] = {"1", "0", "yes", "no", "true", "off", ""};
const char *const strings[] = {
    "",     "a",    "a b", "{",   "}", "\"",    "#x",  "x#", "\xc3\xa9t\xc3\xa9",
    "a{b}", "x\ty", "$v",  "[x]", ";", "{a} b", "abc", "\\"};

template <size_t N>
const char *pick(std::mt19937 &rng, const char *const (&table)[N]) {
    // The distribution includes both ends, so the upper bound is N - 1; N would read past the
    // table.
    return table[std::uniform_int_distribution<size_t>(0, N - 1)(rng)];
}

/* A random relation text, quoted by Tcl's own list functions, with random
 * separators and attribute orders; it may hold errors (duplicates, bad
 * values) but is always a well-formed list. */
std::string randomText(std::mt19937 &rng) {
    Tcl_Obj *heading = Tcl_NewListObj(0, nullptr);
    int degree = std::uniform_int_distribution<int>(1, 3)(rng);
    std::vector<std::string> attrNames, attrTypes;
    // Draws again until the names differ. This ends because degree is at most 3 and the table
    // holds more distinct names than that.
    while (static_cast<int>(attrNames.size()) < degree) {
        std::string name = pick(rng, names);
        bool seen = false;
        for (const std::string &n : attrNames) seen |= n == name;
        if (seen) continue;
        attrNames.push_back(name);
        attrTypes.push_back(pick(rng, types));
        Tcl_ListObjAppendElement(nullptr, heading, Tcl_NewStringObj(name.c_str(), -1));
        Tcl_ListObjAppendElement(nullptr, heading, Tcl_NewStringObj(attrTypes.back().c_str(), -1));
    }
    Tcl_Obj *body = Tcl_NewListObj(0, nullptr);
    int count = std::uniform_int_distribution<int>(0, 6)(rng);
    for (int t = 0; t < count; ++t) {
        Tcl_Obj *tuple = Tcl_NewListObj(0, nullptr);
        std::vector<int> order;
        for (int i = 0; i < degree; ++i) order.push_back(i);
        // Each tuple gets its own attribute order, so a reader must match values by name: with
        // order {1, 0} the second attribute's pair is written first.
        std::shuffle(order.begin(), order.end(), rng);
        for (int i : order) {
            const std::string &type = attrTypes[i];
            // The value table follows the attribute's type, with long and wideInt sharing ints. A
            // string entry such as a lone open brace is still a bad value for a list attribute.
            const char *value = type == "double"                       ? pick(rng, doubles)
                                : type == "boolean"                    ? pick(rng, booleans)
                                : (type == "string" || type == "list") ? pick(rng, strings)
                                                                       : pick(rng, ints);
            Tcl_ListObjAppendElement(nullptr, tuple, Tcl_NewStringObj(attrNames[i].c_str(), -1));
            Tcl_ListObjAppendElement(nullptr, tuple, Tcl_NewStringObj(value, -1));
        }
        Tcl_ListObjAppendElement(nullptr, body, tuple);
    }
    Tcl_Obj *whole = Tcl_NewListObj(0, nullptr);
    Tcl_ListObjAppendElement(nullptr, whole, heading);
    Tcl_ListObjAppendElement(nullptr, whole, body);
    Tcl_IncrRefCount(whole);
    std::string text = Tcl_GetString(whole);
    // The lists were appended into whole, so this one release frees the tree; text is already a
    // copy.
    Tcl_DecrRefCount(whole);
    /* Other separators where Tcl wrote one blank. */
    const char *const separators[] = {" ", "  ", "\t", "\n", " \r\n "};
    std::string spaced;
    for (char c : text) {
        // Blanks inside braces are hit too. If the name "b c" is altered in the heading but not in
        // a tuple, the names no longer match and the text becomes an error.
        if (c == ' ' && std::uniform_int_distribution<int>(0, 3)(rng) == 0) {
            spaced += pick(rng, separators);
        } else {
            spaced += c;
        }
    }
    return spaced;
}

/* The general path's reading of text: its canonical string, or "ERROR". */
std::string generalReading(const std::string &text) {
    int saved = kelFastPaths.textScanner;
    kelFastPaths.textScanner = 0;
    Tcl_Obj *obj = Tcl_NewStringObj(text.c_str(), static_cast<int>(text.size()));
    Tcl_IncrRefCount(obj);
    // Stays in place when the conversion fails. No relation's string can equal it, since a
    // relation text starts with a heading list.
    std::string reading = "ERROR";
    Kel_Relation *relation = Kel_RelationObjGetRelation(kelUnitInterp(), obj);
    if (relation != nullptr) {
        char *s = Kel_RelationStringOf(relation);
        reading = s;
        Tcl_Free(s);
    }
    Tcl_DecrRefCount(obj);
    // Drops the message a failed parse may leave in the shared interpreter.
    Tcl_ResetResult(kelUnitInterp());
    kelFastPaths.textScanner = saved;
    return reading;
}

}  // namespace

TEST(RelationText, ScannerReadsWhatTheGeneralParserReads) {
    // The fixed seed makes a failing round repeatable with the same standard library.
    std::mt19937 rng(20261229);
    int accepted = 0, plain = 0;
    const int rounds = 3000;
    for (int round = 0; round < rounds; ++round) {
        std::string text = randomText(rng);
        std::string general = generalReading(text);
        Kel_Relation *scanned = Kel_RelationTextScan(text.c_str(), static_cast<int>(text.size()));
        /* A text Tcl quoted without a backslash that parses must be taken. */
        bool provable = general != "ERROR" && text.find('\\') == std::string::npos;
        plain += provable;
        if (provable) {
            EXPECT_NE(scanned, nullptr) << text;
        }
        // Null is acceptable here for a text with a backslash or one the general parser refuses.
        if (scanned == nullptr) continue;
        ++accepted;
        EXPECT_TRUE(Kel_RelationVerify(scanned)) << text;
        char *s = Kel_RelationStringOf(scanned);
        // This also catches a scanner that accepts too much: general is then "ERROR", which no
        // scanned relation's string matches.
        EXPECT_EQ(general, s) << "text: " << text;
        Tcl_Free(s);
        Kel_RelationDelete(scanned);
    }
    EXPECT_GE(accepted, plain);
    // More than 600 of the 3000 texts must be provable, or the comparison above would be passing
    // on too few real cases.
    EXPECT_GT(plain, rounds / 5);
}

// Declining is not a verdict that the text is wrong: a quoted "1" is a valid list element in Tcl,
// yet the scanner must leave it alone.
TEST(RelationText, ScannerGivesUpOnWhatItCannotProve) {
    const char *const texts[] = {
        "{a int} {{a 1}} extra",
        "{a int} {{a 1} {a 1}}",
        "{a int} {{a x}}",
        "{a int} {{b 1}}",
        "{a int} {{a 1 a 2}}",
        "{a int} {{a}}",
        "{a int} {{a \"1\"}}",
        "{a int} {{a 1\\ }}",
        "{a int} {{a {1}}x}",
        "{a int} {a 1}",
        "a {{a 1}}",
        "{a int} \"{a 1}\"",
        "{a {Tuple {b int}}} {}",
        "{} {{}}",
        "{a int} {{a 1}",
        "{a int a int} {}",
        "{a bogus} {}",
        "{a int} {{a 1}}}",
        "",
        "{a int}",
    };
    for (const char *text : texts) {
        EXPECT_EQ(Kel_RelationTextScan(text, static_cast<int>(std::strlen(text))), nullptr) << text;
    }
}

TEST(RelationText, GeneratorWritesTheGeneralPathsBytes) {
    std::mt19937 rng(7);
    int compared = 0;
    for (int round = 0; round < 2000; ++round) {
        std::string text = randomText(rng);
        int saved = kelFastPaths.textScanner;
        kelFastPaths.textScanner = 0;
        Tcl_Obj *obj = Tcl_NewStringObj(text.c_str(), static_cast<int>(text.size()));
        Tcl_IncrRefCount(obj);
        Kel_Relation *relation = Kel_RelationObjGetRelation(kelUnitInterp(), obj);
        // Restored before the assertions, because a failing ASSERT_NE returns from the test at
        // once and would leave the scanner off for later tests.
        kelFastPaths.textScanner = saved;
        if (relation != nullptr) {
            Tcl_Size fastLength = -1, generalLength = -1;
            char *fast = Kel_RelationTextGenerate(relation, &fastLength);
            char *general = Kel_RelationStringOf(relation, &generalLength);
            ASSERT_NE(fast, nullptr) << text;
            EXPECT_EQ(std::string(fast, fastLength), std::string(general, generalLength)) << text;
            // The reported length does not count the terminating null byte, which must still be
            // there.
            EXPECT_EQ(fast[fastLength], '\0');
            Tcl_Free(fast);
            Tcl_Free(general);
            ++compared;
        }
        Tcl_DecrRefCount(obj);
        Tcl_ResetResult(kelUnitInterp());
    }
    EXPECT_GT(compared, 500);
    /* Nested headings are left to the general generator. */
    Tcl_Obj *nested = kelUnitObj("{a int b {Relation {c int}}} {{a 1 b {{c 2}}}}");
    Tcl_IncrRefCount(nested);
    Kel_Relation *relation = Kel_RelationObjGetRelation(kelUnitInterp(), nested);
    ASSERT_NE(relation, nullptr);
    // The length pointer may be null when the caller does not want the length.
    EXPECT_EQ(Kel_RelationTextGenerate(relation, nullptr), nullptr);
    Tcl_DecrRefCount(nested);
}
