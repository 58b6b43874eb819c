// attribute_test.cpp -- Scalar types (lookup, equality/hash congruence,
// order, hash quality), attribute creation from type declarations, value
// conversion and the attribute parts of the string builder.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <set>
#include <string>

#include "kel_attribute.h"
#include "kel_tupleheading.h"
#include "kel_unit.h"

namespace {

// A scalar attribute for a test, deleted at the end of the scope.
struct Attr {
    // Owned by this struct, so a test must not pass it to Kel_AttributeDelete itself.
    Kel_Attribute *a;
    Attr(const char *name, const char *type) : a(Kel_AttributeNewTclType(name, type)) {}
    ~Attr() { Kel_AttributeDelete(a); }
    // With a copy allowed, two destructors would delete the same attribute.
    Attr(const Attr &) = delete;
    Attr &operator=(const Attr &) = delete;
};

// An attribute parsed from a type declaration; null with the result set
// on failure.
Kel_Attribute *parseAttr(const char *name, const char *typeSpec) {
    // The command and option stored here supply the words "tuple create" in the errorCode lists
    // the tests below expect, as in "KEL tuple create BAD_TYPE Int".
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_TUPLE, KEL_OPT_CREATE);
    // These references last for this call and are dropped on return. The attribute returned
    // belongs to the caller, who must delete it.
    Kel_ObjRef nameObj(kelUnitObj(name));
    Kel_ObjRef typeObj(kelUnitObj(typeSpec));
    // A message left by an earlier call would otherwise be read as the outcome of this one.
    Tcl_ResetResult(kelUnitInterp());
    return Kel_AttributeNewFromObjs(kelUnitInterp(), nameObj.get(), typeObj.get(), &info);
}

// name + blank + type as the heading text writes them.
std::string attrText(Kel_Attribute *a) {
    // Text is written in two passes. The scan calls return an upper bound on the length and fill
    // this record, and the convert calls then need the same record to write the text. It has to
    // start zeroed.
    Kel_AttrScan tf;
    std::memset(&tf, 0, sizeof tf);
    // The 1 is for the blank between name and type.
    int bound = Kel_AttributeScanName(a, &tf) + 1 + Kel_AttributeScanType(a, &tf);
    std::string buf(static_cast<size_t>(bound) + 1, '\0');
    int n = Kel_AttributeConvertName(a, &buf[0], &tf);
    buf[static_cast<size_t>(n++)] = ' ';
    n += Kel_AttributeConvertType(a, &buf[static_cast<size_t>(n)], &tf);
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be used
    // in a function that returns a string.
    EXPECT_LE(n, bound);
    // The convert calls above read the record, so it is freed after the last of them.
    Kel_AttributeTypeScanFlagsFree(&tf);
    buf.resize(static_cast<size_t>(n));
    return buf;
}

TEST(ScalarType, FindIsExactAndCaseSensitive) {
    for (const char *name :
         {"boolean", "bytearray", "double", "int", "list", "long", "string", "wideInt"}) {
        const Kel_ScalarType *t = Kel_ScalarTypeFind(name);
        ASSERT_NE(t, nullptr) << name;
        EXPECT_STREQ(t->typeName, name);
    }
    // Near misses of real names: wrong case, a prefix ("in"), a longer word ("strings"), the empty
    // string, and "Tuple", which names a nested type and not a scalar one.
    for (const char *name : {"wideint", "Int", "integer", "str", "", "in", "strings", "Tuple"}) {
        EXPECT_EQ(Kel_ScalarTypeFind(name), nullptr) << name;
    }
}

// Numbers and booleans compare by value, so 1 equals 0x1 and 1e2 equals 100. Lists compare by
// their text: "a b" and "a  b" have the same elements but differ. The pair 4294967296 and 0 would
// look equal if a wideInt were cut to its low 32 bits, since 2**32 has zeros there.
TEST(ScalarType, EqualityAndHashAgree) {
    struct Case {
        const char *type, *a, *b;
        int equal;
    } cases[] = {
        {"int", "7", "007", 1},
        {"int", "1", "0x1", 1},
        {"int", "7", "7.0", 0},
        {"int", "-1", "1", 0},
        {"boolean", "yes", "true", 1},
        {"boolean", "1", "on", 1},
        {"boolean", "no", "0", 1},
        {"boolean", "false", "true", 0},
        {"double", "1", "1.0", 1},
        {"double", "0.0", "-0.0", 1},
        {"double", "1e2", "100", 1},
        {"double", "0.1", "0.2", 0},
        {"wideInt", "4294967296", "0", 0},
        {"wideInt", "0x100000000", "4294967296", 1},
        {"long", "12", "+12", 1},
        {"long", "12", "13", 0},
        {"string", "abc", "abc", 1},
        {"string", "abc", "ABC", 0},
        {"list", "a b", "a  b", 0},
        {"list", "{a b}", "{a b}", 1},
        {"bytearray", "ab", "ab", 1},
        {"bytearray", "ab", "abc", 0},
    };
    for (const Case &c : cases) {
        Attr attr("x", c.type);
        ASSERT_NE(attr.a, nullptr);
        Kel_ObjRef a(kelUnitObj(c.a)), b(kelUnitObj(c.b));
        EXPECT_EQ(Kel_AttributeValueEqual(attr.a, a.get(), b.get()), c.equal)
            << c.type << " " << c.a << " " << c.b;
        // Swapped operands must give the same answer, so a shortcut that looks at one side alone
        // would show up here.
        EXPECT_EQ(Kel_AttributeValueEqual(attr.a, b.get(), a.get()), c.equal)
            << c.type << " " << c.b << " " << c.a;
        // Congruence runs one way: equal values must share a hash, while unequal values may
        // collide. The pair 0.0 and -0.0 is the hard one, because the two are equal but their bit
        // patterns differ.
        if (c.equal) {
            EXPECT_EQ(Kel_AttributeHashValue(attr.a, a.get()),
                      Kel_AttributeHashValue(attr.a, b.get()))
                << c.type << " " << c.a << " " << c.b;
        }
    }
}

