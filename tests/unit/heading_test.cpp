// heading_test.cpp -- Tuple headings: parsing and text form, lookup and
// mutation, equality, the heading algebra and order maps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kel_tupleheading.h"
#include "kel_unit.h"

namespace {

// Copies the elements between begin and end into a std::vector, so gtest can compare and print
// them. The caller still owns v and must delete it.
std::vector<int> contents(const Kel_IntVector *v) {
    return std::vector<int>(Kel_IntVectorBegin(v), Kel_IntVectorEnd(v));
}

// Parses a heading; on failure returns null with the interpreter's result.
Kel_TupleHeading *parse(const char *text) {
    // The command and option set here supply the "relation create" part of the error codes that
    // the parse tests expect.
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_RELATION, KEL_OPT_CREATE);
    Kel_ObjRef textObj(kelUnitObj(text));
    // Must come before the parse: a failed parse leaves its message in the shared interpreter, and
    // a result from an earlier case must not be mistaken for it.
    Tcl_ResetResult(kelUnitInterp());
    return Kel_TupleHeadingNewFromObj(kelUnitInterp(), textObj.get(), &info);
}

// Kel_TupleHeadingStringOf hands over memory that the caller releases with Kel_Free, so the text
// is copied into out before the free.
std::string textOf(const Kel_TupleHeading *h) {
    char *s = Kel_TupleHeadingStringOf(h);
    std::string out(s);
    Kel_Free(s);
    return out;
}

// A heading parsed for a test and held (as a tuple would hold it) until the
// end of the scope.
struct Held {
    Kel_TupleHeading *h;
    // A parsed heading starts with a reference count of 0, so this brings it to 1. After a failed
    // parse h stays null, and the tests check for that before using it.
    explicit Held(const char *text) : h(parse(text)) {
        if (h != nullptr) Kel_TupleHeadingReference(h);
    }
    // Drops the one reference taken by the constructor, which deletes the heading if nothing else
    // holds it. Kel_TupleHeadingUnreference accepts null, so a failed parse needs no special case.
    ~Held() { Kel_TupleHeadingUnreference(h); }
    // A copy would release the same single reference a second time.
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
};

// Each case gives the input, the normalized text and the attribute count. The text is canonical
// Tcl list form: extra blanks go, a leading # gets braces, and a lone open brace keeps its
// backslash because braces around it would not balance.
TEST(HeadingText, RoundTrips) {
    struct Case {
        const char *input, *text;
        int size;
    } cases[] = {
        {"a int b string", "a int b string", 2},
        {"", "", 0},
        {"  a   int  ", "a int", 1},
        {"{first name} string", "{first name} string", 1},
        {"# string {} int", "{#} string {} int", 2},
        {"\\{ int", "\\{ int", 1},
        {"name string address {Tuple {street string city string}}",
         "name string address {Tuple {street string city string}}", 2},
        {"x {Tuple {}} y {Relation {}}", "x {Tuple {}} y {Relation {}}", 2},
        {"r {Relation {k int t {Tuple {{a b} double}}}}",
         "r {Relation {k int t {Tuple {{a b} double}}}}", 1},
        {"a bytearray b boolean c double d list e long f wideInt",
         "a bytearray b boolean c double d list e long f wideInt", 6},
    };
    for (const Case &c : cases) {
        Held held(c.input);
        ASSERT_NE(held.h, nullptr) << c.input << ": " << kelUnitResult();
        EXPECT_EQ(Kel_TupleHeadingSize(held.h), c.size);
        // The parser allocates exactly as many slots as there are attributes, so a parsed heading
        // has no room for another. The overflow case in InternalErrorsPanic depends on this.
        EXPECT_EQ(Kel_TupleHeadingCapacity(held.h), c.size);
        std::string text = textOf(held.h);
        EXPECT_EQ(text, c.text);
        // The text parses back to an equal heading with the same text.
        Held again(text.c_str());
        ASSERT_NE(again.h, nullptr);
        // Equality ignores attribute order, so the text comparison that follows is what shows that
        // the order survived too.
        EXPECT_TRUE(Kel_TupleHeadingEqual(held.h, again.h));
        EXPECT_EQ(textOf(again.h), text);
    }
}

