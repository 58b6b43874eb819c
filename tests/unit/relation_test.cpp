/*
 * relation_test.cpp -- Units for the relation primitives that scripts cannot
 * reach: vector growth, push back / find / update / erase with their index
 * positions, copies, range inserts, inserting and replacing by tuple
 * object, the attribute-subset key types, the relation reference count and
 * the hash quality of the tuple index.
 * Kel_RelationVerify runs after every change.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kel_fastpath.h"
#include "kel_relation.h"
#include "kel_relationobj.h"
#include "kel_tupleobj.h"
#include "kel_unit.h"

namespace {

/* Parses a heading; the test owns it until a holder references it. */
Kel_TupleHeading *heading(const char *headingText) {
    return kelUnitHeading(headingText);
}

/* A new unreferenced tuple over h from a name-value list. */
Kel_Tuple *tuple(Kel_TupleHeading *h, const char *nvList) {
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_UNKNOWN, KEL_OPT_NONE);
    Kel_Tuple *t = Kel_TupleNew(h);
    Tcl_Obj *obj = kelUnitObj(nvList);
    // The object starts with no references, so the test holds one across the conversion. Dropping
    // it afterwards frees the object unless the tuple kept a reference of its own.
    Tcl_IncrRefCount(obj);
    int status = Kel_TupleSetFromObj(t, kelUnitInterp(), obj, &info);
    Tcl_DecrRefCount(obj);
    // A failed conversion is reported here but does not stop the caller, which still receives the
    // tuple. The name-value list may give the attributes in any order: "b v1 a 01" fills a tuple
    // over {a int b string}.
    EXPECT_EQ(status, TCL_OK) << nvList << ": " << kelUnitResult();
    return t;
}

/* The "a" value of every stored tuple, in vector order. */
std::vector<std::string> column(Kel_Relation *r, int offset = 0) {
    std::vector<std::string> out;
    for (Kel_Tuple **it = Kel_RelationBegin(r); it != Kel_RelationEnd(r); ++it) {
        // Values come out as they were written, not in a normal form, so an int stored as 01 is
        // listed as "01". Tests use this to tell which of two equal tuples is stored.
        out.push_back(Tcl_GetString((*it)->values[offset]));
    }
    return out;
}

std::string stringOf(Kel_Relation *r) {
    char *text = Kel_RelationStringOf(r);
    // The text is copied before its buffer is released; the buffer belongs to the caller and has
    // to go back through Tcl_Free.
    std::string s = text;
    Tcl_Free(text);
    return s;
}

/* A relation over {a int b string} holding a = 0 .. n-1, b = "v<a>". */
Kel_Relation *numbered(int n) {
    // No reference is taken for the test itself. Callers reach the heading through r->heading, and
    // one that needs it after deleting the relation must reference it first.
    Kel_TupleHeading *h = heading("a int b string");
    Kel_Relation *r = Kel_RelationNew(h);
    for (int i = 0; i < n; ++i) {
        std::string nv = "a " + std::to_string(i) + " b v" + std::to_string(i);
        // The new tuple has no references, so the push hands it over: the relation keeps it on 1
        // and frees it on 0. The values of a differ from row to row, so 1 is the right answer for
        // each of them.
        EXPECT_EQ(Kel_RelationPushBack(r, tuple(h, nv.c_str()), nullptr), 1);
        EXPECT_TRUE(Kel_RelationVerify(r));
    }
    return r;
}

std::vector<std::string> seq(int first, int last) {
    std::vector<std::string> out;
    // The range is half open: seq(0, 3) gives "0", "1", "2", and equal bounds give an empty list.
    for (int i = first; i < last; ++i) out.push_back(std::to_string(i));
    return out;
}

}  // namespace

TEST(Relation, GrowthByPushBack) {
    Kel_TupleHeading *h = heading("a int");
    Kel_Relation *r = Kel_RelationNew(h);
    // A new relation has no storage for tuples yet, so its capacity is 0 and its begin pointer is
    // null. Code that walks from begin to end has to work with that.
    EXPECT_EQ(Kel_RelationCapacity(r), 0);
    EXPECT_EQ(Kel_RelationBegin(r), nullptr);
    std::vector<int> capacities;
    for (int i = 0; i < 17; ++i) {
        std::string nv = "a " + std::to_string(i);
        ASSERT_EQ(Kel_RelationPushBack(r, tuple(h, nv.c_str()), nullptr), 1);
        ASSERT_TRUE(Kel_RelationVerify(r));
        // Only changes of capacity are recorded, so the list shows the growth steps rather than
        // one entry for each push.
        if (capacities.empty() || capacities.back() != Kel_RelationCapacity(r)) {
            capacities.push_back(Kel_RelationCapacity(r));
        }
    }
    // Each step fits old + old / 2 + 1 in integer arithmetic: 4 + 2 + 1 = 7, 7 + 3 + 1 = 11, 11 +
    // 5 + 1 = 17. The push of the twelfth tuple makes the last step, and the seventeenth just
    // fills it. A change to the growth rule has to change this list.
    EXPECT_EQ(capacities, (std::vector<int>{1, 2, 4, 7, 11, 17}));
    EXPECT_EQ(column(r), seq(0, 17));
    /* Reserve sets exactly the asked size, and never shrinks. */
    Kel_RelationReserve(r, 40);
    EXPECT_EQ(Kel_RelationCapacity(r), 40);
    Kel_RelationReserve(r, 5);
    EXPECT_EQ(Kel_RelationCapacity(r), 40);
    EXPECT_TRUE(Kel_RelationVerify(r));
    Kel_RelationDelete(r);
}

TEST(Relation, PushBackRefusesEqualTuples) {
    Kel_TupleHeading *h = heading("a int b string");
    Kel_TupleHeading *swapped = heading("b string a int");
    // Tuples over this heading come and go below. The test's own reference keeps the heading alive
    // between them, up to the matching release at the end.
    Kel_TupleHeadingReference(swapped);
    Kel_Relation *r = Kel_RelationNew(h);
    ASSERT_EQ(Kel_RelationPushBack(r, tuple(h, "a 1 b x"), nullptr), 1);
    ASSERT_EQ(Kel_RelationPushBack(r, tuple(h, "a 2 b y"), nullptr), 1);
    // The map ties attribute positions of the relation's heading to those of the swapped one. Here
    // a and b trade places, a permutation that is its own inverse, so this test would not notice a
    // map built in the opposite direction.
    Kel_IntVector *orderMap = Kel_TupleHeadingNewOrderMap(h, swapped);
    ASSERT_NE(orderMap, nullptr);

    /* A value object we hold: when the refused tuple is freed, its
     * reference goes away again. */
    Tcl_Obj *valueObj = kelUnitObj("x");
    Tcl_IncrRefCount(valueObj);
    struct Case {
        const char *what;
        Kel_TupleHeading *h;
        const char *a;
        const Kel_IntVector *map;
    };
    const Case cases[] = {
        {"same order", h, "1", nullptr},
        {"int value written 01", h, "01", nullptr},
        {"other order, with map", swapped, "1", orderMap},
    };
    for (const Case &c : cases) {
        Kel_Tuple *t = Kel_TupleNew(c.h);
        Kel_ErrorInfo info;
        Kel_ErrorInfoInit(&info, KEL_CMD_UNKNOWN, KEL_OPT_NONE);
        // Values are set by attribute name, so the same two calls fill a tuple over either
        // heading. The relation then has to reconcile the positions through the map.
        ASSERT_EQ(Kel_TupleUpdate(t, "a", kelUnitObj(c.a), &info), 1);
        ASSERT_EQ(Kel_TupleUpdate(t, "b", valueObj, &info), 1);
        // The count is read once the tuple holds its reference to the value. After the refused
        // push the tuple may no longer be touched, so a drop of exactly one in this count is how
        // the test sees that it was freed.
        int held = valueObj->refCount;
        EXPECT_EQ(Kel_RelationPushBack(r, t, c.map), 0) << c.what;
        EXPECT_EQ(valueObj->refCount, held - 1) << c.what << ": refused tuple not freed";
        EXPECT_EQ(Kel_RelationCardinality(r), 2) << c.what;
        EXPECT_EQ(column(r), (std::vector<std::string>{"1", "2"})) << c.what;
        EXPECT_TRUE(Kel_RelationVerify(r)) << c.what;
    }

    /* A tuple the caller keeps survives a refusal. */
    Kel_Tuple *kept = tuple(h, "a 2 b y");
    Kel_TupleReference(kept);
    EXPECT_EQ(Kel_RelationPushBack(r, kept, nullptr), 0);
    EXPECT_EQ(kept->refCount, 1);
    Kel_TupleUnreference(kept);

    /* A reordered tuple is stored as a copy in the relation's own order. */
    Kel_Tuple *other = tuple(swapped, "b z a 3");
    // Held by the test because it is compared and used as a probe after the push. The relation
    // keeps a copy instead of this tuple, so nothing else would keep it alive.
    Kel_TupleReference(other);
    ASSERT_EQ(Kel_RelationPushBack(r, other, orderMap), 1);
    Kel_Tuple *stored = Kel_RelationFetch(r, 2);
    EXPECT_NE(stored, other);
    EXPECT_EQ(stored->heading, h);
    // In the relation's order a comes first, so the 3 that stood at position 1 of the swapped
    // tuple is now at position 0.
    EXPECT_STREQ(Tcl_GetString(stored->values[0]), "3");
    EXPECT_STREQ(Tcl_GetString(stored->values[1]), "z");
    EXPECT_EQ(other->refCount, 1);
    // The probe keeps its own attribute order and the map translates it, so the lookup reaches the
    // reordered copy at offset 2.
    EXPECT_EQ(Kel_RelationFind(r, other, orderMap), Kel_RelationBegin(r) + 2);
    EXPECT_TRUE(Kel_RelationVerify(r));
    Kel_TupleUnreference(other);

    Tcl_DecrRefCount(valueObj);
    Kel_IntVectorDelete(orderMap);
    Kel_TupleHeadingUnreference(swapped);
    Kel_RelationDelete(r);
}