TEST(ScalarType, ValuesKeepTheirStrings) {
    // Equality, hashing and ordering may shimmer a value, never rewrite it.
    Attr attr("x", "int");
    Kel_ObjRef a(kelUnitObj("0x10")), b(kelUnitObj("16"));
    EXPECT_TRUE(Kel_AttributeValueEqual(attr.a, a.get(), b.get()));
    (void)Kel_AttributeHashValue(attr.a, a.get());
    // Had the string been dropped, Tcl would make a new one from the integer and this would read
    // "16".
    EXPECT_STREQ(Tcl_GetString(a.get()), "0x10");
}

// The int cases sit at the ends of the range to rule out comparing by subtraction: in 32 bits,
// 2147483647 - (-1) overflows to a negative number and would give the wrong sign. Long 10 against
// 9 and double 2.5 against 10 would come out reversed as text. For bytearray, "b" follows "abc",
// so contents decide before length does.
TEST(ScalarType, Order) {
    struct Case {
        const char *type, *a, *b;
        int sign;
    } cases[] = {
        {"int", "-2147483648", "1", -1},
        {"int", "2147483647", "-1", 1},
        {"int", "5", "05", 0},
        {"wideInt", "-9223372036854775808", "9223372036854775807", -1},
        {"long", "10", "9", 1},
        {"double", "2.5", "10", -1},
        {"double", "-0.0", "0.0", 0},
        {"string", "B", "a", -1},
        {"string", "abc", "ab", 1},
        {"list", "a b", "a c", -1},
        {"bytearray", "ab", "abc", -1},
        {"bytearray", "b", "abc", 1},
        {"boolean", "no", "yes", -1},
        {"boolean", "on", "1", 0},
        // The empty value orders before every non-empty value of any type.
        {"int", "", "-5", -1},
        {"double", "-1e300", "", 1},
        {"boolean", "", "", 0},
        {"string", "", "a", -1},
    };
    for (const Case &c : cases) {
        Attr attr("x", c.type);
        Kel_ObjRef a(kelUnitObj(c.a)), b(kelUnitObj(c.b));
        int r = Kel_AttributeValueCompare(attr.a, a.get(), b.get());
        // Reduces the result to -1, 0 or 1, since a comparison promises a sign and not a size: 5
        // gives 1 - 0 = 1 and -3 gives 0 - 1 = -1.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.type << " '" << c.a << "' '" << c.b << "'";
        // The order must be antisymmetric, or sorting by it would depend on which operand comes
        // first.
        int back = Kel_AttributeValueCompare(attr.a, b.get(), a.get());
        EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.type << " '" << c.b << "' '" << c.a << "'";
    }
}

TEST(ScalarType, EmptyValueIsAcceptedEqualsOnlyEmptyAndHashesToZero) {
    for (const char *type :
         {"boolean", "bytearray", "double", "int", "list", "long", "string", "wideInt"}) {
        Attr attr("x", type);
        // Two separate empty objects, so that equality cannot be reached just by comparing
        // pointers.
        Kel_ObjRef empty(kelUnitObj("")), other(kelUnitObj("")), one(kelUnitObj("1"));
        Kel_ErrorInfo info;
        Kel_ErrorInfoInit(&info, KEL_CMD_TUPLE, KEL_OPT_CREATE);
        // Tcl's own integer, double and boolean conversions refuse an empty string, so the empty
        // value has to be accepted before they are tried. Success is shown by getting the same
        // object back.
        EXPECT_EQ(Kel_AttributeConvertValueToType(kelUnitInterp(), attr.a, empty.get(), &info),
                  empty.get())
            << type;
        EXPECT_TRUE(Kel_AttributeValueEqual(attr.a, empty.get(), other.get())) << type;
        EXPECT_FALSE(Kel_AttributeValueEqual(attr.a, empty.get(), one.get())) << type;
        EXPECT_FALSE(Kel_AttributeValueEqual(attr.a, one.get(), empty.get())) << type;
        // Equal values must share a hash, and this fixes the one for empty at 0 for these scalar
        // types.
        EXPECT_EQ(Kel_AttributeHashValue(attr.a, empty.get()), 0u) << type;
    }
}