// The error code is a list of KEL, the command, the option, the kind of error and the offending
// text. For a fault in a nested heading, the text names the inner part: the duplicate b inside the
// Tuple is reported as b, without mentioning a.
TEST(HeadingText, ParseErrors) {
    struct Case {
        const char *input, *result, *errorCode;
    } cases[] = {
        {"a int a string", "duplicate attribute name, \"a\"",
         "KEL relation create DUPLICATE_ATTR a"},
        {"a int b", "bad list of pairs, \"a int b\"",
         "KEL relation create BAD_PAIRS_LIST {a int b}"},
        {"a Int", "unknown data type, \"Int\"", "KEL relation create BAD_TYPE Int"},
        {"a {}", "unknown data type, \"\"", "KEL relation create BAD_TYPE {}"},
        {"a {Tuple {b int b int}}", "duplicate attribute name, \"b\"",
         "KEL relation create DUPLICATE_ATTR b"},
        {"a {Relation {b}}", "bad list of pairs, \"b\"", "KEL relation create BAD_PAIRS_LIST b"},
    };
    for (const Case &c : cases) {
        Held held(c.input);
        EXPECT_EQ(held.h, nullptr) << c.input;
        EXPECT_EQ(kelUnitResult(), c.result) << c.input;
        EXPECT_EQ(kelUnitErrorCode(), c.errorCode) << c.input;
    }
    // A malformed list keeps Tcl's own message and error code.
    Held bad("a {int");
    EXPECT_EQ(bad.h, nullptr);
    EXPECT_EQ(kelUnitResult(), "unmatched open brace in list");
    // rfind with position 0 can match only at the start, so this checks just the TCL prefix of the
    // code.
    EXPECT_EQ(kelUnitErrorCode().rfind("TCL", 0), 0u);
}

TEST(HeadingText, UnheldArgumentsStayWithTheCaller) {
    // Objects nobody holds (refCount 0) are neither freed nor kept.
    Tcl_Obj *text = kelUnitObj("a int t {Tuple {x int}}");
    Kel_TupleHeading *h = Kel_TupleHeadingNewFromObj(kelUnitInterp(), text, nullptr);
    ASSERT_NE(h, nullptr);
    // Reading the count also relies on the object still being alive: taking and dropping a
    // reference at count 0 would have freed it.
    EXPECT_EQ(text->refCount, 0);
    EXPECT_STREQ(Tcl_GetString(text), "a int t {Tuple {x int}}");
    Tcl_Obj *names = kelUnitObj("t a");
    Kel_IntVector *v = Kel_TupleHeadingAttrsFromObj(h, kelUnitInterp(), names);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(names->refCount, 0);
    // Offsets follow the order of the names, not of the heading: t is at 1 and a at 0.
    EXPECT_EQ(contents(v), (std::vector<int>{1, 0}));
    Kel_IntVectorDelete(v);
    // Raising the count to 1 and dropping it again is how Tcl frees an object that nobody holds.
    // This has to follow the last use of text and names.
    for (Tcl_Obj *o : {text, names}) {
        Tcl_IncrRefCount(o);
        Tcl_DecrRefCount(o);
    }
    // Without an info record an error is still reported (command 0, option 0).
    Kel_ObjRef bad(kelUnitObj("a int a int"));
    EXPECT_EQ(Kel_TupleHeadingNewFromObj(kelUnitInterp(), bad.get(), nullptr), nullptr);
    EXPECT_EQ(kelUnitErrorCode(), "KEL {unknown command} NONE DUPLICATE_ATTR a");
    // h was never referenced, so it is deleted directly instead of being unreferenced.
    Kel_TupleHeadingDelete(h);
}

