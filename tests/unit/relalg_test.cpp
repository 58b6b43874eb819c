/*
 * relalg_test.cpp -- Units for the relational operators: comparisons, set
 * operators, projection and rename, grouping and unwrapping, the heap sort
 * and tagging, transitive closure and the join family. Operands are parsed
 * from their string form; results are checked through their string form
 * (which shows heading order and tuple order), Kel_RelationVerify, and the
 * error code and detail left in the error record.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kel_joinmap.h"
#include "kel_relation.h"
#include "kel_relationobj.h"
#include "kel_tupleobj.h"
#include "kel_unit.h"

namespace {

/* A relation value parsed from its string form, held for the test. */
class Rel {
public:
    // The reference is taken before parsing so that this object owns the value for its whole life.
    // A new Tcl object starts with a count of zero, and the destructor gives back exactly this one
    // reference.
    explicit Rel(const char *text) : obj_(Tcl_NewStringObj(text, -1)) {
        Tcl_IncrRefCount(obj_);
        rel_ = Kel_RelationObjGetRelation(kelUnitInterp(), obj_);
        // EXPECT rather than ASSERT, because gtest's fatal assertions return from the function and
        // cannot be used in a constructor. A text that does not parse therefore fails the test but
        // leaves get() returning null.
        EXPECT_NE(rel_, nullptr) << text << ": " << kelUnitResult();
    }
    // Dropping the reference is enough: the relation hangs off the Tcl object and is not deleted
    // separately.
    ~Rel() { Tcl_DecrRefCount(obj_); }
    Rel(const Rel &) = delete;
    Rel &operator=(const Rel &) = delete;
    Kel_Relation *get() const { return rel_; }
    Tcl_Obj *obj() const { return obj_; }

private:
    // The one owned reference. Copying is deleted above because two copies would each release it.
    Tcl_Obj *obj_;
    // Borrowed from obj_, so it must not be passed to take() or Kel_RelationDelete, and it must
    // not be used after the Rel has gone out of scope.
    Kel_Relation *rel_;
};

/* An attribute offset list. */
class Offsets {
public:
    // The list size is handed over up front and the values are then appended one by one, so the
    // vector keeps the order given. That order matters to projection and sorting: {2, 1} and {1,
    // 2} give different headings or sort keys.
    Offsets(std::initializer_list<int> values)
        : v_(Kel_IntVectorNewEmpty(static_cast<int>(values.size()))) {
        for (int x : values) Kel_IntVectorPushBack(v_, x);
    }
    ~Offsets() { Kel_IntVectorDelete(v_); }
    Offsets(const Offsets &) = delete;
    Offsets &operator=(const Offsets &) = delete;
    Kel_IntVector *get() const { return v_; }

private:
    Kel_IntVector *v_;
};

// Copies the vector so that gtest can compare and print it, and so that the original can be
// deleted before the copy is examined.
std::vector<int> toStd(const Kel_IntVector *v) {
    return std::vector<int>(Kel_IntVectorBegin(v), Kel_IntVectorEnd(v));
}

/* Consumes a result: "<null>", or its string form after checking the
 * relation's invariants. The relation is freed. */
std::string take(Kel_Relation *r) {
    // Null is turned into ordinary text instead of failing here, so that tests of refused
    // operations can compare against "<null>" and then read the error record.
    if (r == nullptr) return "<null>";
    EXPECT_TRUE(Kel_RelationVerify(r));
    // From here the object owns the relation. Callers must not touch r after take(), nor free it
    // again.
    Tcl_Obj *obj = Kel_RelationObjNew(r);
    Tcl_IncrRefCount(obj);
    // The text is copied into a std::string because Tcl_GetString returns storage belonging to the
    // object, which the next line releases.
    std::string s = Tcl_GetString(obj);
    Tcl_DecrRefCount(obj);
    return s;
}

/* A fresh error record of the relation command. */
struct Info {
    Kel_ErrorInfo info;
    // The option code defaults to none, since the tests look at the error code and detail and not
    // at which option was running.
    explicit Info(Kel_OptCode opt = KEL_OPT_NONE) {
        Kel_ErrorInfoInit(&info, KEL_CMD_RELATION, opt);
    }
    ~Info() {
        // Only a record that still holds an error is discarded, so a test that stops early at an
        // ASSERT does not leak the message, and one already consumed by error() is not discarded a
        // second time.
        if (info.errorCode != KEL_ERR_OK) Kel_ErrorInfoDiscard(&info);
    }
    Kel_ErrorInfo *ptr() { return &info; }
    /* "CODE detail" of the recorded error, or "" when none; consumes it. */
    std::string error() {
        if (info.errorCode == KEL_ERR_OK) return "";
        // The detail has to be copied before the discard below releases the message string.
        std::string s =
            std::string(Kel_ErrorCodeName(info.errorCode)) + " " + Tcl_DStringValue(&info.msg);
        Kel_ErrorInfoDiscard(&info);
        // Back to the no-error state, so the same record can serve the next call and the
        // destructor finds nothing left to do. A following error() returns "" unless something new
        // was recorded.
        info.errorCode = KEL_ERR_OK;
        return s;
    }
};

/* A join map with the given attribute pairs. */
Kel_JoinMap *pairs(std::initializer_list<std::pair<int, int>> attrs) {
    // The caller owns the map and must call Kel_JoinMapDelete. In each pair the first number is an
    // attribute offset in relation1 and the second one in relation2; an empty list gives a map
    // without join attributes.
    Kel_JoinMap *map = Kel_JoinMapNew(static_cast<int>(attrs.size()), 0);
    for (auto &p : attrs) EXPECT_EQ(Kel_JoinMapAddAttrMapping(map, p.first, p.second), 0);
    return map;
}

// Lists the matched tuples in the order the map holds them: m[0] is a tuple position in relation1
// and m[1] one in relation2. The order is kept because the tests check it as well as the contents.
std::vector<std::pair<int, int>> tuplePairs(Kel_JoinMap *map) {
    std::vector<std::pair<int, int>> out;
    for (Kel_JoinMapElement *e = Kel_JoinMapTupleBegin(map); e != Kel_JoinMapTupleEnd(map); ++e) {
        out.emplace_back(e->m[0], e->m[1]);
    }
    return out;
}

}  // namespace

/* ---------------------------------------------------------------------
 * Comparisons
 * --------------------------------------------------------------------- */

TEST(RelAlgCompare, TableOfOperands) {
    /* Results in the order equal, notequal, subsetof, propersubsetof,
     * supersetof, propersupersetof. */
    struct Case {
        const char *r1, *r2;
        // One column per entry of ops below, in the same order; 1 is true, 0 is false and -1 means
        // the headings cannot be compared.
        int expected[6];
    };
    // For example, {A 1} against {{A 2} {A 1}} reads 0 1 1 1 0 0: not equal, a subset and a proper
    // one, and no superset. Equal operands give 1 for subsetof and supersetof but 0 for both
    // proper forms.
    const Case cases[] = {
        {"{A int} {}", "{A int} {}", {1, 0, 1, 0, 1, 0}},
        {"{A int} {{A 1} {A 2}}", "{A int} {{A 2} {A 1}}", {1, 0, 1, 0, 1, 0}},
        {"{A int} {{A 1}}", "{A int} {{A 2} {A 1}}", {0, 1, 1, 1, 0, 0}},
        {"{A int} {{A 2} {A 1}}", "{A int} {{A 1}}", {0, 1, 0, 0, 1, 1}},
        {"{A int} {{A 1} {A 3}}", "{A int} {{A 1} {A 2}}", {0, 1, 0, 0, 0, 0}},
        {"{A int} {}", "{A int} {{A 1}}", {0, 1, 1, 1, 0, 0}},
        /* values equal under the type, written differently */
        {"{A int} {{A 01}}", "{A int} {{A 1}}", {1, 0, 1, 0, 1, 0}},
        {"{A string} {{A 01}}", "{A string} {{A 1}}", {0, 1, 0, 0, 0, 0}},
        /* attribute order does not matter */
        {"{A int B string} {{A 1 B x} {A 2 B y}}",
         "{B string A int} {{B y A 2} {B x A 1}}",
         {1, 0, 1, 0, 1, 0}},
        {"{A int B string} {{A 1 B x}}", "{B string A int} {{B x A 2}}", {0, 1, 0, 0, 0, 0}},
        /* different headings: -1 from every comparison, also when empty */
        {"{A int} {}", "{B int} {}", {-1, -1, -1, -1, -1, -1}},
        {"{A int} {{A 1}}", "{A string} {{A 1}}", {-1, -1, -1, -1, -1, -1}},
        {"{A int} {{A 1}}", "{A int B int} {{A 1 B 1}}", {-1, -1, -1, -1, -1, -1}},
    };
    // The order of these functions must match the columns of Case::expected, since the loop pairs
    // them by index k alone.
    int (*const ops[6])(const Kel_Relation *, const Kel_Relation *) = {
        Kel_RelationEqual,          Kel_RelationNotEqual,   Kel_RelationSubsetOf,
        Kel_RelationProperSubsetOf, Kel_RelationSupersetOf, Kel_RelationProperSupersetOf};
    for (const Case &c : cases) {
        Rel r1(c.r1), r2(c.r2);
        for (int k = 0; k < 6; ++k) {
            EXPECT_EQ(ops[k](r1.get(), r2.get()), c.expected[k])
                << c.r1 << " vs " << c.r2 << " op " << k;
        }
    }
}

