/*
 * fuzz_expr.cpp -- libFuzzer target: per-tuple expressions, native against
 * Tcl's own expr. The first byte picks the site (restrictwith, restrict,
 * relation update, relvar delete, extend, summarizeby) and the caller's
 * variables' values; the rest is the expression. Each input runs twice in
 * a procedure frame with locals, a traced variable and a namespace
 * variable, natively and with the native paths switched off: the
 * completion code, result, error code, errorInfo's first line, the
 * variables left behind and the reads a read trace saw must be the same.
 *
 * Expressions whose bracketed commands are not string tests, tuple
 * extract or the aggregates, or that could ask Tcl for huge numbers, are
 * skipped: the Tcl path would run them.
 */
#include <cstring>
#include <string>

#include "fuzz_common.h"

namespace {

/* The helpers, made once in the target's interpreter. */
const char *const fixture = R"TCL(
namespace eval ::fz {
    variable nv 5
    variable reads 0
    variable rel [::kel::relation create {k int i int d double s string b boolean} \
        {k 0 i 1 d 1.5 s abc b 1} {k 1 i 7 d -2.5 s x b 0} {k 2 i 0x10 d 1e3 s {} b yes} \
        {k 3 i -3 d 0.25 s { 7 } b 0} {k 4 i 2147483647 d 2.0 s A* b 1}]
    variable values [list {7 1.5 abc {1 5 abc}} {0 -3 x {}} {0x10 010 {} {a b}} \
        {9223372036854775807 1e3 A* 7} [list { 7 } 0.5 \u00e9 {0 1}] [list nan 2 yes "\{"] \
        {1_000 5 1 {x y}} {-0 Inf b {1 7}}]
    proc countRead {args} {variable reads; incr reads}
    proc state {names} {
        set out {}
        foreach n $names {
            if {[uplevel 1 [list array exists $n]]} {
                lappend out array
            } elseif {[uplevel 1 [list info exists $n]]} {
                lappend out [uplevel 1 [list set $n]]
            } else {
                lappend out -
            }
        }
        return $out
    }
    proc run {site vals e} {
        variable rel
        variable reads 0
        lassign $vals k x s lst
        set tr $k
        array set arr [list a $x]
        trace add variable tr read ::fz::countRead
        set t before
        switch $site {
            0 {set code [catch {::kel::relation restrictwith $rel $e} res opts]}
            1 {set code [catch {::kel::relation restrict $rel t $e} res opts]}
            2 {set code [catch {::kel::relation update $rel t $e {::kel::tuple update $t s u}} res opts]}
            3 {
                ::kel::relvar create ::fz::R {k int i int d double s string b boolean} k
                ::kel::relvar set ::fz::R $rel
                set code [catch {::kel::relvar delete ::fz::R t $e} res opts]
                set res [list $res [::kel::relvar set ::fz::R]]
                ::kel::relvar unset ::fz::R
            }
            4 {set code [catch {::kel::relation extend $rel t n string $e} res opts]}
            5 {set code [catch {::kel::relation summarizeby $rel b t n string $e} res opts]}
        }
        set info [expr {$code == 1 ? [lindex [split [dict get $opts -errorinfo] \n] 0] : ""}]
        set ecode [expr {[dict exists $opts -errorcode] ? [dict get $opts -errorcode] : ""}]
        list $code $res $ecode $info [state {t i k s d x lst tr}] $reads
    }
}
)TCL";

/* The commands an input may name in brackets: nothing else may run. */
const char *const allowedCommands[] = {
    "string match",         "string length",        "string equal",
    "string compare",       "string first",         "string is",
    "tuple extract",        "::kel::tuple extract", "relation list",
    "relation cardinality", "::kel::relation list", "tcl::mathop::+",
    "::tcl::mathop::+",     "tcl::mathfunc::min",   "tcl::mathfunc::max",
};

/* 1 when every bracket opens an allowed command and no ** or << asks for
 * more than a small literal power or shift: one of them at most, its right
 * operand one or two digits (** binds right to left, so two of them could
 * ask Tcl for a power with millions of digits). */
bool harmless(const std::string &e) noexcept {
    int powers = 0;
    for (size_t i = 0; i < e.size(); ++i) {
        if (e[i] == '[') {
            size_t j = i + 1;
            while (j < e.size() && (e[j] == ' ' || e[j] == '\t')) ++j;
            bool ok = false;
            for (const char *command : allowedCommands) {
                size_t n = std::strlen(command);
                if (e.compare(j, n, command) == 0 && j + n < e.size() &&
                    (e[j + n] == ' ' || e[j + n] == '\t')) {
                    ok = true;
                }
            }
            if (!ok) return false;
        }
        if (i + 1 < e.size() &&
            ((e[i] == '*' && e[i + 1] == '*') || (e[i] == '<' && e[i + 1] == '<'))) {
            size_t j = i + 2;
            while (j < e.size() && e[j] == ' ') ++j;
            size_t digits = 0;
            while (j + digits < e.size() && e[j + digits] >= '0' && e[j + digits] <= '9') ++digits;
            if (digits == 0 || digits > 2 || ++powers > 1) return false;
            ++i; /* the second character of the operator */
        }
        if (e[i] == '\\') return false; /* no backslash escapes into commands */
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > 400) return 0;
    Tcl_Interp *interp = kelFuzzInterp();
    static bool ready = false;
    if (!ready) {
        if (Tcl_Eval(interp, fixture) != TCL_OK) kelFuzzFail(interp, "fixture");
        ready = true;
    }
    KelFuzzRef textObj(kelFuzzInput(data + 1, size - 1));
    std::string text = kelFuzzText(textObj.get());
    if (!harmless(text)) return 0;
    unsigned site = data[0] % 6;
    unsigned valueSet = (data[0] / 6) % 8;
    Tcl_Obj *valuesObj = nullptr;
    {
        Tcl_Obj *all = Tcl_GetVar2Ex(interp, "::fz::values", nullptr, TCL_GLOBAL_ONLY);
        if (all == nullptr || Tcl_ListObjIndex(nullptr, all, valueSet, &valuesObj) != TCL_OK) {
            kelFuzzFail(interp, "values");
        }
    }
    KelFuzzRef valuesHold(valuesObj);
    std::string outcomes[2];
    for (int pass = 0; pass < 2; ++pass) {
        /* A fresh expression object each time, as a script would give. */
        KelFuzzRef e(kelFuzzObj(text));
        if (pass == 1) {
            Tcl_Obj *off = kelFuzzMust(interp, {kelFuzzStr("::kel::_fastpaths"),
                                                kelFuzzStr("nativePredicates"), kelFuzzStr("0")});
            Tcl_DecrRefCount(off);
        }
        Tcl_Obj *siteObj = Tcl_NewIntObj(static_cast<int>(site));
        Tcl_Obj *out = kelFuzzMust(interp, {kelFuzzStr("::fz::run"), siteObj, valuesObj, e.get()});
        outcomes[pass] = kelFuzzText(out);
        Tcl_DecrRefCount(out);
        if (pass == 1) {
            Tcl_Obj *on = kelFuzzMust(interp, {kelFuzzStr("::kel::_fastpaths"),
                                               kelFuzzStr("nativePredicates"), kelFuzzStr("1")});
            Tcl_DecrRefCount(on);
        }
    }
    if (outcomes[0] != outcomes[1]) {
        kelFuzzFail(nullptr, "native and Tcl differ for {" + text + "} at site " +
                                 std::to_string(site) + "\nnative: " + outcomes[0] +
                                 "\nTcl:    " + outcomes[1]);
    }
    Tcl_ResetResult(interp);
    return 0;
}
