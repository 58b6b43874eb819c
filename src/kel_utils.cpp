/*
 * kel_utils.cpp -- The error vocabulary of kel, error reporting, and the
 * byte hash.
 */
#include "kel_utils.h"

#include <iterator>

// Turns numeric command, option and error codes into words, publishes failures as a Tcl result
// plus errorCode list, and separately hashes byte blocks. A failure passes through a
// Kel_ErrorInfo: init records the command and option, a set call stores the code and a copy of the
// offending text, and report publishes both and frees the text. errorCode doubles as the ownership
// flag, since msg holds a live Tcl_DString only once the code differs from KEL_ERR_OK. Init must
// therefore come first, and a set call must be followed by a report or a discard. The one-call
// reporters run the whole sequence on a local record.
static void releaseMsg(Kel_ErrorInfo *info) noexcept;

/* The four constant vocabularies, indexed directly by their codes. */
static constexpr const char *cmdNames[] = {
    "unknown command", "tuple", "relation", "relvar", "setfromany", "updatefromobj",
};
// Only the count is checked here, not the order: two swapped words would still compile and
// mislabel commands, so a new word must sit at the position of its enum value.
static_assert(std::size(cmdNames) == KEL_CMD_LAST_CMDCODE, "one word per command code");

// These words reach scripts as the third element of errorCode, so changing a spelling changes what
// a script can match on.
static constexpr const char *optNames[] = {
    "NONE",         "array",      "assign",      "association", "body",       "cardinality",
    "compose",      "constraint", "correlation", "create",      "degree",     "delete",
    "deleteone",    "destroy",    "dict",        "divide",      "dunion",     "eliminate",
    "emptyof",      "equal",      "eval",        "extend",      "extract",    "foreach",
    "fromdict",     "fromlist",   "get",         "group",       "heading",    "identifiers",
    "insert",       "intersect",  "is",          "isempty",     "isnotempty", "issametype",
    "join",         "list",       "minus",       "names",       "partition",  "procedural",
    "project",      "rank",       "relation",    "rename",      "restrict",   "restrictone",
    "restrictwith", "semijoin",   "semiminus",   "set",         "summarize",  "summarizeby",
    "table",        "tag",        "tclose",      "times",       "trace",      "tuple",
    "uinsert",      "ungroup",    "union",       "unset",       "unwrap",     "update",
    "updateone",    "updateper",  "wrap",
};
static_assert(std::size(optNames) == KEL_OPT_LAST_OPTCODE, "one word per option code");
// The literal count has to be raised by hand along with the enum and the table when an option is
// added.
static_assert(std::size(optNames) == 69, "69 option words");

// Runs parallel to errorMessages: one code indexes both, so an entry added or moved here needs the
// same change there. Index 8, for example, pairs WRONG_NUM_ATTRS with "wrong number of attributes
// specified".
static constexpr const char *errorNames[] = {
    "OK",
    "UNKNOWN_ATTR",
    "DUPLICATE_ATTR",
    "HEADING_ERR",
    "FORMAT_ERR",
    "BAD_VALUE",
    "BAD_TYPE",
    "BAD_KEYWORD",
    "WRONG_NUM_ATTRS",
    "BAD_PAIRS_LIST",
    "DUPLICATE_OPTION",
    "NO_IDENTIFIER",
    "IDENTIFIER_FORMAT",
    "IDENTIFIER_SUBSET",
    "IDENTITY_CONSTRAINT",
    "DUP_ATTR_IN_ID",
    "DUPLICATE_TUPLE",
    "HEADING_NOT_EQUAL",
    "DEGREE_ONE",
    "DEGREE_TWO",
    "CARDINALITY_ONE",
    "BAD_TRIPLE_LIST",
    "NOT_AN_IDENTIFIER",
    "NOT_A_RELATION",
    "NOT_A_TUPLE",
    "NOT_A_PROJECTION",
    "NOT_DISJOINT",
    "NOT_UNION",
    "TOO_MANY_ATTRS",
    "TYPE_MISMATCH",
    "SINGLE_IDENTIFIER",
    "SINGLE_ATTRIBUTE",
    "WITHIN_NOT_SUBSET",
    "BAD_RANK_TYPE",
    "DUP_NAME",
    "UNKNOWN_NAME",
    "REFATTR_MISMATCH",
    "DUP_CONSTRAINT",
    "UNKNOWN_CONSTRAINT",
    "CONSTRAINTS_PRESENT",
    "BAD_MULT",
    "BAD_TRANS_OP",
    "SUPER_NAME",
    "INCOMPLETE_SPEC",
    "ONGOING_CMD",
    "ONGOING_MODIFICATION",
    "INTERNAL_ERROR",
};
static_assert(std::size(errorNames) == KEL_ERR_LAST_ERRORCODE, "one name per error code");
static_assert(std::size(errorNames) == 47, "47 error codes");

