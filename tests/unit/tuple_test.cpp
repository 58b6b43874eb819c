/*
 * tuple_test.cpp -- Units for the tuple layer that scripts cannot reach:
 * hash / equality congruence, reference counts and ownership, the copy and
 * reshape primitives, the fill operations' partial effects, the string
 * builders, and the Tuple-valued nested value hooks.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kel_relation.h"
#include "kel_relationobj.h"
#include "kel_tuple.h"
#include "kel_tupleobj.h"
#include "kel_unit.h"

namespace {

// The command and option set here are why the error codes expected below begin with "KEL tuple
// NONE".
Kel_ErrorInfo newInfo() {
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_TUPLE, KEL_OPT_NONE);
    return info;
}

/* Parses a heading (refCount 0; the test or a tuple takes it over). */
Kel_TupleHeading *heading(const char *headingText) {
    return kelUnitHeading(headingText);
}

/* A new unreferenced tuple over a new heading from a name-value list. */
Kel_Tuple *tuple(const char *headingText, const char *nvList) {
    // The list object is held across the call and released whatever the status. A parse failure is
    // recorded as a test failure but the tuple is still returned, so callers never get null from
    // that path.
    Kel_ErrorInfo info = newInfo();
    Kel_Tuple *t = Kel_TupleNew(heading(headingText));
    Tcl_Obj *obj = kelUnitObj(nvList);
    Tcl_IncrRefCount(obj);
    int status = Kel_TupleSetFromObj(t, kelUnitInterp(), obj, &info);
    Tcl_DecrRefCount(obj);
    EXPECT_EQ(status, TCL_OK) << nvList << ": " << kelUnitResult();
    return t;
}

// The builder returns a buffer that the caller must release with Kel_Free; copying it into a
// std::string lets tests compare it without tracking ownership.
std::string stringOf(Kel_Tuple *t) {
    char *text = Kel_TupleStringOf(t);
    std::string s = text;
    Kel_Free(text);
    return s;
}

/* Holds one reference to a tuple for a test's scope. */
struct Held {
    Kel_Tuple *t;
    // A tuple from tuple() has no references, so this makes the holder its owner, and the
    // destructor deletes it unless something else still refers to it.
    explicit Held(Kel_Tuple *tuple) : t(tuple) { Kel_TupleReference(t); }
    ~Held() { Kel_TupleUnreference(t); }
    // A copy would drop a second reference while having taken none.
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
};

// Builds a vector of attribute offsets in the given order; the caller must delete it.
Kel_IntVector *offsets(std::initializer_list<int> list) {
    Kel_IntVector *v = Kel_IntVectorNewEmpty(static_cast<int>(list.size()));
    for (int i : list) Kel_IntVectorPushBack(v, i);
    return v;
}

}  // namespace

/* ---- equality and hashing ---- */

TEST(TupleEquality, EqualTuplesHashAlikeWhateverTheirOrder) {
    // Equality follows the attribute type and not the spelling: 01 equals 1 as an int but not as a
    // string. Attribute order does not matter, even inside a nested heading, nor does the order of
    // tuples in a nested relation. Swapped values under the same names do differ.
    struct Case {
        const char *h1, *v1, *h2, *v2;
        bool equal;
    } cases[] = {
        {"a int b string", "a 1 b x", "b string a int", "b x a 1", true},
        {"a int", "a 1", "a int", "a 01", true},
        {"a string", "a 1", "a string", "a 01", false},
        {"a int b int", "a 1 b 2", "a int b int", "a 2 b 1", false},
        {"a double", "a 1", "a double", "a 1.0", true},
        {"a int", "a {}", "a int", "a {}", true},
        {"", "", "", "", true},
        {"t {Tuple {x int y int}}", "t {x 1 y 2}", "t {Tuple {y int x int}}", "t {y 2 x 01}", true},
        {"r {Relation {x int}}", "r {{x 1} {x 2}}", "r {Relation {x int}}", "r {{x 2} {x 01}}",
         true},
        {"r {Relation {x int}}", "r {{x 1} {x 2}}", "r {Relation {x int}}", "r {{x 1}}", false},
    };
    for (const Case &c : cases) {
        Held t1(tuple(c.h1, c.v1)), t2(tuple(c.h2, c.v2));
        SCOPED_TRACE(std::string(c.v1) + " / " + c.v2);
        EXPECT_EQ(Kel_TupleEqual(t1.t, t2.t), c.equal ? 1 : 0);
        // Checked both ways round, since the two headings may list their attributes in different
        // orders and the answer must not depend on which one leads.
        EXPECT_EQ(Kel_TupleEqual(t2.t, t1.t), c.equal ? 1 : 0);
        // Unequal tuples may share a hash, so the hashes are compared for equal pairs only.
        if (c.equal) {
            EXPECT_EQ(Kel_TupleHash(t1.t), Kel_TupleHash(t2.t));
        }
    }
}

