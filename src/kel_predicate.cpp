/*
 * kel_predicate.cpp -- The checks of the caller's frame that let a
 * per-tuple expression run natively, and the native walk.
 *
 * Every check uses Tcl's public interface only. Each fact the native path
 * relies on is learnt by one small function below, whose comment says what
 * it guards and how Tcl lets it be known; a fact that cannot be known
 * sends the call to the Tcl path. Lookups are Tcl's own (Tcl_GetVar2Ex,
 * Tcl_FindCommand and the introspection commands), so they follow links
 * and apply resolvers exactly as the Tcl path's Tcl_SetVar2Ex and expr do.
 */
#include "kel_predicate.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kel_fastpath.h"
#include "kel_relationcmd.h"
#include "kel_relvarobj.h"
#include "kel_tuplecmd.h"
#include "kel_utils.h"
#include "kel_valueindex.h"

/* The words of the introspection commands the checks call, made once per
 * interpreter (objects belong to one interpreter's thread). */
struct PredicateWords {
    Tcl_Obj
        *words[6]; /* trace info variable execution ::tcl::info::exists ::tcl::namespace::origin */
};
enum { wordTrace, wordInfo, wordVariable, wordExecution, wordExists, wordOrigin };

/* One check's view of Tcl's introspection commands: each looked up once,
 * when first needed. */
struct CheckContext {
    PredicateWords *w;  /* the interpreter's words */
    Tcl_CmdInfo cmd[3]; /* trace, info exists, namespace origin */
    int state[3];       /* 0 not looked up, 1 Tcl's own, -1 not Tcl's */
};
enum { cmdTrace, cmdExists, cmdOrigin };

static int forcedTclPath() noexcept;
static void freeWords(ClientData clientData, Tcl_Interp *interp) noexcept;
static PredicateWords *predicateWords(Tcl_Interp *interp) noexcept;
static int interpQuiet(Tcl_Interp *interp) noexcept;
static Tcl_Obj *callTclCommand(Tcl_Interp *interp, CheckContext *c, int which, int objc,
                               Tcl_Obj *const objv[]) noexcept;
static int noScriptTraces(Tcl_Interp *interp, CheckContext *c, int kind, Tcl_Obj *nameObj) noexcept;
static int plainVar(Tcl_Interp *interp, CheckContext *c, const char *name, int *existsPtr,
                    int *valuedPtr) noexcept;
static int commandIsKel(Tcl_Interp *interp, CheckContext *c, const char *name, const char *kelName,
                        Tcl_ObjCmdProc *proc) noexcept;
static int commandIsOriginal(Tcl_Interp *interp, CheckContext *c, const char *name,
                             Tcl_Command original) noexcept;
static int commandsAreTcls(Tcl_Interp *interp, CheckContext *c,
                           const Kel_NativeExpr *expr) noexcept;
static Tcl_Obj *setVarValue(Tcl_Interp *interp, const Kel_Predicate *pred, int a) noexcept;
static int readVars(Tcl_Interp *interp, CheckContext *c, Kel_Predicate *pred, int compare) noexcept;
static void recordOriginals(Tcl_Interp *interp) noexcept;
static void freeOriginals(ClientData clientData, Tcl_Interp *interp) noexcept;
static Kel_Predicate *predicateNew(Tcl_Interp *interp, Kel_TupleHeading *heading, Tcl_Obj *exprObj,
                                   Tcl_Obj *tupleVarObj, int group, const char **whyPtr) noexcept;
static int checkFrameFacts(Tcl_Interp *interp, CheckContext *c, Kel_Predicate *pred) noexcept;
static int checkFrame(Tcl_Interp *interp, Kel_Predicate *pred, int compareVars) noexcept;
static int keepTuple(void *context, Kel_Tuple *tuple) noexcept;

static constexpr const char *wordsKey = "kel::predicateWords";

/* Tcl's own commands that expressions call, as they were when kel was
 * loaded into the interpreter (its assoc data). */