// Each text is the start of a sentence that the report completes with a comma and the quoted
// parameter, hence no closing punctuation.
static constexpr const char *errorMessages[] = {
    "no error",
    "unknown attribute name",
    "duplicate attribute name",
    "bad heading format",
    "bad value format",
    "bad value type for value",
    "unknown data type",
    "bad type keyword",
    "wrong number of attributes specified",
    "bad list of pairs",
    "duplicate command option",
    "relations of non-zero degree must have at least one identifier",
    "identifiers must have at least one attribute",
    "identifiers must not be subsets of other identifiers",
    "tuple has duplicate values for an identifier",
    "duplicate attribute name in identifier attribute set",
    "duplicate tuple",
    "headings not equal",
    "relation must have degree of one",
    "relation must have degree of two",
    "relation must have cardinality of one",
    "bad list of triples",
    "attributes do not constitute an identifier",
    "attribute must be of a Relation type",
    "attribute must be of a Tuple type",
    "relation is not a projection of the summarized relation",
    "divisor heading must be disjoint from the dividend heading",
    "mediator heading must be a union of the dividend and divisor headings",
    "too many attributes specified",
    "attributes must have the same type",
    "only a single identifier may be specified",
    "identifier must have only a single attribute",
    "\"-within\" option attributes are not the subset of any identifier",
    "attribute is not a valid type for rank operation",
    "duplicate relvar name",
    "unknown relvar name",
    "mismatch between referential attributes",
    "duplicate constraint name",
    "unknown constraint name",
    "relvar has constraints in place",
    "referred to identifiers can not have non-singular multiplicities",
    "operation is not allowed during \"eval\" command",
    "a super set relvar may not be named as one of its own sub sets",
    "correlation spec is not available for a \"-complete\" correlation",
    "recursively invoking a relvar command outside of a transaction",
    "recursive attempt to modify a relvar already being changed",
    "serious internal error",
};
static_assert(std::size(errorMessages) == KEL_ERR_LAST_ERRORCODE, "one message per error code");

/* Releases msg when a SetError initialised it. Tcl_DStringFree leaves the
 * string empty and valid, so a second release is harmless. */
static void releaseMsg(Kel_ErrorInfo *info) noexcept {
    // After init msg is still raw memory, and freeing it then would act on an indeterminate
    // pointer; the code tells the two states apart.
    if (info->errorCode != KEL_ERR_OK) Tcl_DStringFree(&info->msg);
}

// Leaves msg untouched and does not release an earlier one, so a record that still holds an
// unreported error must be reported or discarded before it is initialised again.
void Kel_ErrorInfoInit(Kel_ErrorInfo *info, Kel_CmdCode cmd, Kel_OptCode opt) noexcept {
    if (info == nullptr) return;
    KEL_ASSERT(cmd >= 0 && cmd < KEL_CMD_LAST_CMDCODE);
    KEL_ASSERT(opt >= 0 && opt < KEL_OPT_LAST_OPTCODE);
    info->cmd = cmd;
    info->opt = opt;
    info->errorCode = KEL_ERR_OK;
}

// May be called repeatedly on one record; the last error wins. The old msg is released before text
// is copied, so text must not point into info->msg. Null text is stored as an empty parameter.
void Kel_ErrorInfoSetError(Kel_ErrorInfo *info, Kel_ErrorCode code, const char *text) noexcept {
    if (info == nullptr) return;
    KEL_ASSERT(code > KEL_ERR_OK && code < KEL_ERR_LAST_ERRORCODE);
    releaseMsg(info);
    info->errorCode = code;
    Tcl_DStringInit(&info->msg);
    Tcl_DStringAppend(&info->msg, text ? text : "", -1);
}