TEST(Relation, FindGivesCurrentPositions) {
    Kel_Relation *r = numbered(5);
    Kel_TupleHeading *h = r->heading;
    for (int i = 0; i < 5; ++i) {
        std::string nv = "a " + std::to_string(i) + " b v" + std::to_string(i);
        Kel_Tuple *probe = tuple(h, nv.c_str());
        // The result is a position in the tuple vector, not a tuple, so it can be compared with
        // begin plus the row number. It also shows that equality goes by value, as the probe is a
        // separate tuple.
        EXPECT_EQ(Kel_RelationFind(r, probe, nullptr), Kel_RelationBegin(r) + i);
        // A lookup takes no reference and does not free the probe. The probe still has no
        // references, so it is deleted directly instead of being unreferenced.
        Kel_TupleDelete(probe);
    }
    /* Differing in the second attribute only: not found. */
    Kel_Tuple *probe = tuple(h, "a 1 b v2");
    // The end position is the answer for "not found". The probe shares a with row 1 and b with row
    // 2, so a match on just one attribute would show up here.
    EXPECT_EQ(Kel_RelationFind(r, probe, nullptr), Kel_RelationEnd(r));
    Kel_TupleDelete(probe);
    Kel_RelationDelete(r);
}

TEST(Relation, UpdateInPlace) {
    Kel_Relation *r = numbered(3);
    Kel_TupleHeading *h = r->heading;
    Kel_Tuple *middle = Kel_RelationFetch(r, 1);

    /* To itself and to an equal fresh tuple: accepted, index intact. */
    EXPECT_EQ(Kel_RelationUpdate(r, Kel_RelationBegin(r) + 1, middle, nullptr), 1);
    // The relation's references are the only ones on this tuple. An update that released the old
    // tuple before taking hold of the new one would free it here, as both are the same.
    EXPECT_EQ(Kel_RelationFetch(r, 1), middle);
    EXPECT_TRUE(Kel_RelationVerify(r));
    // The list names b first, but the tuple is built over h itself, so no order map is needed. 01
    // equals 1 as an int, which makes this equal to the tuple it replaces. From the update on,
    // middle must not be used.
    Kel_Tuple *equal = tuple(h, "b v1 a 01");
    EXPECT_EQ(Kel_RelationUpdate(r, Kel_RelationBegin(r) + 1, equal, nullptr), 1);
    EXPECT_EQ(Kel_RelationFetch(r, 1), equal);
    EXPECT_TRUE(Kel_RelationVerify(r));

    /* To a value equal to another stored tuple: refused, nothing moves. */
    Kel_Tuple *clash = tuple(h, "a 2 b v2");
    // The reference lets the tuple outlive the refusal, so that it can serve as a probe
    // afterwards.
    Kel_TupleReference(clash);
    EXPECT_EQ(Kel_RelationUpdate(r, Kel_RelationBegin(r) + 1, clash, nullptr), 0);
    EXPECT_EQ(clash->refCount, 1);
    EXPECT_EQ(Kel_RelationFetch(r, 1), equal);
    EXPECT_EQ(Kel_RelationFind(r, equal, nullptr), Kel_RelationBegin(r) + 1);
    // The lookup ends at offset 2 because the tuple stored there is equal to the probe. Had the
    // refused update left an entry behind, offset 1 could turn up instead.
    EXPECT_EQ(Kel_RelationFind(r, clash, nullptr), Kel_RelationBegin(r) + 2);
    EXPECT_TRUE(Kel_RelationVerify(r));
    Kel_TupleUnreference(clash);

    /* To a new value in another attribute order. */
    Kel_TupleHeading *swapped = heading("b string a int");
    Kel_TupleHeadingReference(swapped);
    Kel_IntVector *orderMap = Kel_TupleHeadingNewOrderMap(h, swapped);
    // The tuple is handed over without a reference and its values are in swapped order. The
    // relation ends up with a tuple under its own heading, as the heading check below shows.
    EXPECT_EQ(Kel_RelationUpdate(r, Kel_RelationBegin(r), tuple(swapped, "a 9 b nine"), orderMap),
              1);
    // The middle entry reads "01" because the equal tuple put there earlier is still stored with
    // its own spelling. The update at offset 0 must not disturb it.
    EXPECT_EQ(column(r), (std::vector<std::string>{"9", "01", "2"}));
    EXPECT_EQ(Kel_RelationFetch(r, 0)->heading, h);
    EXPECT_TRUE(Kel_RelationVerify(r));
    Kel_IntVectorDelete(orderMap);
    Kel_TupleHeadingUnreference(swapped);
    Kel_RelationDelete(r);
}

TEST(Relation, EraseRanges) {
    struct Case {
        int first, last;
        std::vector<std::string> left;
    };
    // The first three ranges are empty, at the front, in the middle and at the end, and must
    // change nothing. In the range 2 to 4, tuple 4 moves from offset 4 to offset 2, so its index
    // entry has to follow.
    const Case cases[] = {
        {0, 0, seq(0, 6)}, {3, 3, seq(0, 6)}, {6, 6, seq(0, 6)},
        {0, 1, seq(1, 6)}, {5, 6, seq(0, 5)}, {2, 4, {"0", "1", "4", "5"}},
        {0, 6, {}},
    };
    for (const Case &c : cases) {
        Kel_Relation *r = numbered(6);
        Kel_Tuple **first = Kel_RelationBegin(r) + c.first;
        // Erase returns the position where the first tuple after the gap now stands. That equals
        // the start of the range, which also requires the vector to stay where it is in memory.
        EXPECT_EQ(Kel_RelationErase(r, first, Kel_RelationBegin(r) + c.last), first);
        EXPECT_EQ(column(r), c.left) << c.first << ".." << c.last;
        EXPECT_TRUE(Kel_RelationVerify(r)) << c.first << ".." << c.last;
        /* Every remaining tuple is found at its new position. */
        for (Kel_Tuple **it = Kel_RelationBegin(r); it != Kel_RelationEnd(r); ++it) {
            EXPECT_EQ(Kel_RelationFind(r, *it, nullptr), it);
        }
        /* The erased tuples can come back, at the end. */
        Kel_TupleHeading *h = r->heading;
        for (int i = c.first; i < c.last; ++i) {
            std::string nv = "a " + std::to_string(i) + " b v" + std::to_string(i);
            // Each push offers a fresh tuple equal to an erased one. If erasing had left its index
            // entry behind, the push would be refused as a duplicate.
            EXPECT_EQ(Kel_RelationPushBack(r, tuple(h, nv.c_str()), nullptr), 1);
        }
        EXPECT_EQ(Kel_RelationCardinality(r), 6);
        EXPECT_TRUE(Kel_RelationVerify(r));
        Kel_RelationDelete(r);
    }
}

/* A relation filled without its index: every operation that needs the
 * index builds it first, erasing keeps it unbuilt, and Verify checks the
 * tuples' distinctness either way. */