struct Originals {
    Tcl_Command stringCmd;                         /* ::string */
    Tcl_Obj *stringMap;                            /* its ensemble map, one reference */
    Tcl_Command stringTests[KEL_NATIVE_MAX_FUNCS]; /* ::tcl::string::<test> */
    Tcl_Command funcs[KEL_NATIVE_MAX_FUNCS];       /* ::tcl::mathfunc::<f> */
    Tcl_Command plus;                              /* ::tcl::mathop::+ */
};
static constexpr const char *originalsKey = "kel::predicateOriginals";

/* The command procedures of Tcl's own introspection commands that the
 * checks call, as Kel_PredicateInit found them when kel was first loaded
 * (the same in every interpreter of the process: they are Tcl's). */
static std::atomic<Tcl_ObjCmdProc *> traceProc{nullptr};  /* ::trace */
static std::atomic<Tcl_ObjCmdProc *> existsProc{nullptr}; /* ::tcl::info::exists */
static std::atomic<Tcl_ObjCmdProc *> originProc{nullptr}; /* ::tcl::namespace::origin */

/* ---------------------------------------------------------------------
 * Checks
 * --------------------------------------------------------------------- */

static int forcedTclPath() noexcept {
    return !kelFastPaths.nativePredicates;
}

static void freeWords(ClientData clientData, Tcl_Interp *) noexcept {
    PredicateWords *w = static_cast<PredicateWords *>(clientData);
    for (Tcl_Obj *word : w->words) Tcl_DecrRefCount(word);
    Kel_Free(w);
}

static PredicateWords *predicateWords(Tcl_Interp *interp) noexcept {
    return static_cast<PredicateWords *>(Tcl_GetAssocData(interp, wordsKey, nullptr));
}

/* Guards: a command or time limit (the Tcl path's expr counts against
 * it and may stop it) and a pending cancellation (the Tcl path stops with
 * "eval canceled"). Known by Tcl_LimitTypeEnabled and Tcl_Canceled. */
static int interpQuiet(Tcl_Interp *interp) noexcept {
    if (Tcl_LimitTypeEnabled(interp, TCL_LIMIT_COMMANDS) ||
        Tcl_LimitTypeEnabled(interp, TCL_LIMIT_TIME)) {
        return 0;
    }
    return Tcl_Canceled(interp, 0) == TCL_OK;
}

/* Calls one of Tcl's own introspection commands through its command
 * procedure (so no command trace, interpreter trace or nesting level is
 * involved, as none is in a lookup), when its name still denotes the
 * command kel found at load (Tcl_GetCommandInfo; a script may have
 * replaced it). Returns its result with one reference added (the caller
 * releases it), or null when the command is not Tcl's or failed. The
 * caller saves and restores the interpreter's result and error state
 * around the calls. */
static Tcl_Obj *callTclCommand(Tcl_Interp *interp, CheckContext *c, int which, int objc,
                               Tcl_Obj *const objv[]) noexcept {
    static constexpr const char *names[] = {"::trace", "::tcl::info::exists",
                                            "::tcl::namespace::origin"};
    static std::atomic<Tcl_ObjCmdProc *> *const recorded[] = {&traceProc, &existsProc, &originProc};
    if (c->state[which] == 0) {
        Tcl_ObjCmdProc *proc = recorded[which]->load(std::memory_order_relaxed);
        c->state[which] = proc != nullptr &&
                                  Tcl_GetCommandInfo(interp, names[which], &c->cmd[which]) &&
                                  c->cmd[which].objProc == proc
                              ? 1
                              : -1;
    }
    if (c->state[which] < 0) return nullptr;
    Tcl_ResetResult(interp);
    if (c->cmd[which].objProc(c->cmd[which].objClientData, interp, objc, objv) != TCL_OK) {
        return nullptr;
    }
    Tcl_Obj *resultObj = Tcl_GetObjResult(interp);
    Tcl_IncrRefCount(resultObj);
    return resultObj;
}

/* Guards: script-level traces ("trace add variable" on the variable or,
 * through a link, on the variable it denotes; "trace add execution" on a
 * command), which would see the Tcl path's accesses. Known by Tcl's own
 * "trace info variable|execution name": 1 when it lists nothing. */