TEST(TupleEquality, DegreeZeroTuplesAreEqualAndHashToZero) {
    Held e1(tuple("", "")), e2(tuple("", ""));
    EXPECT_TRUE(Kel_TupleEqual(e1.t, e2.t));
    EXPECT_EQ(Kel_TupleHash(e1.t), 0u);
}

TEST(TupleEquality, HashSpreadsSwappedAndNearbyValues) {
    // Tuples that differ only by two values swapped must not collide as a
    // plain sum of value hashes would.
    std::set<unsigned int> hashes;
    int count = 0;
    for (int i = 0; i < 40; ++i) {
        for (int j = 0; j < 40; ++j, ++count) {
            std::string nv = "a " + std::to_string(i) + " b " + std::to_string(j);
            Held t(tuple("a int b int", nv.c_str()));
            hashes.insert(Kel_TupleHash(t.t));
        }
    }
    // The loops make 40 * 40 = 1600 different tuples and tolerate two collisions. A sum of plain
    // value hashes could not tell a 1 b 2 from a 2 b 1 and would give at most 40 * 41 / 2 = 820
    // different hashes.
    EXPECT_GE(hashes.size(), static_cast<size_t>(count - 2));
}

TEST(TupleEquality, AttributeSubsetKeysIgnoreNamesButNotOrder) {
    Held t1(tuple("a int b int c string", "a 1 b 2 c z"));
    Held t2(tuple("x int y int", "x 2 y 1"));
    // Keys pair up by position in the offset vector. ab picks (1, 2) from t1; yx picks y then x
    // from t2, also (1, 2), so they match. xy picks (2, 1), which does not.
    Kel_IntVector *ab = offsets({0, 1});
    Kel_IntVector *yx = offsets({1, 0});
    Kel_IntVector *xy = offsets({0, 1});
    EXPECT_EQ(Kel_TupleHashAttr(t1.t, ab), Kel_TupleHashAttr(t2.t, yx));
    EXPECT_TRUE(Kel_TupleAttrEqual(t1.t, ab, t2.t, yx));
    EXPECT_FALSE(Kel_TupleAttrEqual(t1.t, ab, t2.t, xy));
    EXPECT_NE(Kel_TupleHashAttr(t1.t, ab), Kel_TupleHashAttr(t2.t, xy));
    Kel_IntVectorDelete(ab);
    Kel_IntVectorDelete(yx);
    Kel_IntVectorDelete(xy);
}

/* The one-pass hash of a tuple and a key gives both separate hashes, for
 * keys of one, several and no attributes, in and out of heading order, on
 * values of every scalar kind with nasty spellings (pure numbers without a
 * string, the empty value), with and without a cached tuple hash. */
TEST(TupleEquality, HashWithKeyGivesTheTupleAndKeyHashes) {
    const char *heading = "a int b string c double d wideInt e list";
    const char *bodies[] = {
        "a 1 b x c 1.5 d 7 e {p q}",
        "a 0x10 b {} c -0.0 d -9 e {}",
        "a { 3 } b {#\\{} c 1e2 d 12345678901 e {{} x}",
    };
    std::vector<std::vector<int>> keys = {{0}, {1}, {4, 2}, {0, 1, 2, 3, 4}, {}, {3, 0}};
    for (const char *body : bodies) {
        for (bool pure : {false, true}) {
            Held t(tuple(heading, body));
            if (pure) {
                /* Values without a string, as expr results are. */
                Tcl_Obj *a = Tcl_NewIntObj(42);
                Tcl_Obj *c = Tcl_NewDoubleObj(0.25);
                // Replaces the parsed value in the slot: the old one is released and the slot
                // takes a reference on the new object, which started with none and so needs no
                // release here.
                Kel_TupleCopyValues(&a, &a + 1, &t.t->values[0]);
                Kel_TupleCopyValues(&c, &c + 1, &t.t->values[2]);
            }
            for (const std::vector<int> &k : keys) {
                Kel_IntVector *attrs = Kel_IntVectorNewEmpty(static_cast<int>(k.size()));
                for (int i : k) Kel_IntVectorPushBack(attrs, i);
                unsigned int keyHash = 0;
                // Both results are checked against the separate hash functions, which serve as the
                // reference for the one-pass version.
                unsigned int hash = Kel_TupleHashWithKey(t.t, attrs, &keyHash);
                EXPECT_EQ(hash, Kel_TupleHash(t.t)) << body;
                EXPECT_EQ(keyHash, Kel_TupleHashAttr(t.t, attrs)) << body;
                t.t->hash = hash; /* as a stored tuple caches it */
                // Cleared so that the second call has to write the key hash itself; the value left
                // by the first call would hide a call that skips it.
                keyHash = 0;
                // With the tuple hash already cached, the call must return it and still work out
                // the hash of the key.
                EXPECT_EQ(Kel_TupleHashWithKey(t.t, attrs, &keyHash), hash);
                EXPECT_EQ(keyHash, Kel_TupleHashAttr(t.t, attrs));
                // Drops the cached value again so that the next key starts without one.
                t.t->hash = 0;
                Kel_IntVectorDelete(attrs);
            }
        }
    }
}