TEST(HeadingAccess, FindIndexOfPushBackStore) {
    // Three slots for two attributes: the spare one ensures that the later push of a second "a" is
    // refused for its name. A push into a full heading panics instead.
    Kel_TupleHeading *h = Kel_TupleHeadingNew(3);
    Kel_Attribute *a = Kel_AttributeNewTclType("a", "int");
    Kel_Attribute *b = Kel_AttributeNewTclType("b", "string");
    EXPECT_EQ(Kel_TupleHeadingPushBack(h, a), Kel_TupleHeadingBegin(h));
    EXPECT_EQ(Kel_TupleHeadingPushBack(h, b), Kel_TupleHeadingBegin(h) + 1);
    Kel_Attribute *dupA = Kel_AttributeNewTclType("a", "double");
    // End is the failure value, while a successful push returns the position of the new attribute.
    EXPECT_EQ(Kel_TupleHeadingPushBack(h, dupA), Kel_TupleHeadingEnd(h))
        << "duplicate name refused";
    Kel_AttributeDelete(dupA);  // stays with the caller
    EXPECT_EQ(Kel_TupleHeadingSize(h), 2);

    EXPECT_EQ(Kel_TupleHeadingIndexOf(h, "b"), 1);
    EXPECT_EQ(Kel_TupleHeadingIndexOf(h, "c"), -1);
    EXPECT_EQ(Kel_TupleHeadingFind(h, "a"), Kel_TupleHeadingBegin(h));
    EXPECT_EQ(Kel_TupleHeadingFind(h, "zz"), Kel_TupleHeadingEnd(h));
    // The heading stores the very pointer that was pushed, not a copy.
    EXPECT_EQ(Kel_TupleHeadingFetch(h, 1), b);

    // Store: renaming b to c through a replacement updates the name map.
    Kel_Attribute **bPos = Kel_TupleHeadingFind(h, "b");
    // The renamed attribute is a separate object, made while b is still in its slot. It has to be
    // built before the store replaces b.
    Kel_Attribute *c = Kel_AttributeRename(b, "c");
    EXPECT_EQ(Kel_TupleHeadingStore(h, bPos, c), bPos);
    EXPECT_EQ(Kel_TupleHeadingIndexOf(h, "b"), -1);
    EXPECT_EQ(Kel_TupleHeadingIndexOf(h, "c"), 1);
    EXPECT_STREQ(Kel_TupleHeadingFetch(h, 1)->typeName, "string");

    // Store of a name already present (including the replaced one's) fails.
    for (const char *name : {"a", "c"}) {
        Kel_Attribute *x = Kel_AttributeNewTclType(name, "int");
        EXPECT_EQ(Kel_TupleHeadingStore(h, bPos, x), Kel_TupleHeadingEnd(h)) << name;
        Kel_AttributeDelete(x);
    }
    // The refused stores left both the attributes and their order unchanged.
    EXPECT_EQ(textOf(h), "a int c string");
    Kel_TupleHeadingDelete(h);
}

TEST(HeadingAccess, AppendKeepsCopiesMadeBeforeADuplicate) {
    Held src("x int y int a int z int");
    // Capacity 5 covers the existing attribute plus all four from src, so only the duplicate name
    // can stop the append.
    Kel_TupleHeading *dst = Kel_TupleHeadingNew(5);
    Kel_TupleHeadingPushBack(dst, Kel_AttributeNewTclType("a", "string"));
    // Attributes are copied in order: x and y go in, a clashes and gives 0, and z is never
    // reached. There is no rollback, so a caller that gets 0 holds a partly extended destination.
    EXPECT_EQ(Kel_TupleHeadingAppend(src.h, Kel_TupleHeadingBegin(src.h),
                                     Kel_TupleHeadingEnd(src.h), dst),
              0);
    EXPECT_EQ(textOf(dst), "a string x int y int");
    EXPECT_NE(Kel_TupleHeadingFetch(dst, 1), Kel_TupleHeadingFetch(src.h, 0))
        << "copies, not shared attributes";
    Kel_TupleHeadingDelete(dst);
}

// Names and types must match at every depth, but order does not matter at any depth. Tuple and
// Relation differ even around the same inner heading.
TEST(HeadingEquality, IgnoresOrderNotNamesOrTypes) {
    struct Case {
        const char *h1, *h2;
        int equal;
    } cases[] = {
        {"a int b string", "b string a int", 1},
        {"a int", "a double", 0},
        {"a int", "b int", 0},
        {"a int", "a int b int", 0},
        {"", "", 1},
        {"t {Tuple {x int y int}}", "t {Tuple {y int x int}}", 1},
        {"t {Tuple {x int}}", "t {Relation {x int}}", 0},
        {"t {Tuple {x int}}", "t {Tuple {x string}}", 0},
    };
    for (const Case &c : cases) {
        Held h1(c.h1), h2(c.h2);
        ASSERT_NE(h1.h, nullptr);
        ASSERT_NE(h2.h, nullptr);
        EXPECT_EQ(Kel_TupleHeadingEqual(h1.h, h2.h), c.equal) << c.h1 << " / " << c.h2;
        // The swapped call matters for cases such as "a int" against "a int b int", where every
        // attribute of one side is found in the other but not the reverse.
        EXPECT_EQ(Kel_TupleHeadingEqual(h2.h, h1.h), c.equal) << c.h2 << " / " << c.h1;
    }
}