static int noScriptTraces(Tcl_Interp *interp, CheckContext *c, int kind,
                          Tcl_Obj *nameObj) noexcept {
    PredicateWords *w = c->w;
    Tcl_Obj *objv[] = {w->words[wordTrace], w->words[wordInfo], w->words[kind], nameObj};
    Tcl_Obj *resultObj = callTclCommand(interp, c, cmdTrace, 4, objv);
    if (resultObj == nullptr) return 0;
    Tcl_Size length;
    Tcl_GetStringFromObj(resultObj, &length);
    Tcl_DecrRefCount(resultObj);
    return length == 0;
}

/* 1 when the variable a simple name denotes in the current frame may be
 * left to the native path: no script trace, none of kel's relvar traces
 * (Tcl_VarTraceInfo2 with kel's procedure), and not an array (the Tcl
 * path's set fails on one: Tcl_GetVar2Ex finds no value where Tcl's
 * "info exists" finds the variable; read only once no script trace can
 * see it). *existsPtr tells whether the final unset must run (it holds
 * a value, or may be a declared namespace variable without one). A link (upvar, global, variable)
 * needs no check of its own: both paths set and unset through it, and the lookups here follow it.
 *
 * Not knowable publicly, and so not checked: a trace that C code placed
 * with Tcl_TraceVar (Tcl_LinkVar's, Tk's -textvariable); such a trace sees
 * the final unset of both paths but not the Tcl path's per-tuple values. */
static int plainVar(Tcl_Interp *interp, CheckContext *c, const char *name, int *existsPtr,
                    int *valuedPtr) noexcept {
    *existsPtr = 0;
    *valuedPtr = 0;
    Kel_ObjRef nameObj(Tcl_NewStringObj(name, -1));
    if (!noScriptTraces(interp, c, wordVariable, nameObj.get())) return 0;
    if (Tcl_VarTraceInfo2(interp, name, nullptr, 0, Kel_RelvarVarTraceProc, nullptr) != nullptr) {
        return 0;
    }
    if (Tcl_GetVar2Ex(interp, name, nullptr, 0) != nullptr) {
        *existsPtr = 1;
        *valuedPtr = 1;
        return 1;
    }
    Tcl_Obj *objv[] = {c->w->words[wordExists], nameObj.get()};
    Tcl_Obj *resultObj = callTclCommand(interp, c, cmdExists, 2, objv);
    if (resultObj == nullptr) return 0;
    int isArray = 1; /* no value: an array when "info exists" finds it */
    if (Tcl_GetBooleanFromObj(nullptr, resultObj, &isArray) != TCL_OK) isArray = 1;
    Tcl_DecrRefCount(resultObj);
    /* No value: absent, or declared (by "variable") and never set. The Tcl
     * path's set and unset remove a declared one too, and so does the
     * final unset here; an absent one stays absent. */
    *existsPtr = !isArray;
    return !isArray;
}

/* 1 when name resolves (as a command invoked now would) to kelName
 * (::kel::tuple or ::kel::relation, whose command procedure is proc),
 * directly or through imports, with no execution trace on the name or on
 * the command it imports. Guards the tuple form, whose Tcl path runs
 * "tuple extract" per tuple, and the group expressions of summarize,
 * whose script path runs "relation cardinality" and "relation list". Known by Tcl_FindCommand and
 * Tcl_GetCommandInfoFromToken (kel's own command procedure), Tcl's own
 * "namespace origin" for an import, and "trace info execution".
 *
 * Not knowable publicly, and so not checked: an interpreter trace
 * (Tcl_CreateObjTrace, or "trace add execution ... enterstep" on a calling
 * procedure), which sees the Tcl path's "tuple extract" commands only when
 * that path runs, and the evaluation's nesting depth (the native path
 * evaluates nothing, so it answers where the Tcl path would meet "too many
 * nested evaluations"). */