// Copies the string of obj without touching its reference count, so the caller still owns the
// object, including one with a count of zero. Asking for the string may make Tcl generate the
// string form.
void Kel_ErrorInfoSetErrorObj(Kel_ErrorInfo *info, Kel_ErrorCode code, Tcl_Obj *obj) noexcept {
    if (info == nullptr) return;
    KEL_ASSERT(code > KEL_ERR_OK && code < KEL_ERR_LAST_ERRORCODE);
    releaseMsg(info);
    info->errorCode = code;
    Tcl_DStringInit(&info->msg);
    int length = 0;
    const char *text = obj ? Tcl_GetStringFromObj(obj, &length) : "";
    Tcl_DStringAppend(&info->msg, text, length);
}

// Publishes and then frees msg, but leaves errorCode set. A later set call can still release msg
// again, while a second report would publish the same message with an empty parameter.
void Kel_ErrorInfoReport(Tcl_Interp *interp, Kel_ErrorInfo *info) noexcept {
    if (info == nullptr) return;
    KEL_ASSERT(info->errorCode < KEL_ERR_LAST_ERRORCODE);
    if (info->errorCode == KEL_ERR_OK) {
        /* Nothing was set: msg was never initialised, nothing to publish. */
        return;
    }
    if (interp != nullptr) {
        // Points into msg, so the free must stay after the last use in Tcl_SetErrorCode.
        const char *param = Tcl_DStringValue(&info->msg);
        // The reset supplies an empty, unshared result object, which appending requires. It also
        // clears earlier error state, so it has to precede Tcl_SetErrorCode.
        Tcl_ResetResult(interp);
        Tcl_Obj *resultObj = Tcl_GetObjResult(interp);
        Tcl_AppendToObj(resultObj, errorMessages[info->errorCode], -1);
        Tcl_AppendToObj(resultObj, ", \"", 3);
        Tcl_AppendToObj(resultObj, param, Tcl_DStringLength(&info->msg));
        Tcl_AppendToObj(resultObj, "\"", 1);
        // Code UNKNOWN_ATTR with parameter foo gives the result: unknown attribute name, "foo".
        // The matching errorCode list is KEL, command word, option word, UNKNOWN_ATTR, foo. The
        // cast gives the variadic call the char pointer terminator it expects.
        Tcl_SetErrorCode(interp, "KEL", Kel_CmdCodeName(info->cmd), Kel_OptCodeName(info->opt),
                         errorNames[info->errorCode], param, static_cast<char *>(nullptr));
    }
    // Runs for a null interp too, so the text is released even when nobody receives the message.
    Tcl_DStringFree(&info->msg);
}

// Returns TCL_ERROR in every case, so a failing caller can report and return in one statement.
// Without an info the error is still published, under the unknown command and no option.
int Kel_ErrorInfoSetAndReport(Tcl_Interp *interp, Kel_ErrorInfo *info, Kel_ErrorCode code,
                              const char *text) noexcept {
    if (info == nullptr) {
        Kel_ReportError(interp, KEL_CMD_UNKNOWN, KEL_OPT_NONE, code, text);
    } else {
        Kel_ErrorInfoSetError(info, code, text);
        Kel_ErrorInfoReport(interp, info);
    }
    return TCL_ERROR;
}

int Kel_ErrorInfoSetAndReportObj(Tcl_Interp *interp, Kel_ErrorInfo *info, Kel_ErrorCode code,
                                 Tcl_Obj *obj) noexcept {
    if (info == nullptr) {
        Kel_ReportErrorObj(interp, KEL_CMD_UNKNOWN, KEL_OPT_NONE, code, obj);
    } else {
        Kel_ErrorInfoSetErrorObj(info, code, obj);
        Kel_ErrorInfoReport(interp, info);
    }
    return TCL_ERROR;
}

// Reporting to a null interp skips publishing and leaves just the release of msg; on a record with
// no error it does nothing.
void Kel_ErrorInfoDiscard(Kel_ErrorInfo *info) noexcept {
    Kel_ErrorInfoReport(nullptr, info);
}

void Kel_ReportError(Tcl_Interp *interp, Kel_CmdCode cmd, Kel_OptCode opt, Kel_ErrorCode code,
                     const char *text) noexcept {
    // Leaving before the record is built avoids copying text that would be thrown away.
    if (interp == nullptr) return;
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, cmd, opt);
    Kel_ErrorInfoSetError(&info, code, text);
    Kel_ErrorInfoReport(interp, &info);
}

