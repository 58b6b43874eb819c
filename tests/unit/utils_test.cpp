// utils_test.cpp -- Error reporting (result text and errorCode list), the
// vocabularies, and the byte hash.
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>

#include "kel_cmd.h"
#include "kel_unit.h"
#include "kel_utils.h"

namespace {

// Splits the interpreter's error code into its words, so a test can compare the whole list at
// once. The elements point into the list object, so codeObj has to stay held until the loop has
// copied their strings. A value that isn't a list gives an empty vector, which then fails the
// caller's comparison.
std::vector<std::string> errorCodeElements() {
    Kel_ObjRef codeObj(kelUnitErrorCodeObj());
    std::vector<std::string> out;
    Tcl_Size elemc;
    Tcl_Obj **elemv;
    if (Tcl_ListObjGetElements(nullptr, codeObj.get(), &elemc, &elemv) != TCL_OK) return out;
    for (int i = 0; i < elemc; ++i) out.emplace_back(Tcl_GetString(elemv[i]));
    return out;
}

TEST(ErrorReport, ResultAndErrorCodeForm) {
    // Each row pairs the inputs of one report with the exact text and list expected. The first row
    // gives the message, a comma and the quoted parameter as the result, and KEL, tuple, rename,
    // UNKNOWN_ATTR, b as the error code. An empty parameter still fills the fifth element, and the
    // row with an unbalanced brace, quote and backslash comes back intact only if the list is
    // properly quoted.
    struct Case {
        Kel_CmdCode cmd;
        Kel_OptCode opt;
        Kel_ErrorCode code;
        std::string param, result;
        std::vector<std::string> errorCode;
    } cases[] = {
        {KEL_CMD_TUPLE,
         KEL_OPT_RENAME,
         KEL_ERR_UNKNOWN_ATTR,
         "b",
         "unknown attribute name, \"b\"",
         {"KEL", "tuple", "rename", "UNKNOWN_ATTR", "b"}},
        {KEL_CMD_UNKNOWN,
         KEL_OPT_NONE,
         KEL_ERR_BAD_TYPE,
         "",
         "unknown data type, \"\"",
         {"KEL", "unknown command", "NONE", "BAD_TYPE", ""}},
        {KEL_CMD_TUPLE,
         KEL_OPT_UPDATE,
         KEL_ERR_BAD_PAIRS_LIST,
         "for attribute name / attribute value arguments",
         "bad list of pairs, \"for attribute name / attribute value arguments\"",
         {"KEL", "tuple", "update", "BAD_PAIRS_LIST",
          "for attribute name / attribute value arguments"}},
        {KEL_CMD_SETFROMANY,
         KEL_OPT_NONE,
         KEL_ERR_FORMAT_ERR,
         "{a \"b} \\ [x]",
         "bad value format, \"{a \"b} \\ [x]\"",
         {"KEL", "setfromany", "NONE", "FORMAT_ERR", "{a \"b} \\ [x]"}},
        {KEL_CMD_RELVAR,
         KEL_OPT_WRAP,
         KEL_ERR_INTERNAL_ERROR,
         "x",
         "serious internal error, \"x\"",
         {"KEL", "relvar", "wrap", "INTERNAL_ERROR", "x"}},
        {KEL_CMD_UPDATEFROMOBJ,
         KEL_OPT_ARRAY,
         KEL_ERR_BAD_TRANS_OP,
         "a",
         "operation is not allowed during \"eval\" command, \"a\"",
         {"KEL", "updatefromobj", "array", "BAD_TRANS_OP", "a"}},
    };
    Tcl_Interp *interp = kelUnitInterp();
    for (const Case &c : cases) {
        // The planted text makes sure the report replaces an existing result instead of appending
        // to it.
        Tcl_SetObjResult(interp, kelUnitObj("left by a lower layer"));
        Kel_ErrorInfo info;
        Kel_ErrorInfoInit(&info, c.cmd, c.opt);
        Kel_ErrorInfoSetError(&info, c.code, c.param.c_str());
        Kel_ErrorInfoReport(interp, &info);
        EXPECT_EQ(kelUnitResult(), c.result);
        EXPECT_EQ(errorCodeElements(), c.errorCode);
        // The one-shot forms give the same.
        Kel_ObjRef param(kelUnitObj(c.param.c_str())); /* borrowed by the report */
        Kel_ReportErrorObj(interp, c.cmd, c.opt, c.code, param.get());
        EXPECT_EQ(kelUnitResult(), c.result);
        EXPECT_EQ(errorCodeElements(), c.errorCode);
    }
}

TEST(ErrorReport, NullInterpDiscardsAndLeavesInterpAlone) {
    Tcl_Interp *interp = kelUnitInterp();
    Tcl_SetObjResult(interp, kelUnitObj("untouched"));
    // Tcl_SetErrorCode takes a variable argument list ended by a null; the cast gives that null
    // the char pointer type the call reads.
    Tcl_SetErrorCode(interp, "PRIOR", "CODE", static_cast<char *>(nullptr));
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_RELATION, KEL_OPT_JOIN);
    // A parameter longer than a DString's static space, so that a missed
    // release shows up under the leak checker.
    std::string longText(1000, 'x');
    Kel_ErrorInfoSetError(&info, KEL_ERR_DUPLICATE_ATTR, longText.c_str());
    Kel_ErrorInfoReport(nullptr, &info);
    EXPECT_EQ(kelUnitResult(), "untouched");
    EXPECT_EQ(errorCodeElements(), (std::vector<std::string>{"PRIOR", "CODE"}));
    Kel_ReportError(nullptr, KEL_CMD_TUPLE, KEL_OPT_NONE, KEL_ERR_BAD_VALUE, "v");
    EXPECT_EQ(kelUnitResult(), "untouched");