TEST(Relation, LazyIndexIsBuiltWhenFirstNeeded) {
    // The checks of the unbuilt index below make sense only with this switch on, so the test stops
    // at once if it is off. The switches are shared by the whole test program.
    ASSERT_EQ(kelFastPaths.lazyIndex, 1);
    Kel_Relation *source = numbered(40);
    Kel_TupleHeading *h = source->heading;
    // The copies share the source's tuples and heading. The caller promises that the tuples are
    // distinct, which holds here because the source itself refuses duplicates. That promise is
    // what allows the index to be left out.
    auto distinctCopy = [source](int count) {
        Kel_Relation *r = Kel_RelationNewDistinct(source->heading);
        for (int i = 0; i < count; ++i)
            Kel_RelationPushBackDistinct(r, Kel_RelationFetch(source, i));
        return r;
    };

    Kel_Relation *r = distinctCopy(40);
    EXPECT_EQ(r->indexed, 0);
    EXPECT_TRUE(Kel_RelationVerify(r));
    /* Erasing a range leaves it unbuilt, and the rest in order. */
    (void)Kel_RelationErase(r, Kel_RelationBegin(r) + 5, Kel_RelationBegin(r) + 10);
    EXPECT_EQ(r->indexed, 0);
    EXPECT_TRUE(Kel_RelationVerify(r));
    Kel_Tuple *probe = tuple(h, "a 12 b v12");
    // The probe is used for a lookup and then for a push that is refused. Without a reference the
    // refusal would free it, and the release further down would touch freed memory.
    Kel_TupleReference(probe);
    // Tuple 12 stood at offset 12 and five tuples before it were erased, so it is now at 12 - 5 =
    // 7. The lookup is the first call here that needs the index, and it builds the index over the
    // current offsets.
    EXPECT_EQ(Kel_RelationFind(r, probe, nullptr), Kel_RelationBegin(r) + 7);
    EXPECT_EQ(r->indexed, 1);
    EXPECT_TRUE(Kel_RelationVerify(r));
    EXPECT_EQ(Kel_RelationPushBack(r, probe, nullptr), 0);
    Kel_TupleUnreference(probe);
    Kel_RelationDelete(r);

    /* Push back, insert at, update and range merges build it too. */
    struct Step {
        const char *name;
        // The lambdas capture nothing, so they convert to plain function pointers. Each returns
        // the number that is compared with expected: the result of the call, or the cardinality
        // for the merge, whose call gives no count to check.
        int (*run)(Kel_Relation *r, Kel_TupleHeading *h);
        int expected;
    };
    const Step steps[] = {
        {"push back a duplicate",
         [](Kel_Relation *r, Kel_TupleHeading *h) {
             return Kel_RelationPushBack(r, tuple(h, "a 3 b v3"), nullptr);
         },
         0},
        {"push back a new tuple",
         [](Kel_Relation *r, Kel_TupleHeading *h) {
             return Kel_RelationPushBack(r, tuple(h, "a 99 b x"), nullptr);
         },
         1},
        {"insert at",
         [](Kel_Relation *r, Kel_TupleHeading *h) {
             return Kel_RelationInsertAt(r, 1, tuple(h, "a 98 b x"));
         },
         1},
        {"update onto another tuple",
         [](Kel_Relation *r, Kel_TupleHeading *h) {
             // The relation holds tuples 0 to 9, so the new value for offset 0 clashes with the
             // one at offset 2. Only a built index over all ten can tell, which is why even a
             // refused update leaves the index built.
             return Kel_RelationUpdate(r, Kel_RelationBegin(r), tuple(h, "a 2 b v2"), nullptr);
         },
         0},
        {"merge range",
         [](Kel_Relation *r, Kel_TupleHeading *) {
             // Of these twelve tuples, 0 to 9 are in the relation already and are skipped, so only
             // 10 and 11 are added and the cardinality becomes 12.
             Kel_Relation *other = numbered(12);
             Kel_RelationMergeRange(Kel_RelationBegin(other), Kel_RelationEnd(other), r, nullptr);
             Kel_RelationDelete(other);
             return Kel_RelationCardinality(r);
         },
         12},
    };
    for (const Step &step : steps) {
        Kel_Relation *lazy = distinctCopy(10);
        // Each step gets a fresh relation with an unbuilt index. Sharing one would let the first
        // step build the index for all the others and hide a step that fails to do so.
        EXPECT_EQ(step.run(lazy, h), step.expected) << step.name;
        EXPECT_EQ(lazy->indexed, 1) << step.name;
        EXPECT_TRUE(Kel_RelationVerify(lazy)) << step.name;
        Kel_RelationDelete(lazy);
    }

    /* Verify sees a duplicate that the caller wrongly called distinct. */
    Kel_Relation *broken = distinctCopy(3);
    // 0x1 and 1 are the same int, so this equals the tuple at offset 1 although the text differs.
    // The distinct push takes the caller's word and stores it, so the relation is now invalid and
    // is fit only for Verify and deletion.
    Kel_RelationPushBackDistinct(broken, tuple(h, "a 0x1 b v1"));
    EXPECT_FALSE(Kel_RelationVerify(broken));
    Kel_RelationDelete(broken);

    /* With the switch off the same calls keep the index built throughout. */
    kelFastPaths.lazyIndex = 0;
    Kel_Relation *eager = distinctCopy(40);
    EXPECT_EQ(eager->indexed, 1);
    EXPECT_TRUE(Kel_RelationVerify(eager));
    kelFastPaths.lazyIndex = 1;
    Kel_RelationDelete(eager);
    // The source goes last because its heading is borrowed, through h and the copying lambda, by
    // the steps above.
    Kel_RelationDelete(source);
}

TEST(Relation, EraseAtEitherWayOfRenumbering) {
    /* Sizes where erasing moves fewer tuples than an eighth of the slots
     * (the hashed path) and more (the sweep of the slots), erased at the
     * front, the middle and the end. */
    for (int n : {1, 6, 40, 300}) {
        // For n = 1 the three offsets are all 0, which empties the relation. For n = 300 erasing
        // offset 0 moves 299 tuples and erasing offset 299 moves none, so both ways of renumbering
        // get used.
        for (int at : {0, n / 2, n - 1}) {
            Kel_Relation *r = numbered(n);
            std::vector<std::string> left = seq(0, n);
            left.erase(left.begin() + at);
            Kel_Tuple **next = Kel_RelationEraseAt(r, at);
            // After erasing the last tuple this position equals the new end, so a loop that erases
            // as it walks must compare with a freshly read end.
            EXPECT_EQ(next, Kel_RelationBegin(r) + at);
            EXPECT_EQ(column(r), left) << n << " at " << at;
            EXPECT_TRUE(Kel_RelationVerify(r)) << n << " at " << at;
            for (Kel_Tuple **it = Kel_RelationBegin(r); it != Kel_RelationEnd(r); ++it) {
                EXPECT_EQ(Kel_RelationFind(r, *it, nullptr), it);
            }
            Kel_RelationDelete(r);
        }
    }
}

TEST(Relation, ClearKeepsStorageAndRefills) {
    Kel_Relation *r = numbered(40);
    int capacity = Kel_RelationCapacity(r);
    Kel_RelationClear(r);
    EXPECT_EQ(Kel_RelationCardinality(r), 0);
    EXPECT_EQ(Kel_RelationCapacity(r), capacity);
    EXPECT_TRUE(Kel_RelationVerify(r));
    Kel_TupleHeading *h = r->heading;
    // An equal tuple was stored before the clear. Its acceptance shows that the index was emptied
    // together with the vector, and the refusal that follows shows that the index works again.
    EXPECT_EQ(Kel_RelationPushBack(r, tuple(h, "a 7 b v7"), nullptr), 1);
    EXPECT_EQ(Kel_RelationPushBack(r, tuple(h, "a 7 b v7"), nullptr), 0);
    EXPECT_EQ(column(r), std::vector<std::string>{"7"});
    EXPECT_TRUE(Kel_RelationVerify(r));
    Kel_RelationDelete(r);
}

TEST(Relation, SubsetKeepingHashesMatchesSubsetByIndex) {
    Kel_Relation *r = numbered(50);
    Kel_IntVector *keep = Kel_IntVectorNewEmpty(0);
    // The offsets 0, 3, up to 48 make 17 rows in increasing order. Both subset functions receive
    // the same list, so their results can be compared row by row.
    for (int i = 0; i < 50; i += 3) Kel_IntVectorPushBack(keep, i);
    Kel_Relation *fast = Kel_RelationSubsetKeepingHashes(r, keep);
    Kel_Relation *plain = Kel_RelationSubsetByIndex(r, keep);
    EXPECT_EQ(column(fast), column(plain));
    EXPECT_TRUE(Kel_RelationVerify(fast));
    for (Kel_Tuple **it = Kel_RelationBegin(fast); it != Kel_RelationEnd(fast); ++it) {
        EXPECT_EQ(Kel_RelationFind(fast, *it, nullptr), it);
    }
    Kel_RelationDelete(fast);
    Kel_RelationDelete(plain);
    Kel_IntVectorDelete(keep);
    Kel_RelationDelete(r);
}

TEST(Relation, SubsetKeepingHashesInSlotOrderAfterAFrontGap) {
    for (int slotOrder : {1, 0}) {
        // The switch selects how the work is done, not what comes out, so both settings have to
        // pass the same checks.
        kelFastPaths.slotOrderDelete = slotOrder;
        Kel_Relation *r = numbered(300);
        // Each call removes the tuple that is first at that moment, so a = 0 to 4 go and 295
        // tuples remain, with a = 5 at offset 0. Offsets and values of a no longer agree from here
        // on.
        for (int i = 0; i < 5; ++i) (void)Kel_RelationEraseAt(r, 0); /* free front slots */
        Kel_IntVector *keep = Kel_IntVectorNewEmpty(0);
        for (int i = 0; i < Kel_RelationCardinality(r); ++i) {
            // Leaves out offsets 1, 4, 7 and so on up to 292, which is 98 of the 295, and keeps
            // 197.
            if (i % 3 != 1) Kel_IntVectorPushBack(keep, i);
        }
        Kel_Relation *fast = Kel_RelationSubsetKeepingHashes(r, keep);
        Kel_Relation *plain = Kel_RelationSubsetByIndex(r, keep);
        EXPECT_EQ(column(fast), column(plain)) << slotOrder;
        EXPECT_TRUE(Kel_RelationVerify(fast)) << slotOrder;
        for (Kel_Tuple **it = Kel_RelationBegin(fast); it != Kel_RelationEnd(fast); ++it) {
            EXPECT_EQ(Kel_RelationFind(fast, *it, nullptr), it);
        }
        // Offset 1 is one of those left out, since 1 % 3 is 1. It is still stored in the source,
        // so the subset's index must not have taken over its entry.
        Kel_Tuple *gone = Kel_RelationFetch(r, 1);
        EXPECT_EQ(Kel_RelationFind(fast, gone, nullptr), Kel_RelationEnd(fast));
        Kel_RelationDelete(fast);
        Kel_RelationDelete(plain);
        Kel_IntVectorDelete(keep);
        Kel_RelationDelete(r);
    }
    // Puts the shared switch back to on for the tests that follow. The loop contains no ASSERT, so
    // a failed check cannot skip this line.
    kelFastPaths.slotOrderDelete = 1;
}