void Kel_ReportErrorObj(Tcl_Interp *interp, Kel_CmdCode cmd, Kel_OptCode opt, Kel_ErrorCode code,
                        Tcl_Obj *obj) noexcept {
    // With no interp the object is not even asked for its string, so no string form gets generated
    // for nothing.
    if (interp == nullptr) return;
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, cmd, opt);
    Kel_ErrorInfoSetErrorObj(&info, code, obj);
    Kel_ErrorInfoReport(interp, &info);
}

// A null info yields an empty string rather than null, so the result can be used as text directly.
const char *Kel_ErrorInfoCommandName(const Kel_ErrorInfo *info) noexcept {
    return info ? Kel_CmdCodeName(info->cmd) : "";
}

const char *Kel_ErrorInfoOptionName(const Kel_ErrorInfo *info) noexcept {
    return info ? Kel_OptCodeName(info->opt) : "";
}

// Returns a pointer into constant storage: it stays valid for the whole run and must not be freed.
// The code is used as an index directly, so the caller must keep it in range.
const char *Kel_CmdCodeName(int cmd) noexcept {
    KEL_ASSERT(cmd >= 0 && cmd < KEL_CMD_LAST_CMDCODE);
    return cmdNames[cmd];
}

const char *Kel_OptCodeName(int opt) noexcept {
    KEL_ASSERT(opt >= 0 && opt < KEL_OPT_LAST_OPTCODE);
    return optNames[opt];
}

const char *Kel_ErrorCodeName(int code) noexcept {
    KEL_ASSERT(code >= 0 && code < KEL_ERR_LAST_ERRORCODE);
    return errorNames[code];
}

const char *Kel_ErrorCodeMessage(int code) noexcept {
    KEL_ASSERT(code >= 0 && code < KEL_ERR_LAST_ERRORCODE);
    return errorMessages[code];
}

/* A multiply-and-mix hash over 8-byte words (in the manner of wyhash/mum
 * hashes): each word is multiplied in with a 128-bit product folded back,
 * and the tail is loaded as a partial word together with the length. */
static inline uint64_t mulFold(uint64_t a, uint64_t b) noexcept {
    // Widening one operand first keeps the upper 64 bits of the product. With a = 2^63 and b = 4
    // the product is 2^65: the low half is 0, the high half 2, and the fold returns 2. A zero
    // operand always folds to 0.
    __uint128_t r = static_cast<__uint128_t>(a) * b;
    return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

// Words are loaded in the machine's byte order, so values can differ between platforms and should
// not be stored or exchanged. With length 0 data is never read and the result is the mix of k0.
uint64_t Kel_HashBytes(const void *data, size_t length) noexcept {
    constexpr uint64_t k0 = 0xa0761d6478bd642fULL;
    constexpr uint64_t k1 = 0xe7037ed1a0b428dbULL;
    constexpr uint64_t k2 = 0x8ebc6af09c88c6e3ULL;
    const unsigned char *p = static_cast<const unsigned char *>(data);
    // Seeding with the length separates inputs whose zero-padded tails match, such as "a" and "a"
    // followed by a zero byte. The unsigned product simply wraps.
    uint64_t h = k0 ^ (static_cast<uint64_t>(length) * k1);
    size_t n = length;
    // A 20-byte input takes two rounds here and leaves n = 4 for the tail.
    while (n >= 8) {
        uint64_t w;
        // memcpy permits a load from any alignment, which a cast to a uint64_t pointer would not.
        std::memcpy(&w, p, 8);
        // When h equals w the fold yields 0; adding k2 restarts the state from a non-zero
        // constant.
        h = mulFold(h ^ w, k1) + k2;
        p += 8;
        n -= 8;
    }
    if (n > 0) {
        // Must be cleared first, because the copy fills just 1 to 7 bytes and the rest would
        // otherwise be indeterminate.
        uint64_t w = 0;
        std::memcpy(&w, p, n);
        // The shift puts the tail size in the top byte, which on a little-endian machine the at
        // most 7 tail bytes leave free.
        h = mulFold(h ^ w ^ (static_cast<uint64_t>(n) << 56), k2) + k1;
    }
    return Kel_HashMix64(h);
}
