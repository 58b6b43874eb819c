/*
 * kel_utils.cpp -- The error vocabulary of kel, error reporting, the byte
 * hash, and list elements read in place.
 */
#include "kel_utils.h"

#include <cstdio>
#include <iterator>

#include "kel_fastpath.h"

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
#define KEL_X(code, word) word,
    KEL_COMMAND_WORDS(KEL_X)
#undef KEL_X
};
// Only the count is checked here, not the order: two swapped words would still compile and
// mislabel commands, so a new word must sit at the position of its enum value.
static_assert(std::size(cmdNames) == KEL_CMD_LAST_CMDCODE, "one word per command code");

static constexpr const char *optNames[] = {
#define KEL_X(code, word) word,
    KEL_OPTION_WORDS(KEL_X)
#undef KEL_X
};
static_assert(std::size(optNames) == KEL_OPT_LAST_OPTCODE, "one word per option code");

static constexpr const char *errorNames[] = {
#define KEL_X(name, message) #name,
    KEL_ERROR_CODES(KEL_X)
#undef KEL_X
};
static_assert(std::size(errorNames) == KEL_ERR_LAST_ERRORCODE, "one name per error code");

static constexpr const char *errorMessages[] = {
#define KEL_X(name, message) message,
    KEL_ERROR_CODES(KEL_X)
#undef KEL_X
};
static_assert(std::size(errorMessages) == KEL_ERR_LAST_ERRORCODE, "one message per error code");

/* Releases msg when a SetError initialised it. Tcl_DStringFree leaves the
 * string empty and valid, so a second release is harmless. */
static void releaseMsg(Kel_ErrorInfo *info) noexcept {
    if (info->errorCode != KEL_ERR_OK) Tcl_DStringFree(&info->msg);
    for (Tcl_Obj **slot : {&info->attrObj, &info->whereObj}) {
        if (*slot != nullptr) {
            Tcl_DecrRefCount(*slot);
            *slot = nullptr;
        }
    }
}

void Kel_ErrorInfoInit(Kel_ErrorInfo *info, Kel_CmdCode cmd, Kel_OptCode opt) noexcept {
    if (info == nullptr) return;
    KEL_ASSERT(cmd >= 0 && cmd < KEL_CMD_LAST_CMDCODE);
    KEL_ASSERT(opt >= 0 && opt < KEL_OPT_LAST_OPTCODE);
    info->cmd = cmd;
    info->opt = opt;
    info->errorCode = KEL_ERR_OK;
    info->tupleIndex = 0;
    info->tupleCount = 0;
    info->attrObj = nullptr;
    info->whereObj = nullptr;
}

/* Replaces *slot by obj, holding one reference to it. */
static void holdIn(Tcl_Obj **slot, Tcl_Obj *obj) noexcept {
    Tcl_IncrRefCount(obj);
    if (*slot != nullptr) Tcl_DecrRefCount(*slot);
    *slot = obj;
}

void Kel_ErrorInfoSetAttribute(Kel_ErrorInfo *info, const char *name, const char *type) noexcept {
    if (info == nullptr || info->errorCode == KEL_ERR_OK) return;
    holdIn(&info->attrObj, Tcl_NewStringObj(name, -1));
    Tcl_Obj *where = Tcl_NewStringObj("attribute ", -1);
    Kel_AppendQuoted(where, name);
    Tcl_AppendStringsToObj(where, " of type ", type, static_cast<char *>(nullptr));
    holdIn(&info->whereObj, where);
}

void Kel_ErrorInfoSetWhere(Kel_ErrorInfo *info, Tcl_Obj *whereObj) noexcept {
    Kel_ObjRef hold(whereObj); /* frees a new object that is not kept */
    if (info == nullptr || info->errorCode == KEL_ERR_OK) return;
    holdIn(&info->whereObj, whereObj);
}