TEST(Relation, BulkFillFindsTheFirstEqualTupleInRowOrder) {
    Kel_TupleHeading *h = heading("a int b string");
    Kel_TupleHeadingReference(h); /* for both relations below */
    Kel_Relation *r = Kel_RelationNew(h);
    // A bulk fill runs as begin, then any number of appends, then finish. If finish reports a
    // duplicate, abandon has to follow before the relation is used again.
    Kel_RelationBulkBegin(r);
    for (int i = 0; i < 100; ++i) {
        /* Row 40 equals row 7 (spelled 0x7), row 70 row 3: 40 is refused first. */
        std::string nv = i == 40   ? "a 0x7 b v7"
                         : i == 70 ? "a 3 b v3"
                                   : "a " + std::to_string(i) + " b v" + std::to_string(i);
        // An append gives no verdict on duplicates, so equal rows go in unnoticed and finish has
        // to find them.
        Kel_RelationBulkAppend(r, tuple(h, nv.c_str()));
    }
    // The result is the row of the later tuple of an equal pair: 40 rather than 7. With two such
    // pairs the smaller of the later rows is reported, so 40 comes before 70, just as pushing the
    // rows one by one would fail first at 40.
    EXPECT_EQ(Kel_RelationBulkFinish(r), 40);
    Kel_RelationBulkAbandon(r);
    EXPECT_EQ(Kel_RelationCardinality(r), 0);
    EXPECT_TRUE(Kel_RelationVerify(r));
    // This tuple was among the abandoned rows. It is accepted because abandoning left nothing of
    // them in the vector or in the index.
    EXPECT_EQ(Kel_RelationPushBack(r, tuple(h, "a 1 b v1"), nullptr), 1);
    Kel_RelationDelete(r);

    r = Kel_RelationNew(h);
    Kel_RelationBulkBegin(r);
    for (int i = 0; i < 500; ++i) {
        std::string nv = "a " + std::to_string(i) + " b v" + std::to_string(i);
        Kel_RelationBulkAppend(r, tuple(h, nv.c_str()));
    }
    // -1 means that all rows are distinct. Row numbers start at 0, so it cannot be mistaken for a
    // row.
    EXPECT_EQ(Kel_RelationBulkFinish(r), -1);
    EXPECT_TRUE(Kel_RelationVerify(r));
    EXPECT_EQ(column(r), seq(0, 500));
    // 0x1f4 is 500, one past the last row, so the tuple is new. In the next push 0x10 is 16, which
    // is already stored with v16. Together they show that the index is usable for single pushes
    // after the bulk fill.
    EXPECT_EQ(Kel_RelationPushBack(r, tuple(h, "a 0x1f4 b v500"), nullptr), 1);
    EXPECT_EQ(Kel_RelationPushBack(r, tuple(h, "a 0x10 b v16"), nullptr), 0);
    Kel_RelationDelete(r);
    Kel_TupleHeadingUnreference(h);
}

TEST(Relation, EraseLastThenReuseStorage) {
    Kel_Relation *r = numbered(1);
    int capacity = Kel_RelationCapacity(r);
    // Begin to end covers the one stored tuple. The storage stays allocated, so the push further
    // down needs no growth and the capacity stays the same.
    Kel_RelationErase(r, Kel_RelationBegin(r), Kel_RelationEnd(r));
    EXPECT_EQ(Kel_RelationCardinality(r), 0);
    EXPECT_TRUE(Kel_RelationVerify(r));
    EXPECT_EQ(Kel_RelationPushBack(r, tuple(r->heading, "a 7 b q"), nullptr), 1);
    EXPECT_EQ(Kel_RelationCapacity(r), capacity);
    EXPECT_TRUE(Kel_RelationVerify(r));
    Kel_RelationDelete(r);
}

TEST(Relation, DegreeZeroHoldsOneTuple) {
    Kel_TupleHeading *h = heading("");
    Kel_Relation *r = Kel_RelationNew(h);
    EXPECT_EQ(Kel_RelationPushBack(r, Kel_TupleNew(h), nullptr), 1);
    // A tuple without attributes has no values that could differ, so any two over this heading are
    // equal and the relation can hold one at most.
    EXPECT_EQ(Kel_RelationPushBack(r, Kel_TupleNew(h), nullptr), 0);
    EXPECT_EQ(Kel_RelationCardinality(r), 1);
    EXPECT_EQ(Kel_RelationDegree(r), 0);
    EXPECT_TRUE(Kel_RelationVerify(r));
    // The first pair of braces is the empty heading. The second holds the body, with one empty
    // tuple in it; an empty body would be written without the inner pair.
    EXPECT_EQ(stringOf(r), "{} {{}}");
    Kel_RelationDelete(r);
}

TEST(Relation, DupIsIndependent) {
    Kel_Relation *r = numbered(3);
    std::string before = stringOf(r);
    Kel_Relation *copy = Kel_RelationDup(r);
    EXPECT_TRUE(Kel_RelationVerify(copy));
    EXPECT_NE(copy->heading, r->heading);
    EXPECT_TRUE(Kel_TupleHeadingEqual(copy->heading, r->heading));
    for (int i = 0; i < 3; ++i) {
        Kel_Tuple *t1 = Kel_RelationFetch(r, i);
        Kel_Tuple *t2 = Kel_RelationFetch(copy, i);
        EXPECT_NE(t1, t2);
        // The tuples are separate but point to the same value objects, so code that changes a
        // value must replace the object in one tuple and not write into it.
        EXPECT_EQ(t1->values[0], t2->values[0]); /* value objects shared */
    }
    /* Renaming in the copy's heading leaves the source as it was. */
    Kel_Attribute **pos = Kel_TupleHeadingFind(copy->heading, "a");
    // Renaming gives a new attribute and leaves the old one as it is until the store below swaps
    // it in.
    Kel_Attribute *renamed = Kel_AttributeRename(*pos, "z");
    // The attribute goes into the same position, so the values of the stored tuples still line up
    // with the heading. Getting the same position back is the sign of success.
    ASSERT_EQ(Kel_TupleHeadingStore(copy->heading, pos, renamed), pos);
    EXPECT_EQ(stringOf(r), before);
    // Tuples carry no attribute names of their own; the names are taken from the heading when the
    // string is made. One change in the heading therefore shows in all three tuples.
    EXPECT_EQ(stringOf(copy), "{z int b string} {{z 0 b v0} {z 1 b v1} {z 2 b v2}}");
    Kel_RelationDelete(copy);
    Kel_RelationDelete(r);
}

TEST(Relation, ShallowCopySharesTuples) {
    Kel_Relation *r = numbered(3);
    Kel_Relation *copy = Kel_RelationShallowCopy(r);
    EXPECT_EQ(copy->heading, r->heading);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Kel_RelationFetch(r, i), Kel_RelationFetch(copy, i));
        EXPECT_EQ(Kel_RelationFetch(r, i)->refCount, 4); /* two per relation */
    }
    // The two relations share tuples and heading, but each has its own vector and index. The push
    // therefore changes the copy alone.
    EXPECT_EQ(Kel_RelationPushBack(copy, tuple(copy->heading, "a 3 b v3"), nullptr), 1);
    EXPECT_EQ(Kel_RelationCardinality(r), 3);
    EXPECT_EQ(Kel_RelationCardinality(copy), 4);
    EXPECT_TRUE(Kel_RelationVerify(r));
    EXPECT_TRUE(Kel_RelationVerify(copy));
    // Deleting the source first shows that the copy's own references are enough to keep the shared
    // tuples and the heading alive.
    Kel_RelationDelete(r);
    EXPECT_TRUE(Kel_RelationVerify(copy));
    EXPECT_EQ(column(copy), seq(0, 4));
    Kel_RelationDelete(copy);
}

TEST(Relation, RangeInsertsAndSubset) {
    Kel_Relation *source = numbered(5);
    Kel_Relation *target = numbered(0);
    ASSERT_EQ(Kel_RelationPushBack(target, tuple(target->heading, "a 2 b v2"), nullptr), 1);

    // The copy takes the merge, so target still holds just tuple 2 for the insert test that comes
    // after.
    Kel_Relation *merged = Kel_RelationShallowCopy(target);
    // No order map is needed: the two headings are separate objects, but they list the same
    // attributes in the same order.
    Kel_RelationMergeRange(Kel_RelationBegin(source), Kel_RelationEnd(source), merged, nullptr);
    // The tuple 2 that was there stays first, and the equal one from the source is skipped without
    // ending the merge. The others follow in source order.
    EXPECT_EQ(column(merged), (std::vector<std::string>{"2", "0", "1", "3", "4"}));
    EXPECT_TRUE(Kel_RelationVerify(merged));

    /* Insert stops at the first duplicate and names it. */
    Kel_Tuple **stop = Kel_RelationInsertRange(Kel_RelationBegin(source), Kel_RelationEnd(source),
                                               target, nullptr);
    // The position returned lies in the source range, not in the target. Offset 2 is the
    // duplicate, and tuples 0 and 1, inserted before it was met, stay in the target; nothing is
    // rolled back.
    EXPECT_EQ(stop, Kel_RelationBegin(source) + 2);
    EXPECT_EQ(column(target), (std::vector<std::string>{"2", "0", "1"}));
    EXPECT_TRUE(Kel_RelationVerify(target));
    Kel_Relation *empty = numbered(0);
    // The end of the source range means that the whole range went in.
    EXPECT_EQ(
        Kel_RelationInsertRange(Kel_RelationBegin(source), Kel_RelationEnd(source), empty, nullptr),
        Kel_RelationEnd(source));
    EXPECT_EQ(Kel_RelationCardinality(empty), 5);

    // The 3 reserves room without creating elements: the vector is empty until the pushes below,
    // otherwise the subset would have more than three rows.
    Kel_IntVector *positions = Kel_IntVectorNewEmpty(3);
    Kel_IntVectorPushBack(positions, 4);
    Kel_IntVectorPushBack(positions, 0);
    Kel_IntVectorPushBack(positions, 2);
    Kel_Relation *subset = Kel_RelationSubsetByIndex(source, positions);
    // The rows follow the order of the position list, even where the list goes backwards. The
    // subset shares the source's tuples, as the pointer check after this shows.
    EXPECT_EQ(column(subset), (std::vector<std::string>{"4", "0", "2"}));
    EXPECT_EQ(Kel_RelationFetch(subset, 0), Kel_RelationFetch(source, 4));
    EXPECT_TRUE(Kel_RelationVerify(subset));
    Kel_IntVectorDelete(positions);

    for (Kel_Relation *rel : {source, target, merged, empty, subset}) Kel_RelationDelete(rel);
}