    // Set again after a discard, then report: only the latest error shows.
    Kel_ErrorInfoSetError(&info, KEL_ERR_UNKNOWN_ATTR, longText.c_str());
    // This second error is set with no report in between, so it must replace both the code and the
    // 1000-character parameter, leaving just "Int".
    Kel_ErrorInfoSetError(&info, KEL_ERR_BAD_TYPE, "Int");
    Kel_ErrorInfoReport(interp, &info);
    EXPECT_EQ(kelUnitResult(), "unknown data type, \"Int\"");
    EXPECT_EQ(info.errorCode, KEL_ERR_BAD_TYPE) << "the code stays readable after the report";
    // Command and option come from the one Init call above; setting new errors and reporting them
    // leave both in place.
    EXPECT_STREQ(Kel_ErrorInfoCommandName(&info), "relation");
    EXPECT_STREQ(Kel_ErrorInfoOptionName(&info), "join");

    // Null records are accepted everywhere.
    Kel_ErrorInfoInit(nullptr, KEL_CMD_TUPLE, KEL_OPT_NONE);
    Kel_ErrorInfoSetError(nullptr, KEL_ERR_BAD_TYPE, "x");
    Kel_ErrorInfoReport(interp, nullptr);
    EXPECT_EQ(kelUnitResult(), "unknown data type, \"Int\"");
}

// Counts Tcl gives as a Tcl_Size reach kel's int counts only through the
// checked conversion: a count beyond 2^31-1 (Tcl 9's lists can be that
// long) is refused, never narrowed, and reported as a Tcl error that the
// command procedure names.
TEST(CountLimit, CountsBeyondIntAreRefusedAndReported) {
    // No real count is negative, so -7 shows whether the target was written.
    int count = -7;
    EXPECT_TRUE(Kel_CountFits(0, &count));
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(Kel_CountFits(INT_MAX, &count));
    EXPECT_EQ(count, INT_MAX);
#if TCL_MAJOR_VERSION >= 9
    // Cut to 32 bits, INT_MAX + 1 turns negative, but UINT_MAX + 1 becomes 0 and UINT_MAX + 5
    // becomes 4. Those two would look like valid counts to a check made after narrowing, so the
    // comparison has to use the full width.
    for (Tcl_Size n : {static_cast<Tcl_Size>(INT_MAX) + 1, static_cast<Tcl_Size>(UINT_MAX) + 1,
                       static_cast<Tcl_Size>(UINT_MAX) + 5, TCL_SIZE_MAX}) {
        count = -7;
        EXPECT_FALSE(Kel_CountFits(n, &count)) << n;
        EXPECT_EQ(count, -7) << "a refused count leaves the target alone";
    }
#endif
    Tcl_Interp *interp = kelUnitInterp();
    // 2147483648 is INT_MAX + 1, the smallest count that is refused. The reporter isn't told a
    // command or option, so the error code first carries the placeholders "unknown command" and
    // "NONE".
    EXPECT_EQ(Kel_ReportTooManyElements(interp, 2147483648LL), TCL_ERROR);
    EXPECT_EQ(kelUnitResult(), "too many elements, \"2147483648\"");
    EXPECT_EQ(errorCodeElements(), (std::vector<std::string>{"KEL", "unknown command", "NONE",
                                                             "TOO_MANY_ELEMENTS", "2147483648"}));
    // Rewrites the second and third elements of the error code already in the interpreter and
    // keeps the rest, so it has to follow the report it puts a name to.
    Kel_ErrorCodeOwn(interp, "relation", "fromlist");
    EXPECT_EQ(errorCodeElements(), (std::vector<std::string>{"KEL", "relation", "fromlist",
                                                             "TOO_MANY_ELEMENTS", "2147483648"}));
    // Null interp: nothing reported, still a failure.
    Tcl_SetObjResult(interp, kelUnitObj("untouched"));
    EXPECT_EQ(Kel_ReportTooManyElements(nullptr, 2147483648LL), TCL_ERROR);
    EXPECT_EQ(kelUnitResult(), "untouched");
}