/* ---------------------------------------------------------------------
 * Union, intersection, difference
 * --------------------------------------------------------------------- */

TEST(RelAlgSetOps, ResultsOrderAndHeadingOfFirstOperand) {
    // Each row runs all three operators over the same two operands, so the three results can be
    // checked against each other: intersection and difference together hold the tuples of
    // relation1.
    struct Case {
        const char *r1, *r2, *unionResult, *intersectResult, *minusResult;
    };
    // In the last row 03 equals 3 as an int, so the union adds nothing, and the intersection shows
    // relation1's order and spelling, {A 3} {A 2}, not relation2's {A 2} {A 03}. In the first row
    // {B z A 3} is taken over as {A 3 B z}, because the result uses relation1's heading.
    const Case cases[] = {
        {"{A int B string} {{A 1 B x} {A 2 B y}}", "{B string A int} {{B z A 3} {B x A 1}}",
         "{A int B string} {{A 1 B x} {A 2 B y} {A 3 B z}}", "{A int B string} {{A 1 B x}}",
         "{A int B string} {{A 2 B y}}"},
        {"{A int} {{A 2} {A 1}}", "{A int} {}", "{A int} {{A 2} {A 1}}", "{A int} {}",
         "{A int} {{A 2} {A 1}}"},
        {"{A int} {}", "{A int} {{A 5} {A 4}}", "{A int} {{A 5} {A 4}}", "{A int} {}",
         "{A int} {}"},
        {"{A int} {{A 3} {A 1} {A 2}}", "{A int} {{A 2} {A 03}}", "{A int} {{A 3} {A 1} {A 2}}",
         "{A int} {{A 3} {A 2}}", "{A int} {{A 1}}"},
    };
    for (const Case &c : cases) {
        Rel r1(c.r1), r2(c.r2);
        // One record serves all three calls; the check at the end of the loop body shows that none
        // of them left an error behind.
        Info info;
        // The third argument selects the kind of union: 0 merges tuples found in both operands, 1
        // refuses them as duplicates.
        EXPECT_EQ(take(Kel_RelationUnion(r1.get(), r2.get(), 0, info.ptr())), c.unionResult)
            << c.r1;
        EXPECT_EQ(take(Kel_RelationIntersect(r1.get(), r2.get(), info.ptr())), c.intersectResult)
            << c.r1;
        EXPECT_EQ(take(Kel_RelationMinus(r1.get(), r2.get(), info.ptr())), c.minusResult) << c.r1;
        EXPECT_EQ(info.error(), "");
    }
}

// Compares pointers, not values: the operators reuse the heading and the tuples of their operands
// instead of copying them. This holds here because both operands list their attributes in the same
// order.
TEST(RelAlgSetOps, SharesTuplesAndHeading) {
    Rel r1("{A int} {{A 1} {A 2}}"), r2("{A int} {{A 2} {A 3}}");
    Info info;
    Kel_Relation *u = Kel_RelationUnion(r1.get(), r2.get(), 0, info.ptr());
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->heading, r1.get()->heading);
    ASSERT_EQ(Kel_RelationCardinality(u), 3);
    EXPECT_EQ(Kel_RelationFetch(u, 0), Kel_RelationFetch(r1.get(), 0));
    EXPECT_EQ(Kel_RelationFetch(u, 1), Kel_RelationFetch(r1.get(), 1));
    // {A 2} of r2 is already present, so the third tuple of the union is r2's second one, {A 3}.
    EXPECT_EQ(Kel_RelationFetch(u, 2), Kel_RelationFetch(r2.get(), 1));
    // Frees the union while its tuples are still in use by r1 and r2. The checks that follow read
    // those tuples again, so releasing a result may only drop its own hold on them.
    take(u);
    Kel_Relation *i = Kel_RelationIntersect(r1.get(), r2.get(), info.ptr());
    ASSERT_EQ(Kel_RelationCardinality(i), 1);
    // {A 2} is in both operands, and the object kept is the one from relation1, at position 1
    // there.
    EXPECT_EQ(Kel_RelationFetch(i, 0), Kel_RelationFetch(r1.get(), 1));
    take(i);
    /* The operands are unchanged. */
    EXPECT_EQ(std::string(Tcl_GetString(r1.obj())), "{A int} {{A 1} {A 2}}");
    EXPECT_EQ(Kel_RelationCardinality(r1.get()), 2);
    // Verifying the operand after both results are gone shows that sharing and freeing have left
    // its tuples and index consistent.
    EXPECT_TRUE(Kel_RelationVerify(r1.get()));
}

// Covers the two union modes on overlapping operands: the plain one merges, the disjoint one stops
// at the first repeated tuple and returns null instead of a partial result.
TEST(RelAlgSetOps, SelfUnionAndDisjointUnion) {
    Rel r("{A int B string} {{A 1 B x} {A 2 B y}}");
    Info info;
    Kel_Relation *u = Kel_RelationUnion(r.get(), r.get(), 0, info.ptr());
    EXPECT_EQ(Kel_RelationEqual(u, r.get()), 1);
    take(u);
    EXPECT_EQ(take(Kel_RelationUnion(r.get(), r.get(), 1, info.ptr())), "<null>");
    // Both tuples are repeated, but the error names the first one met in relation2's order.
    EXPECT_EQ(info.error(), "DUPLICATE_TUPLE {A int B string} {A 1 B x}");

    /* The refused tuple is written in relation2's own attribute order. */
    Rel other("{B string A int} {{B z A 3} {B y A 2}}");
    EXPECT_EQ(take(Kel_RelationUnion(r.get(), other.get(), 1, info.ptr())), "<null>");
    // {B z A 3} comes first and is new, so it passes; the refusal is for the second tuple, {B y A
    // 2}, which equals {A 2 B y} although its attributes are written the other way round.
    EXPECT_EQ(info.error(), "DUPLICATE_TUPLE {B string A int} {B y A 2}");

    Rel empty("{A int B string} {}");
    // Empty operands have no tuple in common, so the disjoint form accepts them, even when both
    // are the same relation.
    EXPECT_EQ(take(Kel_RelationUnion(empty.get(), empty.get(), 1, info.ptr())),
              "{A int B string} {}");
    // The same operands that were just refused succeed with the flag at 0: {B y A 2} merges and
    // only {A 3 B z} is added.
    EXPECT_EQ(take(Kel_RelationUnion(r.get(), other.get(), 0, info.ptr())),
              "{A int B string} {{A 1 B x} {A 2 B y} {A 3 B z}}");
    EXPECT_EQ(info.error(), "");
}

// The operands have the same degree and types and differ in one attribute name, which is enough
// for a refusal. Each error() call empties the record, so every check sees only the failure of the
// call just before it.
TEST(RelAlgSetOps, HeadingsNotEqual) {
    Rel r1("{A int B string} {{A 1 B x}}"), r2("{A int C string} {{A 1 C x}}");
    Info info;
    EXPECT_EQ(take(Kel_RelationUnion(r1.get(), r2.get(), 0, info.ptr())), "<null>");
    EXPECT_EQ(info.error(), "HEADING_NOT_EQUAL A int B string != A int C string");
    EXPECT_EQ(take(Kel_RelationUnion(r1.get(), r2.get(), 1, info.ptr())), "<null>");
    EXPECT_EQ(info.error(), "HEADING_NOT_EQUAL A int B string != A int C string");
    // The operands are swapped here, and the message swaps with them: it gives the first
    // argument's heading before the second's.
    EXPECT_EQ(take(Kel_RelationIntersect(r2.get(), r1.get(), info.ptr())), "<null>");
    EXPECT_EQ(info.error(), "HEADING_NOT_EQUAL A int C string != A int B string");
    EXPECT_EQ(take(Kel_RelationMinus(r1.get(), r2.get(), info.ptr())), "<null>");
    EXPECT_EQ(info.error(), "HEADING_NOT_EQUAL A int B string != A int C string");
}

/* ---------------------------------------------------------------------
 * Product, projection, rename
 * --------------------------------------------------------------------- */