TEST(ScalarType, HashesSpreadDistinctValues) {
    // A byte-sum hash maps 20000 ints, doubles or strings onto a few hundred
    // values; a mixed hash keeps (nearly) all of them apart.
    for (const char *type : {"int", "wideInt", "long", "double", "string", "list", "bytearray"}) {
        Attr attr("x", type);
        std::set<unsigned int> hashes;
        const int n = 20000;
        for (int i = 0; i < n; ++i) {
            // The suffix keeps the doubles from being whole numbers, so 7 becomes 7.5. Halves are
            // exact in binary, so the 20000 inputs stay distinct.
            std::string text =
                std::string(type) == "double" ? std::to_string(i) + ".5" : std::to_string(i);
            Kel_ObjRef v(kelUnitObj(text.c_str()));
            hashes.insert(Kel_AttributeHashValue(attr.a, v.get()));
        }
        // Allows up to five collisions. An evenly spread 32-bit hash would give about 20000 *
        // 20000 / 2 / 2**32, or 0.05 of a collision, so the limit leaves ample room.
        EXPECT_GE(hashes.size(), static_cast<size_t>(n - 5)) << type;
    }
    // A boolean has two values, so the spread test reduces to their hashes being different.
    Attr b("x", "boolean");
    Kel_ObjRef t(kelUnitObj("true")), f(kelUnitObj("false"));
    EXPECT_NE(Kel_AttributeHashValue(b.a, t.get()), Kel_AttributeHashValue(b.a, f.get()));
}

// The two non-ASCII bytearray values mark the limit of a byte: the first is the character U+00E9,
// which fits, and the second is U+0141, which is above 255 and is refused. 0x7fffffff is the
// largest int, and the twenty nines exceed 64 bits.
TEST(ScalarType, ConvertReportsBadValueWithOurMessage) {
    struct Case {
        const char *type, *value;
        bool ok;
    } cases[] = {
        {"double", "abc", false},
        {"int", "1.5", false},
        {"int", "0x7fffffff", true},
        {"boolean", "maybe", false},
        {"list", "{a", false},
        {"list", "a {b c}", true},
        {"wideInt", "99999999999999999999", false},
        {"string", "{", true},
        {"bytearray", "\xc3\xa9", true},
        {"bytearray", "\xc5\x81", false},
        {"long", " 42 ", true},
    };
    Tcl_Interp *interp = kelUnitInterp();
    for (const Case &c : cases) {
        Attr attr("x", c.type);
        Kel_ErrorInfo info;
        Kel_ErrorInfoInit(&info, KEL_CMD_TUPLE, KEL_OPT_CREATE);
        Kel_ObjRef v(kelUnitObj(c.value));
        Tcl_ResetResult(interp);
        Tcl_Obj *r = Kel_AttributeConvertValueToType(interp, attr.a, v.get(), &info);
        if (c.ok) {
            // A scalar is converted in place, so success returns the very object passed in.
            EXPECT_EQ(r, v.get()) << c.type << " " << c.value;
            continue;
        }
        EXPECT_EQ(r, nullptr) << c.type << " " << c.value;
        EXPECT_EQ(kelUnitResult(), std::string("bad value type for value, \"") + c.value + "\"");
        // The expected errorCode is built as a Tcl list and compared through its string, so that
        // values such as "{a" get their quoting from Tcl and need not be written by hand.
        Tcl_Obj *expected = Tcl_NewListObj(0, nullptr);
        Kel_ObjRef hold(expected);
        for (const char *e : {"KEL", "tuple", "create", "BAD_VALUE", "x", c.value}) {
            Tcl_ListObjAppendElement(nullptr, expected, kelUnitObj(e));
        }
        EXPECT_EQ(kelUnitErrorCode(), Tcl_GetString(expected));
    }
    // Without an interpreter nothing is reported, but info is set.
    Attr attr("x", "double");
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_TUPLE, KEL_OPT_CREATE);
    Kel_ObjRef v(kelUnitObj("abc"));
    // A marker: if the call with a null interpreter still wrote a result somewhere, this text
    // would be gone.
    Tcl_SetObjResult(interp, kelUnitObj("kept"));
    EXPECT_EQ(Kel_AttributeConvertValueToType(nullptr, attr.a, v.get(), &info), nullptr);
    EXPECT_EQ(info.errorCode, KEL_ERR_BAD_VALUE);
    EXPECT_EQ(kelUnitResult(), "kept");
}

/* Numbers computed by expr have no string: a machine integer holds its
 * value exactly, a bignum may still be out of range. */
TEST(ScalarType, IntegerRangesHoldForValuesWithoutAString) {
    // The limits are signed: 2**32-1 would fit 32 unsigned bits and 2**64-1 would fit 64, yet both
    // are refused. Tcl applies a unary minus before **, but with an odd exponent the sign
    // survives, so -2**31 is still -2147483648.
    struct Case {
        const char *expr, *type;
        bool ok;
    } cases[] = {
        {"-2**31", "int", true},          {"2**31", "int", false},     {"-2**31-1", "int", false},
        {"2**32-1", "int", false},        {"-2**63", "wideInt", true}, {"2**63", "wideInt", false},
        {"2**64-1", "wideInt", false},    {"-2**63-1", "long", false}, {"2**63-1", "long", true},
        {"-(2**64-1)", "wideInt", false},
    };
    Tcl_Interp *interp = kelUnitInterp();
    for (const Case &c : cases) {
        Tcl_Obj *value = nullptr;
        Kel_ObjRef exprObj(kelUnitObj(c.expr));
        ASSERT_EQ(Tcl_ExprObj(interp, exprObj.get(), &value), TCL_OK) << c.expr;
        // Taken before the release on the next line, which would otherwise drop the last reference
        // and free the value.
        Kel_ObjRef held(value);
        Tcl_DecrRefCount(value); /* Tcl_ExprObj gave one reference; held keeps one */
        // Confirms the premise of the test. With a string present, a range check made on the text
        // could pass and the case for a bare number would go untested.
        ASSERT_EQ(value->bytes, nullptr) << c.expr << " should have no string yet";
        Attr attr("x", c.type);
        Kel_ErrorInfo info;
        Kel_ErrorInfoInit(&info, KEL_CMD_TUPLE, KEL_OPT_CREATE);
        Tcl_Obj *r = Kel_AttributeConvertValueToType(nullptr, attr.a, value, &info);
        EXPECT_EQ(r != nullptr, c.ok) << c.type << " " << c.expr;
    }
}