/* ---- changes and ownership ---- */

TEST(TupleUpdate, FailuresLeaveTheTupleUnchanged) {
    Held t(tuple("a int b string", "a 1 b x"));
    Kel_ErrorInfo info = newInfo();
    Tcl_Obj *value = kelUnitObj("abc");
    Tcl_IncrRefCount(value);
    // Two ways to fail: an attribute the heading lacks, reported by its name, and a value that is
    // no int, reported by its text. Neither may touch a slot.
    EXPECT_EQ(Kel_TupleUpdate(t.t, "zz", value, &info), 0);
    EXPECT_EQ(info.errorCode, KEL_ERR_UNKNOWN_ATTR);
    EXPECT_STREQ(Tcl_DStringValue(&info.msg), "zz");
    EXPECT_EQ(Kel_TupleUpdate(t.t, "a", value, &info), 0);
    EXPECT_EQ(info.errorCode, KEL_ERR_BAD_VALUE);
    EXPECT_STREQ(Tcl_DStringValue(&info.msg), "abc");
    Kel_ErrorInfoDiscard(&info);
    EXPECT_EQ(stringOf(t.t), "{a int b string} {a 1 b x}");
    EXPECT_EQ(value->refCount, 1);  // no slot kept it
    // The same object is a valid string for b. The slot keeps the object itself and not a copy,
    // which gives the second reference: one for the test, one for the slot.
    EXPECT_EQ(Kel_TupleUpdate(t.t, "b", value, &info), 1);
    EXPECT_EQ(value->refCount, 2);
    EXPECT_EQ(t.t->values[1], value);
    Tcl_DecrRefCount(value);
}

/* A tuple keeps its hash while a relation holds it; once it is unshared
 * again every change through the tuple layer must drop the cached hash, or
 * a relation would look it up under its old value. */
TEST(TupleHashCache, ChangesAfterSharingHashAsTheNewValue) {
    // Held by hand and not through Held, because the test depends on the exact count as the
    // relation takes and drops its own reference.
    Kel_Tuple *t = tuple("a int b string", "a 1 b x");
    Kel_TupleReference(t);
    Kel_Relation *r = Kel_RelationNew(t->heading);
    ASSERT_EQ(Kel_RelationPushBack(r, t, nullptr), 1);
    unsigned int before = Kel_TupleHash(t);
    // The push has stored the hash in the tuple, so there is now a cached value that could go
    // stale.
    EXPECT_EQ(t->hash, before);
    Kel_RelationDelete(r);
    // An update needs an unshared tuple, so the relation's reference must be gone before the
    // change below.
    ASSERT_EQ(t->refCount, 1);

    Kel_ErrorInfo info = newInfo();
    Tcl_Obj *two = kelUnitObj("2");
    Tcl_IncrRefCount(two);
    ASSERT_EQ(Kel_TupleUpdate(t, "a", two, &info), 1);
    // A tuple built from scratch with the new values has no history, so agreeing with its hash
    // shows that the cached one was dropped.
    Held same(tuple("a int b string", "a 2 b x"));
    EXPECT_EQ(Kel_TupleHash(t), Kel_TupleHash(same.t));
    EXPECT_NE(Kel_TupleHash(t), before);

    /* A rename in place re-hashes the stored tuples under the new name. */
    Kel_Relation *source = Kel_RelationNew(t->heading);
    ASSERT_EQ(Kel_RelationPushBack(source, t, nullptr), 1);
    Kel_Relation *renamed = Kel_RelationDup(source);
    (void)Kel_TupleHash(*Kel_RelationBegin(renamed));
    // The stored tuple was hashed just above under the old name, so a hash kept through the rename
    // would no longer fit.
    ASSERT_EQ(Kel_RelationRenameAttribute(renamed, "a", "z", &info), 1);
    Held probe(tuple("z int b string", "z 2 b x"));
    // The probe is built separately under the new name; it is found only if the relation's lookup
    // agrees with the hash of z 2 b x.
    EXPECT_NE(Kel_RelationFind(renamed, probe.t, nullptr), Kel_RelationEnd(renamed));
    EXPECT_EQ(Kel_RelationVerify(renamed), 1);
    Kel_RelationDelete(renamed);
    Kel_RelationDelete(source);
    Tcl_DecrRefCount(two);
    Kel_TupleUnreference(t);
}

// The DeathTest suffix makes GoogleTest run this suite before the ordinary ones, as its death
// tests may fork.
TEST(TupleUpdateDeathTest, ASharedTupleIsNeverChanged) {
    Kel_Tuple *t = tuple("a int", "a 1");
    Kel_TupleReference(t);
    Kel_TupleReference(t);
    Kel_ErrorInfo info = newInfo();
    // The statement runs in a child process, so the abort and the value object made there do not
    // affect this one. The parent still holds both references and drops them below.
    EXPECT_DEATH((void)Kel_TupleUpdate(t, "a", kelUnitObj("2"), &info),
                 "attempt to update a shared tuple");
    Kel_TupleUnreference(t);
    Kel_TupleUnreference(t);
}