TEST(Relation, SubsetByIncreasingOffsetsKeepsTheSourceHashes) {
    /* Increasing offsets take the path that reuses the source index's
     * hashes: the subset must hold exactly those tuples, in order, with a
     * valid index that finds each and nothing else. */
    Kel_Relation *source = numbered(1000);
    for (int step : {1, 3, 7, 999}) {
        Kel_IntVector *positions = Kel_IntVectorNewEmpty(0);
        // Steps 1, 3 and 7 start at offset 1, so source tuple 0 is missing from the subset and can
        // serve as the absent probe. Step 999 starts at 0 and picks only the two ends, 0 and 999.
        for (int i = step == 999 ? 0 : 1; i < 1000; i += step) Kel_IntVectorPushBack(positions, i);
        Kel_Relation *subset = Kel_RelationSubsetByIndex(source, positions);
        // An ASSERT, because the loop below fetches by these offsets and would run past the end of
        // a subset that is too short.
        ASSERT_EQ(Kel_RelationCardinality(subset), Kel_IntVectorSize(positions));
        EXPECT_TRUE(Kel_RelationVerify(subset)) << step;
        for (int k = 0; k < Kel_IntVectorSize(positions); ++k) {
            EXPECT_EQ(Kel_RelationFetch(subset, k),
                      Kel_RelationFetch(source, Kel_IntVectorFetch(positions, k)));
        }
        Kel_Tuple *absent = Kel_RelationFetch(source, 0);
        Kel_Tuple *present = Kel_RelationFetch(source, Kel_IntVectorFetch(positions, 0));
        EXPECT_EQ(Kel_RelationFind(subset, present, nullptr), Kel_RelationBegin(subset));
        // With step 999 the subset contains source tuple 0, so there the "absent" probe is present
        // and the check does not apply.
        if (step != 999) {
            EXPECT_EQ(Kel_RelationFind(subset, absent, nullptr), Kel_RelationEnd(subset));
        }
        Kel_IntVectorDelete(positions);
        Kel_RelationDelete(subset);
    }
    Kel_RelationDelete(source);
}

TEST(Relation, FilterKeepsOrderAndStopsOnRequest) {
    /* keep's verdict per tuple: 1 keeps, 0 leaves out, anything else stops
     * the walk with nothing left behind (the tuples' counts restored). */
    struct Context {
        int modulus; /* keep tuples whose a is a multiple of it */
        int stopAt;  /* a at which to stop, or -1 */
        int calls;   /* tuples seen */
    };
    auto keep = [](void *data, Kel_Tuple *tuple) noexcept -> int {
        Context *c = static_cast<Context *>(data);
        ++c->calls;
        // Plain decimal parsing is enough because numbered() writes a in decimal; a hex spelling
        // such as 0x7 would be read as 0.
        int a = std::atoi(Tcl_GetString(tuple->values[0]));
        // The stop value is tested before the modulus. Any result other than 0 and 1 would end the
        // walk, and 2 is just one such value.
        if (a == c->stopAt) return 2;
        return a % c->modulus == 0;
    };
    Kel_Relation *source = numbered(500);
    // With 1 all tuples are kept, with 1000 only a = 0, since 0 is a multiple of any modulus. The
    // first source tuple is thus in each result, which is why it can be looked up at the start.
    for (int modulus : {1, 2, 7, 1000}) {
        Context c = {modulus, -1, 0};
        Kel_Relation *kept = Kel_RelationFilter(source, 0, keep, &c);
        ASSERT_NE(kept, nullptr);
        // The callback sees each source tuple once, whatever its verdict, so the count equals the
        // cardinality.
        EXPECT_EQ(c.calls, 500);
        std::vector<std::string> expected;
        for (int i = 0; i < 500; i += modulus) expected.push_back(std::to_string(i));
        EXPECT_EQ(column(kept), expected);
        EXPECT_TRUE(Kel_RelationVerify(kept)) << modulus;
        if (!expected.empty()) {
            EXPECT_EQ(Kel_RelationFind(kept, Kel_RelationFetch(source, 0), nullptr),
                      Kel_RelationBegin(kept));
        }
        Kel_RelationDelete(kept);
    }
    // Modulus 1 keeps the 250 tuples from 0 to 249 before the stop at 250, so the filter has real
    // work to undo. The callback runs 251 times, counting the call that stops.
    Context stop = {1, 250, 0};
    EXPECT_EQ(Kel_RelationFilter(source, -1, keep, &stop), nullptr);
    EXPECT_EQ(stop.calls, 251);
    for (Kel_Tuple **it = Kel_RelationBegin(source); it != Kel_RelationEnd(source); ++it) {
        EXPECT_EQ((*it)->refCount, 2); /* only the source's own references */
    }
    EXPECT_TRUE(Kel_RelationVerify(source));
    Context none = {1, -1, 0};
    Kel_Relation *empty = numbered(0);
    Kel_Relation *fromEmpty = Kel_RelationFilter(empty, 0, keep, &none);
    // An empty source gives an empty relation, not null. Null is thus left to mean that the
    // callback stopped the walk.
    ASSERT_NE(fromEmpty, nullptr);
    EXPECT_EQ(none.calls, 0);
    EXPECT_EQ(Kel_RelationCardinality(fromEmpty), 0);
    for (Kel_Relation *rel : {source, empty, fromEmpty}) Kel_RelationDelete(rel);
}

TEST(Relation, ReferenceCountAndObject) {
    Kel_Relation *r = numbered(2);
    Kel_TupleHeading *h = r->heading;
    Kel_TupleHeadingReference(h); /* watch the heading outlive the relation */
    Tcl_Obj *obj = Kel_RelationObjNew(r);
    Tcl_IncrRefCount(obj);
    EXPECT_EQ(r->refCount, 1);
    // Making the object does not write its string. The string is produced when something asks for
    // it, as the list conversion below does.
    EXPECT_EQ(obj->bytes, nullptr);

    /* A walker's reference keeps the relation alive across a shimmer. */
    Kel_RelationReference(r);
    Tcl_Size length = 0;
    // Turning the object into a list first writes its string and then drops the relation as its
    // internal form, together with the object's reference. The two elements are the heading and
    // the body.
    ASSERT_EQ(Tcl_ListObjLength(nullptr, obj, &length), TCL_OK);
    EXPECT_EQ(length, 2);
    EXPECT_NE(obj->typePtr, &Kel_RelationObjType);
    // The count is 1 again because the object's reference is gone and the walker's remains.
    // Without the walker's reference, r would now point to freed memory.
    EXPECT_EQ(r->refCount, 1);
    EXPECT_TRUE(Kel_RelationVerify(r));
    EXPECT_EQ(column(r), seq(0, 2));
    /* The last reference frees the relation and its tuples: only the test
     * still holds the heading. */
    Kel_RelationUnreference(r);
    // r must not be used after the release above, so the test looks at the heading instead. A
    // count of 1 means that the relation and its tuples have all let go of it.
    EXPECT_EQ(h->refCount, 1);

    /* The shimmered object converts back from its string. */
    Kel_Relation *back = Kel_RelationObjGetRelation(kelUnitInterp(), obj);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(column(back), seq(0, 2));

    /* Duplicating the object gives an independent deep copy. */
    Tcl_Obj *dup = Tcl_DuplicateObj(obj);
    Tcl_IncrRefCount(dup);
    Kel_Relation *copy = Kel_RelationOfObj(dup);
    EXPECT_NE(copy, back);
    EXPECT_NE(copy->heading, back->heading);
    EXPECT_EQ(copy->refCount, 1);
    // This writes directly into the relation inside the object, which Tcl does not notice. The
    // string of dup is out of date from this moment.
    EXPECT_EQ(Kel_RelationPushBack(copy, tuple(copy->heading, "a 5 b v5"), nullptr), 1);
    // Has to follow the direct change. Tcl_GetString returns an existing string as it is, so
    // without this dup could still print the two old tuples.
    Tcl_InvalidateStringRep(dup);
    EXPECT_EQ(Kel_RelationCardinality(back), 2);
    EXPECT_STREQ(Tcl_GetString(obj), "{a int b string} {{a 0 b v0} {a 1 b v1}}");
    EXPECT_STREQ(Tcl_GetString(dup), "{a int b string} {{a 0 b v0} {a 1 b v1} {a 5 b v5}}");
    Tcl_DecrRefCount(dup);
    Tcl_DecrRefCount(obj);
    EXPECT_EQ(h->refCount, 1);
    Kel_TupleHeadingUnreference(h);
}