TEST(RelAlgTimes, OrderHeadingAndClash) {
    Rel r1("{A int} {{A 1} {A 2}}"), r2("{B string C int} {{B x C 7} {B y C 8}}");
    Info info;
    // relation1 varies slowest: each of its tuples is paired with all of relation2 before the next
    // one starts. The heading is relation1's attributes followed by relation2's.
    EXPECT_EQ(take(Kel_RelationTimes(r1.get(), r2.get(), info.ptr())),
              "{A int B string C int} {{A 1 B x C 7} {A 1 B y C 8} {A 2 B x C 7} {A 2 B y C 8}}");
    Rel empty("{D int} {}");
    // An empty operand gives no tuples, but the joined heading is still built, and its order again
    // follows the argument order.
    EXPECT_EQ(take(Kel_RelationTimes(r1.get(), empty.get(), info.ptr())), "{A int D int} {}");
    EXPECT_EQ(take(Kel_RelationTimes(empty.get(), r1.get(), info.ptr())), "{D int A int} {}");
    /* A shared name fails even with the same type; the caller reports it. */
    Rel same("{A int} {{A 3}}"), other("{C string} {{C 1}}");
    EXPECT_EQ(take(Kel_RelationTimes(r1.get(), same.get(), info.ptr())), "<null>");
    // Here the shared name C is int on one side and string on the other, and the product is
    // refused too.
    EXPECT_EQ(take(Kel_RelationTimes(r2.get(), other.get(), info.ptr())), "<null>");
    EXPECT_EQ(info.error(), "");
    // The error record may be left out; the failure is then visible only as the null result.
    EXPECT_EQ(take(Kel_RelationTimes(r1.get(), same.get())), "<null>");
}

// Dropping attributes can make tuples equal, and a relation holds no duplicates. Later equals are
// dropped, so the order of the result is that of the first tuple producing each value.
TEST(RelAlgProject, MergesAndKeepsFirstOccurrence) {
    Rel r("{A int B string C int} {{A 1 B x C 1} {A 2 B y C 1} {A 3 B x C 2} {A 4 B y C 1}}");
    struct Case {
        // The arrays behind these lists live as long as the named cases array that is initialised
        // from them, so reading them in the loop below is valid.
        std::initializer_list<int> attrs;
        const char *expected;
    };
    // With {2, 1} the heading follows the offset list, C before B, and the fourth tuple gives {C 1
    // B y} again, leaving three. With no attributes all four tuples become the same empty tuple,
    // so one remains.
    const Case cases[] = {
        {{1}, "{B string} {{B x} {B y}}"},
        {{2, 1}, "{C int B string} {{C 1 B x} {C 1 B y} {C 2 B x}}"},
        {{0, 1, 2},
         "{A int B string C int} {{A 1 B x C 1} {A 2 B y C 1} {A 3 B x C 2} {A 4 B y C 1}}"},
        {{}, "{} {{}}"},
    };
    for (const Case &c : cases) {
        Offsets attrs(c.attrs);
        EXPECT_EQ(take(Kel_RelationProject(r.get(), attrs.get())), c.expected);
    }
    Rel empty("{A int} {}");
    Offsets none({});
    // Without tuples there is nothing to project, so the degree-0 result is empty. It differs from
    // the "{} {{}}" above, which holds one tuple of no attributes.
    EXPECT_EQ(take(Kel_RelationProject(empty.get(), none.get())), "{} {}");
}

TEST(RelAlgRename, InPlaceWithWorkingIndex) {
    Rel r("{a int b string} {{a 1 b x} {a 2 b y} {a 3 b z}}");
    // Renaming changes the relation itself, so it is done on a duplicate. The checks at the end
    // confirm that r keeps its old names, which requires that a heading shared with the copy is
    // not changed under it.
    Kel_Relation *copy = Kel_RelationDup(r.get());
    Info info;
    /* (a, c) then (c, d): a later pair sees the earlier pair's name. */
    ASSERT_EQ(Kel_RelationRenameAttribute(copy, "a", "c", info.ptr()), 1);
    // This works only if the first rename is already visible: no attribute c exists until a has
    // become c.
    ASSERT_EQ(Kel_RelationRenameAttribute(copy, "c", "d", info.ptr()), 1);
    EXPECT_TRUE(Kel_RelationVerify(copy));
    /* Every tuple is still found through the index and a copy of one is
     * still refused as a duplicate. */
    for (int i = 0; i < Kel_RelationCardinality(copy); ++i) {
        Kel_Tuple *t = Kel_RelationFetch(copy, i);
        // Find must return the very position of the tuple, which shows that lookup by value
        // survives the change of heading.
        EXPECT_EQ(Kel_RelationFind(copy, t, nullptr), Kel_RelationBegin(copy) + i);
        // Returning 0 means the push was refused. That also keeps the cardinality at three, so the
        // loop, which reads it anew each time, ends.
        EXPECT_EQ(Kel_RelationPushBack(copy, Kel_TupleShallowCopy(t), nullptr), 0);
    }
    /* Errors leave the relation as it was. */
    EXPECT_EQ(Kel_RelationRenameAttribute(copy, "a", "e", info.ptr()), 0);
    EXPECT_EQ(info.error(), "UNKNOWN_ATTR a");
    EXPECT_EQ(Kel_RelationRenameAttribute(copy, "d", "b", info.ptr()), 0);
    EXPECT_EQ(info.error(), "DUPLICATE_ATTR b");
    // Renaming an attribute to its own name is refused like any other name already in the heading.
    EXPECT_EQ(Kel_RelationRenameAttribute(copy, "d", "d", info.ptr()), 0);
    EXPECT_EQ(info.error(), "DUPLICATE_ATTR d");
    // The failed renames above left names and tuples untouched: only a -> c -> d took effect.
    EXPECT_EQ(take(copy), "{d int b string} {{d 1 b x} {d 2 b y} {d 3 b z}}");
    EXPECT_EQ(std::string(Tcl_GetString(r.obj())),
              "{a int b string} {{a 1 b x} {a 2 b y} {a 3 b z}}");
    EXPECT_TRUE(Kel_RelationVerify(r.get()));
}

/* ---------------------------------------------------------------------
 * Group, ungroup, unwrap
 * --------------------------------------------------------------------- */

TEST(RelAlgGroup, HeadingsAndGroupsByFirstAppearance) {
    // The values of b repeat, x in the first and third tuples, while c differs everywhere.
    // Grouping by b alone therefore gives three groups, and grouping by b and c gives four.
    Rel r("{a int b string c int} {{a 1 b x c 10} {a 2 b y c 20} {a 3 b x c 30} {a 4 b z c 40}}");
    struct Case {
        std::initializer_list<int> grouped;
        const char *name;
        const char *expected;
    };
    // In the first row b is what remains, so tuples 0 and 2 share the group b x, which stands
    // first because x appears first. The nested relation holds {a 1 c 10} and {a 3 c 30} in input
    // order, and the new attribute goes last in the heading.
    const Case cases[] = {
        /* c and a, named in that order, nest in heading order a, c */
        {{2, 0},
         "g",
         "{b string g {Relation {a int c int}}} {{b x g {{a 1 c 10} {a 3 c 30}}} {b y g {{a 2 c "
         "20}}} "
         "{b z g {{a 4 c 40}}}}"},
        /* the new attribute may reuse a grouped name */
        {{0},
         "a",
         "{b string c int a {Relation {a int}}} {{b x c 10 a {{a 1}}} {b y c 20 a {{a 2}}} {b x c "
         "30 a {{a 3}}} "
         "{b z c 40 a {{a 4}}}}"},
        /* no grouped attributes: a degree-0 relation with one tuple each */
        {{},
         "g",
         "{a int b string c int g {Relation {}}} {{a 1 b x c 10 g {{}}} {a 2 b y c 20 g {{}}} "
         "{a 3 b x c 30 g {{}}} {a 4 b z c 40 g {{}}}}"},
    };
    for (const Case &c : cases) {
        Offsets grouped(c.grouped);
        EXPECT_EQ(take(Kel_RelationGroup(r.get(), c.name, grouped.get())), c.expected) << c.name;
    }
    Rel empty("{a int b int} {}");
    Offsets one({1});
    // Without tuples there are no groups, not one empty group. The nested type still has to appear
    // in the heading.
    EXPECT_EQ(take(Kel_RelationGroup(empty.get(), "g", one.get())),
              "{a int g {Relation {b int}}} {}");
}

// Grouping never yields an empty nested relation, so ungrouping loses no tuple and restores the
// input. The grouped attribute a moves to the end of the heading on the way, hence the comparison
// by Kel_RelationEqual, which ignores attribute order, and not by text.
TEST(RelAlgGroup, UngroupOfGroupGivesInputBack) {
    // The second text mixes the int spellings 1 and 01 and holds an empty string value; the third
    // makes the round trip with no tuples at all.
    const char *texts[] = {
        "{a int b string c int} {{a 1 b x c 10} {a 2 b y c 20} {a 3 b x c 30} {a 1 b z c 40}}",
        "{a int b string} {{a 1 b x} {a 01 b y} {a 3 b {}}}",
        "{a int b string} {}",
    };
    for (const char *text : texts) {
        Rel r(text);
        Offsets grouped({0});
        Kel_Relation *g = Kel_RelationGroup(r.get(), "nest", grouped.get());
        Info info;
        Kel_Relation *u = Kel_RelationUngroup(g, "nest", info.ptr());
        ASSERT_NE(u, nullptr) << info.error();
        // take() frees what it is given, so the message prints a duplicate and leaves u for the
        // line below. The message is built only when the check fails.
        EXPECT_EQ(Kel_RelationEqual(u, r.get()), 1) << take(Kel_RelationDup(u));
        take(u);
        // g is a plain result and not held by a Rel, so it is freed here, after checking its
        // invariants.
        take(g);
    }
}

