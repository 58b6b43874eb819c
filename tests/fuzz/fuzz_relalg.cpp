/*
 * fuzz_relalg.cpp -- libFuzzer target: the binary operators against the
 * laws they must obey. The bytes choose a heading over a few typed
 * attributes, two relations A and B on it (B's heading and tuples written
 * in other attribute orders), a relation C sharing part of the heading and a
 * relation D sharing none, with values from small pools of spellings that
 * name the same value in different ways ("1", "01", " 1", "0x1" ...). Then:
 *   A union B == B union A, A intersect B == B intersect A,
 *   |A union B| = |A| + |B| - |A intersect B|,
 *   (A minus B) intersect B is empty, (A minus B) union (A intersect B) == A,
 *   A join A == A, project is idempotent and never grows a relation,
 *   A semijoin C == project (A join C) on C's attributes,
 *   A semiminus C == C minus (A semijoin C), |A times D| = |A| * |D|,
 *   join and times commute, A dunion (B minus A) == A union B,
 *   A intersect B is a subset of A and of B, ungroup undoes group, unwrap
 *   undoes wrap, renaming back undoes a rename,
 *   restrictwith by an expression and by its negation partition A,
 *   and every result's string parses back to the same relation.
 */
#include <string>
#include <vector>

#include "fuzz_common.h"