TEST(AttributeSpec, ErrorsOfTypeDeclarations) {
    struct Case {
        const char *typeText, *result, *errorCode;
    } cases[] = {
        {"Tuple", "bad heading format, \"Tuple\"", "KEL tuple create HEADING_ERR Tuple"},
        {"Tuple {a int} extra", "bad heading format, \"Tuple\"",
         "KEL tuple create HEADING_ERR Tuple"},
        {"Relation", "bad heading format, \"Relation\"", "KEL tuple create HEADING_ERR Relation"},
        {"int x", "unknown data type, \"int\"", "KEL tuple create BAD_TYPE int"},
        {"Int", "unknown data type, \"Int\"", "KEL tuple create BAD_TYPE Int"},
        {"tuple {a int}", "unknown data type, \"tuple\"", "KEL tuple create BAD_TYPE tuple"},
        {"", "unknown data type, \"\"", "KEL tuple create BAD_TYPE {}"},
        {"{}", "unknown data type, \"\"", "KEL tuple create BAD_TYPE {}"},
        {"Tuple {a int a int}", "duplicate attribute name, \"a\"",
         "KEL tuple create DUPLICATE_ATTR a"},
        {"Relation {a}", "bad list of pairs, \"a\"", "KEL tuple create BAD_PAIRS_LIST a"},
        {"Tuple {a {Relation {b Bogus}}}", "unknown data type, \"Bogus\"",
         "KEL tuple create BAD_TYPE Bogus"},
    };
    // A nested type must be a list of exactly two elements, the keyword and a heading. For other
    // lists the first element is what gets reported, so "int x" names "int". An error deep inside,
    // such as Bogus within a Relation within a Tuple, is reported with the inner name and not the
    // whole declaration.
    for (const Case &c : cases) {
        EXPECT_EQ(parseAttr("x", c.typeText), nullptr) << c.typeText;
        EXPECT_EQ(kelUnitResult(), c.result) << c.typeText;
        EXPECT_EQ(kelUnitErrorCode(), c.errorCode) << c.typeText;
    }
    // One brace is never closed, so splitting the declaration as a list fails before its type is
    // looked at.
    EXPECT_EQ(parseAttr("x", "Tuple {a {int}"), nullptr);
    EXPECT_EQ(kelUnitResult(), "unmatched open brace in list");
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(kelUnitErrorCode().rfind("TCL", 0), 0u) << "Tcl's own list error, no code of ours";
}

TEST(AttributeSpec, TextOfParsedAttributes) {
    struct Case {
        const char *name, *typeText, *text;
        Kel_AttrType tag;
    } cases[] = {
        {"a", "int", "a int", KEL_ATTR_SCALAR},
        {"first name", "string", "{first name} string", KEL_ATTR_SCALAR},
        {"#", "list", "{#} list", KEL_ATTR_SCALAR},
        {"", "double", "{} double", KEL_ATTR_SCALAR},
        {"{", "string", "\\{ string", KEL_ATTR_SCALAR},
        {"b", "Tuple {x int y string}", "b {Tuple {x int y string}}", KEL_ATTR_TUPLE},
        {"c", "Relation {k int}", "c {Relation {k int}}", KEL_ATTR_RELATION},
        {"e", "Tuple {}", "e {Tuple {}}", KEL_ATTR_TUPLE},
        {"n", "Relation {t {Tuple {a int}} r {Relation {}}}",
         "n {Relation {t {Tuple {a int}} r {Relation {}}}}", KEL_ATTR_RELATION},
    };
    for (const Case &c : cases) {
        Kel_Attribute *a = parseAttr(c.name, c.typeText);
        ASSERT_NE(a, nullptr) << c.typeText << ": " << kelUnitResult();
        EXPECT_EQ(a->attrType, c.tag);
        // A heading is present exactly for the nested types, so code may test either field.
        EXPECT_EQ(a->heading == nullptr, c.tag == KEL_ATTR_SCALAR);
        EXPECT_STREQ(a->name, c.name);
        // The quoting follows Tcl list rules: a name starting with # is braced, an empty name
        // becomes {}, and a lone open brace needs a backslash because braces around it would not
        // balance.
        EXPECT_EQ(attrText(a), c.text);
        Kel_AttributeDelete(a);
    }
}