TEST(HeadingEquality, SameOrderLooksAtEveryDepth) {
    struct Case {
        const char *h1, *h2;
        int sameOrder;
    } cases[] = {
        {"a int b string", "a int b string", 1},
        {"a int b string", "b string a int", 0},
        {"t {Tuple {x int y int}}", "t {Tuple {x int y int}}", 1},
        {"t {Tuple {x int y int}}", "t {Tuple {y int x int}}", 0},
        {"r {Relation {t {Tuple {x int y int}}}}", "r {Relation {t {Tuple {y int x int}}}}", 0},
        {"r {Relation {t {Tuple {x int y int}}}}", "r {Relation {t {Tuple {x int y int}}}}", 1},
        {"", "", 1},
    };
    for (const Case &c : cases) {
        Held h1(c.h1), h2(c.h2);
        // Each pair must already be equal when order is ignored, so a 0 from
        // Kel_TupleHeadingSameOrder can come only from the order.
        ASSERT_TRUE(Kel_TupleHeadingEqual(h1.h, h2.h)) << "the cases are equal headings";
        EXPECT_EQ(Kel_TupleHeadingSameOrder(h1.h, h2.h), c.sameOrder) << c.h1 << " / " << c.h2;
        EXPECT_EQ(Kel_TupleHeadingSameOrder(h2.h, h1.h), c.sameOrder) << c.h2 << " / " << c.h1;
    }
}

TEST(HeadingAlgebra, DupExtendSubset) {
    Held h("a int b {Tuple {x int}} c string");
    Kel_TupleHeading *dup = Kel_TupleHeadingDup(h.h);
    EXPECT_EQ(textOf(dup), "a int b {Tuple {x int}} c string");
    EXPECT_EQ(Kel_TupleHeadingCapacity(dup), 3);
    EXPECT_EQ(Kel_TupleHeadingFetch(dup, 1)->heading, Kel_TupleHeadingFetch(h.h, 1)->heading)
        << "nested headings are shared, not copied";
    // One reference comes from the attribute in h and one from its copy in dup. Deleting dup gives
    // its reference back, which returns the count to 1.
    EXPECT_EQ(Kel_TupleHeadingFetch(h.h, 1)->heading->refCount, 2);
    Kel_TupleHeadingDelete(dup);
    EXPECT_EQ(Kel_TupleHeadingFetch(h.h, 1)->heading->refCount, 1);

    // The second argument is extra room, not a new total: 3 attributes plus 2 gives capacity 5,
    // while the size stays 3.
    Kel_TupleHeading *ext = Kel_TupleHeadingExtend(h.h, 2);
    EXPECT_EQ(Kel_TupleHeadingCapacity(ext), 5);
    EXPECT_EQ(Kel_TupleHeadingSize(ext), 3);
    Kel_TupleHeadingDelete(ext);

    Kel_IntVector *offsets = Kel_IntVectorNewEmpty(2);
    Kel_IntVectorPushBack(offsets, 2);
    Kel_IntVectorPushBack(offsets, 0);
    Kel_TupleHeading *sub = Kel_TupleHeadingSubset(h.h, offsets);
    EXPECT_EQ(textOf(sub), "c string a int") << "in the order of the offsets";
    // The subset has its own name map: a was at offset 0 in h and is at 1 here.
    EXPECT_EQ(Kel_TupleHeadingIndexOf(sub, "a"), 1);
    Kel_TupleHeadingDelete(sub);
    Kel_IntVectorDelete(offsets);
}