// Ungrouping pairs each outer tuple with each tuple of its nested relation. An outer tuple whose
// nested relation is empty yields nothing, which is why k 2 disappears in the first check.
TEST(RelAlgUngroup, OrderMergeAndEmptyNested) {
    Info info;
    Rel r(
        "{k int r {Relation {x int y string}}} {{k 1 r {{x 1 y a} {x 2 y b}}} {k 2 r {}} {k 3 r "
        "{{x 3 y c}}}}");
    EXPECT_EQ(take(Kel_RelationUngroup(r.get(), "r", info.ptr())),
              "{k int x int y string} {{k 1 x 1 y a} {k 1 x 2 y b} {k 3 x 3 y c}}");
    /* The other attributes keep their order around the ungrouped one. */
    Rel mid("{k int r {Relation {x int}} m string} {{k 1 r {{x 5}} m p}}");
    // The attributes left over come first, k then m, and the nested ones are appended after them;
    // x does not take the old place of r.
    EXPECT_EQ(take(Kel_RelationUngroup(mid.get(), "r", info.ptr())),
              "{k int m string x int} {{k 1 m p x 5}}");
    /* Equal results merge. */
    Rel dup(
        "{r {Relation {x int}} s int} {{r {{x 1}} s 1} {r {{x 01} {x 2}} s 1} {r {{x 2}} s 2}}");
    // The first tuple gives (s 1, x 1). The second gives x 01, which equals it and merges, and x
    // 2. The third gives (s 2, x 2), which stays because s differs, so four candidates leave three
    // tuples.
    EXPECT_EQ(take(Kel_RelationUngroup(dup.get(), "r", info.ptr())),
              "{s int x int} {{s 1 x 1} {s 1 x 2} {s 2 x 2}}");
    Rel allEmpty("{k int r {Relation {x int y string}}} {{k 1 r {}} {k 2 r {}}}");
    // The attributes x and y come from the declared type of r, as no nested value has a tuple to
    // take them from.
    EXPECT_EQ(take(Kel_RelationUngroup(allEmpty.get(), "r", info.ptr())),
              "{k int x int y string} {}");
    EXPECT_EQ(info.error(), "");
}

// The operand has one attribute of each kind: k scalar, r a relation and t a tuple. r also holds
// an inner attribute named k, so ungrouping it would give the name twice.
TEST(RelAlgUngroup, Errors) {
    Rel r("{k int r {Relation {k int}} t {Tuple {u int}}} {{k 1 r {{k 2}} t {u 3}}}");
    Info info;
    EXPECT_EQ(take(Kel_RelationUngroup(r.get(), "nope", info.ptr())), "<null>");
    EXPECT_EQ(info.error(), "UNKNOWN_ATTR nope");
    EXPECT_EQ(take(Kel_RelationUngroup(r.get(), "k", info.ptr())), "<null>");
    EXPECT_EQ(info.error(), "NOT_A_RELATION k");
    EXPECT_EQ(take(Kel_RelationUngroup(r.get(), "t", info.ptr())), "<null>");
    EXPECT_EQ(info.error(), "NOT_A_RELATION t");
    EXPECT_EQ(take(Kel_RelationUngroup(r.get(), "r", info.ptr())), "<null>");
    // A clash of names is reported with a fixed phrase as detail, unlike the type and lookup
    // errors, which name the attribute.
    EXPECT_EQ(info.error(), "DUPLICATE_ATTR while ungrouping relation");
    // The mirror of the check on t above: unwrap wants a tuple, so a relation-valued attribute is
    // refused.
    EXPECT_EQ(take(Kel_RelationUnwrap(r.get(), "r", info.ptr())), "<null>");
    EXPECT_EQ(info.error(), "NOT_A_TUPLE r");
    EXPECT_EQ(take(Kel_RelationUnwrap(r.get(), "nope", info.ptr())), "<null>");
    EXPECT_EQ(info.error(), "UNKNOWN_ATTR nope");
    Rel clash("{u int t {Tuple {u int}}} {{u 1 t {u 3}}}");
    EXPECT_EQ(take(Kel_RelationUnwrap(clash.get(), "t", info.ptr())), "<null>");
    // Removing t and adding its u would leave two attributes named u.
    EXPECT_EQ(info.error(), "DUPLICATE_ATTR while unwrapping tuple");
}

TEST(RelAlgUngroup, ShimmeredAndReorderedNestedValues) {
    Rel r("{k int r {Relation {x int y string}}} {{k 1 r {{x 1 y a}}} {k 2 r {{y b x 2}}}}");
    /* A script turning the nested values into lists must not matter. */
    for (int i = 0; i < Kel_RelationCardinality(r.get()); ++i) {
        Tcl_Size length = 0;
        // Asking for the list length makes Tcl convert the object to a list internally, so the
        // cached relation form may be gone and ungroup has to obtain it from the value again.
        // values[1] is r, the second attribute.
        ASSERT_EQ(Tcl_ListObjLength(nullptr, Kel_RelationFetch(r.get(), i)->values[1], &length),
                  TCL_OK);
    }
    Info info;
    EXPECT_EQ(take(Kel_RelationUngroup(r.get(), "r", info.ptr())),
              "{k int x int y string} {{k 1 x 1 y a} {k 2 x 2 y b}}");

    /* A nested relation whose own heading lists the attributes in another
     * order still puts each value under its attribute. */
    Rel inner("{y string x int} {{y q x 9}}");
    Rel outer("{k int r {Relation {x int y string}}} {}");
    // Built by hand on a copy of the empty relation, because the nested object must go in exactly
    // as it is, with its own y, x order.
    Kel_Relation *built = Kel_RelationShallowCopy(outer.get());
    Kel_Tuple *t = Kel_TupleNew(built->heading);
    t->values[0] = Tcl_NewIntObj(5);
    // The tuple holds a counted reference to each of its values, while a new Tcl object starts at
    // zero.
    Tcl_IncrRefCount(t->values[0]);
    t->values[1] = inner.obj();
    // The object is now held by both inner and the tuple, so it needs a second reference; each
    // side releases its own.
    Tcl_IncrRefCount(t->values[1]);
    // After a successful push the tuple belongs to built and is freed with it below.
    ASSERT_EQ(Kel_RelationPushBack(built, t, nullptr), 1);
    // Values must be matched by name: copying them by position would put q under x and 9 under y.
    EXPECT_EQ(take(Kel_RelationUngroup(built, "r", info.ptr())),
              "{k int x int y string} {{k 5 x 9 y q}}");
    EXPECT_EQ(info.error(), "");
    Kel_RelationDelete(built);
}

// Each outer tuple holds exactly one nested tuple, so unwrapping keeps the number of tuples here.
// {y b x 2} comes out as x 2 y b, in the order of the declared type.
TEST(RelAlgUnwrap, OneTuplePerTupleMergedByValue) {
    Info info;
    Rel r("{k int t {Tuple {x int y string}} m int} {{k 1 t {x 1 y a} m 7} {k 2 t {y b x 2} m 8}}");
    EXPECT_EQ(take(Kel_RelationUnwrap(r.get(), "t", info.ptr())),
              "{k int m int x int y string} {{k 1 m 7 x 1 y a} {k 2 m 8 x 2 y b}}");
    Rel empty("{k int t {Tuple {x int}}} {}");
    EXPECT_EQ(take(Kel_RelationUnwrap(empty.get(), "t", info.ptr())), "{k int x int} {}");
    /* Shimmered tuple values are converted back. */
    for (int i = 0; i < Kel_RelationCardinality(r.get()); ++i) {
        Tcl_Size length = 0;
        // As in the ungroup test, this forces the values into list form, so the second unwrap has
        // to convert them back and must give the same text as the first.
        ASSERT_EQ(Tcl_ListObjLength(nullptr, Kel_RelationFetch(r.get(), i)->values[1], &length),
                  TCL_OK);
    }
    EXPECT_EQ(take(Kel_RelationUnwrap(r.get(), "t", info.ptr())),
              "{k int m int x int y string} {{k 1 m 7 x 1 y a} {k 2 m 8 x 2 y b}}");
    EXPECT_EQ(info.error(), "");
}

/* ---------------------------------------------------------------------
 * Sorting and tagging
 * --------------------------------------------------------------------- */