TEST(TupleLifecycle, TheLastTupleHolderLeavesAHeadingARelationHolds) {
    // The heading starts with no references; the relation and the tuple each take one, which gives
    // the count of 2 below.
    Kel_TupleHeading *h = heading("a int");
    Kel_Relation *r = Kel_RelationNew(h);
    Kel_Tuple *t = Kel_TupleNew(h);
    Kel_TupleReference(t);
    EXPECT_EQ(h->refCount, 2);
    Tcl_Obj *one = Tcl_NewIntObj(1);
    Kel_TupleCopyValues(&one, &one + 1, t->values);
    Kel_TupleUnreference(t);  // deletes the tuple
    // The tuple gave back its own reference when it was deleted. The heading must still be
    // readable here, and goes with the relation.
    EXPECT_EQ(h->refCount, 1);
    EXPECT_EQ(Kel_TupleHeadingSize(h), 1);
    Kel_RelationDelete(r);
}

TEST(TupleLifecycle, CopyValuesReferencesAndReleases) {
    Tcl_Obj *src[2] = {kelUnitObj("p"), kelUnitObj("q")};
    // One slot is occupied and one is empty, so the copy has to release an old value in the first
    // and cope with null in the second.
    Tcl_Obj *dst[2] = {kelUnitObj("old"), nullptr};
    Tcl_Obj *old = dst[0];
    Tcl_IncrRefCount(old);
    Tcl_IncrRefCount(old);  // the slot's reference and ours
    EXPECT_EQ(Kel_TupleCopyValues(src, src + 2, dst), 2);
    EXPECT_EQ(dst[0], src[0]);
    // The source array holds no reference of its own, so the count of 1 is the destination slot's.
    EXPECT_EQ(src[0]->refCount, 1);
    // Down from 2 to 1: the slot's reference was released and the test's own remains.
    EXPECT_EQ(old->refCount, 1);
    Tcl_DecrRefCount(old);
    // No tuple owns this array, so the references taken by the copy are dropped by hand, which
    // frees p and q.
    Tcl_DecrRefCount(dst[0]);
    Tcl_DecrRefCount(dst[1]);
}

TEST(TupleObj, DuplicateHasItsOwnHeadingAndSharesValues) {
    // The object takes over the unreferenced tuple, so releasing the object at the end is the only
    // cleanup needed.
    Tcl_Obj *obj = Kel_TupleObjNew(tuple("a int b string", "a 1 b x"));
    Tcl_IncrRefCount(obj);
    Tcl_Obj *dup = Tcl_DuplicateObj(obj);
    Tcl_IncrRefCount(dup);
    Kel_Tuple *t1 = Kel_TupleObjTuple(obj);
    Kel_Tuple *t2 = Kel_TupleObjTuple(dup);
    EXPECT_NE(t1, t2);
    EXPECT_NE(t1->heading, t2->heading);
    // The value objects are the same pointers in both tuples; the tuple and the heading are
    // separate.
    EXPECT_EQ(t1->values[0], t2->values[0]);
    EXPECT_EQ(t1->values[1], t2->values[1]);
    // The duplicate's tuple is the sole holder of the new heading.
    EXPECT_EQ(t2->heading->refCount, 1);
    EXPECT_STREQ(Tcl_GetString(dup), Tcl_GetString(obj));
    Tcl_DecrRefCount(dup);
    Tcl_DecrRefCount(obj);
}

/* Frees an object whose internal rep words hold junk. Tcl hands out freed
 * objects last-in first-out, so the next new object starts with that junk
 * (a Tcl that mallocs each object fills it with the allocator's junk). */
static void leaveJunkObject() {
    Tcl_Obj *obj = Tcl_NewObj();
    // The object has no type, so Tcl does not look at these words when it frees the object, and
    // the bad pointers are never followed.
    obj->internalRep.twoPtrValue.ptr1 = reinterpret_cast<void *>(0x5a5a5a5a);
    obj->internalRep.twoPtrValue.ptr2 = reinterpret_cast<void *>(0x5a5a5a5a);
    // A new object has a count of 0; raising it to 1 and dropping it again is what triggers the
    // free.
    Tcl_IncrRefCount(obj);
    Tcl_DecrRefCount(obj);
}

/* Every way a Tuple or Relation rep is installed sets both words of the
 * internal rep: a reader of the whole rep (Tcl's representation command,
 * valgrind) must never see stale memory. */