TEST(Relation, AttributeSubsetKeys) {
    /* Keys over differently named attributes compare by position. */
    Kel_TupleHeading *h1 = heading("a int b string");
    Kel_TupleHeading *h2 = heading("x string y int");
    Kel_TupleHeadingReference(h1);
    Kel_TupleHeadingReference(h2);
    Kel_IntVector *attrs1 = Kel_IntVectorNewEmpty(2); /* a, b */
    Kel_IntVectorPushBack(attrs1, 0);
    Kel_IntVectorPushBack(attrs1, 1);
    // The offsets are listed as 1, 0, so the key reads (y, x), an int followed by a string, and
    // lines up with (a, b) of the first vector. With 0, 1 it would compare a string with an int.
    Kel_IntVector *attrs2 = Kel_IntVectorNewEmpty(2); /* y, x */
    Kel_IntVectorPushBack(attrs2, 1);
    Kel_IntVectorPushBack(attrs2, 0);

    {
        const Tcl_HashKeyType *type = &tupleAttrHashKeyType;
        Tcl_HashTable table;
        Tcl_InitCustomHashTable(&table, TCL_CUSTOM_PTR_KEYS, type);
        Kel_Tuple *t1 = tuple(h1, "a 1 b p");
        // The key is a small struct on the stack that refers to the tuple and to the vector of
        // offsets. It can serve as a lookup key only while both are alive.
        Kel_TupleAttrKey key1 = {t1, attrs1};
        int isNew = 0;
        // Tcl's hash calls take keys as const char pointers whatever the key type; with a custom
        // type the pointer goes to that type's functions, which read it as a Kel_TupleAttrKey. The
        // cast does not make it text.
        Tcl_HashEntry *entry =
            Tcl_CreateHashEntry(&table, reinterpret_cast<const char *>(&key1), &isNew);
        ASSERT_TRUE(isNew);
        EXPECT_EQ(t1->refCount, 1); /* the entry holds the tuple */
        EXPECT_EQ(Tcl_GetHashValue(entry), nullptr);
        Kel_TupleAttrKey *stored = static_cast<Kel_TupleAttrKey *>(Tcl_GetHashKey(&table, entry));
        EXPECT_NE(stored, &key1); /* the entry has its own copy of the key */
        EXPECT_EQ(stored->tuple, t1);

        struct Probe {
            const char *nv;
            bool found;
        };
        const Probe probes[] = {
            {"x p y 1", true},
            {"x p y 01", true}, /* compared under a's int type */
            {"x 1 y 1", false},
            {"x p y 2", false},
        };
        for (const Probe &p : probes) {
            Kel_Tuple *t2 = tuple(h2, p.nv);
            Kel_TupleAttrKey key2 = {t2, attrs2};
            // A lookup that fails returns null, which differs from entry, so one comparison covers
            // both outcomes. It also makes sure that a hit is the one stored entry.
            EXPECT_EQ(Tcl_FindHashEntry(&table, reinterpret_cast<const char *>(&key2)) == entry,
                      p.found)
                << p.nv;
            // The lookup takes no reference, unlike the creation of an entry, so the probe is
            // still unowned and is deleted directly.
            Kel_TupleDelete(t2);
        }
        Tcl_DeleteHashTable(&table); /* frees t1 */
    }
    // The keys in the table were built from these vectors, so the vectors are freed only after the
    // table is gone.
    Kel_IntVectorDelete(attrs1);
    Kel_IntVectorDelete(attrs2);
    Kel_TupleHeadingUnreference(h1);
    Kel_TupleHeadingUnreference(h2);
}

/* Average probe length of the relation's tuple index divided by the one
 * expected of a uniformly random hash under linear probing at the index's
 * load, (1 + 1 / (1 - load)) / 2: the cheap measure of how well the hash
 * spreads keys over the slots (clustered hashes make long runs). */
static double probeLengthRatio(const Kel_Relation *r) {
    // The load must be below 1, or the division below has no meaning; the index needs at least one
    // free slot for that.
    double load = static_cast<double>(r->index.used) / r->index.slotCount;
    // At load 0.5 the expected length is (1 + 1 / 0.5) / 2 = 1.5, so a measured average of 1.5
    // gives a ratio of 1. At load 0.75 it is 2.5. Dividing by it lets one limit serve whatever
    // size the index happens to have.
    return Kel_RelationIndexProbeLength(r) / ((1.0 + 1.0 / (1.0 - load)) / 2.0);
}

TEST(Relation, IndexHashQuality) {
    /* Every (i, j) pair, so that swapped values occur: a sum of plain value
     * hashes would put (i, j) and (j, i) in one chain. */
    Kel_TupleHeading *h = heading("a int b int");
    Kel_Relation *r = Kel_RelationNew(h);
    // Room for all 10000 pairs is made beforehand, so the pushes do not have to grow the vector
    // step by step.
    Kel_RelationReserve(r, 100 * 100);
    for (int i = 0; i < 100; ++i) {
        for (int j = 0; j < 100; ++j) {
            std::string nv = "a " + std::to_string(i) + " b " + std::to_string(j);
            ASSERT_EQ(Kel_RelationPushBack(r, tuple(h, nv.c_str()), nullptr), 1);
        }
    }
    EXPECT_EQ(Kel_RelationCardinality(r), 10000);
    std::set<unsigned int> hashes;
    for (Kel_Tuple **it = Kel_RelationBegin(r); it != Kel_RelationEnd(r); ++it) {
        hashes.insert(Kel_TupleHash(*it));
    }
    // At most 9 of the 10000 hashes may coincide with another. With 32-bit hashes, random values
    // would give about 0.01 colliding pairs, so the limit is generous. A hash that ignored the
    // order of the values would leave at most 5050 distinct ones, as (i, j) and (j, i) would
    // agree.
    EXPECT_GT(hashes.size(), 9990u);
    // Distinct hashes can still crowd into neighbouring slots, which the count above does not
    // show. The average probe may be at most 20 percent longer than a random hash would give.
    EXPECT_LT(probeLengthRatio(r), 1.2);
    EXPECT_TRUE(Kel_RelationVerify(r));
    Kel_RelationDelete(r);
}

/* ---- inserting and replacing by tuple object ---- */

namespace {

/* A Tuple-convertible string object, held by the test. */
Tcl_Obj *heldObj(const char *text) {
    Tcl_Obj *obj = kelUnitObj(text);
    // The reference is the caller's to drop with Tcl_DecrRefCount. Holding it keeps the object
    // alive through conversions and lets the test inspect it after a failed call.
    Tcl_IncrRefCount(obj);
    return obj;
}

/* Every slot of the relation's tuple index, in slot order. */
std::vector<std::pair<unsigned int, int>> indexSlots(const Kel_Relation *r) {
    std::vector<std::pair<unsigned int, int>> out;
    for (int i = 0; i < r->index.slotCount; ++i) {
        // A negative offset marks a slot without a tuple. Its hash is reported as 0, so a leftover
        // hash in such a slot does not count as a difference when two snapshots are compared.
        out.emplace_back(r->index.slots[i].offset < 0 ? 0u : r->index.slots[i].hash,
                         r->index.slots[i].offset);
    }
    return out;
}

/* The elements of the interpreter's -errorcode. */
std::vector<std::string> errorCodeElements() {
    Tcl_Obj *codeObj = kelUnitErrorCodeObj();
    Tcl_IncrRefCount(codeObj);
    Tcl_Size objc = 0;
    Tcl_Obj **objv = nullptr;
    std::vector<std::string> out;
    // If the error code is not a list the result stays empty, and the caller's check of the
    // element count reports it.
    if (Tcl_ListObjGetElements(nullptr, codeObj, &objc, &objv) == TCL_OK) {
        for (int i = 0; i < objc; ++i) out.push_back(Tcl_GetString(objv[i]));
    }
    Tcl_DecrRefCount(codeObj);
    return out;
}

/* Runs the insert (position null) or the update at position through an
 * error record of the relation command. */
int putTupleObj(Kel_Relation *r, Kel_Tuple **position, Tcl_Obj *obj) {
    Kel_ErrorInfo info;
    // The option recorded here is the one that turns up as "insert" or "update" in the error code,
    // so it has to match the function called below.
    Kel_ErrorInfoInit(&info, KEL_CMD_RELATION, position ? KEL_OPT_UPDATE : KEL_OPT_INSERT);
    return position ? Kel_RelationUpdateTupleObj(r, position, kelUnitInterp(), obj, &info)
                    : Kel_RelationInsertTupleObj(r, kelUnitInterp(), obj, &info);
}

}  // namespace