static int commandIsKel(Tcl_Interp *interp, CheckContext *c, const char *name, const char *kelName,
                        Tcl_ObjCmdProc *proc) noexcept {
    Tcl_Command token = Tcl_FindCommand(interp, name, nullptr, 0);
    if (token == nullptr) return 0;
    Tcl_Command kelTuple = Tcl_FindCommand(interp, kelName, nullptr, TCL_GLOBAL_ONLY);
    if (kelTuple == nullptr) return 0;
    Tcl_CmdInfo info;
    if (!Tcl_GetCommandInfoFromToken(kelTuple, &info) || info.objProc != proc) return 0;
    Kel_ObjRef kelNameObj(Tcl_NewObj());
    Tcl_GetCommandFullName(interp, kelTuple, kelNameObj.get());
    if (!noScriptTraces(interp, c, wordExecution, kelNameObj.get())) return 0;
    if (token == kelTuple) return 1;
    /* Another command, or an import of ::kel::tuple (perhaps through other
     * imports): its origin says which. */
    Kel_ObjRef nameObj(Tcl_NewObj());
    Tcl_GetCommandFullName(interp, token, nameObj.get());
    if (!noScriptTraces(interp, c, wordExecution, nameObj.get())) return 0;
    Tcl_Obj *objv[] = {c->w->words[wordOrigin], nameObj.get()};
    Tcl_Obj *resultObj = callTclCommand(interp, c, cmdOrigin, 2, objv);
    if (resultObj == nullptr) return 0;
    Tcl_Command origin =
        Tcl_FindCommand(interp, Tcl_GetString(resultObj), nullptr, TCL_GLOBAL_ONLY);
    Tcl_DecrRefCount(resultObj);
    return origin == kelTuple;
}

/* 1 when name resolves (as a command invoked now would, from the current
 * namespace) to the original command, with no script execution trace.
 * Known by Tcl_FindCommand and "trace info execution". */
static int commandIsOriginal(Tcl_Interp *interp, CheckContext *c, const char *name,
                             Tcl_Command original) noexcept {
    if (original == nullptr) return 0;
    if (Tcl_FindCommand(interp, name, nullptr, 0) != original) return 0;
    Kel_ObjRef nameObj(Tcl_NewObj());
    Tcl_GetCommandFullName(interp, original, nameObj.get());
    return noScriptTraces(interp, c, wordExecution, nameObj.get());
}

/* Guards the string tests and functions an expression calls, which the
 * Tcl path runs as Tcl's commands: "string" the ensemble it was, with the
 * same map, each test's command and each function's command (resolved as
 * the expression would, from the current namespace) the one found when
 * kel was loaded, none with a script execution trace. Known by
 * Tcl_FindCommand, Tcl_GetEnsembleMappingDict and "trace info execution". */
static int commandsAreTcls(Tcl_Interp *interp, CheckContext *c,
                           const Kel_NativeExpr *expr) noexcept {
    if (!(expr->uses & (KEL_USES_STRING | KEL_USES_MATHFUNC | KEL_USES_MATHOP))) return 1;
    const Originals *o =
        static_cast<const Originals *>(Tcl_GetAssocData(interp, originalsKey, nullptr));
    if (o == nullptr) return 0;
    char name[64];
    if (expr->uses & KEL_USES_STRING) {
        if (!commandIsOriginal(interp, c, "string", o->stringCmd)) return 0;
        Tcl_Obj *map = nullptr;
        if (Tcl_GetEnsembleMappingDict(nullptr, o->stringCmd, &map) != TCL_OK ||
            map != o->stringMap) {
            return 0;
        }
        for (int t = 0; t < kelNativeStringTestCount; ++t) {
            std::snprintf(name, sizeof(name), "::tcl::string::%s", kelNativeStringTests[t]);
            if (!commandIsOriginal(interp, c, name, o->stringTests[t])) return 0;
        }
    }
    if ((expr->uses & KEL_USES_MATHOP) &&
        !commandIsOriginal(interp, c, "tcl::mathop::+", o->plus)) {
        return 0;
    }
    for (int f = 0; f < kelNativeFuncCount; ++f) {
        if (!(expr->funcs & (1u << f))) continue;
        std::snprintf(name, sizeof(name), "tcl::mathfunc::%s", kelNativeFuncNames[f]);
        if (!commandIsOriginal(interp, c, name, o->funcs[f])) return 0;
    }
    return 1;
}

/* The value of a variable the Tcl path sets per tuple (an attribute's
 * variable, the tuple or relation variable), or null when it has none. */