TEST(AttributeSpec, DupRenameShareTheNestedHeading) {
    Kel_Attribute *a = parseAttr("t", "Tuple {x int}");
    ASSERT_NE(a, nullptr);
    Kel_TupleHeading *h = a->heading;
    // The count follows the attributes that share the heading: 1 for a, 3 once dup and ren exist,
    // and back to 1 after both are deleted.
    EXPECT_EQ(h->refCount, 1);
    Kel_Attribute *dup = Kel_AttributeDup(a);
    Kel_Attribute *ren = Kel_AttributeRename(a, "u");
    EXPECT_EQ(dup->heading, h);
    EXPECT_EQ(ren->heading, h);
    EXPECT_EQ(h->refCount, 3);
    EXPECT_STREQ(ren->name, "u");
    EXPECT_STREQ(a->name, "t") << "the source is untouched";
    EXPECT_TRUE(Kel_AttributeEqual(a, dup));
    EXPECT_FALSE(Kel_AttributeEqual(a, ren));
    EXPECT_TRUE(Kel_AttributeTypeEqual(a, ren));
    Kel_AttributeDelete(dup);
    Kel_AttributeDelete(ren);
    EXPECT_EQ(h->refCount, 1);
    // This gives up the last counted reference, so h must not be used from here on.
    Kel_AttributeDelete(a);
    Kel_AttributeDelete(nullptr);  // allowed
}

TEST(AttributeSpec, TypeEquality) {
    struct Case {
        const char *spec1, *spec2;
        int typeEqual;
    } cases[] = {
        {"int", "int", 1},
        {"int", "wideInt", 0},
        {"Tuple {x int}", "Relation {x int}", 0},
        {"Tuple {x int}", "int", 0},
        {"Tuple {x int y int}", "Tuple {y int x int}", 1},
        {"Relation {x int}", "Relation {x string}", 0},
    };
    // Three attributes separate name from type: a and b differ in name, while a2 has the name of a
    // with the type of b. Attribute order inside a Tuple does not count, so {x int y int} matches
    // {y int x int}.
    for (const Case &c : cases) {
        Kel_Attribute *a = parseAttr("a", c.spec1);
        Kel_Attribute *b = parseAttr("b", c.spec2);
        Kel_Attribute *a2 = parseAttr("a", c.spec2);
        ASSERT_TRUE(a && b && a2);
        EXPECT_EQ(Kel_AttributeTypeEqual(a, b), c.typeEqual) << c.spec1 << " / " << c.spec2;
        EXPECT_EQ(Kel_AttributeEqual(a, a2), c.typeEqual) << c.spec1 << " / " << c.spec2;
        EXPECT_EQ(Kel_AttributeEqual(a, b), 0) << "names differ";
        Kel_AttributeDelete(a);
        Kel_AttributeDelete(b);
        Kel_AttributeDelete(a2);
    }
}

TEST(AttributeValueText, ScalarValuesAreQuotedListElements) {
    Attr attr("x", "string");
    for (const char *value :
         {"plain", "", "two words", "{", "}", "#", "\\", "a\"b", "[x]", "$y", "\xc0\x80"}) {
        // The last value, the bytes C0 80, is how Tcl stores a null character inside a string, so
        // it does not end the text early.
        Kel_ObjRef v(Tcl_NewStringObj(value, -1));
        Kel_AttrScan tf;
        std::memset(&tf, 0, sizeof tf);
        Kel_ValueScan vf;
        std::memset(&vf, 0, sizeof vf);
        int bound = Kel_AttributeScanValue(attr.a, v.get(), &tf, &vf);
        std::string buf(static_cast<size_t>(bound) + 1, '\0');
        int n = Kel_AttributeConvertValue(attr.a, v.get(), &buf[0], &tf, &vf);
        ASSERT_LE(n, bound);
        buf.resize(static_cast<size_t>(n));
        // The text is one list element whose value is the original string.
        Kel_ObjRef listObj(Tcl_NewStringObj(buf.c_str(), -1));
        Tcl_Size elemc;
        Tcl_Obj **elemv;
        // Tcl's own list parser is the judge here: the written text must split into one element
        // that gives back the original value.
        ASSERT_EQ(Tcl_ListObjGetElements(nullptr, listObj.get(), &elemc, &elemv), TCL_OK) << buf;
        ASSERT_EQ(elemc, 1) << buf;
        EXPECT_STREQ(Tcl_GetString(elemv[0]), value) << buf;
        Kel_AttributeValueScanFlagsFree(&vf);
    }
}

// Converts text for storage under a; returns the stored object held once
// (null on failure, with the result and info set).
Tcl_Obj *convertHeld(Kel_Attribute *a, Tcl_Obj *value, Kel_ErrorInfo *info) {
    Tcl_ResetResult(kelUnitInterp());
    Tcl_Obj *r = Kel_AttributeConvertValueToType(kelUnitInterp(), a, value, info);
    // The caller gets one reference to release, whether the result is the object passed in or a
    // new one. An unheld argument that is converted in place comes back with a count of 1.
    if (r != nullptr) Tcl_IncrRefCount(r);
    return r;
}