void Kel_AppendQuoted(Tcl_Obj *obj, const char *text) noexcept {
    Tcl_AppendStringsToObj(obj, "\"", text, "\"", static_cast<char *>(nullptr));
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

void Kel_ErrorInfoSetErrorObj(Kel_ErrorInfo *info, Kel_ErrorCode code, Tcl_Obj *obj) noexcept {
    if (info == nullptr) return;
    KEL_ASSERT(code > KEL_ERR_OK && code < KEL_ERR_LAST_ERRORCODE);
    releaseMsg(info);
    info->errorCode = code;
    Tcl_DStringInit(&info->msg);
    Tcl_Size length = 0;
    const char *text = obj ? Tcl_GetStringFromObj(obj, &length) : "";
    Tcl_DStringAppend(&info->msg, text, length);
}

void Kel_ErrorInfoReport(Tcl_Interp *interp, Kel_ErrorInfo *info) noexcept {
    if (info == nullptr) return;
    KEL_ASSERT(info->errorCode < KEL_ERR_LAST_ERRORCODE);
    if (info->errorCode == KEL_ERR_OK) {
        /* Nothing was set: msg was never initialised, nothing to publish. */
        return;
    }
    if (interp != nullptr) {
        const char *param = Tcl_DStringValue(&info->msg);
        Tcl_ResetResult(interp);
        Tcl_Obj *resultObj = Tcl_GetObjResult(interp);
        Tcl_AppendToObj(resultObj, errorMessages[info->errorCode], -1);
        Tcl_AppendToObj(resultObj, ", \"", 3);
        Tcl_AppendToObj(resultObj, param, Tcl_DStringLength(&info->msg));
        Tcl_AppendToObj(resultObj, "\"", 1);
        Tcl_Obj *codeElems[] = {
            Tcl_NewStringObj("KEL", 3),
            Tcl_NewStringObj(Kel_CmdCodeName(info->cmd), -1),
            Tcl_NewStringObj(Kel_OptCodeName(info->opt), -1),
            Tcl_NewStringObj(errorNames[info->errorCode], -1),
            info->attrObj,
            Tcl_NewStringObj(param, Tcl_DStringLength(&info->msg)),
        };
        if (info->attrObj == nullptr) codeElems[4] = codeElems[5];
        Tcl_SetObjErrorCode(interp, Tcl_NewListObj(info->attrObj != nullptr ? 6 : 5, codeElems));
        /* Where the error is: the attribute and the tuple, as a line of
         * errorInfo below the message. */
        if (info->whereObj != nullptr || info->tupleIndex > 0) {
            Tcl_Obj *where = Tcl_NewStringObj("\n    (", -1);
            Kel_ObjRef whereHold(where);
            if (info->whereObj != nullptr) Tcl_AppendObjToObj(where, info->whereObj);
            if (info->tupleIndex > 0) {
                Tcl_AppendPrintfToObj(where, "%stuple %d of %d",
                                      info->whereObj != nullptr ? ", " : "", info->tupleIndex,
                                      info->tupleCount);
            }
            Tcl_AppendToObj(where, ")", 1);
            Tcl_AddObjErrorInfo(interp, Tcl_GetString(where), -1);
        }
    }
    releaseMsg(info);
}

/* The words of errorCode that say no command was known where the error
 * arose. */
static bool isPlaceholderCommand(const char *word) noexcept {
    return std::strcmp(word, cmdNames[KEL_CMD_UNKNOWN]) == 0 ||
           std::strcmp(word, cmdNames[KEL_CMD_SETFROMANY]) == 0 ||
           std::strcmp(word, cmdNames[KEL_CMD_UPDATEFROMOBJ]) == 0;
}

void Kel_ErrorCodeOwn(Tcl_Interp *interp, const char *cmdWord, const char *optWord) noexcept {
    Kel_ObjRef options(Tcl_GetReturnOptions(interp, TCL_ERROR));
    Tcl_Obj *keyObj = Tcl_NewStringObj("-errorcode", -1);
    Kel_ObjRef keyHold(keyObj);
    Tcl_Obj *codeObj = nullptr;
    if (Tcl_DictObjGet(nullptr, options.get(), keyObj, &codeObj) != TCL_OK || codeObj == nullptr) {
        return;
    }
    Tcl_Size elemc;
    Tcl_Obj **elemv;
    if (Tcl_ListObjGetElements(nullptr, codeObj, &elemc, &elemv) != TCL_OK || elemc < 4 ||
        std::strcmp(Tcl_GetString(elemv[0]), "KEL") != 0) {
        return;
    }
    if (!isPlaceholderCommand(Tcl_GetString(elemv[1])) &&
        std::strcmp(Tcl_GetString(elemv[2]), optNames[KEL_OPT_NONE]) != 0) {
        return;
    }
    Tcl_Obj *owned = Tcl_NewListObj(elemc, elemv);
    Tcl_Obj *words[] = {Tcl_NewStringObj(cmdWord, -1), Tcl_NewStringObj(optWord, -1)};
    (void)Tcl_ListObjReplace(nullptr, owned, 1, 2, 2, words);
    Tcl_SetObjErrorCode(interp, owned);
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

int Kel_ReportTooManyElements(Tcl_Interp *interp, long long n) noexcept {
    char text[32];
    std::snprintf(text, sizeof(text), "%lld", n);
    Kel_ReportError(interp, KEL_CMD_UNKNOWN, KEL_OPT_NONE, KEL_ERR_TOO_MANY_ELEMENTS, text);
    return TCL_ERROR;
}

int Kel_ListObjGetElements(Tcl_Interp *interp, Tcl_Obj *listObj, int *countPtr,
                           Tcl_Obj ***elemvPtr) noexcept {
    Tcl_Size elemc;
    Tcl_Obj **elemv;
    if (Tcl_ListObjGetElements(interp, listObj, &elemc, &elemv) != TCL_OK) return TCL_ERROR;
    if (!Kel_CountFits(elemc, countPtr)) return Kel_ReportTooManyElements(interp, elemc);
    *elemvPtr = elemv;
    return TCL_OK;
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

static Kel_TclTypes tclTypesFromValues() noexcept {
    Kel_TclTypes types;
    auto typeOf = [](Tcl_Obj *obj) {
        Tcl_IncrRefCount(obj);
        const Tcl_ObjType *type = obj->typePtr;
        Tcl_DecrRefCount(obj);
        return type;
    };
    types.intType = typeOf(Tcl_NewWideIntObj(1));
    const Tcl_ObjType *wide = Tcl_GetObjType("wideInt");
    types.wideType = wide != nullptr ? wide : types.intType;
    types.doubleType = typeOf(Tcl_NewDoubleObj(0.5));
    static const unsigned char byte = 1;
    types.byteArrayType = typeOf(Tcl_NewByteArrayObj(&byte, 1));
    Tcl_UniChar ch = 0xe9;
    types.stringType = typeOf(Tcl_NewUnicodeObj(&ch, 1));
    Tcl_Obj *one = Tcl_NewWideIntObj(1);
    types.listType = typeOf(Tcl_NewListObj(1, &one));
    /* A bignum: what the parse of an integer beyond 64 bits leaves. */
    Tcl_Obj *big = Tcl_NewStringObj("18446744073709551616", -1);
    Tcl_IncrRefCount(big);
#if TCL_MAJOR_VERSION >= 9
    void *number;
    int numberType;
    (void)Tcl_GetNumberFromObj(nullptr, big, &number, &numberType);
    types.bignumType = big->typePtr;
#else
    types.bignumType = Tcl_GetObjType("bignum");
#endif
    Tcl_DecrRefCount(big);
    return types;
}

const Kel_TclTypes *Kel_TclTypesGet() noexcept {
    static const Kel_TclTypes types = tclTypesFromValues();
    return &types;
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

/* ---------------------------------------------------------------------
 * List elements read in place
 * --------------------------------------------------------------------- */

/* Below this length a string is read by counting braces alone; above the
 * maximum too, since the index (4 bytes a byte) would not be allocated. */
static constexpr int listIndexMinLength = 4096;
static constexpr int listIndexMaxLength = 1 << 28;

struct Kel_ListText {
    const char *base; /* the string */
    int length;       /* its length */
    int *match;       /* offset of the brace closing each '{', -1; null until built */
    int64_t counted;  /* bytes counted while looking for closing braces */
};

/* Tcl's list white space: blank, \t, \n, \v, \f and \r. */
static inline bool isListSpace(char c) noexcept {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

/* One pass over the whole string with the brace rules of a braced list
 * element (a backslash hides the byte after it): the open braces still
 * waiting are chained through the array itself. */
static void buildBraceIndex(Kel_ListText *text) noexcept {
    int n = text->length;
    int *match = static_cast<int *>(Kel_Alloc(sizeof(int) * (n > 0 ? n : 1)));
    int top = -1;
    const char *s = text->base;
    for (int i = 0; i < n; ++i) {
        char c = s[i];
        if (c == '\\') {
            ++i;
        } else if (c == '{') {
            match[i] = top;
            top = i;
        } else if (c == '}' && top >= 0) {
            int next = match[top];
            match[top] = i;
            top = next;
        }
    }
    while (top >= 0) {
        int next = match[top];
        match[top] = -1;
        top = next;
    }
    text->match = match;
}

/* The brace closing the one at open, before end; null when there is none
 * (an unmatched brace: Tcl's parse gives the message). */
static const char *closingBrace(Kel_ListText *text, const char *open, const char *end) noexcept {
    if (text != nullptr && text->match != nullptr) {
        int m = text->match[open - text->base];
        const char *close = m < 0 ? nullptr : text->base + m;
        return close != nullptr && close < end ? close : nullptr;
    }
    int depth = 0;
    const char *p = open;
    for (; p < end; ++p) {
        char c = *p;
        if (c == '\\') {
            ++p;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}' && --depth == 0) {
            break;
        }
    }
    if (p > end) p = end; /* a backslash ended the text */
    if (text != nullptr) {
        text->counted += p - open;
        if (text->counted > 2 * static_cast<int64_t>(text->length) + listIndexMinLength &&
            text->length <= listIndexMaxLength) {
            buildBraceIndex(text);
        }
    }
    return p < end ? p : nullptr;
}

Kel_ListElements::~Kel_ListElements() {
    release();
    if (ownText_ != nullptr) {
        Kel_Free(ownText_->match);
        Kel_Free(ownText_);
    }
    if (wholeObj_ != nullptr) Tcl_DecrRefCount(wholeObj_);
}

void Kel_ListElements::release() noexcept {
    for (int i = 0; made_ != nullptr && borrowed_ == nullptr && i < count_; ++i) {
        if (made_[i] != nullptr) Tcl_DecrRefCount(made_[i]);
    }
    Kel_Free(made_);
    Kel_Free(items_);
    made_ = nullptr;
    items_ = nullptr;
    borrowed_ = nullptr;
    count_ = 0;
    capacity_ = 0;
}

/* Just past the backslash sequence at p, as far as list parsing goes: the
 * byte after the backslash, and after a newline the blanks and tabs that
 * follow it (Tcl reads them as one space). Other sequences go on with hex
 * or octal digits or the bytes of one character, none of them a brace, a
 * quote or white space, so they need not be skipped. */
static const char *afterBackslash(const char *p, const char *end) noexcept {
    const char *q = p + 1;
    if (q >= end) return end;
    if (*q++ == '\n') {
        while (q < end && (*q == ' ' || *q == '\t')) ++q;
    }
    return q;
}

/* The value of the one element whose whole text (quotes included) is
 * [first, last), as Tcl's parse gives it (backslash substitution): a new
 * object with one reference, or null when the text is not one element. */
static Tcl_Obj *elementByTcl(const char *first, const char *last) noexcept {
    Tcl_Obj *raw = Tcl_NewStringObj(first, static_cast<int>(last - first));
    Tcl_IncrRefCount(raw);
    Tcl_Size elemc;
    Tcl_Obj **elemv;
    Tcl_Obj *element = nullptr;
    if (Tcl_ListObjGetElements(nullptr, raw, &elemc, &elemv) == TCL_OK && elemc == 1) {
        element = elemv[0];
        Tcl_IncrRefCount(element);
    }
    Tcl_DecrRefCount(raw);
    return element;
}

void Kel_ListElements::append(const Kel_ListItem &item, Tcl_Obj *held) noexcept {
    if (count_ == capacity_) {
        capacity_ = capacity_ == 0 ? 8 : 2 * capacity_;
        size_t n = static_cast<size_t>(capacity_);
        items_ = static_cast<Kel_ListItem *>(Kel_Realloc(items_, sizeof(Kel_ListItem) * n));
        made_ = static_cast<Tcl_Obj **>(Kel_Realloc(made_, sizeof(Tcl_Obj *) * n));
    }
    items_[count_] = item;
    made_[count_] = held;
    ++count_;
}

/* Splits [start, start + length) like Tcl's list parse. Braced and plain
 * elements become pieces; an element with backslashes outside braces is
 * substituted by Tcl on its own text. 0 (nothing kept) on a malformed list. */
int Kel_ListElements::splitInPlace(const char *start, int length, Kel_ListText *text) noexcept {
    const char *end = start + length;
    for (const char *p = start; p < end;) {
        while (p < end && isListSpace(*p)) ++p;
        if (p == end) break;
        if (*p == '{') {
            const char *close = closingBrace(text, p, end);
            if (close == nullptr) return 0;
            if (close + 1 < end && !isListSpace(close[1])) return 0;
            append(Kel_ListItem{nullptr, p + 1, static_cast<int>(close - p - 1), text}, nullptr);
            p = close + 1;
            continue;
        }
        bool quoted = *p == '"';
        bool plain = true;
        const char *q = quoted ? p + 1 : p;
        while (q < end) {
            char c = *q;
            if (c == '\\') {
                plain = false;
                q = afterBackslash(q, end);
            } else if (quoted ? c == '"' : isListSpace(c)) {
                break;
            } else {
                ++q;
            }
        }
        const char *first = p;
        const char *last = q;
        const char *next = q;
        if (quoted) {
            if (q >= end) return 0; /* unmatched quote */
            if (q + 1 < end && !isListSpace(q[1])) return 0;
            first = p + 1;
            next = q + 1;
        }
        if (plain) {
            append(Kel_ListItem{nullptr, first, static_cast<int>(last - first), text}, nullptr);
        } else {
            Tcl_Obj *element = elementByTcl(p, next);
            if (element == nullptr) return 0;
            append(Kel_ListItemOfObj(element), element);
        }
        p = next;
    }
    return 1;
}

int Kel_ListElements::splitByTcl(Tcl_Interp *interp) noexcept {
    int elemc;
    Tcl_Obj **elemv;
    if (Kel_ListObjGetElements(interp, whole(), &elemc, &elemv) != TCL_OK) return TCL_ERROR;
    /* The list rep holds them while the item keeps it: nothing to copy. */
    borrowed_ = elemv;
    count_ = elemc;
    return TCL_OK;
}

int Kel_ListElements::split(Tcl_Interp *interp, const Kel_ListItem &item) noexcept {
    KEL_ASSERT(items_ == nullptr && borrowed_ == nullptr && count_ == 0 &&
               "Kel_ListElements::split: split twice");
    whole_ = item;
    if (!kelFastPaths.listInPlace) return splitByTcl(interp);
    if (item.obj == nullptr) {
        if (splitInPlace(item.start, item.length, item.text)) return TCL_OK;
    } else {
        /* An object that is a list already, or has no string, is Tcl's. */
        const Tcl_ObjType *listType = Kel_TclTypesGet()->listType;
        Tcl_Obj *obj = item.obj;
        /* The in-place reader's offsets are ints: a string of 2 GiB or
         * more (Tcl 9) is split by Tcl. */
        if (obj->bytes != nullptr && obj->typePtr != listType && obj->length <= INT_MAX) {
            int length = static_cast<int>(obj->length);
            Kel_ListText *text = nullptr;
            if (length >= listIndexMinLength) {
                text = static_cast<Kel_ListText *>(Kel_Alloc(sizeof(Kel_ListText)));
                *text = Kel_ListText{obj->bytes, length, nullptr, 0};
                ownText_ = text;
            }
            if (splitInPlace(obj->bytes, length, text)) return TCL_OK;
        }
    }
    /* A malformed list: Tcl's parse gives its own message. */
    release();
    return splitByTcl(interp);
}

Tcl_Obj *Kel_ListElements::obj(int i) noexcept {
    KEL_ASSERT(i >= 0 && i < count_);
    if (borrowed_ != nullptr) return borrowed_[i];
    if (items_[i].obj != nullptr) return items_[i].obj;
    if (made_[i] == nullptr) {
        made_[i] = Tcl_NewStringObj(items_[i].start, items_[i].length);
        Tcl_IncrRefCount(made_[i]);
    }
    return made_[i];
}

Tcl_Obj *Kel_ListElements::whole() noexcept {
    if (whole_.obj != nullptr) return whole_.obj;
    if (wholeObj_ == nullptr) {
        wholeObj_ = Tcl_NewStringObj(whole_.start, whole_.length);
        Tcl_IncrRefCount(wholeObj_);
    }
    return wholeObj_;
}