static Tcl_Obj *setVarValue(Tcl_Interp *interp, const Kel_Predicate *pred, int a) noexcept {
    if (pred->tupleVarObj != nullptr) return Tcl_ObjGetVar2(interp, pred->tupleVarObj, nullptr, 0);
    return Tcl_GetVar2Ex(interp, Kel_TupleHeadingFetch(pred->heading, a)->name, nullptr, 0);
}

/* Reads the caller's variables the expression names, once per call. Each
 * must have no script trace and none of kel's relvar traces (on the
 * variable, and on the array of an element), and a value, which Tcl's own
 * lookup gives (Tcl_GetVar2Ex: locals, links, namespace and qualified
 * names, elements, as the Tcl path's expr resolves them). A variable that
 * is, through a link, one the Tcl path sets per tuple holds the very
 * object of that variable's value (or has none when that variable has
 * none): a value object shared with one of those refuses. compare 0 binds
 * the values; 1 checks that each still holds the object bound (a script
 * ran in between). 1 when the native path may go on.
 *
 * Not knowable publicly, and so not checked: a trace that C code placed
 * with Tcl_TraceVar on such a variable, which would see one read here
 * where the Tcl path reads once per evaluation. */
static int readVars(Tcl_Interp *interp, CheckContext *c, Kel_Predicate *pred,
                    int compare) noexcept {
    Kel_NativeExpr *expr = &pred->expr;
    int setCount = pred->tupleVarObj != nullptr ? 1 : Kel_TupleHeadingSize(pred->heading);
    /* Only a variable the command sets that held a value when this check
     * looked at it (checkFrameFacts, moments before, with no script run
     * since) can hold the very object of one read here. */
    if (pred->valued == 0) setCount = 0;
    pred->why = compare ? "a variable the expression reads changed"
                        : "a variable the expression reads is missing, traced, an array, or one "
                          "the command sets";
    for (int k = 0; k < expr->varCount; ++k) {
        const Kel_NativeVar *var = &expr->vars[k];
        if (!noScriptTraces(interp, c, wordVariable, var->name1)) return 0;
        const char *name1 = Tcl_GetString(var->name1);
        if (Tcl_VarTraceInfo2(interp, name1, nullptr, 0, Kel_RelvarVarTraceProc, nullptr) !=
            nullptr) {
            return 0;
        }
        const char *name2 = nullptr;
        if (var->name2 != nullptr) {
            name2 = Tcl_GetString(var->name2);
            Kel_ObjRef elementObj(Tcl_ObjPrintf("%s(%s)", name1, name2));
            if (!noScriptTraces(interp, c, wordVariable, elementObj.get())) return 0;
        }
        Tcl_Obj *valueObj = Tcl_GetVar2Ex(interp, name1, name2, 0);
        if (valueObj == nullptr) return 0; /* no value: Tcl reports it where it reads it */
        if (compare) {
            if (expr->slots[var->slot].obj != valueObj) return 0;
            continue;
        }
        for (int a = 0; a < setCount; ++a) {
            if ((pred->valued & (uint64_t{1} << (a < 63 ? a : 63))) == 0) continue;
            if (setVarValue(interp, pred, a) == valueObj) return 0;
        }
        if (!Kel_NativeExprBindVar(expr, k, valueObj)) return 0;
    }
    if (!compare) Kel_NativeExprReady(expr);
    return 1;
}