// Any shared name is refused, even when the types agree, as with "a int" and "a int". Otherwise
// the attributes of h1 come first, followed by those of h2.
TEST(HeadingAlgebra, Union) {
    struct Case {
        const char *h1, *h2, *result;  // null result: refused
    } cases[] = {
        {"a int", "a int", nullptr},
        {"a int", "b int", "a int b int"},
        {"a int b int", "c string b string", nullptr},
        {"", "x int", "x int"},
        {"", "", ""},
    };
    for (const Case &c : cases) {
        Held h1(c.h1), h2(c.h2);
        Kel_TupleHeading *u = Kel_TupleHeadingUnion(h1.h, h2.h);
        if (c.result == nullptr) {
            EXPECT_EQ(u, nullptr) << c.h1 << " + " << c.h2;
        } else {
            ASSERT_NE(u, nullptr) << c.h1 << " + " << c.h2;
            EXPECT_EQ(textOf(u), c.result);
            // The new heading is returned without a reference, so the test can delete it directly.
            EXPECT_EQ(u->refCount, 0);
            Kel_TupleHeadingDelete(u);
        }
    }
}

TEST(HeadingAlgebra, CommonAttributesMapsOnlyEqualAttributes) {
    Held h1("a int b string c int d int"), h2("d int c string a int z int");
    Kel_JoinMap *map = Kel_JoinMapNew(0, 0);
    EXPECT_EQ(Kel_TupleHeadingCommonAttributes(h1.h, h2.h, map), 2) << "c differs in type";
    ASSERT_EQ(Kel_JoinMapAttrSize(map), 2);
    // Pairs come in the order of h1, with m[0] an offset in h1 and m[1] one in h2. Attribute a
    // gives (0, 2) and d gives (3, 0).
    EXPECT_EQ(Kel_JoinMapAttrBegin(map)[0].m[0], 0);
    EXPECT_EQ(Kel_JoinMapAttrBegin(map)[0].m[1], 2);
    EXPECT_EQ(Kel_JoinMapAttrBegin(map)[1].m[0], 3);
    EXPECT_EQ(Kel_JoinMapAttrBegin(map)[1].m[1], 0);
    // With a null map the common attributes are just counted.
    EXPECT_EQ(Kel_TupleHeadingCommonAttributes(h1.h, h2.h, nullptr), 2);
    Kel_JoinMapDelete(map);
}

TEST(HeadingAlgebra, JoinAndCompose) {
    Held h1("a int b int"), h2("c string b int d double");
    Kel_JoinMap *map = Kel_JoinMapNew(0, 0);
    ASSERT_EQ(Kel_TupleHeadingCommonAttributes(h1.h, h2.h, map), 1);
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_RELATION, KEL_OPT_JOIN);

    Kel_IntVector *jmap = nullptr;
    Kel_TupleHeading *j = Kel_TupleHeadingJoin(h1.h, h2.h, map, &jmap, &info);
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(textOf(j), "a int b int c string d double");
    EXPECT_EQ(Kel_TupleHeadingCapacity(j), 4);
    // Indexed by the offset in h2, giving the offset in the result. c goes to 2 and d to 3; b is a
    // join attribute already supplied by h1, so it gets -1. The capacity is 2 + 3 - 1 = 4.
    EXPECT_EQ(contents(jmap), (std::vector<int>{2, -1, 3}));
    Kel_TupleHeadingDelete(j);
    Kel_IntVectorDelete(jmap);

    Kel_IntVector *m1 = nullptr, *m2 = nullptr;
    Kel_TupleHeading *cmp = Kel_TupleHeadingCompose(h1.h, h2.h, map, &m1, &m2, &info);
    ASSERT_NE(cmp, nullptr);
    EXPECT_EQ(textOf(cmp), "a int c string d double");
    EXPECT_EQ(Kel_TupleHeadingCapacity(cmp), 3);
    // Compose drops the join attribute from both sides, so each side needs a map and b is -1 in
    // both. Only a remains from h1, at 0, which puts c at 1 and d at 2. The capacity is 2 + 3 - 2
    // = 3.
    EXPECT_EQ(contents(m1), (std::vector<int>{0, -1}));
    EXPECT_EQ(contents(m2), (std::vector<int>{1, -1, 2}));
    Kel_TupleHeadingDelete(cmp);
    Kel_IntVectorDelete(m1);
    Kel_IntVectorDelete(m2);
    EXPECT_EQ(info.errorCode, KEL_ERR_OK);
    Kel_JoinMapDelete(map);
}

