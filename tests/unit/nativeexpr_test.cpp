// nativeexpr_test.cpp -- How the native predicates classify values for
// Tcl's comparison operators, checked against Tcl itself, and the
// compile-time bounds of the subset.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kel_nativeexpr.h"
#include "kel_tuple.h"
#include "kel_unit.h"
#include "kel_utils.h"

namespace {

// Evaluates a Tcl expression with $s bound to value; returns its string.
std::string exprWith(Tcl_Obj *value, const char *expression) {
    Tcl_Interp *interp = kelUnitInterp();
    Tcl_SetVar2Ex(interp, "s", nullptr, value, 0);
    EXPECT_EQ(Tcl_ExprString(interp, expression), TCL_OK) << expression;
    std::string out = kelUnitResult();
    Tcl_UnsetVar(interp, "s", 0);
    return out;
}

TEST(NativeClassify, StringSpellingsAgreeWithTcl) {
    struct Case {
        const char *text;
        Kel_NativeClass klass;
    };
    const Case cases[] = {
        {"0", KEL_CLASS_NUMBER},
        {"-0", KEL_CLASS_NUMBER},
        {"42", KEL_CLASS_NUMBER},
        {"-17", KEL_CLASS_NUMBER},
        {"999999999999999999", KEL_CLASS_NUMBER},
        {"1.5", KEL_CLASS_NUMBER},
        {"-0.0", KEL_CLASS_NUMBER},
        {".5", KEL_CLASS_NUMBER},
        {"5.", KEL_CLASS_NUMBER},
        {"1e3", KEL_CLASS_NUMBER},
        {"2.5E-3", KEL_CLASS_NUMBER},
        {"abc", KEL_CLASS_STRING},
        {"bob", KEL_CLASS_STRING},
        {"x1", KEL_CLASS_STRING},
        {" -x", KEL_CLASS_STRING},
        {"true", KEL_CLASS_STRING},
        {"a b", KEL_CLASS_STRING},
        // Spellings Tcl reads in ways the native path does not follow.
        {"", KEL_CLASS_UNKNOWN},
        {" ", KEL_CLASS_UNKNOWN},
        {"010", KEL_CLASS_UNKNOWN},
        {"08", KEL_CLASS_UNKNOWN},
        {"0x10", KEL_CLASS_UNKNOWN},
        {"0o17", KEL_CLASS_UNKNOWN},
        {"0b101", KEL_CLASS_UNKNOWN},
        {" 7 ", KEL_CLASS_UNKNOWN},
        {"+5", KEL_CLASS_UNKNOWN},
        {"9223372036854775808", KEL_CLASS_UNKNOWN},
        {"1e400", KEL_CLASS_UNKNOWN},
        {"1e-400", KEL_CLASS_UNKNOWN},
        {"nan", KEL_CLASS_UNKNOWN},
        {"Inf", KEL_CLASS_UNKNOWN},
        {"nancy", KEL_CLASS_UNKNOWN},
        {"\xc3\xa9", KEL_CLASS_UNKNOWN},
        {"1e", KEL_CLASS_UNKNOWN},
        {"1.5.3", KEL_CLASS_UNKNOWN},
    };
    for (const Case &c : cases) {
        Kel_ObjRef obj(kelUnitObj(c.text));
        Kel_NativeNumber num;
        Kel_NativeClass klass = Kel_NativeClassifyObj(obj.get(), &num);
        EXPECT_EQ(klass, c.klass) << '"' << c.text << '"';
        if (klass == KEL_CLASS_NUMBER) {
            // Tcl reads the string as a number equal to the one found.
            Kel_ObjRef numObj(num.isDouble ? Tcl_NewDoubleObj(num.d) : Tcl_NewWideIntObj(num.i));
            Tcl_SetVar2Ex(kelUnitInterp(), "n", nullptr, numObj.get(), 0);
            EXPECT_EQ(exprWith(obj.get(), "[string is double -strict $s] && $s == $n"), "1")
                << c.text;
        } else if (klass == KEL_CLASS_STRING) {
            // Tcl compares it as a string even against a number.
            EXPECT_EQ(exprWith(obj.get(),
                               "[string is double $s] || ($s < 0) != ([string compare $s 0] < 0)"),
                      "0")
                << c.text;
        }
    }
    Tcl_UnsetVar(kelUnitInterp(), "n", 0);
}

TEST(NativeClassify, InternalRepresentationsComeFirst) {
    // An int made from "0x10" is 16 to expr, whatever its string says; a
    // double NaN and a bignum are left to Tcl.
    Kel_ObjRef hex(kelUnitObj("0x10"));
    int value;
    ASSERT_EQ(Tcl_GetIntFromObj(nullptr, hex.get(), &value), TCL_OK);
    Kel_NativeNumber num;
    ASSERT_EQ(Kel_NativeClassifyObj(hex.get(), &num), KEL_CLASS_NUMBER);
    EXPECT_EQ(num.isDouble, 0);
    EXPECT_EQ(num.i, 16);
    EXPECT_EQ(exprWith(hex.get(), "$s == 16 && $s ne \"16\""), "1");

    Kel_ObjRef nan(Tcl_NewDoubleObj(0.0));
    nan.get()->internalRep.doubleValue = std::nan("");
    Tcl_InvalidateStringRep(nan.get());
    EXPECT_EQ(Kel_NativeClassifyObj(nan.get(), &num), KEL_CLASS_UNKNOWN);

    Kel_ObjRef big(kelUnitObj("123456789012345678901234567890"));
    double d;
    ASSERT_EQ(Tcl_GetDoubleFromObj(nullptr, big.get(), &d), TCL_OK);
    EXPECT_EQ(Kel_NativeClassifyObj(big.get(), &num), KEL_CLASS_UNKNOWN);
}

TEST(NativeCompile, BoundsAndVariableNames) {
    Kel_TupleHeading *heading = kelUnitHeading("a int b string");
    Kel_TupleHeadingReference(heading);
    auto compiles = [heading](const std::string &text, const char *tupleVar) {
        Kel_NativeExpr expr;
        int ok = Kel_NativeExprCompile(&expr, text.data(), static_cast<int>(text.size()), heading,
                                       tupleVar);
        if (ok) Kel_NativeExprFree(&expr);
        return ok;
    };
    // A long chain fits until the node bound, then is refused (not cut).
    std::string chain = "$a < 1";
    for (int i = 1; i < KEL_NATIVE_MAX_NODES / 4; ++i) chain += " || $a < 1";
    EXPECT_TRUE(compiles(chain, nullptr));
    for (int i = 0; i < KEL_NATIVE_MAX_NODES; ++i) chain += " || $a < 1";
    EXPECT_FALSE(compiles(chain, nullptr));
    std::string deep = "$a < 1";
    for (int i = 0; i < KEL_NATIVE_MAX_DEPTH + 2; ++i) deep = "!(" + deep + ")";
    EXPECT_FALSE(compiles(deep, nullptr));
    // The tuple form reads attributes only through tuple extract of its own
    // variable (other variables are the caller's), the attribute form no
    // tuple extract.
    EXPECT_TRUE(compiles("[tuple extract $t a] < 1", "t"));
    EXPECT_FALSE(compiles("[tuple extract $u a] < 1", "t"));
    EXPECT_FALSE(compiles("$t < 1", "t"));
    EXPECT_TRUE(compiles("$a < 1", "t"));
    EXPECT_FALSE(compiles("[tuple extract $t a] < 1", nullptr));
    EXPECT_FALSE(compiles("[tuple extract $t a b] < 1", "t"));
    EXPECT_FALSE(compiles("[tuple extract $t a; set x] < 1", "t"));

    for (const char *name : {"a", "grp_1", "\xc3\xa9"}) EXPECT_TRUE(Kel_NativeSimpleVarName(name));
    for (const char *name : {"", "a(1)", "::a", "a:b"}) EXPECT_FALSE(Kel_NativeSimpleVarName(name));
    Kel_TupleHeadingUnreference(heading);
}

TEST(NativeCompile, MutatedTextsNeverMisbehave) {
    // Every byte of valid expressions replaced, dropped or cut short: a
    // compile either refuses or gives a tree whose evaluation is a truth
    // or unknown (the sanitizer builds check that no byte past the text
    // or past the tree is read).
    Kel_TupleHeading *heading = kelUnitHeading("a int b string c double");
    Kel_TupleHeadingReference(heading);
    Kel_Tuple *tuple = Kel_TupleNew(heading);
    Kel_TupleReference(tuple);
    const char *values[] = {"5", "abc", "1.5"};
    for (int i = 0; i < 3; ++i) {
        tuple->values[i] = kelUnitObj(values[i]);
        Tcl_IncrRefCount(tuple->values[i]);
    }
    const std::string seeds[] = {
        "$a < 5 && ($b eq \"x\" || !($c >= 1e3))",
        "${a} in {1 2 5} || $b ni \"abc d\"",
        "$a<=-3||$b<{abc}&&$c!=$a",
    };
    const char replacements[] = "$[]{}\"\\()!&|<>=-. 0e9aqinx\t";
    unsigned compiled = 0;
    for (const std::string &seed : seeds) {
        for (size_t at = 0; at <= seed.size(); ++at) {
            std::string variants[2 + sizeof(replacements)];
            int n = 0;
            variants[n++] = seed.substr(0, at);
            variants[n++] = seed.substr(0, at) + (at < seed.size() ? seed.substr(at + 1) : "");
            for (size_t r = 0; r + 1 < sizeof(replacements) && at < seed.size(); ++r) {
                std::string v = seed;
                v[at] = replacements[r];
                variants[n++] = v;
            }
            for (int k = 0; k < n; ++k) {
                Kel_NativeExpr expr;
                // The text is handed over without a terminator, as a Tcl
                // string's bytes with their length.
                const std::string &text = variants[k];
                std::vector<char> bytes(text.begin(), text.end());
                if (!Kel_NativeExprCompile(&expr, bytes.data(), static_cast<int>(bytes.size()),
                                           heading, nullptr)) {
                    continue;
                }
                ++compiled;
                int truth = Kel_NativeExprEval(&expr, tuple);
                EXPECT_TRUE(truth == KEL_NATIVE_TRUE || truth == KEL_NATIVE_FALSE ||
                            truth == KEL_NATIVE_UNKNOWN)
                    << text;
                Kel_NativeExprFree(&expr);
            }
        }
    }
    EXPECT_GT(compiled, 50u);  // many mutations stay in the subset
    Kel_TupleUnreference(tuple);
    Kel_TupleHeadingUnreference(heading);
}

}  // namespace