TEST(RelationTupleObj, InsertStoresTheTuple) {
    struct Case {
        const char *what;
        const char *text;
        bool shared; /* the object's own tuple is stored, not a reordered copy */
    };
    const Case cases[] = {
        {"same order", "{a int b string} {a 5 b v5}", true},
        {"other order", "{b string a int} {b v6 a 6}", false},
    };
    Kel_Relation *r = numbered(2);
    std::vector<std::string> expect = seq(0, 2);
    // The objects are kept until the relation is gone, because the last loop checks that each
    // one's tuple has lost the relation's references.
    std::vector<Tcl_Obj *> objs;
    for (const Case &c : cases) {
        Tcl_Obj *obj = heldObj(c.text);
        objs.push_back(obj);
        ASSERT_EQ(putTupleObj(r, nullptr, obj), TCL_OK) << c.what << ": " << kelUnitResult();
        Kel_Tuple *mine = Kel_TupleObjTuple(obj);
        Kel_Tuple *stored = Kel_RelationFetch(r, Kel_RelationCardinality(r) - 1);
        EXPECT_EQ(stored == mine, c.shared) << c.what;
        // A shared tuple has two references from the relation and one from its object, 3 in all.
        // When a reordered copy was stored, the object's tuple has only the object's.
        EXPECT_EQ(mine->refCount, c.shared ? 3 : 1) << c.what;
        if (!c.shared) {
            EXPECT_EQ(stored->heading, r->heading) << c.what;
            EXPECT_EQ(stored->refCount, 2) << c.what;
        }
        EXPECT_STREQ(Tcl_GetString(obj), c.text) << c.what << ": argument string changed";
        EXPECT_EQ(Kel_RelationFind(r, mine, nullptr), Kel_RelationEnd(r) - 1) << c.what;
        EXPECT_TRUE(Kel_RelationVerify(r)) << c.what;
    }
    EXPECT_EQ(stringOf(r), "{a int b string} {{a 0 b v0} {a 1 b v1} {a 5 b v5} {a 6 b v6}}");
    /* Deleting the relation gives back its references: the objects hold
     * their tuples alone again. */
    Kel_RelationDelete(r);
    for (Tcl_Obj *obj : objs) {
        EXPECT_EQ(Kel_TupleObjTuple(obj)->refCount, 1);
        Tcl_DecrRefCount(obj);
    }
}

TEST(RelationTupleObj, RefusalsLeaveTheRelationAlone) {
    struct Case {
        const char *what;
        const char *text;
        const char *code; /* errorCode element 3; the text is element 4 */
        const char *cmd;  /* errorCode element 1 */
    };
    const Case cases[] = {
        {"other attribute name", "{a int c string} {a 7 c x}", "HEADING_NOT_EQUAL", "relation"},
        {"other attribute type", "{a string b string} {a 7 b x}", "HEADING_NOT_EQUAL", "relation"},
        {"fewer attributes", "{a int} {a 7}", "HEADING_NOT_EQUAL", "relation"},
        /* Equal to the tuple at offset 1: a duplicate for insert, a clash
         * with another tuple for the update at offset 0. */
        {"duplicate", "{a int b string} {a 1 b v1}", "DUPLICATE_TUPLE", "relation"},
        {"duplicate, other order and spelling", "{b string a int} {b v1 a 01}", "DUPLICATE_TUPLE",
         "relation"},
        {"not a tuple", "{a int b string} {a 7}", "WRONG_NUM_ATTRS", "setfromany"},
    };
    // The update is aimed at offset 0 while the duplicate cases equal the tuple at offset 1. Aimed
    // at offset 1 it would be accepted, since a tuple may be replaced by an equal one.
    for (bool update : {false, true}) {
        for (const Case &c : cases) {
            std::string what = std::string(update ? "update: " : "insert: ") + c.what;
            Kel_Relation *r = numbered(3);
            // The twin holds equal tuples that are separate from those in r. Using them as probes
            // shows that lookups in r still work by value, not by pointer.
            Kel_Relation *twin = numbered(3);
            Kel_RelationReserve(twin, Kel_RelationCapacity(r));
            Kel_Tuple *first = Kel_RelationFetch(r, 0);
            const std::string before = stringOf(r);
            // The slots are recorded before the refused call and compared one by one afterwards.
            // This is stricter than Verify, which would accept an index that is valid but arranged
            // differently.
            const auto slots = indexSlots(r);
            Tcl_Obj *obj = heldObj(c.text);
            Tcl_ResetResult(kelUnitInterp());

            ASSERT_EQ(putTupleObj(r, update ? Kel_RelationBegin(r) : nullptr, obj), TCL_ERROR)
                << what;
            std::vector<std::string> code = errorCodeElements();
            // The elements are read by number below, up to element 4, so a shorter list has to end
            // the test here.
            ASSERT_EQ(code.size(), 5u) << what << ": " << kelUnitErrorCode();
            EXPECT_EQ(code[0], "KEL") << what;
            EXPECT_EQ(code[1], c.cmd) << what;
            EXPECT_EQ(code[3], c.code) << what;
            // The text that is not a tuple fails in the conversion, before the relation is
            // involved. The error then names another command, so the option and the text are
            // checked only for errors of the relation itself.
            if (std::string(c.cmd) == "relation") {
                EXPECT_EQ(code[2], update ? "update" : "insert") << what;
                EXPECT_EQ(code[4], c.text) << what;
            }
            EXPECT_STREQ(Tcl_GetString(obj), c.text) << what << ": argument string changed";

            EXPECT_EQ(stringOf(r), before) << what;
            EXPECT_EQ(indexSlots(r), slots) << what << ": index changed";
            EXPECT_EQ(Kel_RelationFetch(r, 0), first) << what;
            EXPECT_EQ(first->refCount, 2) << what;
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(Kel_RelationFind(r, Kel_RelationFetch(twin, i), nullptr),
                          Kel_RelationBegin(r) + i)
                    << what;
            }
            EXPECT_TRUE(Kel_RelationVerify(r)) << what;
            // Which type the object has after a refusal depends on how far the call got. Its tuple
            // may be read only if it is a tuple object now, so the check is skipped after a failed
            // conversion.
            if (obj->typePtr == &Kel_TupleObjType) {
                EXPECT_EQ(Kel_TupleObjTuple(obj)->refCount, 1) << what << ": reference kept";
            }
            Tcl_DecrRefCount(obj);
            Kel_RelationDelete(twin);
            Kel_RelationDelete(r);
        }
    }
}

TEST(RelationTupleObj, UpdateReplacesInPlace) {
    Kel_Relation *r = numbered(3);
    Kel_Tuple *old = Kel_RelationFetch(r, 1);
    Kel_TupleReference(old); /* to watch the relation release it */

    /* The tuple already there, through an object of its own: accepted. */
    Tcl_Obj *same = Kel_TupleObjNew(old);
    Tcl_IncrRefCount(same);
    ASSERT_EQ(putTupleObj(r, Kel_RelationBegin(r) + 1, same), TCL_OK) << kelUnitResult();
    EXPECT_EQ(Kel_RelationFetch(r, 1), old);
    EXPECT_EQ(old->refCount, 4); /* relation 2, object 1, test 1 */
    EXPECT_TRUE(Kel_RelationVerify(r));
    Tcl_DecrRefCount(same);

    /* An equal tuple of the same order replaces the old one, shared. */
    Tcl_Obj *equal = heldObj("{a int b string} {a 01 b v1}");
    ASSERT_EQ(putTupleObj(r, Kel_RelationBegin(r) + 1, equal), TCL_OK) << kelUnitResult();
    Kel_Tuple *equalTuple = Kel_TupleObjTuple(equal);
    EXPECT_EQ(Kel_RelationFetch(r, 1), equalTuple);
    EXPECT_EQ(equalTuple->refCount, 3);
    EXPECT_EQ(old->refCount, 1) << "old tuple not released";
    // The old tuple is no longer stored but is equal to its replacement, as 01 and 1 are the same
    // int, so the lookup finds the new tuple in its place.
    EXPECT_EQ(Kel_RelationFind(r, old, nullptr), Kel_RelationBegin(r) + 1);
    EXPECT_TRUE(Kel_RelationVerify(r));

    /* An equal tuple in the other order: a copy in the relation's order. */
    Tcl_Obj *swapped = heldObj("{b string a int} {b v1 a 1}");
    ASSERT_EQ(putTupleObj(r, Kel_RelationBegin(r) + 1, swapped), TCL_OK) << kelUnitResult();
    Kel_Tuple *copy = Kel_RelationFetch(r, 1);
    EXPECT_NE(copy, Kel_TupleObjTuple(swapped));
    EXPECT_EQ(copy->heading, r->heading);
    EXPECT_EQ(copy->refCount, 2);
    EXPECT_EQ(Kel_TupleObjTuple(swapped)->refCount, 1);
    EXPECT_EQ(equalTuple->refCount, 1) << "replaced tuple not released";
    EXPECT_TRUE(Kel_RelationVerify(r));

    /* A new value: the old one is no longer found, the order is kept. */
    Kel_TupleReference(copy);
    Tcl_Obj *fresh = heldObj("{a int b string} {a 9 b v9}");
    ASSERT_EQ(putTupleObj(r, Kel_RelationBegin(r) + 1, fresh), TCL_OK) << kelUnitResult();
    // Unlike before, the replacement has another value, so the old one must be missing from the
    // index altogether.
    EXPECT_EQ(Kel_RelationFind(r, old, nullptr), Kel_RelationEnd(r));
    EXPECT_EQ(Kel_RelationFind(r, Kel_TupleObjTuple(fresh), nullptr), Kel_RelationBegin(r) + 1);
    EXPECT_EQ(stringOf(r), "{a int b string} {{a 0 b v0} {a 9 b v9} {a 2 b v2}}");
    EXPECT_EQ(copy->refCount, 1) << "replaced copy not released";
    Kel_TupleUnreference(copy);
    EXPECT_TRUE(Kel_RelationVerify(r));

    Kel_RelationDelete(r);
    EXPECT_EQ(Kel_TupleObjTuple(fresh)->refCount, 1);
    for (Tcl_Obj *obj : {equal, swapped, fresh}) Tcl_DecrRefCount(obj);
    Kel_TupleUnreference(old);
}