TEST(RelAlgSort, OrderOfEqualTuplesFollowsTheHeapSort) {
    /* All equal: 1, 2, ..., n-1, 0 (two tuples: 1 0; one tuple: 0). */
    for (int n = 0; n <= 9; ++n) {
        // k differs in each tuple so that the relation keeps all n of them, while e, the only sort
        // key, is the same throughout.
        std::string text = "{k int e int} {";
        for (int i = 0; i < n; ++i) text += "{k " + std::to_string(i) + " e 5} ";
        text += "}";
        Rel r(text.c_str());
        Offsets byE({1});
        // The direction must not matter when all keys are equal: descending gives the same order
        // and not the reverse.
        for (int descending = 0; descending < 2; ++descending) {
            Kel_IntVector *order = Kel_RelationSort(r.get(), byE.get(), descending);
            std::vector<int> expected;
            // For n = 4 this builds 1 2 3 0. The sort is thus not stable, and this exact placing
            // of ties is what the test pins down; replacing the algorithm by a stable sort would
            // fail here.
            for (int i = 1; i < n; ++i) expected.push_back(i);
            if (n > 0) expected.push_back(0);
            EXPECT_EQ(toStd(order), expected) << "n = " << n;
            Kel_IntVectorDelete(order);
        }
    }
}

TEST(RelAlgSort, KnownOrdersAndEmptyList) {
    Rel r("{A int B string} {{A 2 B a} {A 1 B b} {A 02 B c} {A 1 B d}}");
    // Positions refer to the tuples of r: expected lists which tuple comes first, second and so
    // on, not the rank of each tuple.
    struct Case {
        std::initializer_list<int> attrs;
        int descending;
        std::vector<int> expected;
    };
    // By A ascending, the tuples with 1 are at positions 1 and 3 and those with 2 at 0 and 2, 02
    // counting as 2; the ties come out as 2, 0. Adding B as second key settles them: a before c
    // gives 1 3 0 2. An empty list leaves the input order alone in both directions, unlike a sort
    // on equal keys.
    const Case cases[] = {
        {{0}, 0, {1, 3, 2, 0}},    {{0}, 1, {0, 2, 3, 1}}, {{}, 0, {0, 1, 2, 3}},
        {{}, 1, {0, 1, 2, 3}},     {{1}, 1, {3, 2, 1, 0}}, {{0, 1}, 0, {1, 3, 0, 2}},
        {{0, 1}, 1, {2, 0, 3, 1}},
    };
    for (const Case &c : cases) {
        Offsets attrs(c.attrs);
        Kel_IntVector *order = Kel_RelationSort(r.get(), attrs.get(), c.descending);
        EXPECT_EQ(toStd(order), c.expected);
        Kel_IntVectorDelete(order);
    }
    Rel empty("{A int} {}");
    Offsets byA({0});
    Kel_IntVector *order = Kel_RelationSort(empty.get(), byA.get(), 0);
    // An empty relation still gives a vector, of size zero, which the caller has to delete like
    // any other.
    EXPECT_EQ(Kel_IntVectorSize(order), 0);
    Kel_IntVectorDelete(order);
}

TEST(RelAlgSort, SortsLargeInputsByEveryAttribute) {
    /* Past the trivial sizes the result must be a permutation in order. */
    std::mt19937 random(7);
    std::string text = "{A int B double K int} {";
    const int n = 500;
    for (int i = 0; i < n; ++i) {
        // K is unique and keeps all 500 tuples distinct. A and B allow at most 50 * 7 = 350
        // different keys, so ties are certain to occur. The fixed seed keeps a failure repeatable.
        text += "{A " + std::to_string(random() % 50) + " B " + std::to_string(random() % 7) +
                ".5 K " + std::to_string(i) + "} ";
    }
    text += "}";
    Rel r(text.c_str());
    Offsets attrs({0, 1});
    for (int descending = 0; descending < 2; ++descending) {
        Kel_IntVector *order = Kel_RelationSort(r.get(), attrs.get(), descending);
        std::vector<int> v = toStd(order);
        Kel_IntVectorDelete(order);
        std::vector<int> sorted = v;
        std::sort(sorted.begin(), sorted.end());
        // Once sorted, the positions must read 0, 1, ..., n-1, which rules out a position that is
        // missing or listed twice.
        for (int i = 0; i < n; ++i) ASSERT_EQ(sorted[i], i);
        // Compares numerically, as the types int and double do; as text, 10 would sort before 9.
        // The pair puts A before B, like the offset list {0, 1}.
        auto key = [&](int p) {
            Kel_Tuple *t = Kel_RelationFetch(r.get(), p);
            return std::make_pair(std::stoi(Tcl_GetString(t->values[0])),
                                  std::stod(Tcl_GetString(t->values[1])));
        };
        for (int i = 1; i < n; ++i) {
            if (descending) {
                // Equality is allowed because tied keys may come in any order here.
                EXPECT_GE(key(v[i - 1]), key(v[i]));
            } else {
                EXPECT_LE(key(v[i - 1]), key(v[i]));
            }
        }
    }
}

// Ordering needs types with an order, so tuple and relation attributes are refused. The check is
// separate from the sort, and callers use it first to get a proper error.
TEST(RelAlgSort, CheckOrderAttrsRefusesNestedTypes) {
    Rel r("{a int t {Tuple {x int}} r {Relation {y int}}} {{a 1 t {x 1} r {}} {a 2 t {x 2} r {}}}");
    Info info;
    Offsets scalar({0});
    EXPECT_EQ(Kel_RelationCheckOrderAttrs(r.get(), scalar.get(), info.ptr()), 1);
    Offsets withTuple({0, 1});
    EXPECT_EQ(Kel_RelationCheckOrderAttrs(r.get(), withTuple.get(), info.ptr()), 0);
    EXPECT_EQ(info.error(), "BAD_RANK_TYPE t");
    Offsets withRelation({2, 1});
    EXPECT_EQ(Kel_RelationCheckOrderAttrs(r.get(), withRelation.get(), info.ptr()), 0);
    // The list names offset 2 before offset 1, and the error is for r: attributes are checked in
    // list order, not heading order.
    EXPECT_EQ(info.error(), "BAD_RANK_TYPE r");
    /* The sort itself does not end the process on such an attribute. */
    Kel_IntVector *order = Kel_RelationSort(r.get(), withRelation.get(), 0);
    // Only the size is checked, as such attributes have no meaningful order to expect.
    EXPECT_EQ(Kel_IntVectorSize(order), 2);
    Kel_IntVectorDelete(order);
}

// Tagging writes the tuples out in the given order and numbers them from 0, so the new attribute
// equals the position in the result. The order vector is only read; it is used for several calls
// and deleted by the test.
TEST(RelAlgTag, NumbersInOrderingOrder) {
    Rel s("{A int B string} {{A 2 B a} {A 1 B b} {A 2 B c} {A 1 B d}}");
    Info info;
    Offsets byA({0});
    Kel_IntVector *order = Kel_RelationSort(s.get(), byA.get(), 0);
    EXPECT_EQ(take(Kel_RelationTag(s.get(), "n", order, info.ptr())),
              "{A int B string n int} {{A 1 B b n 0} {A 1 B d n 1} {A 2 B c n 2} {A 2 B a n 3}}");
    Kel_IntVectorDelete(order);
    order = Kel_RelationSort(s.get(), byA.get(), 1);
    // Descending by A gives the order 0 2 3 1, so the tuples a, c, d, b receive the numbers 0 to
    // 3.
    EXPECT_EQ(take(Kel_RelationTag(s.get(), "n", order, info.ptr())),
              "{A int B string n int} {{A 2 B a n 0} {A 2 B c n 1} {A 1 B d n 2} {A 1 B b n 3}}");
    // The new name must not be in the heading already; both the plain and the grouped form refuse
    // it.
    EXPECT_EQ(take(Kel_RelationTag(s.get(), "B", order, info.ptr())), "<null>");
    EXPECT_EQ(info.error(), "DUPLICATE_ATTR B");
    EXPECT_EQ(take(Kel_RelationTagWithin(s.get(), "A", order, byA.get(), info.ptr())), "<null>");
    EXPECT_EQ(info.error(), "DUPLICATE_ATTR A");
    Kel_IntVectorDelete(order);

    Rel empty("{A int} {}");
    Offsets none({});
    Kel_IntVector *emptyOrder = Kel_RelationSort(empty.get(), none.get(), 0);
    // With no tuples the result still gains the attribute n.
    EXPECT_EQ(take(Kel_RelationTag(empty.get(), "n", emptyOrder, info.ptr())), "{A int n int} {}");
    EXPECT_EQ(take(Kel_RelationTagWithin(empty.get(), "n", emptyOrder, none.get(), info.ptr())),
              "{A int n int} {}");
    Kel_IntVectorDelete(emptyOrder);
    EXPECT_EQ(info.error(), "");
}

