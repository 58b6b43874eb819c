/*
 * fuzz_relvar.cpp -- libFuzzer target: random relvar scripts. Each input
 * gets a new interpreter holding three relvars (::R with two identifiers,
 * ::S referring to ::R, ::ns::T in a namespace of its own), constraints the
 * first byte chooses, and trace procedures that pass, change, refuse, write
 * to another relvar or delete the namespace. The remaining bytes choose a
 * sequence of changes, transactions, nested evals, traces added and
 * removed, constraint and relvar deletions and namespace deletions, with
 * values from pools of spellings. Errors of these commands are expected and
 * ignored; what must hold afterwards is checked by consistencyCheck below:
 * every transaction can be closed, every relvar's variable exists (while its
 * namespace does), holds the relvar's value and refuses other writes, no
 * identifier has duplicates, every tuple is found through the identifier
 * index, every index of each relvar's value (identifier and cached indexes,
 * which the target lets small relvars have) agrees with its tuples, and every relvar's value
 * satisfies its constraints (an outer rollback keeps a committed inner transaction's changes only
 * while they break none). The interpreter is deleted after each input, so whatever kel keeps must
 * be freed with it.
 */
#include <string>

#include "fuzz_common.h"
#include "kel_relation.h"
#include "kel_relationobj.h"
#include "kel_relvar.h"
#include "kel_valueindex.h"

namespace {

const char fixture[] = R"TCL(
namespace import ::kel::*
namespace eval ::ns {}
relvar create ::R {a int b string c int} a {b c}
relvar create ::S {x int a int} x
relvar create ::ns::T {k int v string} k
relvar create ::C {ca int cb int} {ca cb}
relvar create ::Sub1 {a int} a
set ::count 0
proc ::tPass {op name args} { lindex $args end }
proc ::tChange {op name args} {
    set v [lindex $args end]
    if {$op in {insert update}} { catch {set v [tuple update $v b traced]} }
    return $v
}
proc ::tRefuse {op name args} {
    if {[incr ::count] % 3 == 0} { error "refused by trace" }
    lindex $args end
}
proc ::tWrite {op name args} {
    catch {relvar insert ::ns::T [list k [incr ::count] v w]}
    lindex $args end
}
proc ::tDropNs {op name args} {
    catch {namespace delete ::ns}
    lindex $args end
}
proc ::tTrans {args} { lappend ::transLog $args }
)TCL";

/* Optional constraints, one bit each of the first byte. */
const char *const constraints[] = {
    "relvar association ::A ::S a * ::R a ?",
    "relvar procedural ::P ::R {expr {[relation cardinality $::R] <= 5}}",
    "relvar procedural ::Q ::ns::T ::R {expr {[relation cardinality [relvar set ::ns::T]] <= "
    "[relation cardinality [relvar set ::R]] + 2}}",
    "relvar association ::B ::ns::T k * ::R a ?",
    "relvar correlation ::W ::C ca * ::R a cb * ::S x",
    "relvar partition ::PT ::R a ::Sub1 a ::ns::T k",
};

const char *const ints[] = {"1", "2", "3", "01", "0x2", "+3", " 1", "4"};
const char *const strings[] = {"x", "y", "", "a b", "traced", "0"};
const char *const traceCmds[] = {"::tPass", "::tChange", "::tRefuse", "::tWrite", "::tDropNs"};
const char *const traceOps[] = {
    "insert", "update", "delete", "set", "unset", "{insert update delete set}", "in"};
const char *const relvars[] = {"::R", "::S", "::ns::T", "::C", "::Sub1"};

/* Brace-quoted value: the pools hold no braces or backslashes. */
std::string q(const char *value) {
    return std::string("{") + value + "}";
}

std::string op(KelFuzzBytes &in, int depth);

std::string ops(KelFuzzBytes &in, int depth, unsigned count) {
    std::string script;
    for (unsigned i = 0; i < count && !in.empty(); ++i) script += op(in, depth) + "\n";
    return script;
}

