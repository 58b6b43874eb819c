/*
 * kel_fastpath.cpp -- The switch registry of the fast paths: the switches,
 * their first values from the environment, and the tests' script control.
 */
#include "kel_fastpath.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "kel_tclcompat.h"

static int lookupSwitch(const char *word, size_t length) noexcept;
static const char *readEnvironment() noexcept;
static Tcl_Obj *switchNames() noexcept;

Kel_FastPaths kelFastPaths = {
#define KEL_X(name, what) 1,
    KEL_FAST_PATHS(KEL_X)
#undef KEL_X
};

/* The registry: each switch's name and field. */
static constexpr struct {
    const char *name;
    int Kel_FastPaths::*flag;
} fastPathTable[] = {
#define KEL_X(name, what) {#name, &Kel_FastPaths::name},
    KEL_FAST_PATHS(KEL_X)
#undef KEL_X
};
static_assert(sizeof(Kel_FastPaths) == std::size(fastPathTable) * sizeof(int),
              "one int field per registered switch");

/* Index of the switch named by the length bytes at word; -1 for "all"; -2
 * when there is none. */
static int lookupSwitch(const char *word, size_t length) noexcept {
    if (length == 3 && std::strncmp(word, "all", 3) == 0) return -1;
    for (size_t i = 0; i < std::size(fastPathTable); ++i) {
        if (std::strlen(fastPathTable[i].name) == length &&
            std::strncmp(word, fastPathTable[i].name, length) == 0) {
            return static_cast<int>(i);
        }
    }
    return -2;
}

/* Applies KEL_GENERAL_PATHS: null when it is absent or names only switches,
 * else the message refusing it (a static buffer; no switch changed). */
static const char *readEnvironment() noexcept {
    static char refusal[512];
    const char *text = std::getenv("KEL_GENERAL_PATHS");
    if (text == nullptr) return nullptr;
    Kel_FastPaths paths = kelFastPaths;
    const char *p = text;
    while (*p != '\0') {
        while (*p == ' ' || *p == ',' || *p == '\t') ++p;
        const char *word = p;
        while (*p != '\0' && *p != ' ' && *p != ',' && *p != '\t') ++p;
        size_t length = static_cast<size_t>(p - word);
        if (length == 0) continue;
        int index = lookupSwitch(word, length);
        if (index == -2) {
            Tcl_Obj *names = switchNames();
            Tcl_IncrRefCount(names);
            std::snprintf(
                refusal, sizeof(refusal),
                "unknown fast path \"%.*s\" in KEL_GENERAL_PATHS: must be all or one of %s",
                static_cast<int>(length > 64 ? 64 : length), word, Tcl_GetString(names));
            Tcl_DecrRefCount(names);
            return refusal;
        }
        for (size_t i = 0; i < std::size(fastPathTable); ++i) {
            if (index == -1 || static_cast<size_t>(index) == i) paths.*fastPathTable[i].flag = 0;
        }
    }
    kelFastPaths = paths;
    return nullptr;
}

/* The switch names in registry order, as a new list (refCount 0). */
static Tcl_Obj *switchNames() noexcept {
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    for (const auto &entry : fastPathTable) {
        Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj(entry.name, -1));
    }
    return list;
}

int Kel_FastPathsInit(Tcl_Interp *interp) noexcept {
    /* A function-local static is initialised once, by the first thread to
     * get here; the others wait for it (C++11), so threads loading kel at
     * once read the environment once. */
    static const char *const refusal = readEnvironment();
    if (refusal == nullptr) return TCL_OK;
    if (interp != nullptr) Tcl_SetObjResult(interp, Tcl_NewStringObj(refusal, -1));
    return TCL_ERROR;
}

int Kel_FastPathsCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc % 2 != 1) {
        Tcl_WrongNumArgs(interp, 1, objv, "?name value ...?");
        return TCL_ERROR;
    }
    Kel_FastPaths paths = kelFastPaths;
    for (int i = 1; i < objc; i += 2) {
        Tcl_Size length = 0;
        const char *word = Tcl_GetStringFromObj(objv[i], &length);
        int index = lookupSwitch(word, static_cast<size_t>(length));
        if (index == -2) {
            Tcl_Obj *names = switchNames();
            Tcl_IncrRefCount(names);
            Tcl_SetObjResult(
                interp, Tcl_ObjPrintf("unknown fast path \"%s\": must be all or one of %s", word,
                                      Tcl_GetString(names)));
            Tcl_DecrRefCount(names);
            return TCL_ERROR;
        }
        int value = 0;
        if (Tcl_GetBooleanFromObj(interp, objv[i + 1], &value) != TCL_OK) return TCL_ERROR;
        for (size_t k = 0; k < std::size(fastPathTable); ++k) {
            if (index == -1 || static_cast<size_t>(index) == k) {
                paths.*fastPathTable[k].flag = value ? 1 : 0;
            }
        }
    }
    kelFastPaths = paths;
    Tcl_Obj *result = Tcl_NewListObj(0, nullptr);
    for (const auto &entry : fastPathTable) {
        Tcl_ListObjAppendElement(nullptr, result, Tcl_NewStringObj(entry.name, -1));
        Tcl_ListObjAppendElement(nullptr, result, Tcl_NewIntObj(kelFastPaths.*entry.flag));
    }
    Tcl_SetObjResult(interp, result);
    return TCL_OK;
}