TEST(HeadingAlgebra, JoinAndComposeRefuseClashingNames) {
    // Joined on b only: the c of both sides clash (different types).
    Held h1("a int b int c int"), h2("b int c string");
    Kel_JoinMap *map = Kel_JoinMapNew(1, 0);
    // Pairs b at offset 1 of h1 with b at offset 0 of h2, leaving c out of the join.
    Kel_JoinMapAddAttrMapping(map, 1, 0);
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_RELATION, KEL_OPT_JOIN);
    // jmap starts out non-null so that the null check below proves that a failed join sets it. The
    // second pointer, keep, is needed to delete the vector afterwards.
    Kel_IntVector *jmap = Kel_IntVectorNew(1, 0);
    Kel_IntVector *keep = jmap;
    EXPECT_EQ(Kel_TupleHeadingJoin(h1.h, h2.h, map, &jmap, &info), nullptr);
    EXPECT_EQ(jmap, nullptr);
    EXPECT_EQ(info.errorCode, KEL_ERR_DUPLICATE_ATTR);
    EXPECT_STREQ(Tcl_DStringValue(&info.msg), "c");
    // Releases what the first error stored before the same record is passed to compose.
    Kel_ErrorInfoDiscard(&info);
    Kel_IntVectorDelete(keep);

    Kel_IntVector *m1 = nullptr, *m2 = nullptr;
    EXPECT_EQ(Kel_TupleHeadingCompose(h1.h, h2.h, map, &m1, &m2, &info), nullptr);
    EXPECT_EQ(m1, nullptr);
    EXPECT_EQ(m2, nullptr);
    EXPECT_EQ(info.errorCode, KEL_ERR_DUPLICATE_ATTR);
    Tcl_ResetResult(kelUnitInterp());
    // Join and compose get no interpreter and just fill in info. This call turns the record into
    // the Tcl error code, using the command and option given to Kel_ErrorInfoInit.
    Kel_ErrorInfoReport(kelUnitInterp(), &info);  // the caller reports
    EXPECT_EQ(kelUnitErrorCode(), "KEL relation join DUPLICATE_ATTR c");
    Kel_JoinMapDelete(map);
}

// Entry i of the map is the offset in h2 of attribute i of h1. The three-attribute case fixes that
// direction: a, b and c of h1 are at 1, 2 and 0 in h2, while the inverse map would be 2, 0, 1.
// Swapping two attributes gives the same map either way.
TEST(HeadingAlgebra, OrderMaps) {
    struct Case {
        const char *h1, *h2;
        std::vector<int> map;  // empty: null, the orders agree
    } cases[] = {
        {"a int b string", "b string a int", {1, 0}},
        {"a int b string", "a int b string", {}},
        {"a int b int c int", "c int a int b int", {1, 2, 0}},
        {"", "", {}},
    };
    for (const Case &c : cases) {
        Held h1(c.h1), h2(c.h2);
        Kel_IntVector *m = Kel_TupleHeadingNewOrderMap(h1.h, h2.h);
        if (c.map.empty()) {
            EXPECT_EQ(m, nullptr) << c.h1 << " / " << c.h2;
        } else {
            ASSERT_NE(m, nullptr) << c.h1 << " / " << c.h2;
            EXPECT_EQ(contents(m), c.map);
            Kel_IntVectorDelete(m);
        }
    }
}