TEST(CountLimit, ListElementsAsIntCount) {
    Tcl_Interp *interp = kelUnitInterp();
    Kel_ObjRef listObj(kelUnitObj("a {b c} {}"));
    int count = -1;
    Tcl_Obj **elemv = nullptr;
    // An assertion that stops the test, because elemv is indexed below and is only usable after a
    // successful call with three elements.
    ASSERT_EQ(Kel_ListObjGetElements(interp, listObj.get(), &count, &elemv), TCL_OK);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(Tcl_GetString(elemv[1]), "b c");
    EXPECT_STREQ(Tcl_GetString(elemv[2]), "");
    // Not a list: Tcl's own error, the count untouched.
    Kel_ObjRef badObj(kelUnitObj("a {b"));
    // Reset so that the 3 from the first call can't be mistaken for a write by the failing one.
    count = -1;
    EXPECT_EQ(Kel_ListObjGetElements(interp, badObj.get(), &count, &elemv), TCL_ERROR);
    EXPECT_EQ(count, -1);
    EXPECT_NE(kelUnitResult().find("unmatched open brace"), std::string::npos) << kelUnitResult();
    Tcl_SetObjResult(interp, kelUnitObj("untouched"));
    EXPECT_EQ(Kel_ListObjGetElements(nullptr, badObj.get(), &count, &elemv), TCL_ERROR);
    EXPECT_EQ(kelUnitResult(), "untouched");
}

// Pins the words of chosen codes, so a name table that slips out of step with its enum shows up
// here.
TEST(ErrorReport, VocabularyEnds) {
    EXPECT_STREQ(Kel_CmdCodeName(KEL_CMD_UNKNOWN), "unknown command");
    EXPECT_STREQ(Kel_CmdCodeName(KEL_CMD_UPDATEFROMOBJ), "updatefromobj");
    EXPECT_STREQ(Kel_OptCodeName(KEL_OPT_NONE), "NONE");
    EXPECT_STREQ(Kel_OptCodeName(KEL_OPT_TCLOSE), "tclose");
    EXPECT_STREQ(Kel_OptCodeName(KEL_OPT_WRAP), "wrap");
    // The words tell the codes apart: errorCode carries words, not codes.
    std::set<std::string> optWords, errorWords;
    // The LAST constants serve as counts: valid codes run from 0 to one below them. A set drops
    // duplicates, so its size matches the count only when no two codes share a word.
    for (int opt = 0; opt < KEL_OPT_LAST_OPTCODE; ++opt) optWords.insert(Kel_OptCodeName(opt));
    for (int code = 0; code < KEL_ERR_LAST_ERRORCODE; ++code) {
        errorWords.insert(Kel_ErrorCodeName(code));
        EXPECT_STRNE(Kel_ErrorCodeMessage(code), "") << Kel_ErrorCodeName(code);
    }
    EXPECT_EQ(optWords.size(), static_cast<size_t>(KEL_OPT_LAST_OPTCODE));
    EXPECT_EQ(errorWords.size(), static_cast<size_t>(KEL_ERR_LAST_ERRORCODE));
    EXPECT_STREQ(Kel_ErrorCodeName(KEL_ERR_OK), "OK");
    EXPECT_STREQ(Kel_ErrorCodeMessage(KEL_ERR_OK), "no error");
    EXPECT_STREQ(Kel_ErrorCodeName(KEL_ERR_ONGOING_MODIFICATION), "ONGOING_MODIFICATION");
    EXPECT_STREQ(Kel_ErrorCodeMessage(KEL_ERR_BAD_TRANS_OP),
                 "operation is not allowed during \"eval\" command");
}

using ErrorReportDeathTest = ::testing::Test;

TEST(ErrorReportDeathTest, CodeOutOfRangePanics) {
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_TUPLE, KEL_OPT_NONE);
    // Written straight into the record, since this value is one past the last valid code.
    // EXPECT_DEATH runs the report in a child process, so the panic doesn't end the test run, and
    // matches the text against its error output.
    info.errorCode = KEL_ERR_LAST_ERRORCODE;
    EXPECT_DEATH(Kel_ErrorInfoReport(kelUnitInterp(), &info),
                 "info->errorCode < KEL_ERR_LAST_ERRORCODE");
}

