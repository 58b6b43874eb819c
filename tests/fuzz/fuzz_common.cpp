/*
 * fuzz_common.cpp -- The interpreter of the libFuzzer targets and the
 * helpers they share (see fuzz_common.h).
 */
#include "fuzz_common.h"

#include <cstdio>
#include <cstdlib>

// Creates Tcl interpreters with kel loaded, runs commands in them and aborts the process when
// something that must succeed fails. libFuzzer calls LLVMFuzzerInitialize once before the inputs,
// which fills the shared interpreter. The command helpers build on one another: kelFuzzRun
// evaluates, kelFuzzMust adds the check and hands over an owned result, and the relation helpers
// convert that result and release it.
extern "C" int Kel_Init(Tcl_Interp *interp) noexcept;

static Tcl_Interp *sharedInterp = nullptr;

Tcl_Interp *kelFuzzNewInterp() noexcept {
    Tcl_Interp *interp = Tcl_CreateInterp();
    if (Kel_Init(interp) != TCL_OK) {
        kelFuzzFail(interp, "cannot load kel into the interpreter");
    }
    return interp;
}

Tcl_Obj *kelFuzzInput(const uint8_t *data, size_t size) noexcept {
    // Looked up on the first call and kept for later ones.
    static Tcl_Encoding utf8 = Tcl_GetEncoding(nullptr, "utf-8");
    Tcl_DString text;
    Tcl_ExternalToUtfDString(utf8, reinterpret_cast<const char *>(data), static_cast<int>(size),
                             &text);
    Tcl_Obj *obj = Tcl_NewStringObj(Tcl_DStringValue(&text), Tcl_DStringLength(&text));
    Tcl_DStringFree(&text);
    return obj;
}

Tcl_Interp *kelFuzzInterp() noexcept {
    return sharedInterp;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***argv) {
    // Must precede the first Tcl_CreateInterp, as it initialises Tcl's library, encodings
    // included.
    Tcl_FindExecutable((*argv)[0]);
    sharedInterp = kelFuzzNewInterp();
    return 0;
}

void kelFuzzFail(Tcl_Interp *interp, const std::string &what) noexcept {
    std::fprintf(stderr, "kel fuzz: %s\n", what.c_str());
    if (interp != nullptr) {
        std::fprintf(stderr, "kel fuzz: interpreter result: %s\n", Tcl_GetStringResult(interp));
    }
    // abort does not promise to flush open streams.
    std::fflush(stderr);
    std::abort();
}

int kelFuzzRun(Tcl_Interp *interp, const std::vector<Tcl_Obj *> &words) noexcept {
    // Holds each word during the evaluation; the matching release frees fresh words nobody else
    // holds, so callers may pass new objects directly.
    for (Tcl_Obj *word : words) Tcl_IncrRefCount(word);
    int code = Tcl_EvalObjv(interp, static_cast<int>(words.size()), words.data(), TCL_EVAL_GLOBAL);
    for (Tcl_Obj *word : words) Tcl_DecrRefCount(word);
    return code;
}

Tcl_Obj *kelFuzzMust(Tcl_Interp *interp, const std::vector<Tcl_Obj *> &words) noexcept {
    // Collects the words for the failure message, joined by spaces without Tcl quoting.
    std::string command;
    for (Tcl_Obj *word : words) {
        Tcl_IncrRefCount(word);
        if (!command.empty()) command += ' ';
        command += Tcl_GetString(word);
    }
    int code = kelFuzzRun(interp, words);
    for (Tcl_Obj *word : words) Tcl_DecrRefCount(word);
    if (code != TCL_OK) kelFuzzFail(interp, "command failed: " + command);
    Tcl_Obj *result = Tcl_GetObjResult(interp);
    // Taken before the reset, which drops the interpreter's own reference and could otherwise free
    // the result.
    Tcl_IncrRefCount(result);
    Tcl_ResetResult(interp);
    return result;
}

bool kelFuzzSameRelation(Tcl_Interp *interp, Tcl_Obj *a, Tcl_Obj *b) noexcept {
    Tcl_Obj *same = kelFuzzMust(
        interp, {kelFuzzStr("::kel::relation"), kelFuzzStr("is"), a, kelFuzzStr("=="), b});
    int value = 0;
    // Converting without an interpreter leaves no error message, so the failure is reported
    // without one too.
    if (Tcl_GetBooleanFromObj(nullptr, same, &value) != TCL_OK) {
        kelFuzzFail(nullptr, "relation is gave no boolean");
    }
    Tcl_DecrRefCount(same);
    return value != 0;
}

int kelFuzzCardinality(Tcl_Interp *interp, Tcl_Obj *relation) noexcept {
    Tcl_Obj *count =
        kelFuzzMust(interp, {kelFuzzStr("::kel::relation"), kelFuzzStr("cardinality"), relation});
    int value = -1;
    if (Tcl_GetIntFromObj(nullptr, count, &value) != TCL_OK) {
        kelFuzzFail(nullptr, "relation cardinality gave no integer");
    }
    Tcl_DecrRefCount(count);
    return value;
}