TEST(HeadingNames, AttrsFromObjvAndObj) {
    Held h("a int b int c int");
    Tcl_Obj *names[] = {kelUnitObj("b"), kelUnitObj("a"), kelUnitObj("b")};
    // The test holds the names itself across the call and releases them below.
    for (Tcl_Obj *o : names) Tcl_IncrRefCount(o);
    Kel_IntVector *v = Kel_TupleHeadingAttrsFromObjv(h.h, kelUnitInterp(), 3, names);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(contents(v), (std::vector<int>{1, 0})) << "first-occurrence order, repeats ignored";
    Kel_IntVectorDelete(v);
    for (Tcl_Obj *o : names) Tcl_DecrRefCount(o);

    Kel_ObjRef list(kelUnitObj("c {a}"));
    v = Kel_TupleHeadingAttrsFromObj(h.h, kelUnitInterp(), list.get());
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(contents(v), (std::vector<int>{2, 0}));
    Kel_IntVectorDelete(v);

    Kel_ObjRef unknown(kelUnitObj("a {no such}"));
    // One unknown name fails the whole lookup, although a was found before it; no partial vector
    // is returned.
    EXPECT_EQ(Kel_TupleHeadingAttrsFromObj(h.h, kelUnitInterp(), unknown.get()), nullptr);
    EXPECT_EQ(kelUnitResult(), "unknown attribute name, \"no such\"");
    EXPECT_EQ(kelUnitErrorCode(), "KEL {unknown command} NONE UNKNOWN_ATTR {no such}");

    Kel_ObjRef malformed(kelUnitObj("a {b"));
    EXPECT_EQ(Kel_TupleHeadingAttrsFromObj(h.h, kelUnitInterp(), malformed.get()), nullptr);
    EXPECT_EQ(kelUnitResult(), "unmatched open brace in list");
}

TEST(HeadingLifecycle, UnreferenceDeletesAtZero) {
    Held inner("x int");
    Kel_TupleHeading *outer = Kel_TupleHeadingNew(2);
    Kel_TupleHeadingPushBack(outer, Kel_AttributeNewTupleType("t", inner.h));
    Kel_TupleHeadingPushBack(outer, Kel_AttributeNewRelationType("r", inner.h));
    // One reference from the Held and one from each of the two attributes.
    EXPECT_EQ(inner.h->refCount, 3);
    Kel_TupleHeadingReference(outer);
    Kel_TupleHeadingReference(outer);
    Kel_TupleHeadingUnreference(outer);
    EXPECT_EQ(inner.h->refCount, 3) << "outer still held once";
    // Drops the count of outer from 1 to 0, so outer must not be used afterwards. inner survives
    // because the Held still has its reference.
    Kel_TupleHeadingUnreference(outer);
    EXPECT_EQ(inner.h->refCount, 1) << "the last release deleted outer and its attributes";
    Kel_TupleHeadingUnreference(nullptr);  // allowed
}

using HeadingDeathTest = ::testing::Test;

// EXPECT_DEATH runs its statement in a child process, so h keeps its two attributes for the checks
// that follow. The expected texts are regular expressions, which is why parentheses in them are
// escaped.
TEST(HeadingDeathTest, InternalErrorsPanic) {
    Held h("a int b int");
    // The valid offsets are 0 and 1, so 2 is the first one out of range.
    EXPECT_DEATH(Kel_TupleHeadingFetch(h.h, 2),
                 "Kel_TupleHeadingFetch: out of bounds access at offset \"2\"");
    EXPECT_DEATH(Kel_TupleHeadingPushBack(h.h, Kel_AttributeNewTclType("c", "int")),
                 "Kel_TupleHeadingPushBack: overflow");
    // b and c differ, so the headings are not equal, and equality is a precondition for an order
    // map.
    Held other("a int c int");
    EXPECT_DEATH(Kel_TupleHeadingNewOrderMap(h.h, other.h), "Kel_TupleHeadingEqual\\(h1, h2\\)");
    // Both entries are offset 1, so b would be added twice; the second push is refused and trips
    // the assertion.
    Kel_IntVector *offsets = Kel_IntVectorNew(2, 1);
    EXPECT_DEATH(Kel_TupleHeadingSubset(h.h, offsets),
                 "hIter != Kel_TupleHeadingEnd\\(newHeading\\)");
    Kel_IntVectorDelete(offsets);
    // One slot cannot take the two attributes of h. Lack of room panics, unlike a duplicate name,
    // for which append returns 0.
    Kel_TupleHeading *small = Kel_TupleHeadingNew(1);
    EXPECT_DEATH(
        Kel_TupleHeadingAppend(h.h, Kel_TupleHeadingBegin(h.h), Kel_TupleHeadingEnd(h.h), small),
        "Kel_TupleHeadingAppend: overflow of destination");
    Kel_TupleHeadingDelete(small);
}

}  // namespace