namespace {

struct AttrPool {
    const char *name;
    const char *type;
    std::vector<const char *> spellings; /* first of each group is canonical */
};

/* The attributes and, for each, spellings of a few values. */
const AttrPool attrPools[] = {
    {"a", "int", {"1", "01", " 1", "0x1", "+1", "2", "2 ", "-0", "0", "3"}},
    {"b", "string", {"x", "y", "x ", "", "{", "\\", "a b", "\xc3\xa9", "0"}},
    {"c", "double", {"1", "1.0", "1e0", "2.5", "-0.0", "0", "0.0", ".5", "5e-1"}},
    {"e", "boolean", {"1", "true", "yes", "0", "false", "off", "on"}},
    {"f", "wideInt", {"9007199254740993", "-1", "0xff", "255", "1", "0"}},
    /* Nested values: the same relation with its tuples in another order,
     * the same tuple with its attributes in another order or spelling. */
    {"r",
     "Relation {p int q string}",
     {"{p 1 q x} {p 2 q y}", "{p 2 q y} {p 1 q x}", "{q x p 01} {p 2 q y}", "", "{p 1 q x}",
      "{q x p 1}"}},
    {"t", "Tuple {p int q string}", {"p 1 q x", "q x p 1", "p 01 q x", "p 2 q x"}},
};
constexpr int attrCount = sizeof attrPools / sizeof attrPools[0];

Tcl_Obj *rel(Tcl_Interp *interp, const char *op, std::vector<Tcl_Obj *> args) {
    std::vector<Tcl_Obj *> words = {kelFuzzStr("::kel::relation"), kelFuzzStr(op)};
    words.insert(words.end(), args.begin(), args.end());
    return kelFuzzMust(interp, words);
}

/* A heading list over attrs (indexes into attrPools), in the order given. */
Tcl_Obj *headingOf(const std::vector<int> &attrs, const char *extraName = nullptr) {
    Tcl_Obj *heading = Tcl_NewListObj(0, nullptr);
    for (int a : attrs) {
        Tcl_ListObjAppendElement(nullptr, heading, kelFuzzStr(attrPools[a].name));
        Tcl_ListObjAppendElement(nullptr, heading, kelFuzzStr(attrPools[a].type));
    }
    if (extraName != nullptr) {
        Tcl_ListObjAppendElement(nullptr, heading, kelFuzzStr(extraName));
        Tcl_ListObjAppendElement(nullptr, heading, kelFuzzStr("string"));
    }
    return heading;
}

/* The attributes in an order the bytes choose. */
std::vector<int> shuffled(KelFuzzBytes &in, std::vector<int> attrs) {
    for (size_t i = attrs.size(); i > 1; --i) {
        std::swap(attrs[i - 1], attrs[in.pick(static_cast<unsigned>(i))]);
    }
    return attrs;
}

/* A relation over attrs (plus extraName, a string) with up to 6 tuples,
 * built by uinsert so that tuples that are the same value merge. */
Tcl_Obj *relationOf(Tcl_Interp *interp, KelFuzzBytes &in, const std::vector<int> &attrs,
                    const char *extraName = nullptr) {
    Tcl_Obj *r = rel(interp, "create", {headingOf(shuffled(in, attrs), extraName)});
    unsigned count = in.pick(7);
    if (count == 0) return r;
    std::vector<Tcl_Obj *> args = {r};
    for (unsigned t = 0; t < count; ++t) {
        Tcl_Obj *tuple = Tcl_NewListObj(0, nullptr);
        for (int a : shuffled(in, attrs)) {
            const auto &pool = attrPools[a].spellings;
            Tcl_ListObjAppendElement(nullptr, tuple, kelFuzzStr(attrPools[a].name));
            Tcl_ListObjAppendElement(nullptr, tuple,
                                     kelFuzzStr(pool[in.pick(static_cast<unsigned>(pool.size()))]));
        }
        if (extraName != nullptr) {
            Tcl_ListObjAppendElement(nullptr, tuple, kelFuzzStr(extraName));
            Tcl_ListObjAppendElement(nullptr, tuple, kelFuzzStr(in.pick(2) ? "p" : "q"));
        }
        args.push_back(tuple);
    }
    Tcl_Obj *result = rel(interp, "uinsert", args);
    Tcl_DecrRefCount(r);
    return result;
}

void expectSame(Tcl_Interp *interp, Tcl_Obj *got, Tcl_Obj *want, const char *law) {
    if (!kelFuzzSameRelation(interp, got, want)) {
        kelFuzzFail(nullptr, std::string(law) + ": got " + Tcl_GetString(got) + ", want " +
                                 Tcl_GetString(want));
    }
    /* The string form parses back to the same relation. */
    Tcl_Obj *copy = kelFuzzObj(kelFuzzText(got));
    Tcl_IncrRefCount(copy);
    if (!kelFuzzSameRelation(interp, copy, got)) {
        kelFuzzFail(nullptr,
                    std::string(law) + ": string does not parse back: " + Tcl_GetString(got));
    }
    Tcl_DecrRefCount(copy);
}

std::vector<Tcl_Obj *> names(const std::vector<int> &attrs) {
    std::vector<Tcl_Obj *> out;
    for (int a : attrs) out.push_back(kelFuzzStr(attrPools[a].name));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Tcl_Interp *interp = kelFuzzInterp();
    KelFuzzBytes in(data, size);

    /* The heading: a non-empty subset of the attributes. */
    unsigned mask = 1 + in.pick((1u << attrCount) - 1);
    std::vector<int> attrs;
    for (int a = 0; a < attrCount; ++a) {
        if (mask & (1u << a)) attrs.push_back(a);
    }
    /* C shares a non-empty part of it (and has d); D shares none (g). */
    std::vector<int> shared;
    for (int a : attrs) {
        if (in.pick(2) || shared.empty()) shared.push_back(a);
    }
    KelFuzzRef A(relationOf(interp, in, attrs), kelFuzzAdopt);
    KelFuzzRef B(relationOf(interp, in, attrs), kelFuzzAdopt);
    KelFuzzRef C(relationOf(interp, in, shared, "d"), kelFuzzAdopt);
    KelFuzzRef D(relationOf(interp, in, {}, "g"), kelFuzzAdopt);
    Tcl_Obj *a = A.get(), *b = B.get(), *c = C.get(), *d = D.get();

    KelFuzzRef AuB(rel(interp, "union", {a, b}), kelFuzzAdopt);
    KelFuzzRef BuA(rel(interp, "union", {b, a}), kelFuzzAdopt);
    expectSame(interp, AuB.get(), BuA.get(), "union commutes");
    KelFuzzRef AiB(rel(interp, "intersect", {a, b}), kelFuzzAdopt);
    KelFuzzRef BiA(rel(interp, "intersect", {b, a}), kelFuzzAdopt);
    expectSame(interp, AiB.get(), BiA.get(), "intersect commutes");
    int nA = kelFuzzCardinality(interp, a), nB = kelFuzzCardinality(interp, b);
    if (kelFuzzCardinality(interp, AuB.get()) != nA + nB - kelFuzzCardinality(interp, AiB.get())) {
        kelFuzzFail(nullptr, std::string("|A union B| != |A| + |B| - |A intersect B| for ") +
                                 Tcl_GetString(a) + " and " + Tcl_GetString(b));
    }
    KelFuzzRef AmB(rel(interp, "minus", {a, b}), kelFuzzAdopt);
    KelFuzzRef AmBiB(rel(interp, "intersect", {AmB.get(), b}), kelFuzzAdopt);
    if (kelFuzzCardinality(interp, AmBiB.get()) != 0) {
        kelFuzzFail(nullptr, std::string("(A minus B) intersect B not empty: ") +
                                 Tcl_GetString(AmBiB.get()));
    }
    KelFuzzRef parts(rel(interp, "union", {AmB.get(), AiB.get()}), kelFuzzAdopt);
    expectSame(interp, parts.get(), a, "(A minus B) union (A intersect B) == A");
    KelFuzzRef AjA(rel(interp, "join", {a, a}), kelFuzzAdopt);
    expectSame(interp, AjA.get(), a, "A join A == A");

    /* project on the shared attributes, twice. */
    std::vector<Tcl_Obj *> projectArgs = {a};
    for (Tcl_Obj *name : names(shared)) projectArgs.push_back(name);
    KelFuzzRef P(rel(interp, "project", projectArgs), kelFuzzAdopt);
    std::vector<Tcl_Obj *> projectAgain = {P.get()};
    for (Tcl_Obj *name : names(shared)) projectAgain.push_back(name);
    KelFuzzRef PP(rel(interp, "project", projectAgain), kelFuzzAdopt);
    expectSame(interp, PP.get(), P.get(), "project is idempotent");
    if (kelFuzzCardinality(interp, P.get()) > nA) kelFuzzFail(nullptr, "project grew a relation");

    /* semijoin and semiminus against join and minus. */
    KelFuzzRef AjC(rel(interp, "join", {a, c}), kelFuzzAdopt);
    std::vector<Tcl_Obj *> onC = {AjC.get()};
    for (Tcl_Obj *name : names(shared)) onC.push_back(name);
    onC.push_back(kelFuzzStr("d"));
    KelFuzzRef AjConC(rel(interp, "project", onC), kelFuzzAdopt);
    KelFuzzRef AsjC(rel(interp, "semijoin", {a, c}), kelFuzzAdopt);
    expectSame(interp, AsjC.get(), AjConC.get(), "A semijoin C == project (A join C) on C");
    KelFuzzRef AsmC(rel(interp, "semiminus", {a, c}), kelFuzzAdopt);
    KelFuzzRef CmAsjC(rel(interp, "minus", {c, AsjC.get()}), kelFuzzAdopt);
    expectSame(interp, AsmC.get(), CmAsjC.get(), "A semiminus C == C minus (A semijoin C)");

    KelFuzzRef AtD(rel(interp, "times", {a, d}), kelFuzzAdopt);
    if (kelFuzzCardinality(interp, AtD.get()) != nA * kelFuzzCardinality(interp, d)) {
        kelFuzzFail(nullptr, "|A times D| != |A| * |D|");
    }

    /* More laws: join and times commute up to attribute order, dunion of
     * disjoint parts is union, an intersection is a subset of each side,
     * and group/ungroup, wrap/unwrap and rename undo each other. */
    KelFuzzRef CjA(rel(interp, "join", {c, a}), kelFuzzAdopt);
    expectSame(interp, CjA.get(), AjC.get(), "join commutes");
    KelFuzzRef DtA(rel(interp, "times", {d, a}), kelFuzzAdopt);
    expectSame(interp, DtA.get(), AtD.get(), "times commutes");
    KelFuzzRef BmA(rel(interp, "minus", {b, a}), kelFuzzAdopt);
    KelFuzzRef AdBmA(rel(interp, "dunion", {a, BmA.get()}), kelFuzzAdopt);
    expectSame(interp, AdBmA.get(), AuB.get(), "A dunion (B minus A) == A union B");
    for (Tcl_Obj *side : {a, b}) {
        Tcl_Obj *sub = kelFuzzMust(interp, {kelFuzzStr("::kel::relation"), kelFuzzStr("is"),
                                            AiB.get(), kelFuzzStr("subsetof"), side});
        if (std::string(Tcl_GetString(sub)) != "1") {
            kelFuzzFail(nullptr, "A intersect B is not a subset of both");
        }
        Tcl_DecrRefCount(sub);
    }
    /* group refuses to take every attribute: keep at least one out. */
    if (shared.size() < attrs.size()) {
        std::vector<Tcl_Obj *> groupArgs = {a, kelFuzzStr("G")};
        for (Tcl_Obj *name : names(shared)) groupArgs.push_back(name);
        KelFuzzRef grouped(rel(interp, "group", groupArgs), kelFuzzAdopt);
        KelFuzzRef ungrouped(rel(interp, "ungroup", {grouped.get(), kelFuzzStr("G")}),
                             kelFuzzAdopt);
        expectSame(interp, ungrouped.get(), a, "ungroup undoes group");
        std::vector<Tcl_Obj *> wrapArgs = {a, kelFuzzStr("W")};
        for (Tcl_Obj *name : names(shared)) wrapArgs.push_back(name);
        KelFuzzRef wrapped(rel(interp, "wrap", wrapArgs), kelFuzzAdopt);
        KelFuzzRef unwrapped(rel(interp, "unwrap", {wrapped.get(), kelFuzzStr("W")}), kelFuzzAdopt);
        expectSame(interp, unwrapped.get(), a, "unwrap undoes wrap");
    }
    const char *first = attrPools[attrs[0]].name;
    KelFuzzRef renamed(rel(interp, "rename", {a, kelFuzzStr(first), kelFuzzStr("Z")}),
                       kelFuzzAdopt);
    KelFuzzRef back(rel(interp, "rename", {renamed.get(), kelFuzzStr("Z"), kelFuzzStr(first)}),
                    kelFuzzAdopt);
    expectSame(interp, back.get(), a, "rename back undoes rename");

    /* restrictwith and its negation split A. */
    static const char *const conditions[] = {"$a == 1", "$b eq \"x\"", "$c < 1",
                                             "$e",      "$f > 0",      "[string length $b] > 0"};
    const char *cond = in.from(conditions);
    bool usable = false;
    for (int at : attrs) {
        if (std::string(cond).find(std::string("$") + attrPools[at].name) != std::string::npos) {
            usable = true;
        }
    }
    if (usable) {
        KelFuzzRef yes(rel(interp, "restrictwith", {a, kelFuzzStr(cond)}), kelFuzzAdopt);
        KelFuzzRef no(
            rel(interp, "restrictwith", {a, kelFuzzStr(("!(" + std::string(cond) + ")").c_str())}),
            kelFuzzAdopt);
        KelFuzzRef both(rel(interp, "union", {yes.get(), no.get()}), kelFuzzAdopt);
        expectSame(interp, both.get(), a, "restrictwith and its negation cover A");
        KelFuzzRef overlap(rel(interp, "intersect", {yes.get(), no.get()}), kelFuzzAdopt);
        if (kelFuzzCardinality(interp, overlap.get()) != 0) {
            kelFuzzFail(nullptr, "restrictwith and its negation overlap");
        }
    }
    Tcl_ResetResult(interp);
    return 0;
}