static int checkFrameFacts(Tcl_Interp *interp, CheckContext *c, Kel_Predicate *pred) noexcept {
    pred->why = "a string test or function is not Tcl's own command, or is traced";
    if (!commandsAreTcls(interp, c, &pred->expr)) return 0;
    if (pred->tupleVarObj != nullptr) {
        pred->why = "the tuple or relation variable is traced or an array";
        int valued;
        if (!plainVar(interp, c, Tcl_GetString(pred->tupleVarObj), &pred->tupleVarExists,
                      &valued)) {
            return 0;
        }
        pred->valued = valued ? 1 : 0;
        pred->why = "tuple or relation is not kel's own command, or is traced";
        static constexpr struct {
            int use;             /* the bit of uses */
            const char *name;    /* the command word written */
            const char *kelName; /* the command it must be */
            Tcl_ObjCmdProc *proc;
        } kelCommands[] = {
            {KEL_USES_TUPLE, "tuple", "::kel::tuple", tupleCmd},
            {KEL_USES_KELTUPLE, "::kel::tuple", "::kel::tuple", tupleCmd},
            {KEL_USES_RELATION, "relation", "::kel::relation", relationCmd},
            {KEL_USES_KELRELATION, "::kel::relation", "::kel::relation", relationCmd},
        };
        for (const auto &command : kelCommands) {
            if ((pred->expr.uses & command.use) &&
                !commandIsKel(interp, c, command.name, command.kelName, command.proc)) {
                return 0;
            }
        }
        return 1;
    }
    /* Every attribute's variable: the Tcl path sets and unsets them all,
     * named in the expression or not. */
    pred->why = "an attribute's variable is traced or an array";
    pred->existing = 0;
    pred->valued = 0;
    int degree = Kel_TupleHeadingSize(pred->heading);
    for (int a = 0; a < degree; ++a) {
        const char *name = Kel_TupleHeadingFetch(pred->heading, a)->name;
        if (!Kel_NativeSimpleVarName(name)) return 0;
        int exists, valued;
        if (!plainVar(interp, c, name, &exists, &valued)) return 0;
        if (valued) pred->valued |= uint64_t{1} << (a < 63 ? a : 63);
        if (exists) pred->existing |= a < 64 ? uint64_t{1} << a : 0;
        if (exists && a >= 64) pred->existing |= uint64_t{1} << 63; /* unset them all */
    }
    return 1;
}

/* The checks and the reading of the caller's variables (compareVars as
 * readVars' compare), leaving the interpreter's result and error state as
 * they were. */
static int checkFrame(Tcl_Interp *interp, Kel_Predicate *pred, int compareVars) noexcept {
    pred->why = "a limit or a cancellation is pending";
    if (!interpQuiet(interp)) return 0;
    CheckContext c;
    c.w = predicateWords(interp);
    if (c.w == nullptr) return 0;
    c.state[0] = c.state[1] = c.state[2] = 0;
    Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
    int ok = checkFrameFacts(interp, &c, pred) && readVars(interp, &c, pred, compareVars);
    if (ok) pred->why = nullptr;
    (void)Tcl_RestoreInterpState(interp, saved);
    return ok;
}

/* Tcl's own commands that expressions call, recorded when kel is loaded. */
static void recordOriginals(Tcl_Interp *interp) noexcept {
    if (Tcl_GetAssocData(interp, originalsKey, nullptr) != nullptr) return;
    Originals *o = static_cast<Originals *>(Kel_Alloc(sizeof(Originals)));
    std::memset(o, 0, sizeof(*o));
    o->stringCmd = Tcl_FindCommand(interp, "::string", nullptr, TCL_GLOBAL_ONLY);
    if (o->stringCmd != nullptr &&
        Tcl_GetEnsembleMappingDict(nullptr, o->stringCmd, &o->stringMap) == TCL_OK &&
        o->stringMap != nullptr) {
        Tcl_IncrRefCount(o->stringMap);
    } else {
        o->stringCmd = nullptr;
        o->stringMap = nullptr;
    }
    char name[64];
    for (int t = 0; t < kelNativeStringTestCount; ++t) {
        std::snprintf(name, sizeof(name), "::tcl::string::%s", kelNativeStringTests[t]);
        o->stringTests[t] = Tcl_FindCommand(interp, name, nullptr, TCL_GLOBAL_ONLY);
    }
    for (int f = 0; f < kelNativeFuncCount; ++f) {
        std::snprintf(name, sizeof(name), "::tcl::mathfunc::%s", kelNativeFuncNames[f]);
        o->funcs[f] = Tcl_FindCommand(interp, name, nullptr, TCL_GLOBAL_ONLY);
    }
    o->plus = Tcl_FindCommand(interp, "::tcl::mathop::+", nullptr, TCL_GLOBAL_ONLY);
    Tcl_SetAssocData(interp, originalsKey, freeOriginals, o);
}

static void freeOriginals(ClientData clientData, Tcl_Interp *) noexcept {
    Originals *o = static_cast<Originals *>(clientData);
    if (o->stringMap != nullptr) Tcl_DecrRefCount(o->stringMap);
    Kel_Free(o);
}