TEST(TupleObj, EveryInstalledRepSetsBothWords) {
    // Types and texts are paired by index: 0 runs the Tuple case, 1 the Relation case.
    const Tcl_ObjType *types[] = {&Kel_TupleObjType, &Kel_RelationObjType};
    const char *texts[] = {"{a int} {a 1}", "{a int} {{a 1} {a 2}}"};
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(types[k]->name);
        Kel_Tuple *t = k == 0 ? tuple("a int", "a 1") : nullptr;
        Kel_Relation *r = k == 1 ? Kel_RelationNew(heading("a int")) : nullptr;
        // Called after the tuple or relation is built, because any object allocated in between
        // could use up the junk one before the constructor under test gets it.
        leaveJunkObject();
        Tcl_Obj *made = k == 0 ? Kel_TupleObjNew(t) : Kel_RelationObjNew(r);
        Tcl_IncrRefCount(made);
        EXPECT_EQ(made->internalRep.twoPtrValue.ptr2, nullptr);

        // Duplication allocates its object inside Tcl, so the junk has to be the last thing freed
        // before the call.
        leaveJunkObject();
        Tcl_Obj *dup = Tcl_DuplicateObj(made);
        Tcl_IncrRefCount(dup);
        EXPECT_EQ(dup->typePtr, types[k]);
        EXPECT_EQ(dup->internalRep.twoPtrValue.ptr2, nullptr);

        Tcl_Obj *parsed = kelUnitObj(texts[k]);
        Tcl_IncrRefCount(parsed);
        // Parsing converts an existing object in place and allocates no new one for it, so the
        // junk is written straight into the word that the conversion must clear.
        parsed->internalRep.twoPtrValue.ptr2 = reinterpret_cast<void *>(0x5a5a5a5a);
        ASSERT_EQ(Tcl_ConvertToType(kelUnitInterp(), parsed, types[k]), TCL_OK);
        EXPECT_EQ(parsed->internalRep.twoPtrValue.ptr2, nullptr);

        Tcl_DecrRefCount(parsed);
        Tcl_DecrRefCount(dup);
        Tcl_DecrRefCount(made);
    }
}

/* ---- copies and reshaping ---- */

TEST(TupleReshape, SubsetOrderedExtendAndCopy) {
    Held t(tuple("a int b string c double", "a 1 b x c 2.5"));

    // Picks c, then a. The same vector goes to the heading and to the tuple, so each value lands
    // under its own name.
    Kel_IntVector *ca = offsets({2, 0});
    Held sub(Kel_TupleSubset(t.t, Kel_TupleHeadingSubset(t.t->heading, ca), ca));
    EXPECT_EQ(stringOf(sub.t), "{c double a int} {c 2.5 a 1}");
    Kel_IntVectorDelete(ca);

    Kel_TupleHeading *reordered = heading("c double a int b string");
    Kel_IntVector *map = Kel_TupleHeadingNewOrderMap(reordered, t.t->heading);
    ASSERT_NE(map, nullptr);
    Held ordered(Kel_TupleDupOrdered(t.t, reordered, map));
    Kel_IntVectorDelete(map);
    EXPECT_EQ(stringOf(ordered.t), "{c double a int b string} {c 2.5 a 1 b x}");
    // Reordering changes neither equality nor hash, so both forms can stand for each other as
    // keys.
    EXPECT_TRUE(Kel_TupleEqual(ordered.t, t.t));
    EXPECT_EQ(Kel_TupleHash(ordered.t), Kel_TupleHash(t.t));

    // The heading gets room for one more attribute and the three old values are shared. Slot 3
    // stays null until the caller fills it.
    Kel_Tuple *ext = Kel_TupleExtend(t.t, Kel_TupleHeadingExtend(t.t->heading, 1));
    EXPECT_EQ(ext->values[3], nullptr);
    EXPECT_EQ(ext->values[0], t.t->values[0]);
    Kel_TupleDelete(ext);  // an unfilled extension frees cleanly

    // Copy: a name clash returns 0 and copies no value of the range; the
    // half-built destination still frees cleanly.
    Kel_Tuple *dest = Kel_TupleNew(Kel_TupleHeadingNew(3));
    Kel_Attribute **b = Kel_TupleHeadingBegin(t.t->heading);
    // b + 1 to b + 2 covers the attribute b alone, which lands in slot 0 of the destination.
    EXPECT_EQ(Kel_TupleCopy(t.t, b + 1, b + 2, dest), 1);
    // This range is a and b, and b is already there. Even a, which does not clash, leaves no value
    // in slot 1, while slot 0 keeps the earlier copy.
    EXPECT_EQ(Kel_TupleCopy(t.t, b, b + 2, dest), 0);
    EXPECT_EQ(dest->values[1], nullptr);
    EXPECT_EQ(dest->values[0], t.t->values[1]);
    Kel_TupleDelete(dest);
}

TEST(TupleReshape, ShallowCopySharesTheHeadingDupCopiesIt) {
    Held t(tuple("a int", "a 1"));
    Held shallow(Kel_TupleShallowCopy(t.t));
    Held dup(Kel_TupleDup(t.t));
    EXPECT_EQ(shallow.t->heading, t.t->heading);
    EXPECT_NE(dup.t->heading, t.t->heading);
    EXPECT_EQ(shallow.t->values[0], t.t->values[0]);
    EXPECT_EQ(dup.t->values[0], t.t->values[0]);
    // One value object with three holders: the original, the shallow copy and the duplicate.
    EXPECT_EQ(t.t->values[0]->refCount, 3);
}

/* ---- the fill operations ---- */