std::string op(KelFuzzBytes &in, int depth) {
    std::string A = q(in.from(ints)), A2 = q(in.from(ints)), B = q(in.from(strings)),
                C = q(in.from(ints));
    std::string rTuple = "{a " + A + " b " + B + " c " + C + "}";
    switch (in.pick(36)) {
        case 0:
            return "relvar insert ::R " + rTuple;
        case 1:
            return "relvar insert ::R " + rTuple + " {a " + A2 + " b " + B + " c " + A + "}";
        case 2:
            /* The queries ride on existing choices, so that the seeds keep
             * their meaning: each may build a cached index that later
             * changes must keep in step. */
            return "catch {relation semijoin [relation create {a int} {a " + A2 + "}] $::S}\n" +
                   "relvar insert ::S {x " + A + " a " + A2 + "}";
        case 3:
            return "relvar insert ::ns::T {k " + A + " v " + B + "}";
        case 4:
            return "relvar uinsert ::R " + rTuple + " " + rTuple;
        case 5:
            return "catch {relation restrictwith $::R {$c == " + C + " && $b ne \"y\"}}\n" +
                   "relvar deleteone ::R a " + A;
        case 6:
            return "relvar delete ::S t {[tuple extract $t a] == " + A + "}";
        case 7:
            return "relvar update ::R t {[tuple extract $t a] == " + A + "} {tuple update $t b " +
                   B + "}";
        case 8:
            return "relvar updateone ::R t {a " + A + "} {tuple update $t c " + C + "}";
        case 9:
            return "relvar updateper ::R {{a int c int} {{a " + A + " c " + C + "}}}";
        case 10:
            return "relvar updateper ::R {{b string c int a int} {{b " + B + " c " + C + " a " + A +
                   "}}}";
        case 11:
            return "relvar set ::R [relation create {a int b string c int} " + rTuple + "]";
        case 12:
            return "catch {relation join $::R [relation create {c int} {c " + C + "}]}\n" +
                   "relvar union ::R [relation create {c int b string a int} " + rTuple + "]";
        case 13:
            return "relvar minus ::R [relation create {a int b string c int} " + rTuple + "]";
        case 14:
            return "relvar intersect ::S [relvar set ::S]";
        case 15:
            return "relvar dunion ::S [relation create {x int a int} {x " + A + " a " + A2 + "}]";
        case 16:
            return "relvar transaction begin";
        case 17:
            return "relvar transaction end";
        case 18:
            return "relvar transaction rollback";
        case 19:
            if (depth > 2) return "relvar eval {}";
            return "relvar eval {\n" + ops(in, depth + 1, 1 + in.pick(4)) + "}";
        case 20:
            return std::string("relvar trace add variable ") + in.from(relvars) + " " +
                   in.from(traceOps) + " " + in.from(traceCmds);
        case 21:
            return std::string("foreach t [relvar trace info variable ") + in.from(relvars) +
                   "] {relvar trace remove variable " + relvars[0] + " {*}$t}";
        case 22:
            return in.pick(2) ? "relvar trace add transaction ::tTrans"
                              : "relvar trace remove transaction ::tTrans";
        case 23:
            if (depth > 2) return "relvar trace suspend variable ::R {}";
            return std::string("relvar trace suspend variable ") + in.from(relvars) + " {\n" +
                   ops(in, depth + 1, 1 + in.pick(3)) + "}";
        case 24:
            return std::string("relvar constraint delete ") +
                   in.from({"::A", "::P", "::Q", "::B", "::W", "::PT"});
        case 25:
            return "namespace delete ::ns";
        case 26:
            return in.pick(2) ? "namespace eval ::ns {}"
                              : "namespace eval ::ns {} ; relvar create ::ns::T {k int v string} k";
        case 27:
            return std::string("relvar unset ") + in.from(relvars);
        case 28:
            return "set ::kept $::R\nset ::R " + rTuple;
        case 29:
            if (depth > 2) return "relvar eval {error boom}";
            return "relvar eval {\n" + ops(in, depth + 1, 1 + in.pick(4)) + "error boom\n}";
        case 30:
            return "relvar insert ::C {ca " + A + " cb " + A2 + "}";
        case 31:
            return "relvar insert ::Sub1 {a " + A + "}";
        case 32:
            return "relvar deleteone ::C ca " + A + " cb " + A2;
        case 33:
            return "relvar deleteone ::Sub1 a " + A;
        case 34:
            return "relvar set ::Sub1 [relvar set ::Sub1]";
        default:
            return "unset " + std::string(in.from(relvars));
    }
}