// The dispatch tables' sortedness check, evaluated by the compiler.
struct Row {
    // The sort key; a null here marks the terminating row.
    const char *name;
    int value;
};
// "a" precedes "ab" as its prefix, and "ab" precedes "b" on the first byte. "\xc3" comes last
// because it counts as 195; as a signed char it would be -61 and sort before "a".
constexpr Row sortedRows[] = {{"a", 0}, {"ab", 1}, {"b", 2}, {"\xc3", 3}, {nullptr, 0}};
constexpr Row unsortedRows[] = {{"b", 0}, {"a", 1}, {nullptr, 0}};
constexpr Row repeatedRows[] = {{"a", 0}, {"a", 1}, {nullptr, 0}};
// The names are in order, so the missing null row is the sole reason for refusal.
constexpr Row unterminatedRows[] = {{"a", 0}, {"b", 1}};
// A scan that stopped at the first null would accept this table and never see "b".
constexpr Row earlyNullRows[] = {{"a", 0}, {nullptr, 0}, {"b", 1}, {nullptr, 0}};
constexpr Row onlyTerminator[] = {{nullptr, 0}};
static_assert(kelTableIsSorted(sortedRows), "byte order, prefixes first");
static_assert(!kelTableIsSorted(unsortedRows), "out of order");
static_assert(!kelTableIsSorted(repeatedRows), "a repeated name is not strictly sorted");
static_assert(!kelTableIsSorted(unterminatedRows), "the null row must end the table");
static_assert(!kelTableIsSorted(earlyNullRows), "only the last row may be null");
static_assert(kelTableIsSorted(onlyTerminator), "an empty table");
static_assert(kelConstStrCmp("B", "a") < 0 && kelConstStrCmp("\xff", "a") > 0,
              "unsigned byte order");

TEST(Hashing, BytesDependOnEveryByteAndLength) {
    const char zeros[16] = {0};
    std::set<uint64_t> seen;
    // The contents are identical at each length, so length alone can separate the hashes. Lengths
    // 0 to 16 make 17 values, the empty input included.
    for (size_t n = 0; n <= 16; ++n) seen.insert(Kel_HashBytes(zeros, n));
    EXPECT_EQ(seen.size(), 17u) << "runs of zero bytes of different lengths must differ";

    // The 23 letters and the terminating zero fill all 24 bytes, so sizeof covers the zero too and
    // the loop flips it as well.
    char buf[24] = "abcdefghijklmnopqrstuvw";
    uint64_t base = Kel_HashBytes(buf, sizeof buf);
    for (size_t i = 0; i < sizeof buf; ++i) {
        // Flips the lowest bit; the same operation after the check restores it, so each pass
        // differs from the base input in exactly one byte.
        buf[i] ^= 1;
        EXPECT_NE(Kel_HashBytes(buf, sizeof buf), base) << "byte " << i;
        buf[i] ^= 1;
    }
    EXPECT_EQ(Kel_HashBytes(buf, sizeof buf), base);
}

TEST(Hashing, FoldedDecimalStringsSpreadOverLowBits) {
    // Tcl picks buckets from the low bits: 100000 decimal strings must give
    // (almost) as many distinct low-20-bit buckets as a random function.
    std::set<unsigned int> hashes;
    std::set<unsigned int> lowBits;
    for (int i = 0; i < 100000; ++i) {
        std::string s = std::to_string(i);
        unsigned int h = Kel_HashFold(Kel_HashBytes(s.data(), s.size()));
        hashes.insert(h);
        // The mask keeps 20 bits, which is 1048576 possible buckets.
        lowBits.insert(h & 0xfffff);
    }
    // Allows ten collisions in the full folded value; a random 32-bit function would give about
    // one.
    EXPECT_GE(hashes.size(), 99990u);
    EXPECT_GE(lowBits.size(), 90000u);  // a random function gives about 95400
}

TEST(RaiiHelpers, ObjRefAndOnExit) {
    Tcl_Obj *obj = kelUnitObj("held");
    {
        Kel_ObjRef hold(obj);
        EXPECT_EQ(obj->refCount, 1);
        Kel_ObjRef copy(hold);
        EXPECT_EQ(obj->refCount, 2);
        // Moving hands over the reference without touching the count, and leaves the source null
        // so that its destructor releases nothing.
        Kel_ObjRef moved(std::move(copy));
        EXPECT_EQ(obj->refCount, 2);
        EXPECT_EQ(copy.get(), nullptr);
        // Raises the count to 3. At the end of the scope hold and moved each release one, leaving
        // 1; without this extra reference the object would be freed there and the check below
        // would read freed memory.
        Tcl_IncrRefCount(obj);  // keep it past the scope
    }
    EXPECT_EQ(obj->refCount, 1);
    Tcl_DecrRefCount(obj);

    int runs = 0;
    {
        Kel_OnExit guard([&runs] { ++runs; });
    }
    {
        Kel_OnExit guard([&runs] { ++runs; });
        // A dismissed guard skips its action, so of the two blocks only the first adds to runs.
        guard.dismiss();
    }
    EXPECT_EQ(runs, 1);
}

}  // namespace