TEST(TupleFill, UpdateFromObjKeepsThePairsBeforeAFailure) {
    Held t(tuple("a int b int", "a 1 b 2"));
    Kel_ErrorInfo info = newInfo();
    Tcl_Obj *pairs = kelUnitObj("a 5 b x");
    Tcl_IncrRefCount(pairs);
    // Pairs are applied in list order: a 5 is stored, then x fails as an int for b. The 5 stays,
    // so a caller that needs all or nothing must work on a copy.
    EXPECT_EQ(Kel_TupleUpdateFromObj(t.t, kelUnitInterp(), pairs, &info), TCL_ERROR);
    Tcl_DecrRefCount(pairs);
    EXPECT_EQ(kelUnitErrorCode(), "KEL tuple NONE BAD_VALUE b x");
    EXPECT_EQ(stringOf(t.t), "{a int b int} {a 5 b 2}");
}

TEST(TupleFill, SetFromObjChecksEveryNameBeforeStoringAValue) {
    Kel_Tuple *t = Kel_TupleNew(heading("a int b int"));
    Kel_ErrorInfo info = newInfo();
    Tcl_Obj *pairs = kelUnitObj("a 1 z 2");
    Tcl_IncrRefCount(pairs);
    // a 1 is valid and comes first, yet slot 0 stays null, because the unknown name z is found
    // before any value is stored. UpdateFromObj, by contrast, keeps its earlier pairs.
    EXPECT_EQ(Kel_TupleSetFromObj(t, kelUnitInterp(), pairs, &info), TCL_ERROR);
    Tcl_DecrRefCount(pairs);
    EXPECT_EQ(kelUnitErrorCode(), "KEL tuple NONE UNKNOWN_ATTR z");
    EXPECT_EQ(t->values[0], nullptr);
    // Never referenced, so it is deleted directly and not through an unreference.
    Kel_TupleDelete(t);
}

TEST(TupleFill, SetValuesFromObj) {
    struct Case {
        const char *values;
        int status;
        const char *expect;  // string of the tuple or the errorCode
    } cases[] = {
        {"7 {x y}", TCL_OK, "{a int b string} {a 7 b {x y}}"},
        {"7", TCL_ERROR, "KEL tuple NONE WRONG_NUM_ATTRS 7"},
        {"q r", TCL_ERROR, "KEL tuple NONE BAD_VALUE a q"},
    };
    for (const Case &c : cases) {
        Held t(Kel_TupleNew(heading("a int b string")));
        Kel_ErrorInfo info = newInfo();
        Tcl_Obj *obj = kelUnitObj(c.values);
        Tcl_IncrRefCount(obj);
        EXPECT_EQ(Kel_TupleSetValuesFromObj(t.t, kelUnitInterp(), obj, &info), c.status)
            << c.values;
        Tcl_DecrRefCount(obj);
        // After a failure the tuple may lack values, so its string is built only on success;
        // otherwise the error code is compared.
        EXPECT_EQ(c.status == TCL_OK ? stringOf(t.t) : kelUnitErrorCode(), c.expect);
    }
}

TEST(TupleFill, ObjNewFromHeadingTakesTheNamedAttributesInListOrder) {
    // The heading serves all the cases, so the test holds its own reference until the loop is
    // done.
    Kel_TupleHeading *ref = heading("a int b string c double");
    Kel_TupleHeadingReference(ref);
    struct Case {
        const char *pairs;
        const char *expect;  // string of the new object or the errorCode
    } cases[] = {
        {"c 2.5 a 1", "{c double a int} {c 2.5 a 1}"},
        {"", "{} {}"},
        {"a 1 z 2", "KEL tuple NONE UNKNOWN_ATTR z"},
        {"a 1 a 2", "KEL tuple NONE DUPLICATE_ATTR a"},
        {"a x", "KEL tuple NONE BAD_VALUE a x"},
        {"a", "KEL tuple NONE BAD_PAIRS_LIST a"},
    };
    for (const Case &c : cases) {
        Kel_ErrorInfo info = newInfo();
        Tcl_Obj *pairs = kelUnitObj(c.pairs);
        Tcl_IncrRefCount(pairs);
        Tcl_Obj *obj = Kel_TupleObjNewFromHeading(ref, kelUnitInterp(), pairs, &info);
        Tcl_DecrRefCount(pairs);
        // Null means failure, with the reason left in the interpreter's error code.
        if (obj == nullptr) {
            EXPECT_EQ(kelUnitErrorCode(), c.expect) << c.pairs;
        } else {
            Tcl_IncrRefCount(obj);
            EXPECT_EQ(Tcl_GetString(obj), std::string(c.expect));
            Tcl_DecrRefCount(obj);
        }
    }
    Kel_TupleHeadingUnreference(ref);
}