/* ---------------------------------------------------------------------
 * Public functions
 * --------------------------------------------------------------------- */

void Kel_PredicateInit(Tcl_Interp *interp) noexcept {
    static constexpr const char *words[] = {"trace",
                                            "info",
                                            "variable",
                                            "execution",
                                            "::tcl::info::exists",
                                            "::tcl::namespace::origin"};
    if (predicateWords(interp) == nullptr) {
        PredicateWords *w = static_cast<PredicateWords *>(Kel_Alloc(sizeof(PredicateWords)));
        for (int i = 0; i < 6; ++i) {
            w->words[i] = Tcl_NewStringObj(words[i], -1);
            Tcl_IncrRefCount(w->words[i]);
        }
        Tcl_SetAssocData(interp, wordsKey, freeWords, w);
    }
    static constexpr struct {
        const char *name;                       /* Tcl's command */
        std::atomic<Tcl_ObjCmdProc *> *procPtr; /* where its procedure is kept */
    } commands[] = {{"::trace", &traceProc},
                    {"::tcl::info::exists", &existsProc},
                    {"::tcl::namespace::origin", &originProc}};
    for (const auto &command : commands) {
        Tcl_CmdInfo info;
        if (command.procPtr->load(std::memory_order_relaxed) != nullptr) continue;
        if (Tcl_GetCommandInfo(interp, command.name, &info) && info.isNativeObjectProc) {
            command.procPtr->store(info.objProc, std::memory_order_relaxed);
        }
    }
    recordOriginals(interp);
}

static Kel_Predicate *predicateNew(Tcl_Interp *interp, Kel_TupleHeading *heading, Tcl_Obj *exprObj,
                                   Tcl_Obj *tupleVarObj, int group, const char **whyPtr) noexcept {
    const char *unused;
    if (whyPtr == nullptr) whyPtr = &unused;
    *whyPtr = "the native paths are switched off";
    if (forcedTclPath()) return nullptr;
    const char *varName = nullptr;
    if (tupleVarObj != nullptr) {
        varName = Tcl_GetString(tupleVarObj);
        *whyPtr = "the tuple or relation variable's name is not a simple name";
        if (!Kel_NativeSimpleVarName(varName)) return nullptr;
    }
    Kel_Predicate *pred = static_cast<Kel_Predicate *>(Kel_Alloc(sizeof(Kel_Predicate)));
    pred->heading = heading;
    pred->tupleVarObj = tupleVarObj;
    pred->existing = 0;
    pred->valued = 0;
    pred->tupleVarExists = 0;
    pred->group = group;
    pred->why = nullptr;
    Tcl_Size size;
    const char *text = Tcl_GetStringFromObj(exprObj, &size);
    /* An expression of 2 GiB or more (Tcl 9) is left to Tcl. */
    int length = size <= INT_MAX ? static_cast<int>(size) : -1;
    int compiled =
        length < 0 ? 0
        : group    ? Kel_NativeExprCompileGroup(&pred->expr, text, length, heading, varName, whyPtr)
                   : Kel_NativeExprCompile(&pred->expr, text, length, heading, varName, whyPtr);
    if (!compiled) {
        Kel_Free(pred);
        return nullptr;
    }
    if (!checkFrame(interp, pred, 0)) {
        *whyPtr = pred->why;
        Kel_PredicateDelete(pred);
        return nullptr;
    }
    *whyPtr = nullptr;
    return pred;
}

Kel_Predicate *Kel_PredicateNew(Tcl_Interp *interp, Kel_TupleHeading *heading, Tcl_Obj *exprObj,
                                Tcl_Obj *tupleVarObj) noexcept {
    return predicateNew(interp, heading, exprObj, tupleVarObj, 0, nullptr);
}

Kel_Predicate *Kel_PredicateExplain(Tcl_Interp *interp, Kel_TupleHeading *heading, Tcl_Obj *exprObj,
                                    Tcl_Obj *varObj, int group, const char **whyPtr) noexcept {
    return predicateNew(interp, heading, exprObj, varObj, group, whyPtr);
}