TEST(RelAlgTag, WithinRestartsPerGroup) {
    Rel r(
        "{G string K int C int} {{G x K 1 C 0} {G y K 2 C 0} {G x K 3 C 0} {G x K 4 C 0} {G y K 5 "
        "C 0}}");
    Info info;
    Offsets none({});
    // Sorting by no attributes is the way to get the input order as an order vector.
    Kel_IntVector *inputOrder = Kel_RelationSort(r.get(), none.get(), 0);
    struct Case {
        std::initializer_list<int> within;
        const char *expected;
    };
    // Grouping by G, the counters run separately: x gets 0 in the first tuple, 1 in the third and
    // 2 in the fourth, while y gets 0 and then 1. The tuples are not brought together by group.
    const Case cases[] = {
        /* groups interleave as the ordering has them */
        {{0},
         "{G string K int C int n int} {{G x K 1 C 0 n 0} {G y K 2 C 0 n 0} {G x K 3 C 0 n 1} "
         "{G x K 4 C 0 n 2} {G y K 5 C 0 n 1}}"},
        /* the same values everywhere: like plain tagging */
        {{2},
         "{G string K int C int n int} {{G x K 1 C 0 n 0} {G y K 2 C 0 n 1} {G x K 3 C 0 n 2} "
         "{G x K 4 C 0 n 3} {G y K 5 C 0 n 4}}"},
        /* a key: every tuple 0 */
        {{1},
         "{G string K int C int n int} {{G x K 1 C 0 n 0} {G y K 2 C 0 n 0} {G x K 3 C 0 n 0} "
         "{G x K 4 C 0 n 0} {G y K 5 C 0 n 0}}"},
    };
    for (const Case &c : cases) {
        Offsets within(c.within);
        EXPECT_EQ(take(Kel_RelationTagWithin(r.get(), "n", inputOrder, within.get(), info.ptr())),
                  c.expected);
    }
    // Refers to the second row above, where C is the same everywhere, so that row has to stay at
    // index 1.
    EXPECT_EQ(take(Kel_RelationTag(r.get(), "n", inputOrder, info.ptr())),
              std::string(cases[1].expected));
    Kel_IntVectorDelete(inputOrder);

    /* A descending ordering: within each group numbered in that order. */
    Offsets byK({1});
    // By K descending the tuples are read 5 4 3 2 1. Group y meets 5 then 2 and numbers them 0 and
    // 1; group x meets 4, 3, 1 and numbers them 0, 1, 2.
    Kel_IntVector *order = Kel_RelationSort(r.get(), byK.get(), 1);
    Offsets byG({0});
    EXPECT_EQ(take(Kel_RelationTagWithin(r.get(), "n", order, byG.get(), info.ptr())),
              "{G string K int C int n int} {{G y K 5 C 0 n 0} {G x K 4 C 0 n 0} {G x K 3 C 0 n 1} "
              "{G y K 2 C 0 n 1} {G x K 1 C 0 n 2}}");
    Kel_IntVectorDelete(order);
    EXPECT_EQ(info.error(), "");
}

/* ---------------------------------------------------------------------
 * Transitive closure
 * --------------------------------------------------------------------- */

TEST(RelAlgTclose, SmallGraphs) {
    struct Case {
        const char *input, *expected;
    };
    // Rows are ordered by from-node and then to-node, each ranked by first appearance. For {F c T
    // d} {F a T c} the ranks are c 0, d 1, a 2, so a's pairs come after c's, with a-c before a-d.
    // A node is paired with itself only if a path leads back to it, as in the two-node cycle and
    // in {F 3 T 3}.
    const Case cases[] = {
        {"{F string T string} {{F a T b} {F b T c}}",
         "{F string T string} {{F a T b} {F a T c} {F b T c}}"},
        {"{F string T string} {{F a T b} {F b T a}}",
         "{F string T string} {{F a T a} {F a T b} {F b T a} {F b T b}}"},
        {"{F string T string} {}", "{F string T string} {}"},
        /* rows by first appearance of the values, not by value */
        {"{F string T string} {{F c T d} {F a T c}}",
         "{F string T string} {{F c T d} {F a T c} {F a T d}}"},
        {"{F int T int} {{F 3 T 3}}", "{F int T int} {{F 3 T 3}}"},
        /* int: 2 and 02 are one node, which keeps the object 2 */
        {"{F int T int} {{F 1 T 2} {F 02 T 3}}", "{F int T int} {{F 1 T 2} {F 1 T 3} {F 2 T 3}}"},
        /* string: they are two */
        {"{F string T string} {{F 1 T 2} {F 02 T 3}}",
         "{F string T string} {{F 1 T 2} {F 02 T 3}}"},
    };
    for (const Case &c : cases) {
        Rel r(c.input);
        Info info;
        EXPECT_EQ(take(Kel_RelationTclose(r.get(), info.ptr())), c.expected) << c.input;
        EXPECT_EQ(info.error(), "");
    }
}

namespace {

/* The closure by a plain search over std containers, in the required order:
 * nodes by first appearance, pairs by from-node then to-node. */
std::vector<std::pair<int, int>> referenceClosure(int n,
                                                  const std::vector<std::pair<int, int>> &edges) {
    // Successor lists indexed by node number; the numbers in edges must lie in 0 .. n-1.
    std::vector<std::vector<int>> next(n);
    for (auto &e : edges) next[e.first].push_back(e.second);
    std::vector<std::pair<int, int>> out;
    for (int s = 0; s < n; ++s) {
        std::set<int> seen;
        // The search starts from the successors of s and not from s itself, so the pair (s, s)
        // appears only when s lies on a cycle.
        std::vector<int> todo = next[s];
        while (!todo.empty()) {
            int v = todo.back();
            todo.pop_back();
            // insert() reports true only the first time a node is met, so each node is expanded
            // once per start node and cycles cannot keep the loop running.
            if (seen.insert(v).second) todo.insert(todo.end(), next[v].begin(), next[v].end());
        }
        // A std::set is walked in ascending order, which gives the required order of to-nodes
        // whatever order the search visited them in.
        for (int v : seen) out.emplace_back(s, v);
    }
    return out;
}

}  // namespace

TEST(RelAlgTclose, MatchesReferenceOnSparseAndDenseGraphs) {
    /* Sparse graphs take the per-node search, dense ones the bit matrix;
     * both must give the same pairs in the same order. Node numbers are
     * the order of first appearance, which the text names v<k> reflect. */
    std::mt19937 random(11);
    struct Shape {
        int nodes, edges;
    };
    // The number of edges must not exceed nodes * nodes, or the loop collecting distinct edges
    // would never end; the tightest shape here asks for 400 of 900.
    const Shape shapes[] = {{60, 40}, {200, 150}, {30, 400}, {70, 1500}, {130, 300}};
    for (const Shape &shape : shapes) {
        // A set, because the relation would refuse a repeated tuple and the counts would then
        // disagree. Edges from a node to itself may occur.
        std::set<std::pair<int, int>> edgeSet;
        while (static_cast<int>(edgeSet.size()) < shape.edges) {
            edgeSet.emplace(static_cast<int>(random() % shape.nodes),
                            static_cast<int>(random() % shape.nodes));
        }
        std::vector<std::pair<int, int>> raw(edgeSet.begin(), edgeSet.end());
        // The set delivers the edges sorted; shuffling makes first appearance differ from numeric
        // order, so a closure ordered by value would be caught.
        std::shuffle(raw.begin(), raw.end(), random);
        /* Renumber by first appearance. */
        std::map<int, int> number;
        std::vector<std::pair<int, int>> edges;
        std::string text = "{F string T string} {";
        for (auto &e : raw) {
            // emplace keeps an existing entry, so a known node returns its old number, and a new
            // one gets the current size as the next free number. From is numbered before to,
            // matching the attribute order in the tuple.
            int from = number.emplace(e.first, static_cast<int>(number.size())).first->second;
            int to = number.emplace(e.second, static_cast<int>(number.size())).first->second;
            edges.emplace_back(from, to);
            text += "{F v" + std::to_string(e.first) + " T v" + std::to_string(e.second) + "} ";
        }
        text += "}";
        // The reverse table, from number back to text. Nodes that got no edge are not in it, so
        // there may be fewer than shape.nodes.
        std::vector<std::string> name(number.size());
        for (auto &kv : number) name[kv.second] = "v" + std::to_string(kv.first);

        Rel r(text.c_str());
        Info info;
        Kel_Relation *closure = Kel_RelationTclose(r.get(), info.ptr());
        ASSERT_NE(closure, nullptr);
        EXPECT_TRUE(Kel_RelationVerify(closure));
        std::vector<std::pair<int, int>> expected =
            referenceClosure(static_cast<int>(number.size()), edges);
        // Must hold before the loop below, which fetches by index from the closure as far as
        // expected reaches.
        ASSERT_EQ(Kel_RelationCardinality(closure), static_cast<int>(expected.size()))
            << shape.nodes << " nodes, " << shape.edges << " edges";
        for (size_t i = 0; i < expected.size(); ++i) {
            Kel_Tuple *t = Kel_RelationFetch(closure, static_cast<int>(i));
            ASSERT_EQ(std::string(Tcl_GetString(t->values[0])), name[expected[i].first]) << i;
            ASSERT_EQ(std::string(Tcl_GetString(t->values[1])), name[expected[i].second]) << i;
        }
        take(closure);
    }
}

