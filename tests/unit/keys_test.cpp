/*
 * keys_test.cpp -- Typed keys agree with the attribute functions: two keys
 * are equal exactly when Kel_AttributeValueEqual says their values are,
 * and equal keys hash alike, over spellings that read as one value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kel_fastpath.h"
#include "kel_keys.h"
#include "kel_relation.h"
#include "kel_unit.h"

namespace {

/* Spellings per type, with values shimmered to other types among them. */
struct TypeCase {
    const char *type;
    std::vector<const char *> spellings;
};

const TypeCase typeCases[] = {
    {"int",
     {"16", "0x10", " 16 ", "+16", "0o20", "0b10000", "", "4294967295", "-1", "0", "-0", "017"}},
    {"long",
     {"16", "0x10", "9223372036854775807", "-9223372036854775808", "", "-1", "0xffffffffffffffff"}},
    {"wideInt", {"16", "0x10", "18446744073709551615", "-1", "", "7"}},
    {"double", {"0.0", "-0.0", "0", "1e2", "100.0", "100", "1E2", "", "0.1", "1e-1", "-5", "-5.0"}},
    {"boolean", {"1", "yes", "true", "on", "0", "no", "false", "off", ""}},
    {"string", {"", "a", "a ", "\xc3\xa9", "{", "\\", "a b", "A"}},
    {"list", {"a b", "a  b", "{a} b", "", "a"}},
};

/* A one-attribute relation over type holding the spellings (no merging:
 * tuples are pushed as distinct, which is all the extraction needs). */
Kel_Relation *column(const char *type, const std::vector<const char *> &spellings, int shimmer) {
    std::string headingText = std::string("v ") + type;
    Kel_TupleHeading *h = kelUnitHeading(headingText.c_str());
    Kel_Relation *r = Kel_RelationNewDistinct(h);
    for (const char *text : spellings) {
        Tcl_Obj *value = kelUnitObj(text);
        Tcl_IncrRefCount(value);
        /* Give some values the internal rep of their type first, or a list rep. */
        if (shimmer == 1) {
            Tcl_WideInt w;
            double d;
            (void)Tcl_GetWideIntFromObj(nullptr, value, &w);
            (void)Tcl_GetDoubleFromObj(nullptr, value, &d);
        } else if (shimmer == 2) {
            Tcl_Size n;
            (void)Tcl_ListObjLength(nullptr, value, &n);
        }
        Kel_Tuple *t = Kel_TupleNew(h);
        t->values[0] = value;
        Kel_RelationPushBackDistinct(r, t);
    }
    return r;
}

/* 1 when attribute a's type accepts the value spelt text. */
int acceptedBy(Kel_Attribute *a, const char *text) {
    Tcl_Obj *value = kelUnitObj(text);
    Tcl_IncrRefCount(value);
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_RELATION, KEL_OPT_CREATE);
    Tcl_Obj *converted = Kel_AttributeConvertValueToType(nullptr, a, value, &info);
    int accepted = converted != nullptr;
    if (converted != nullptr) {
        Tcl_IncrRefCount(converted);
        Tcl_DecrRefCount(converted);
    }
    Kel_ErrorInfoDiscard(&info);
    Tcl_DecrRefCount(value);
    return accepted;
}

}  // namespace

TEST(TypedKeys, EqualExactlyWhenTheAttributeSaysSoAndHashAlike) {
    ASSERT_EQ(kelFastPaths.typedKeys, 1);
    Kel_IntVector *attrs = Kel_IntVectorNew(1, 0);
    for (const TypeCase &c : typeCases) {
        for (int shimmer = 0; shimmer < 3; ++shimmer) {
            Kel_Relation *r = column(c.type, c.spellings, shimmer);
            ASSERT_TRUE(Kel_KeysSupported(r->heading, attrs)) << c.type;
            Kel_Relation *plain = column(c.type, c.spellings, 0);
            Kel_Keys keys, plainKeys;
            Kel_KeysExtract(&keys, r, attrs);
            Kel_KeysExtract(&plainKeys, plain, attrs);
            Kel_Attribute *a = Kel_TupleHeadingFetch(r->heading, 0);
            int n = Kel_RelationCardinality(r);
            for (int i = 0; i < n; ++i) {
                for (int j = 0; j < n; ++j) {
                    Tcl_Obj *x = Kel_RelationFetch(r, i)->values[0];
                    Tcl_Obj *y = Kel_RelationFetch(plain, j)->values[0];
                    /* Values the type refuses never reach a key (on Tcl 9
                     * a wideInt refuses 2^63..2^64-1, which 8.6 wraps). */
                    if (!acceptedBy(a, c.spellings[i]) || !acceptedBy(a, c.spellings[j])) continue;
                    int expected = Kel_AttributeValueEqual(a, x, y);
                    EXPECT_EQ(Kel_KeysEqual(&keys, i, &plainKeys, j), expected)
                        << c.type << " '" << c.spellings[i] << "' vs '" << c.spellings[j]
                        << "' shimmer " << shimmer;
                    if (expected) {
                        EXPECT_EQ(keys.hashes[i], plainKeys.hashes[j])
                            << c.type << " " << c.spellings[i];
                    }
                }
            }
            Kel_KeysFree(&keys);
            Kel_KeysFree(&plainKeys);
            Kel_RelationDelete(r);
            Kel_RelationDelete(plain);
        }
    }
    Kel_IntVectorDelete(attrs);
}

TEST(TypedKeys, NestedAndByteArrayAttributesAndTheSwitchKeepTheGenericPath) {
    Kel_TupleHeading *h = kelUnitHeading("a int b {Tuple {x int}} c bytearray d string");
    Kel_TupleHeadingReference(h);
    struct Case {
        std::vector<int> attrs;
        int supported;
    };
    const Case cases[] = {{{0}, 1}, {{0, 3}, 1}, {{1}, 0}, {{0, 2}, 0}, {{3, 1}, 0}};
    for (const Case &c : cases) {
        Kel_IntVector *attrs = Kel_IntVectorNewEmpty(4);
        for (int a : c.attrs) Kel_IntVectorPushBack(attrs, a);
        EXPECT_EQ(Kel_KeysSupported(h, attrs), c.supported);
        kelFastPaths.typedKeys = 0;
        EXPECT_EQ(Kel_KeysSupported(h, attrs), 0);
        kelFastPaths.typedKeys = 1;
        Kel_IntVectorDelete(attrs);
    }
    Kel_TupleHeadingUnreference(h);
}