TEST(TupleFill, ConvertWithHeadingLeavesTheDestinationOnFailure) {
    Kel_TupleHeading *h = heading("x int y string");
    Kel_TupleHeadingReference(h);
    // The destination starts as an int with its string already made, so the test can tell a change
    // of the internal rep from a change of the string.
    Tcl_Obj *dest = Tcl_NewIntObj(42);
    Tcl_IncrRefCount(dest);
    Tcl_GetString(dest);
    Kel_ErrorInfo info = newInfo();
    Tcl_Obj *bad = kelUnitObj("x 1");
    Tcl_IncrRefCount(bad);
    // The list lacks y, so the conversion fails, and it must do so before it gives up the
    // destination's int rep. With a null interpreter the error goes to info alone.
    EXPECT_EQ(Kel_TupleObjConvertWithHeading(h, nullptr, bad, dest, &info), TCL_ERROR);
    Kel_ErrorInfoDiscard(&info);
    EXPECT_STREQ(dest->typePtr->name, "int");
    // The pairs come in another order than the heading and are matched by name.
    Tcl_Obj *good = kelUnitObj("y foo x 1");
    Tcl_IncrRefCount(good);
    EXPECT_EQ(Kel_TupleObjConvertWithHeading(h, nullptr, good, dest, &info), TCL_OK);
    EXPECT_EQ(dest->typePtr, &Kel_TupleObjType);
    EXPECT_EQ(Kel_TupleObjTuple(dest)->heading, h);  // shared, not copied
    EXPECT_STREQ(Tcl_GetString(dest), "42");         // the string is the caller's affair
    Tcl_DecrRefCount(good);
    Tcl_DecrRefCount(bad);
    Tcl_DecrRefCount(dest);
    Kel_TupleHeadingUnreference(h);
}

/* ---- string builders ---- */

TEST(TupleString, ValuePartAndFullForm) {
    // The value form lists names and values in heading order, whatever the order of the input
    // pairs. The full form puts the heading in front. Nested values appear without a heading of
    // their own, since the outer heading already gives it.
    struct Case {
        const char *headingText, *nv, *value, *full;
    } cases[] = {
        {"", "", "{}", "{} {}"},
        {"a int b string", "b {hello world} a 1", "{a 1 b {hello world}}",
         "{a int b string} {a 1 b {hello world}}"},
        {"a string", "a {}", "{a {}}", "{a string} {a {}}"},
        {"n string t {Tuple {c string z int}}", "t {z 150 c Oslo} n Kim",
         "{n Kim t {c Oslo z 150}}",
         "{n string t {Tuple {c string z int}}} {n Kim t {c Oslo z 150}}"},
        {"r {Relation {k int}}", "r {{k 1} {k 2}}", "{r {{k 1} {k 2}}}",
         "{r {Relation {k int}}} {r {{k 1} {k 2}}}"},
    };
    for (const Case &c : cases) {
        Held t(tuple(c.headingText, c.nv));
        char *value = Kel_TupleValueStringOf(t.t);
        EXPECT_STREQ(value, c.value);
        Kel_Free(value);
        // Starts at a length no string can have, so the check below shows that the call sets it.
        // The length leaves out the terminating zero.
        Tcl_Size length = -1;
        char *full = Kel_TupleStringOf(t.t, &length);
        EXPECT_STREQ(full, c.full);
        EXPECT_EQ(length, static_cast<Tcl_Size>(std::strlen(c.full)));
        Kel_Free(full);
    }
}

TEST(TupleString, BuildingTheStringOfAnUnheldTupleLeavesItAlive) {
    Kel_Tuple *t = tuple("a int t {Tuple {x int}}", "a 1 t {x 2}");
    // With no references, a builder that took one and dropped it again would delete the tuple
    // under the caller. The count and degree read afterwards show that it did not.
    ASSERT_EQ(t->refCount, 0);
    EXPECT_EQ(stringOf(t), "{a int t {Tuple {x int}}} {a 1 t {x 2}}");
    char *value = Kel_TupleValueStringOf(t);
    EXPECT_STREQ(value, "{a 1 t {x 2}}");
    Kel_Free(value);
    EXPECT_EQ(t->refCount, 0);
    EXPECT_EQ(Kel_TupleDegree(t), 2);
    // Nothing ever referenced this tuple, so the test deletes it directly.
    Kel_TupleDelete(t);
}

/* ---- nested value hooks ---- */