// The string of a value written as an attribute value (no heading).
std::string valueText(Kel_Attribute *a, Tcl_Obj *value) {
    // The value scan takes the type record as well as its own, so the type is scanned first and
    // both records live until the convert call is done. For a tuple whose full string is "{x int y
    // string} {x 1 y foo}", the text returned is just "{x 1 y foo}".
    Kel_AttrScan tf;
    std::memset(&tf, 0, sizeof tf);
    (void)Kel_AttributeScanType(a, &tf);  // the attribute's own type record
    Kel_ValueScan vf;
    std::memset(&vf, 0, sizeof vf);
    int bound = Kel_AttributeScanValue(a, value, &tf, &vf);
    std::string buf(static_cast<size_t>(bound) + 1, '\0');
    int n = Kel_AttributeConvertValue(a, value, &buf[0], &tf, &vf);
    EXPECT_LE(n, bound);
    buf.resize(static_cast<size_t>(n));
    Kel_AttributeValueScanFlagsFree(&vf);
    Kel_AttributeTypeScanFlagsFree(&tf);
    return buf;
}

TEST(NestedValue, TupleFromNameValueListGetsTheCanonicalString) {
    Kel_Attribute *a = parseAttr("t", "Tuple {x int y string}");
    ASSERT_NE(a, nullptr);
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_TUPLE, KEL_OPT_CREATE);

    // Unheld (refCount 0): converted in place.
    Tcl_Obj *fresh = kelUnitObj("y foo x 1");
    Tcl_Obj *stored = convertHeld(a, fresh, &info);
    ASSERT_EQ(stored, fresh) << kelUnitResult();
    // The input gave y first. The stored string follows the order of the attribute's heading and
    // carries that heading in front.
    EXPECT_STREQ(Tcl_GetString(stored), "{x int y string} {x 1 y foo}");
    EXPECT_EQ(valueText(a, stored), "{x 1 y foo}");

    // Held by someone else: its string must not change; a new object is made.
    Kel_ObjRef shared(kelUnitObj("y bar x 2"));
    Tcl_Obj *copy = convertHeld(a, shared.get(), &info);
    ASSERT_NE(copy, nullptr) << kelUnitResult();
    EXPECT_NE(copy, shared.get());
    EXPECT_STREQ(Tcl_GetString(shared.get()), "y bar x 2");
    EXPECT_STREQ(Tcl_GetString(copy), "{x int y string} {x 2 y bar}");

    EXPECT_FALSE(Kel_AttributeValueEqual(a, stored, copy));
    Kel_ObjRef again(kelUnitObj("x 1 y foo"));
    Tcl_Obj *same = convertHeld(a, again.get(), &info);
    ASSERT_NE(same, nullptr);
    EXPECT_TRUE(Kel_AttributeValueEqual(a, stored, same));
    EXPECT_EQ(Kel_AttributeHashValue(a, stored), Kel_AttributeHashValue(a, same));

    // The full tuple form given as a plain string is a two-element
    // name-value list: refused.
    Kel_ObjRef full(kelUnitObj("{x int y string} {x 1 y foo}"));
    // Read as a name-value list, the text has one pair whose name is "x int y string", and the
    // heading has no such attribute.
    EXPECT_EQ(convertHeld(a, full.get(), &info), nullptr);
    EXPECT_STREQ(Tcl_GetString(full.get()), "{x int y string} {x 1 y foo}");
    Kel_ObjRef badInner(kelUnitObj("x notanint y foo"));
    EXPECT_EQ(convertHeld(a, badInner.get(), &info), nullptr);

    for (Tcl_Obj *o : {stored, copy, same}) Tcl_DecrRefCount(o);
    Kel_AttributeDelete(a);
}

TEST(NestedValue, TupleObjectsOfOtherOrderOrHeading) {
    Kel_Attribute *a = parseAttr("t", "Tuple {x int y string}");
    Kel_Attribute *reversed = parseAttr("t", "Tuple {y string x int}");
    Kel_Attribute *wider = parseAttr("t", "Tuple {x int y string z int}");
    ASSERT_TRUE(a && reversed && wider);
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_TUPLE, KEL_OPT_CREATE);

    // The argument is a fresh object without references, so it is converted in place and needs no
    // separate release.
    Tcl_Obj *rev = convertHeld(reversed, kelUnitObj("x 1 y foo"), &info);
    ASSERT_NE(rev, nullptr);
    EXPECT_STREQ(Tcl_GetString(rev), "{y string x int} {y foo x 1}");

    // Accepted as the equal value, reordered to the attribute's heading in
    // a new object; the given object keeps its string.
    Tcl_Obj *stored = convertHeld(a, rev, &info);
    ASSERT_NE(stored, nullptr) << kelUnitResult();
    EXPECT_NE(stored, rev);
    EXPECT_STREQ(Tcl_GetString(rev), "{y string x int} {y foo x 1}");
    EXPECT_STREQ(Tcl_GetString(stored), "{x int y string} {x 1 y foo}");
    EXPECT_EQ(valueText(a, stored), "{x 1 y foo}");
    // Equality matches attributes by name, so the differing order of the two headings does not
    // matter.
    EXPECT_TRUE(Kel_AttributeValueEqual(a, stored, rev));

    // An unheld object of the other order is reordered in place.
    Tcl_Obj *unheld = Tcl_DuplicateObj(rev);
    // Tcl_DuplicateObj returns an object with a count of 0, which is what permits changing it
    // without a copy.
    Tcl_Obj *inPlace = convertHeld(a, unheld, &info);
    EXPECT_EQ(inPlace, unheld);
    EXPECT_EQ(valueText(a, inPlace), "{x 1 y foo}");

    Tcl_Obj *wide = convertHeld(wider, kelUnitObj("x 1 y foo z 3"), &info);
    ASSERT_NE(wide, nullptr);
    // The extra attribute z is not dropped silently: a tuple object must have the same set of
    // attributes as the heading it is stored under.
    EXPECT_EQ(convertHeld(a, wide, &info), nullptr);
    EXPECT_EQ(info.errorCode, KEL_ERR_HEADING_NOT_EQUAL);
    EXPECT_EQ(kelUnitResult(), "headings not equal, \"{x int y string z int} {x 1 y foo z 3}\"");

    for (Tcl_Obj *o : {rev, stored, inPlace, wide}) Tcl_DecrRefCount(o);
    for (Kel_Attribute *x : {a, reversed, wider}) Kel_AttributeDelete(x);
}