/* Returns "" when everything holds, else what did not. */
const char consistencyCheck[] = R"TCL(
proc ::consistencyCheck {withConstraints} {
    for {set n 0} {[relvar transaction rollback] ne "end transaction with no beginning"} {incr n} {
        if {$n > 100000} { return "a transaction cannot be closed" }
    }
    foreach t [relvar trace info transaction] { relvar trace remove transaction $t }
    foreach r [relvar names] {
        foreach t [relvar trace info variable $r] { relvar trace remove variable $r {*}$t }
    }
    foreach r [relvar names] {
        set v [relvar set $r]
        set ns [namespace qualifiers $r]
        if {$ns eq "" || [namespace exists $ns]} {
            if {![info exists $r]} { return "$r: its variable is missing" }
            if {![relation is [set $r] == $v]} { return "$r: its variable holds another value" }
            if {![catch {set $r junk}]} { return "$r: a write to its variable is not refused" }
            if {![relation is [set $r] == $v]} { return "$r: a refused write changed it" }
        }
        if {![::kelFuzzIndexesAgree $r]} { return "$r: an index of its value disagrees with it" }
        set card [relation cardinality $v]
        foreach id [relvar identifiers $r] {
            if {[relation cardinality [relation project $v {*}$id]] != $card} {
                return "$r: identifier $id has duplicates in $v"
            }
            foreach t [relation body $v] {
                set key {}
                foreach a $id { lappend key $a [dict get $t $a] }
                set found [relvar restrictone $r {*}$key]
                if {[relation body $found] ne [list $t]} {
                    return "$r: $key finds [relation body $found], not $t"
                }
            }
        }
    }
    if {!$withConstraints} { return "" }
    foreach r [relvar names] {
        set ns [namespace qualifiers $r]
        if {$ns ne "" && ![namespace exists $ns]} continue
        if {[catch {relvar set $r [relvar set $r]} msg]} {
            return "$r: its value breaks a constraint: $msg"
        }
    }
    return ""
}
)TCL";

/* ::kelFuzzIndexesAgree relvarName: 1 when every index of the relvar's
 * value (identifier indexes, cached ones) agrees with its tuples and the
 * relvar's own records pass Kel_RelvarVerify. */
int indexesAgreeCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 2) return TCL_ERROR;
    Tcl_Obj *words[3] = {Tcl_NewStringObj("::kel::relvar", -1), Tcl_NewStringObj("set", -1),
                         objv[1]};
    for (Tcl_Obj *w : words) Tcl_IncrRefCount(w);
    int status = Tcl_EvalObjv(interp, 3, words, TCL_EVAL_GLOBAL);
    for (Tcl_Obj *w : words) Tcl_DecrRefCount(w);
    if (status != TCL_OK) return status;
    Tcl_Obj *value = Tcl_GetObjResult(interp);
    Tcl_IncrRefCount(value);
    Kel_Relation *relation = Kel_RelationObjGetRelation(interp, value);
    int agree =
        relation != nullptr && Kel_RelationVerify(relation) && Kel_ValueIndexVerify(relation);
    Tcl_DecrRefCount(value);
    auto *registry = static_cast<Kel_RelvarRegistry *>(Tcl_GetAssocData(interp, "kel", nullptr));
    Kel_Relvar *relvar =
        registry != nullptr ? Kel_RelvarFind(registry, Tcl_GetString(objv[1])) : nullptr;
    if (relvar == nullptr || !Kel_RelvarVerify(relvar)) agree = 0;
    Tcl_SetObjResult(interp, Tcl_NewIntObj(agree));
    return TCL_OK;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    KelFuzzBytes in(data, size);
    kelValueIndexMinTuples = 2; /* small relvars get cached indexes too */
    Tcl_Interp *interp = kelFuzzNewInterp();
    Tcl_CreateObjCommand(interp, "::kelFuzzIndexesAgree", indexesAgreeCmd, nullptr, nullptr);
    if (Tcl_Eval(interp, fixture) != TCL_OK || Tcl_Eval(interp, consistencyCheck) != TCL_OK) {
        kelFuzzFail(interp, "the fixture failed");
    }
    unsigned chosen = in.pick(64);
    for (unsigned i = 0; i < 6; ++i) {
        if ((chosen & (1u << i)) && Tcl_Eval(interp, constraints[i]) != TCL_OK) {
            kelFuzzFail(interp, std::string("cannot create ") + constraints[i]);
        }
    }
    std::string script;
    while (!in.empty()) {
        std::string one = op(in, 0);
        script += one + "\n";
        (void)Tcl_Eval(interp, one.c_str());
    }
    if (Tcl_Eval(interp, "::consistencyCheck 1") != TCL_OK) {
        kelFuzzFail(interp, "the check failed to run after:\n" + script);
    }
    if (Tcl_GetCharLength(Tcl_GetObjResult(interp)) != 0) {
        kelFuzzFail(interp, "inconsistent after:\n" + script);
    }
    Tcl_DeleteInterp(interp);
    return 0;
}