// In a chain 0 -> 1 -> ... -> 299 each node reaches all later ones, so 299 edges grow to 300 * 299
// / 2 = 44850 pairs.
TEST(RelAlgTclose, ChainGivesEveryForwardPair) {
    const int n = 300;
    std::string text = "{F int T int} {";
    for (int i = 0; i + 1 < n; ++i)
        text += "{F " + std::to_string(i) + " T " + std::to_string(i + 1) + "} ";
    text += "}";
    Rel r(text.c_str());
    Info info;
    Kel_Relation *closure = Kel_RelationTclose(r.get(), info.ptr());
    ASSERT_NE(closure, nullptr);
    EXPECT_EQ(Kel_RelationCardinality(closure), n * (n - 1) / 2);
    // Node 299 has no successor, so the last row belongs to node 298, whose only pair is 298 ->
    // 299.
    Kel_Tuple *last = Kel_RelationFetch(closure, Kel_RelationCardinality(closure) - 1);
    EXPECT_EQ(std::string(Tcl_GetString(last->values[0])), std::to_string(n - 2));
    EXPECT_EQ(std::string(Tcl_GetString(last->values[1])), std::to_string(n - 1));
    take(closure);
}

/* ---------------------------------------------------------------------
 * The join family
 * --------------------------------------------------------------------- */

TEST(RelAlgJoin, MatcherPairsInOrder) {
    // A is 1, 2, 1, 3 here and C below is 1, 2, 01, 4. The first and third tuples of r1 thus each
    // match positions 0 and 2 of r2, since 01 equals 1 as an int, and A 3 and C 4 match nothing.
    Rel r1("{A int B string} {{A 1 B x} {A 2 B y} {A 1 B z} {A 3 B w}}");
    Rel r2("{C int D string} {{C 1 D p} {C 2 D q} {C 01 D r} {C 4 D s}}");
    Kel_JoinMap *map = pairs({{0, 0}});
    ASSERT_EQ(Kel_RelationFindJoinTuples(r1.get(), r2.get(), map), 1);
    // Pairs are ordered by relation1's position, then by relation2's. The join results inherit
    // their tuple order from this.
    EXPECT_EQ(tuplePairs(map),
              (std::vector<std::pair<int, int>>{{0, 0}, {0, 2}, {1, 1}, {2, 0}, {2, 2}}));
    Kel_JoinMapDelete(map);
    /* No attribute pairs: everything matches, relation1-major. */
    Rel s1("{A int} {{A 1} {A 2}}"), s2("{B int} {{B 1} {B 2}}");
    map = pairs({});
    ASSERT_EQ(Kel_RelationFindJoinTuples(s1.get(), s2.get(), map), 1);
    EXPECT_EQ(tuplePairs(map), (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}, {1, 0}, {1, 1}}));
    Kel_JoinMapDelete(map);
    /* Paired attributes of different types never match. */
    map = pairs({{1, 1}});
    // r1 is matched with itself on B, string against string. The four values are distinct, so each
    // tuple matches only itself.
    ASSERT_EQ(Kel_RelationFindJoinTuples(r1.get(), r1.get(), map), 1);
    EXPECT_EQ(Kel_JoinMapTupleSize(map), 4);
    Kel_JoinMapDelete(map);
    map = pairs({{0, 1}});
    // int A against string D: the search itself succeeds and returns 1, but the map stays without
    // tuples.
    ASSERT_EQ(Kel_RelationFindJoinTuples(r1.get(), r2.get(), map), 1);
    EXPECT_EQ(Kel_JoinMapTupleSize(map), 0);
    Kel_JoinMapDelete(map);
}

// The join heading is relation1's in full, followed by relation2's attributes that are not join
// attributes. The tuples follow the order of the matched pairs.
TEST(RelAlgJoin, JoinHeadingsAndOrder) {
    Info info;
    Rel r1("{A int B string} {{A 1 B x} {A 2 B y} {A 3 B z}}");
    struct Case {
        std::initializer_list<std::pair<int, int>> attrs;
        const char *left, *right, *expected;
    };
    // In the first row A 1 matches the second and third tuples on the right, giving p then pp, and
    // A 2 then gives q, although q stands first on the right. A 3 has no partner and is dropped.
    const Case cases[] = {
        {{{0, 0}},
         "{A int B string} {{A 1 B x} {A 2 B y} {A 3 B z}}",
         "{A int C string} {{A 2 C q} {A 1 C p} {A 1 C pp}}",
         "{A int B string C string} {{A 1 B x C p} {A 1 B x C pp} {A 2 B y C q}}"},
        /* differently named pair: relation1's name stays, relation2's goes */
        {{{0, 1}},
         "{A int B string} {{A 1 B x} {A 2 B y}}",
         "{C string K int} {{C p K 2} {C q K 1}}",
         "{A int B string C string} {{A 1 B x C q} {A 2 B y C p}}"},
        /* no pairs: the product */
        {{},
         "{A int} {{A 1} {A 2}}",
         "{B int} {{B 3} {B 4}}",
         "{A int B int} {{A 1 B 3} {A 1 B 4} {A 2 B 3} {A 2 B 4}}"},
        /* an empty operand: empty, with the join heading */
        {{{0, 0}},
         "{A int B string} {{A 1 B x}}",
         "{A int C string} {}",
         "{A int B string C string} {}"},
        {{{0, 0}},
         "{A int B string} {}",
         "{A int C string} {{A 1 C p}}",
         "{A int B string C string} {}"},
    };
    for (const Case &c : cases) {
        Rel left(c.left), right(c.right);
        Kel_JoinMap *map = pairs(c.attrs);
        EXPECT_EQ(take(Kel_RelationJoin(left.get(), right.get(), map, info.ptr())), c.expected);
        Kel_JoinMapDelete(map);
    }
    EXPECT_EQ(info.error(), "");
    /* A non-join attribute of relation2 named like a result attribute. */
    Rel clash("{A int B int} {{A 1 B 1}}");
    Kel_JoinMap *map = pairs({{0, 0}});
    EXPECT_EQ(take(Kel_RelationJoin(r1.get(), clash.get(), map, info.ptr())), "<null>");
    // Only A is paired, so clash's own B would be added next to r1's B. Equal names alone do not
    // join attributes; the map decides.
    EXPECT_EQ(info.error(), "DUPLICATE_ATTR B");
    Kel_JoinMapDelete(map);
}

// Composition is a join that then drops the join attributes of both sides. Without them different
// pairs can give the same tuple, so the result must merge duplicates.
TEST(RelAlgCompose, DropsJoinAttributesAndMerges) {
    Info info;
    Rel r1("{A int B string} {{A 1 B x} {A 2 B x} {A 3 B y}}");
    Rel r2("{B string C int} {{B x C 7} {B y C 7} {B x C 8}}");
    Kel_JoinMap *map = pairs({{1, 0}});
    EXPECT_EQ(take(Kel_RelationCompose(r1.get(), r2.get(), map, info.ptr())),
              "{A int C int} {{A 1 C 7} {A 1 C 8} {A 2 C 7} {A 2 C 8} {A 3 C 7}}");
    Kel_JoinMapDelete(map);
    /* Several first tuples mapping onto the same values give one tuple. */
    Rel s1("{A int B int} {{A 1 B 1} {A 2 B 1} {A 1 B 2}}");
    Rel s2("{B int C int} {{B 1 C 9} {B 2 C 9}}");
    map = pairs({{1, 0}});
    // The matches give (1, 9), (2, 9) and, through B 2, (1, 9) again, so three pairs leave two
    // tuples.
    EXPECT_EQ(take(Kel_RelationCompose(s1.get(), s2.get(), map, info.ptr())),
              "{A int C int} {{A 1 C 9} {A 2 C 9}}");
    Kel_JoinMapDelete(map);
    Rel clash("{B string A int} {{B x A 5}}");
    map = pairs({{1, 0}});
    EXPECT_EQ(take(Kel_RelationCompose(r1.get(), clash.get(), map, info.ptr())), "<null>");
    // B is dropped from both sides, but clash still brings an A next to r1's A.
    EXPECT_EQ(info.error(), "DUPLICATE_ATTR A");
    Kel_JoinMapDelete(map);
}