TEST(NestedValue, OneObjectUnderTwoHeadingsThatDifferDeeper) {
    // p and q agree at the top (one attribute w) but order w's own
    // attributes differently: each must end up with a value laid out in its
    // own order, and the object given for both must keep its layout.
    Kel_Attribute *given = parseAttr("x", "Tuple {w {Tuple {a int b int}}}");
    Kel_Attribute *p = parseAttr("p", "Tuple {w {Tuple {a int b int}}}");
    Kel_Attribute *q = parseAttr("q", "Tuple {w {Tuple {b int a int}}}");
    ASSERT_TRUE(given && p && q);
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_TUPLE, KEL_OPT_CREATE);
    Tcl_Obj *x = convertHeld(given, kelUnitObj("w {a 1 b 2}"), &info);
    ASSERT_NE(x, nullptr);
    // The layout of x already suits p, so underP may be x itself. That is harmless, as convertHeld
    // takes a reference each time and the loop at the end releases once per call.
    Tcl_Obj *underP = convertHeld(p, x, &info);
    Tcl_Obj *underQ = convertHeld(q, x, &info);
    ASSERT_TRUE(underP && underQ) << kelUnitResult();
    EXPECT_NE(underQ, x) << "q needs its own, reordered object";
    EXPECT_EQ(valueText(q, underQ), "{w {b 2 a 1}}");
    EXPECT_EQ(valueText(p, underP), "{w {a 1 b 2}}");
    EXPECT_EQ(valueText(given, x), "{w {a 1 b 2}}");

    // As a tuple holding both writes its string: scan both values, then
    // convert both. Values that share an inner object cannot satisfy both
    // layouts; the text (and the length bound) must still be right.
    Kel_AttrScan tfP, tfQ;
    Kel_ValueScan vfP, vfQ;
    for (void *rec : {static_cast<void *>(&tfP), static_cast<void *>(&tfQ)})
        std::memset(rec, 0, sizeof(Kel_AttrScan));
    std::memset(&vfP, 0, sizeof vfP);
    std::memset(&vfQ, 0, sizeof vfQ);
    (void)Kel_AttributeScanType(p, &tfP);
    (void)Kel_AttributeScanType(q, &tfQ);
    int bound = Kel_AttributeScanValue(p, underP, &tfP, &vfP) +
                Kel_AttributeScanValue(q, underQ, &tfQ, &vfQ);
    // One extra byte is for the blank between the two values and one is spare, which is why the
    // length check below allows bound + 1.
    std::string buf(static_cast<size_t>(bound) + 2, '\0');
    int n = Kel_AttributeConvertValue(p, underP, &buf[0], &tfP, &vfP);
    buf[static_cast<size_t>(n++)] = ' ';
    n += Kel_AttributeConvertValue(q, underQ, &buf[static_cast<size_t>(n)], &tfQ, &vfQ);
    ASSERT_LE(n, bound + 1);
    buf.resize(static_cast<size_t>(n));
    EXPECT_EQ(buf, "{w {a 1 b 2}} {w {b 2 a 1}}");
    Kel_AttributeValueScanFlagsFree(&vfP);
    Kel_AttributeValueScanFlagsFree(&vfQ);
    Kel_AttributeTypeScanFlagsFree(&tfP);
    Kel_AttributeTypeScanFlagsFree(&tfQ);
    EXPECT_TRUE(Kel_AttributeValueEqual(q, underQ, x));
    for (Tcl_Obj *o : {x, underP, underQ}) Tcl_DecrRefCount(o);
    for (Kel_Attribute *a : {given, p, q}) Kel_AttributeDelete(a);
}