Kel_Predicate *Kel_PredicateNewGroup(Tcl_Interp *interp, Kel_TupleHeading *heading,
                                     Tcl_Obj *exprObj, Tcl_Obj *relVarObj) noexcept {
    return predicateNew(interp, heading, exprObj, relVarObj, 1, nullptr);
}

int Kel_PredicateStillValid(Tcl_Interp *interp, Kel_Predicate *pred) noexcept {
    return checkFrame(interp, pred, 1);
}

Kel_IntVector *Kel_PredicateSelect(const Kel_Predicate *pred, Kel_Relation *relation) noexcept {
    Kel_IntVector *found = nullptr;
    if (kelFastPaths.valueIndexes && Kel_ValueIndexSelect(relation, &pred->expr, &found)) {
        return found; /* the tuples an index finds, the rest of the expression applied */
    }
    int cardinality = Kel_RelationCardinality(relation);
    Kel_IntVector *positions = Kel_IntVectorNewEmpty(cardinality);
    Kel_Tuple **tuples = Kel_RelationBegin(relation);
    /* The walk is bound by memory: fetch the tuple records ahead, and the
     * first value the predicate reads a little less far ahead. */
    constexpr int tupleAhead = 96;
    constexpr int valueAhead = 40;
    int attr = pred->expr.firstAttr;
    for (int i = 0; i < cardinality; ++i) {
        if (i + tupleAhead < cardinality) {
            /* The record, and the line of its value slot, which follows
             * the record in the same block and may start a new line. */
            const char *record = reinterpret_cast<const char *>(tuples[i + tupleAhead]);
            __builtin_prefetch(record);
            if (attr >= 0)
                __builtin_prefetch(record + sizeof(Kel_Tuple) + attr * sizeof(Tcl_Obj *));
        }
        if (attr >= 0 && i + valueAhead < cardinality) {
            __builtin_prefetch(tuples[i + valueAhead]->values[attr]);
        }
        int truth = Kel_NativeExprEval(&pred->expr, tuples[i]);
        if (truth == KEL_NATIVE_UNKNOWN) {
            Kel_IntVectorDelete(positions);
            return nullptr;
        }
        if (truth) *positions->finish++ = i; /* capacity is the cardinality */
    }
    return positions;
}

/* Kel_RelationFilter's test: the truth, or 2 (stop) when unknown. */
static int keepTuple(void *context, Kel_Tuple *tuple) noexcept {
    int truth = Kel_NativeExprEval(&static_cast<const Kel_Predicate *>(context)->expr, tuple);
    return truth == KEL_NATIVE_UNKNOWN ? 2 : truth;
}

Kel_Relation *Kel_PredicateFilter(const Kel_Predicate *pred, Kel_Relation *relation) noexcept {
    Kel_Relation *found = nullptr;
    if (kelFastPaths.valueIndexes && Kel_ValueIndexFilter(relation, &pred->expr, &found)) {
        return found; /* null when a truth is unknown: the Tcl path decides */
    }
    return Kel_RelationFilter(relation, pred->expr.firstAttr, keepTuple,
                              const_cast<Kel_Predicate *>(pred));
}

void Kel_PredicateUnsetVars(Tcl_Interp *interp, const Kel_Predicate *pred) noexcept {
    if (pred->tupleVarObj != nullptr) {
        if (pred->tupleVarExists)
            Tcl_UnsetVar2(interp, Tcl_GetString(pred->tupleVarObj), nullptr, 0);
        return;
    }
    if (pred->existing == 0) return;
    int degree = Kel_TupleHeadingSize(pred->heading);
    for (int a = 0; a < degree; ++a) {
        uint64_t bit = uint64_t{1} << (a < 64 ? a : 63);
        if (pred->existing & bit) {
            Tcl_UnsetVar2(interp, Kel_TupleHeadingFetch(pred->heading, a)->name, nullptr, 0);
        }
    }
}

int Kel_PredicateEval(const Kel_Predicate *pred, Kel_Tuple *tuple) noexcept {
    return Kel_NativeExprEval(&pred->expr, tuple);
}

void Kel_PredicateDelete(Kel_Predicate *pred) noexcept {
    if (pred == nullptr) return;
    Kel_NativeExprFree(&pred->expr);
    Kel_Free(pred);
}