TEST(RelationDeathTest, BadPositionsPanic) {
    struct Case {
        int first, last;
        const char *message;
    };
    const Case cases[] = {
        {4, 4, "first iterator out of bounds"},
        {0, 4, "last iterator out of bounds"},
        {2, 1, "first iterator greater than last"},
    };
    // EXPECT_DEATH runs the statement in a child process, so the relation is built inside it and
    // does not need to be freed. With three tuples, 4 lies one past the end, while 3 would still
    // be a valid empty range.
    for (const Case &c : cases) {
        EXPECT_DEATH(
            {
                Kel_Relation *r = numbered(3);
                Kel_RelationErase(r, Kel_RelationBegin(r) + c.first, Kel_RelationBegin(r) + c.last);
            },
            c.message);
    }
    // The end is a legal place for an empty erase but holds no tuple to replace. The pattern has
    // to match the panic message as it is spelled, so "non-existant" must stay in step with it.
    EXPECT_DEATH(
        {
            Kel_Relation *r = numbered(2);
            (void)Kel_RelationUpdate(r, Kel_RelationEnd(r), tuple(r->heading, "a 9 b x"), nullptr);
        },
        "attempt to update non-existant tuple");
}

/* ---- nested Relation values ---- */

namespace {

/* A new Relation object (refCount 0) over headingText from a body. */
Tcl_Obj *relationObj(const char *headingText, const char *body) {
    Kel_TupleHeading *h = heading(headingText);
    Tcl_Obj *obj = kelUnitObj(body);
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_UNKNOWN, KEL_OPT_NONE);
    // The same object is passed twice, as the source of the body text and as the object to turn
    // into a relation, so the conversion happens in place.
    EXPECT_EQ(Kel_RelationObjSetFromBody(h, kelUnitInterp(), obj, obj, &info), TCL_OK)
        << kelUnitResult();
    // The object's string is still the bare body at this point. Dropping it makes the next request
    // write the full form, heading and body, which a conversion back without a known heading
    // needs.
    Tcl_InvalidateStringRep(obj);
    return obj;
}

}  // namespace

TEST(NestedRelation, UnheldValueIsReorderedInPlace) {
    Kel_TupleHeading *ab = heading("A string B int");
    Kel_Attribute *attr = Kel_AttributeNewRelationType("R", ab);
    Tcl_Obj *value = relationObj("B int A string", "{A x B 1} {B 2 A y}");
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_UNKNOWN, KEL_OPT_NONE);
    Tcl_Obj *result = Kel_AttributeConvertValueToType(nullptr, attr, value, &info);
    // The value has no references, so nobody else can see it change and the conversion may rework
    // it and return the same object. This check has to come before the test takes its reference.
    ASSERT_EQ(result, value);
    Tcl_IncrRefCount(result);
    EXPECT_EQ(Kel_NestedRelationHeadingOf(result), ab);
    EXPECT_TRUE(Kel_RelationVerify(Kel_RelationOfObj(result)));
    // The attributes are reordered inside the tuples, while the tuples keep their own order. The
    // string also had to be renewed, as it now starts with the new heading.
    EXPECT_STREQ(Tcl_GetString(result), "{A string B int} {{A x B 1} {A y B 2}}");
    Tcl_DecrRefCount(result);
    Kel_AttributeDelete(attr);
}

TEST(NestedRelation, RestoreAfterShimmer) {
    Kel_TupleHeading *ab = heading("A string B int");
    Kel_TupleHeading *ba = heading("B int A string");
    Kel_TupleHeadingReference(ab);
    Kel_TupleHeadingReference(ba);
    Tcl_Obj *value = relationObj("A string B int", "{A x B 1} {A {p q} B 2}");
    Tcl_IncrRefCount(value);
    // Asking for the string here writes the full form before the object changes type, and the copy
    // serves to show later that the string did not change.
    std::string text = Tcl_GetString(value);

    /* A script turned the object into a list: its full string converts back. */
    Tcl_Size length = 0;
    ASSERT_EQ(Tcl_ListObjLength(nullptr, value, &length), TCL_OK);
    ASSERT_NE(value->typePtr, &Kel_RelationObjType);
    ASSERT_EQ(Kel_NestedRelationRestore(value, ab), TCL_OK);
    ASSERT_EQ(value->typePtr, &Kel_RelationObjType);
    EXPECT_TRUE(Kel_TupleHeadingEqual(Kel_NestedRelationHeadingOf(value), ab));
    EXPECT_EQ(Kel_RelationCardinality(Kel_RelationOfObj(value)), 2);

    /* Restoring under another attribute order reorders the internal rep and
     * keeps the string. */
    ASSERT_EQ(Kel_NestedRelationRestore(value, ba), TCL_OK);
    Kel_Relation *r = Kel_RelationOfObj(value);
    // The very heading passed in is now the relation's, not just an equal one. The test's
    // references keep both headings valid across the two restores.
    EXPECT_EQ(r->heading, ba);
    EXPECT_TRUE(Kel_RelationVerify(r));
    // Under the new order A is at position 1, so the value p q of the second tuple has moved there
    // from position 0.
    EXPECT_STREQ(Tcl_GetString(Kel_RelationFetch(r, 1)->values[1]), "p q");
    // The string still lists A before B although the tuples inside now have B first. Both describe
    // the same relation, so the text that a script has seen need not change.
    EXPECT_EQ(Tcl_GetString(value), text);
    char *body = Kel_RelationBodyStringOf(r);
    // Written from the relation itself and not from the object's string, so it shows the new
    // order.
    EXPECT_STREQ(body, "{{B 1 A x} {B 2 A {p q}}}");
    Tcl_Free(body);

    /* A bare body is accepted as well; text that is neither fails. */
    Tcl_Obj *bare = kelUnitObj("{B 3 A z}");
    Tcl_IncrRefCount(bare);
    // The body has no heading, so the one passed in supplies the names and types. Its attributes
    // are matched by name, and B may come first although the heading starts with A.
    EXPECT_EQ(Kel_NestedRelationRestore(bare, ab), TCL_OK);
    EXPECT_EQ(Kel_RelationCardinality(Kel_RelationOfObj(bare)), 1);
    EXPECT_STREQ(Tcl_GetString(bare), "{B 3 A z}");
    Tcl_Obj *junk = kelUnitObj("{A x B notint}");
    Tcl_IncrRefCount(junk);
    // The attribute names fit but notint is no int, so the text fails both as a full relation and
    // as a bare body. The object keeps its string.
    EXPECT_EQ(Kel_NestedRelationRestore(junk, ab), TCL_ERROR);
    EXPECT_STREQ(Tcl_GetString(junk), "{A x B notint}");

    for (Tcl_Obj *obj : {value, bare, junk}) Tcl_DecrRefCount(obj);
    Kel_TupleHeadingUnreference(ab);
    Kel_TupleHeadingUnreference(ba);
}

TEST(NestedRelation, EqualityAndHashAgree) {
    struct Case {
        const char *heading1, *body1, *heading2, *body2;
        bool equal;
    };
    // Equality ignores the order of tuples, the order of attributes and the spelling of an int. It
    // does not ignore the type: the last pair has the same name and text but differs as int and
    // string.
    const Case cases[] = {
        {"A int", "{A 1} {A 2}", "A int", "{A 2} {A 01}", true},
        {"A int B string", "{A 1 B x}", "B string A int", "{B x A 1}", true},
        {"A int", "", "A int", "", true},
        {"A int", "{A 1} {A 2}", "A int", "{A 1}", false},
        {"A int", "{A 1} {A 2}", "A int", "{A 1} {A 3}", false},
        {"A int", "{A 1}", "A string", "{A 1}", false},
    };
    for (const Case &c : cases) {
        Tcl_Obj *v1 = relationObj(c.heading1, c.body1);
        Tcl_Obj *v2 = relationObj(c.heading2, c.body2);
        Tcl_IncrRefCount(v1);
        Tcl_IncrRefCount(v2);
        // The function returns an int, and the comparison with 0 turns it into a bool, so any
        // non-zero answer counts as equal.
        EXPECT_EQ(Kel_NestedRelationEqual(v1, v2) != 0, c.equal) << c.body1 << " / " << c.body2;
        if (c.equal) {
            // Equal values must have equal hashes, or a hashed lookup would miss them. The order
            // of tuples and attributes therefore must not affect the hash.
            EXPECT_EQ(Kel_NestedRelationHash(v1), Kel_NestedRelationHash(v2)) << c.body1;
        } else {
            // This is not a rule for hashes in general, as unequal values may collide. It holds
            // for the three unequal pairs listed, so a new hash function could fail here by mere
            // chance.
            EXPECT_NE(Kel_NestedRelationHash(v1), Kel_NestedRelationHash(v2)) << c.body1;
        }
        Tcl_DecrRefCount(v1);
        Tcl_DecrRefCount(v2);
    }
}