TEST(NestedValue, ReadersRestoreAShimmeredValue) {
    Kel_Attribute *a = parseAttr("t", "Tuple {x int y string}");
    ASSERT_NE(a, nullptr);
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_TUPLE, KEL_OPT_CREATE);
    Tcl_Obj *v1 = convertHeld(a, kelUnitObj("x 1 y {two words}"), &info);
    // 01 is the integer 1 and the attribute order is irrelevant, so v2 equals v1 although the
    // input texts differ.
    Tcl_Obj *v2 = convertHeld(a, kelUnitObj("y {two words} x 01"), &info);
    ASSERT_TRUE(v1 && v2);
    unsigned int h1 = Kel_AttributeHashValue(a, v1);
    std::string text = valueText(a, v1);
    EXPECT_EQ(text, "{x 1 y {two words}}");

    // A script reading the value as a list shimmers it away from "Tuple".
    Tcl_Size n;
    // Asking for a list length replaces the internal form with a list of two elements, the heading
    // and the values. The readers below must rebuild the tuple from the string.
    ASSERT_EQ(Tcl_ListObjLength(nullptr, v1, &n), TCL_OK);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(Kel_AttributeHashValue(a, v1), h1);
    EXPECT_TRUE(Kel_AttributeValueEqual(a, v1, v2));
    // The readers above may have restored the tuple form, so the value is turned into a list again
    // to make the string builder face the same situation.
    ASSERT_EQ(Tcl_ListObjLength(nullptr, v1, &n), TCL_OK);
    EXPECT_EQ(valueText(a, v1), text);
    Tcl_DecrRefCount(v1);
    Tcl_DecrRefCount(v2);
    Kel_AttributeDelete(a);
}

TEST(NestedValue, RelationValues) {
    Kel_Attribute *a = parseAttr("r", "Relation {k int v string}");
    ASSERT_NE(a, nullptr);
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_RELATION, KEL_OPT_CREATE);
    Tcl_Obj *r1 = convertHeld(a, kelUnitObj("{k 1 v a} {v b k 2}"), &info);
    ASSERT_NE(r1, nullptr) << kelUnitResult();
    // Tuples keep the order they were given in, while the attributes within them follow the
    // heading, so "v b k 2" is written as "k 2 v b".
    EXPECT_EQ(valueText(a, r1), "{{k 1 v a} {k 2 v b}}");
    Tcl_Obj *r2 = convertHeld(a, kelUnitObj("{k 02 v b} {k 1 v a}"), &info);
    ASSERT_NE(r2, nullptr);
    EXPECT_TRUE(Kel_AttributeValueEqual(a, r1, r2)) << "tuple order does not matter";
    EXPECT_EQ(Kel_AttributeHashValue(a, r1), Kel_AttributeHashValue(a, r2));
    Tcl_Obj *r3 = convertHeld(a, kelUnitObj("{k 1 v a}"), &info);
    ASSERT_NE(r3, nullptr);
    // r3 holds one of the two tuples of r1, so a comparison that stopped at finding each tuple of
    // the smaller relation in the larger would fail here.
    EXPECT_FALSE(Kel_AttributeValueEqual(a, r1, r3));
    // For a relation, an empty string is a valid list of no tuples.
    Tcl_Obj *empty = convertHeld(a, kelUnitObj(""), &info);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(valueText(a, empty), "{}");

    Kel_ObjRef bad(kelUnitObj("{k x v a}"));
    EXPECT_EQ(convertHeld(a, bad.get(), &info), nullptr);
    EXPECT_STREQ(Tcl_GetString(bad.get()), "{k x v a}");

    Kel_Attribute *other = parseAttr("r", "Relation {k int}");
    Tcl_Obj *narrow = convertHeld(other, kelUnitObj("{k 1}"), &info);
    ASSERT_NE(narrow, nullptr);
    EXPECT_EQ(convertHeld(a, narrow, &info), nullptr);
    EXPECT_EQ(info.errorCode, KEL_ERR_HEADING_NOT_EQUAL);

    for (Tcl_Obj *o : {r1, r2, r3, empty, narrow}) Tcl_DecrRefCount(o);
    Kel_AttributeDelete(a);
    Kel_AttributeDelete(other);
}

using AttributeDeathTest = ::testing::Test;

TEST(AttributeDeathTest, InternalErrorsPanic) {
    Attr i("x", "int");
    Kel_ObjRef bad(kelUnitObj("abc")), one(kelUnitObj("1"));
    // EXPECT_DEATH runs the statement in a child process, so the panic does not end the test
    // program and bad can be used again below.
    EXPECT_DEATH(Kel_AttributeValueCompare(i.a, bad.get(), one.get()),
                 "intCompare: cannot convert values to \"int\"");
    EXPECT_DEATH(Kel_AttributeHashValue(i.a, bad.get()), "intHash: cannot convert, \"abc\"");
    Attr d("x", "double");
    EXPECT_DEATH(Kel_AttributeHashValue(d.a, bad.get()), "doubleHash: cannot convert, \"abc\"");
    Attr b("x", "boolean");
    // Here the unconvertible value is the second operand, where the int case had it first, so both
    // positions are covered.
    EXPECT_DEATH(Kel_AttributeValueCompare(b.a, one.get(), bad.get()),
                 "booleanCompare: cannot convert values to \"boolean\"");
    // Unlike comparing and hashing, equality does not panic, and it answers 0 even when both
    // operands are the same object.
    EXPECT_FALSE(Kel_AttributeValueEqual(i.a, bad.get(), bad.get()))
        << "equality of unconvertible values is 0";
    Kel_Attribute *t = parseAttr("t", "Tuple {x int}");
    // Tuples have no order, so comparing under a Tuple attribute panics because of the attribute's
    // type, whatever the operands hold.
    EXPECT_DEATH(Kel_AttributeValueCompare(t, one.get(), one.get()),
                 "Kel_AttributeValueCompare: attempt to compare Tuple types");
    Kel_AttributeDelete(t);
}

}  // namespace