TEST(RelAlgSemi, SemijoinAndSemiminus) {
    Info info;
    Rel r1("{K int} {{K 3} {K 1} {K 5}}");
    Rel r2("{K int V string} {{K 1 V a} {K 2 V b} {K 3 V c} {K 1 V d} {K 4 V e}}");
    Rel none("{K int} {}");
    struct Case {
        // A pointer, because Rel cannot be copied.
        const Rel *left;
        const char *semijoin, *semiminus;
    };
    // K 3 is r1's first tuple, so V c leads; K 1 then gives a and d in relation2's order, and K 5
    // matches nothing. The semiminus keeps what is left, b and e, in relation2's order. With an
    // empty relation1 the semijoin is empty and the semiminus is all of relation2.
    const Case cases[] = {
        /* relation2's tuples, ordered by their first match in relation1 */
        {&r1, "{K int V string} {{K 3 V c} {K 1 V a} {K 1 V d}}",
         "{K int V string} {{K 2 V b} {K 4 V e}}"},
        {&none, "{K int V string} {}",
         "{K int V string} {{K 1 V a} {K 2 V b} {K 3 V c} {K 1 V d} {K 4 V e}}"},
    };
    for (const Case &c : cases) {
        Kel_JoinMap *map = pairs({{0, 0}});
        Kel_Relation *semi = Kel_RelationSemiJoin(c.left->get(), r2.get(), map);
        // The result has the same heading object as relation2, not a copy. This is read before
        // take() frees the result.
        EXPECT_EQ(semi->heading, r2.get()->heading);
        EXPECT_EQ(take(semi), c.semijoin);
        // The map that served the semijoin is passed on unchanged, so the first call must leave it
        // usable for the second.
        EXPECT_EQ(take(Kel_RelationSemiMinus(c.left->get(), r2.get(), map)), c.semiminus);
        Kel_JoinMapDelete(map);
    }
    /* The result tuples are relation2's own. */
    Kel_JoinMap *map = pairs({{0, 0}});
    Kel_Relation *semi = Kel_RelationSemiJoin(r1.get(), r2.get(), map);
    // K 3 is at position 2 of r2 and comes first in the result.
    EXPECT_EQ(Kel_RelationFetch(semi, 0), Kel_RelationFetch(r2.get(), 2));
    take(semi);
    Kel_JoinMapDelete(map);
    /* A mixed-type pair matches nothing. */
    Rel strings("{S string} {{S 1}}");
    map = pairs({{0, 0}});
    EXPECT_EQ(take(Kel_RelationSemiJoin(strings.get(), r2.get(), map)), "{K int V string} {}");
    EXPECT_EQ(take(Kel_RelationSemiMinus(strings.get(), r2.get(), map)),
              "{K int V string} {{K 1 V a} {K 2 V b} {K 3 V c} {K 1 V d} {K 4 V e}}");
    Kel_JoinMapDelete(map);
    /* No pairs: any tuple of relation1 matches everything. */
    map = pairs({});
    // Semijoin and semiminus split relation2 between them, so when everything matches, one is
    // empty and the other is complete.
    EXPECT_EQ(take(Kel_RelationSemiMinus(r1.get(), r2.get(), map)), "{K int V string} {}");
    EXPECT_EQ(take(Kel_RelationSemiJoin(r1.get(), r2.get(), map)),
              "{K int V string} {{K 1 V a} {K 2 V b} {K 3 V c} {K 1 V d} {K 4 V e}}");
    Kel_JoinMapDelete(map);
}

TEST(RelAlgDivide, QuotientAndErrors) {
    Info info;
    Rel dividend("{S string} {{S s1} {S s2} {S s3}}");
    Rel divisor("{P string} {{P p1} {P p2}}");
    Rel mediator(
        "{P string S string} {{P p1 S s1} {P p2 S s1} {P p1 S s2} {P p2 S s3} {P p1 S s3}}");
    // A dividend tuple is kept when the mediator holds it together with every divisor tuple. s1
    // and s3 occur with both p1 and p2; s2 occurs only with p1 and falls out. The mediator may
    // list its attributes in either order.
    EXPECT_EQ(take(Kel_RelationDivide(dividend.get(), divisor.get(), mediator.get(), info.ptr())),
              "{S string} {{S s1} {S s3}}");
    Rel noDivisor("{P string} {}");
    // With no divisor tuples there is nothing to fail on, so the whole dividend qualifies.
    EXPECT_EQ(take(Kel_RelationDivide(dividend.get(), noDivisor.get(), mediator.get(), info.ptr())),
              "{S string} {{S s1} {S s2} {S s3}}");
    Rel noCombination("{P string S string} {}");
    EXPECT_EQ(
        take(Kel_RelationDivide(dividend.get(), divisor.get(), noCombination.get(), info.ptr())),
        "{S string} {}");
    EXPECT_EQ(info.error(), "");

    Rel overlapping("{S string} {{S s1}}");
    EXPECT_EQ(
        take(Kel_RelationDivide(dividend.get(), overlapping.get(), mediator.get(), info.ptr())),
        "<null>");
    // Dividend and divisor must not share an attribute; the detail lists the common one with its
    // type.
    EXPECT_EQ(info.error(), "NOT_DISJOINT S string");
    /* Each refused mediator is named by its heading. */
    const struct {
        const char *text, *error;
    } badMediators[] = {
        {"{P string} {}", "NOT_UNION P string"},             /* misses the dividend's attribute */
        {"{P string S int} {}", "NOT_UNION P string S int"}, /* same names, another type */
        {"{P string S string X int} {}", "NOT_UNION P string S string X int"}, /* one too many */
    };
    for (const auto &bad : badMediators) {
        Rel mediatorRel(bad.text);
        EXPECT_EQ(
            take(Kel_RelationDivide(dividend.get(), divisor.get(), mediatorRel.get(), info.ptr())),
            "<null>");
        EXPECT_EQ(info.error(), bad.error) << bad.text;
    }
    /* A name shared with different types is not a common attribute, but no
     * mediator can hold both. */
    Rel typed("{S int} {{S 1}}");
    EXPECT_EQ(take(Kel_RelationDivide(dividend.get(), typed.get(), mediator.get(), info.ptr())),
              "<null>");
    // The mediator has S as string, as in the dividend, so the divisor's S int is not covered and
    // the mediator is the one reported.
    EXPECT_EQ(info.error(), "NOT_UNION P string S string");
}

/* ---------------------------------------------------------------------
 * Results too large to build are refused before they are attempted
 * --------------------------------------------------------------------- */

namespace {

/* A relation over heading holding the int values 0 .. n-1. */
Kel_Relation *counting(const char *name, int n) {
    // Built directly instead of from text, as the test needs thousands of tuples. The caller owns
    // the result and must delete it.
    Kel_TupleHeading *heading = Kel_TupleHeadingNew(1);
    Kel_TupleHeadingPushBack(heading, Kel_AttributeNewTclType(name, "int"));
    Kel_Relation *r = Kel_RelationNew(heading);
    Kel_RelationReserve(r, n);
    for (int i = 0; i < n; ++i) {
        Kel_Tuple *t = Kel_TupleNew(heading);
        t->values[0] = Tcl_NewIntObj(i);
        // The tuple owns a reference to its value, and a new Tcl object starts with none.
        Tcl_IncrRefCount(t->values[0]);
        // 1 means the tuple was added; the values are all different, so none may be refused as a
        // duplicate.
        EXPECT_EQ(Kel_RelationPushBack(r, t, nullptr), 1);
    }
    return r;
}

}  // namespace

TEST(RelAlgLimits, ProductAndJoinBeyondTheLimit) {
    /* 16385 * 16385 pairs is just past KEL_RELATION_MAX_RESULT. */
    const int n = 16385;
    // Together these two checks pin the limit: 16384 * 16384 = 268435456 is still allowed and
    // 16385 * 16385 = 268468225 is not. If the constant changes, the test stops here instead of
    // trying to build a huge result.
    ASSERT_GT(int64_t{n} * n, KEL_RELATION_MAX_RESULT);
    ASSERT_LE(int64_t{n - 1} * (n - 1), KEL_RELATION_MAX_RESULT);
    Kel_Relation *a = counting("A", n);
    Kel_Relation *b = counting("B", n);
    Info info;
    EXPECT_EQ(take(Kel_RelationTimes(a, b, info.ptr())), "<null>");
    EXPECT_EQ(info.error(), "INTERNAL_ERROR product would exceed the limit of 268435456 tuples");
    Kel_JoinMap *map = pairs({});
    // 0 reports that the limit would be passed. The map must then be left without tuples, as the
    // next line checks, and it is used again for the calls below.
    EXPECT_EQ(Kel_RelationFindJoinTuples(a, b, map), 0);
    EXPECT_EQ(Kel_JoinMapTupleSize(map), 0);
    EXPECT_EQ(take(Kel_RelationJoin(a, b, map, info.ptr())), "<null>");
    // Each operator names itself in the message, so join and composition can be told apart
    // although they fail for the same reason.
    EXPECT_EQ(info.error(), "INTERNAL_ERROR join would exceed the limit of 268435456 tuples");
    EXPECT_EQ(take(Kel_RelationCompose(a, b, map, info.ptr())), "<null>");
    EXPECT_EQ(info.error(),
              "INTERNAL_ERROR composition would exceed the limit of 268435456 tuples");
    /* Semijoin and semiminus never list the pairs: they stay linear. */
    Kel_Relation *semi = Kel_RelationSemiJoin(a, b, map);
    // The map has no attribute pairs, so every tuple of b has a match: the semijoin keeps all n
    // and the semiminus none.
    EXPECT_EQ(Kel_RelationCardinality(semi), n);
    Kel_RelationDelete(semi);
    Kel_Relation *minus = Kel_RelationSemiMinus(a, b, map);
    EXPECT_EQ(Kel_RelationCardinality(minus), 0);
    Kel_RelationDelete(minus);
    Kel_JoinMapDelete(map);
    // counting() returns plain relations without an owner, so they are deleted by hand, after the
    // results made from them.
    Kel_RelationDelete(a);
    Kel_RelationDelete(b);
}