TEST(TupleNested, RestoreConvertsAShimmeredValueBack) {
    Kel_TupleHeading *h = heading("x int y string");
    Kel_TupleHeadingReference(h);
    // Three accepted spellings: a full tuple in the attribute's order, a full tuple in another
    // order, and name-value pairs without a heading.
    for (const char *text :
         {"{x int y string} {x 1 y {a b}}", "{y string x int} {y {a b} x 1}", "y {a b} x 1"}) {
        Tcl_Obj *obj = kelUnitObj(text);
        Tcl_IncrRefCount(obj);
        Tcl_Size n;
        // Asking for the list length makes Tcl turn the object into a list, so the hook finds a
        // value without a Tuple rep.
        ASSERT_EQ(Tcl_ListObjLength(nullptr, obj, &n), TCL_OK);  // a list now
        ASSERT_EQ(Kel_NestedTupleRestore(obj, h), TCL_OK) << text;
        // The restored tuple uses h itself and not an equal copy, so a pointer comparison is
        // enough.
        EXPECT_EQ(Kel_NestedTupleHeadingOf(obj), h) << text;
        EXPECT_STREQ(Tcl_GetString(obj), text);  // the string is kept
        char *value = Kel_TupleValueStringOf(Kel_TupleObjTuple(obj));
        // The values follow the order of h for all three spellings, even where the kept string
        // does not.
        EXPECT_STREQ(value, "{x 1 y {a b}}");
        Kel_Free(value);
        Tcl_DecrRefCount(obj);
    }
    // The first lacks y in its heading, the second lacks it in its pairs, and the third has an
    // unbalanced brace and is no list at all.
    for (const char *text : {"{x int} {x 1}", "x 1", "a {b"}) {
        Tcl_Obj *obj = kelUnitObj(text);
        Tcl_IncrRefCount(obj);
        EXPECT_EQ(Kel_NestedTupleRestore(obj, h), TCL_ERROR) << text;
        // A failed restore leaves no Tuple rep behind.
        EXPECT_EQ(Kel_NestedTupleHeadingOf(obj), nullptr);
        Tcl_DecrRefCount(obj);
    }
    Kel_TupleHeadingUnreference(h);
}

TEST(TupleNested, RestoreReheadsADeeperOrderKeepingTheString) {
    // The attribute's heading, and a value whose inner heading lists the
    // same attributes in another order one level down.
    Kel_TupleHeading *h = heading("q {Tuple {m string n int}}");
    Kel_TupleHeadingReference(h);
    // The outer headings both hold just q, so the difference in order shows only one level down,
    // in n and m.
    Tcl_Obj *obj = Kel_TupleObjNew(tuple("q {Tuple {n int m string}}", "q {n 5 m mm}"));
    Tcl_IncrRefCount(obj);
    ASSERT_EQ(Kel_NestedTupleRestore(obj, h), TCL_OK);
    EXPECT_EQ(Kel_NestedTupleHeadingOf(obj), h);
    // The string still shows the old order although the rep is now over h, so it has to exist
    // before the rep is replaced.
    EXPECT_STREQ(Tcl_GetString(obj), "{q {Tuple {n int m string}}} {q {n 5 m mm}}");
    // Written under the attribute, names and values pair up.
    Kel_AttrScan tf{};
    tf.attrType = KEL_ATTR_TUPLE;
    Kel_ValueScan vf{};
    vf.attrType = KEL_ATTR_TUPLE;
    // The heading is scanned first because the value scan takes its type flags; the value scan
    // returns an upper bound for the text, and the conversion then writes it with the same flags.
    Kel_TupleHeadingScan(h, &tf);
    int bound = Kel_NestedTupleScanValue(obj, &tf, &vf);
    // One byte is added to the bound, and the string is cut to the length actually written before
    // it is compared.
    std::string out(static_cast<size_t>(bound) + 1, '\0');
    int length = Kel_NestedTupleConvertValue(obj, &out[0], &tf, &vf);
    EXPECT_LE(length, bound);
    out.resize(static_cast<size_t>(length));
    // m comes first, as in h, and keeps its own value mm. Pairing the names of h with the values
    // in the old order would give m 5 n mm.
    EXPECT_EQ(out, "{q {m mm n 5}}");
    // The scans may have allocated nested flags, which the caller has to free.
    Kel_AttributeTypeScanFlagsFree(&tf);
    Kel_AttributeValueScanFlagsFree(&vf);
    Tcl_DecrRefCount(obj);
    Kel_TupleHeadingUnreference(h);
}

TEST(TupleNested, ReorderMakesANewObjectOverTheGivenHeading) {
    Kel_TupleHeading *h = heading("x int y string");
    Kel_TupleHeadingReference(h);
    Tcl_Obj *src = Kel_TupleObjNew(tuple("y string x int", "y foo x 1"));
    Tcl_IncrRefCount(src);
    Tcl_Obj *re = Kel_NestedTupleReorder(src, h);
    Tcl_IncrRefCount(re);
    // Unlike a restore, which changes the object it is given, a reorder leaves its source and the
    // source's string alone.
    EXPECT_NE(re, src);
    EXPECT_EQ(Kel_NestedTupleHeadingOf(re), h);
    // The new object's string is built from the new order, while a restored object keeps its old
    // text.
    EXPECT_STREQ(Tcl_GetString(re), "{x int y string} {x 1 y foo}");
    EXPECT_STREQ(Tcl_GetString(src), "{y string x int} {y foo x 1}");
    // The two objects differ in attribute order only, so the nested hooks must call them equal and
    // hash them alike.
    EXPECT_TRUE(Kel_NestedTupleEqual(re, src));
    EXPECT_EQ(Kel_NestedTupleHash(re), Kel_NestedTupleHash(src));
    Tcl_DecrRefCount(re);
    Tcl_DecrRefCount(src);
    Kel_TupleHeadingUnreference(h);
}
