/*
 * fuzz_common.h -- Shared setup of the libFuzzer targets: the interpreter
 * with kel loaded from the static library, a reader that turns the fuzzer's
 * bytes into choices, and the helpers that run commands and report a broken
 * property (by aborting, which libFuzzer records as a finding).
 *
 * The targets are compiled without USE_TCL_STUBS: they call Tcl's real
 * library, and Kel_Init binds the stubs table that the library objects use.
 */
#ifndef KEL_FUZZ_COMMON_H
#define KEL_FUZZ_COMMON_H

#undef USE_TCL_STUBS
#include <tcl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/* The interpreter created by LLVMFuzzerInitialize, kel loaded, for targets
 * whose inputs leave no state behind (values only). */
Tcl_Interp *kelFuzzInterp() noexcept;

/* A new interpreter with kel loaded, for targets whose inputs change the
 * interpreter (relvars, constraints, traces); the caller deletes it. */
Tcl_Interp *kelFuzzNewInterp() noexcept;

/* Prints what broke, the interpreter result when interp is not null, and
 * aborts. */
[[noreturn]] void kelFuzzFail(Tcl_Interp *interp, const std::string &what) noexcept;

/* Runs the words as one command (Tcl_EvalObjv, global level). Returns the
 * completion code; the result stays in the interpreter. */
int kelFuzzRun(Tcl_Interp *interp, const std::vector<Tcl_Obj *> &words) noexcept;

/* The same, for a command that must succeed: returns its result with one
 * reference the caller releases; fails the input otherwise. */
Tcl_Obj *kelFuzzMust(Tcl_Interp *interp, const std::vector<Tcl_Obj *> &words) noexcept;

/* The fuzzer's bytes as a Tcl string, read as UTF-8 the way a script or a
 * channel would hand them over (a NUL becomes Tcl's two-byte form, a stray
 * byte the character of its code). refCount 0. */
Tcl_Obj *kelFuzzInput(const uint8_t *data, size_t size) noexcept;

/* An object's string, embedded NULs and all. */
inline std::string kelFuzzText(Tcl_Obj *obj) noexcept {
    int length;
    const char *bytes = Tcl_GetStringFromObj(obj, &length);
    return std::string(bytes, static_cast<size_t>(length));
}

/* A new object (refCount 0) with the bytes of text. */
inline Tcl_Obj *kelFuzzObj(const std::string &text) noexcept {
    return Tcl_NewStringObj(text.data(), static_cast<int>(text.size()));
}

/* A new string object (refCount 0). */
inline Tcl_Obj *kelFuzzStr(const char *s) noexcept {
    return Tcl_NewStringObj(s, -1);
}

/* Tag of KelFuzzRef's constructor that takes over a reference the caller
 * already holds (a result of kelFuzzMust) instead of taking a new one. */
struct KelFuzzAdopt {};
constexpr KelFuzzAdopt kelFuzzAdopt{};

/* An object reference held for a scope (one reference, released at exit). */
class KelFuzzRef {
public:
    explicit KelFuzzRef(Tcl_Obj *obj) noexcept : obj_(obj) {
        if (obj_ != nullptr) Tcl_IncrRefCount(obj_);
    }
    KelFuzzRef(Tcl_Obj *obj, KelFuzzAdopt) noexcept : obj_(obj) {}
    ~KelFuzzRef() {
        if (obj_ != nullptr) Tcl_DecrRefCount(obj_);
    }
    KelFuzzRef(const KelFuzzRef &) = delete;
    KelFuzzRef &operator=(const KelFuzzRef &) = delete;
    Tcl_Obj *get() const noexcept { return obj_; }

private:
    Tcl_Obj *obj_;
};

/* The fuzzer's bytes as a stream of choices; past the end every choice is 0. */
class KelFuzzBytes {
public:
    KelFuzzBytes(const uint8_t *data, size_t size) noexcept : data_(data), size_(size) {}
    bool empty() const noexcept { return pos_ >= size_; }
    /* A number in [0, n), n >= 1. */
    unsigned pick(unsigned n) noexcept { return empty() ? 0 : data_[pos_++] % n; }
    /* One of the entries of a table. */
    template <class T, size_t N>
    const T &from(const T (&table)[N]) noexcept {
        return table[pick(static_cast<unsigned>(N))];
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

/* Whether two results of relation commands hold the same set of tuples
 * ([relation is a == b]); fails the input when the comparison itself fails. */
bool kelFuzzSameRelation(Tcl_Interp *interp, Tcl_Obj *a, Tcl_Obj *b) noexcept;

/* The cardinality of a relation value; fails the input when it is not one. */
int kelFuzzCardinality(Tcl_Interp *interp, Tcl_Obj *relation) noexcept;

#endif /* KEL_FUZZ_COMMON_H */
