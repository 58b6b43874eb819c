/*
 * listtext_test.cpp -- Lists read in place (Kel_ListElements) against
 * Tcl's own list parse, and headings and nested values parsed in place
 * against the same parse through Tcl alone, on random texts full of
 * braces, quotes, backslashes and blanks.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kel_fastpath.h"
#include "kel_tuple.h"
#include "kel_tupleheading.h"
#include "kel_tupleobj.h"
#include "kel_unit.h"

namespace {

/* Restores the in-place switch at scope exit. */
struct GeneralPathOnly {
    int saved = kelFastPaths.listInPlace;
    explicit GeneralPathOnly(bool on) { kelFastPaths.listInPlace = on ? 0 : 1; }
    ~GeneralPathOnly() { kelFastPaths.listInPlace = saved; }
};

std::string resultAndCode() {
    return kelUnitResult() + " | " + kelUnitErrorCode();
}

/* Random list texts: braced, quoted and plain elements, escapes of every
 * kind, and now and then a byte that breaks the list. */
struct TextMaker {
    std::mt19937 rng;
    bool balanced = false; /* no lone braces: the lists nest well */
    explicit TextMaker(unsigned seed) : rng(seed) {}

    int pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }
    bool chance(int percent) { return pick(100) < percent; }

    std::string blank() {
        static const char *const blanks[] = {" ", " ", "  ", "\t", "\n", " \n\t", "\r\n"};
        return blanks[pick(7)];
    }
    std::string word() {
        static const char *const parts[] = {"a",     "b",       "xy",    "\xc3\xa9", "}",    "a{",
                                            "\\{",   "\\}",     "\\ ",   "\\\"",     "\\\\", "\\n",
                                            "\\x7b", "\\u00e9", "\\173", "\\\n  x",  "q\"",  "1",
                                            "\\",    "\\t",     "{}",    "\"\""};
        std::string w;
        int n = 1 + pick(3);
        for (int i = 0; i < n; ++i) {
            int k = pick(22);
            if (balanced && (k == 4 || k == 5 || k == 18)) k = 0;
            w += parts[k];
        }
        if (w[0] == '{' || w[0] == '"') w.insert(0, "w");
        return w;
    }
    std::string quoted() {
        static const char *const parts[] = {"a",   " ",      "{", "}",    "\\\"",
                                            "\\{", "\\\n  ", "b", "\\\\", "\t"};
        std::string q = "\"";
        int n = pick(5);
        for (int i = 0; i < n; ++i) {
            int k = pick(10);
            if (balanced && (k == 2 || k == 3)) k = 0;
            q += parts[k];
        }
        return q + "\"";
    }
    std::string list(int depth) {
        std::string s = chance(30) ? blank() : "";
        int n = pick(5);
        for (int i = 0; i < n; ++i) {
            if (i > 0) s += blank();
            int kind = pick(depth > 0 ? 4 : 3);
            if (kind == 0) {
                s += word();
            } else if (kind == 1) {
                s += quoted();
            } else {
                s += "{" + (depth > 0 ? list(depth - 1) : word()) + "}";
            }
        }
        if (chance(30)) s += blank();
        return s;
    }
    std::string corrupt(std::string s) {
        static const char bytes[] = {'{', '}', '"', '\\', ' ', 'x'};
        if (s.empty() || !chance(20)) return s;
        size_t at = static_cast<size_t>(pick(static_cast<int>(s.size())));
        if (chance(50)) {
            s.insert(at, 1, bytes[pick(6)]);
        } else {
            s.erase(at, 1);
        }
        return s;
    }
};

/* Splits item in place and text by Tcl, and compares: the same failure
 * with the same message and code, or the same element strings; then the
 * same for each element, down to depth levels. */
void expectSameSplit(const Kel_ListItem &item, const std::string &text, int depth) {
    Tcl_Interp *interp = kelUnitInterp();
    Kel_ListElements elements;
    Tcl_ResetResult(interp);
    int inPlace = elements.split(interp, item);
    std::string inPlaceError = inPlace == TCL_OK ? "" : resultAndCode();

    Kel_ObjRef copy(Tcl_NewStringObj(text.data(), static_cast<int>(text.size())));
    Tcl_Size elemc = 0;
    Tcl_Obj **elemv = nullptr;
    Tcl_ResetResult(interp);
    int byTcl = Tcl_ListObjGetElements(interp, copy.get(), &elemc, &elemv);
    ASSERT_EQ(inPlace, byTcl) << "text: " << text;
    if (byTcl != TCL_OK) {
        EXPECT_EQ(inPlaceError, resultAndCode()) << "text: " << text;
        return;
    }
    ASSERT_EQ(elements.size(), elemc) << "text: " << text;
    for (int i = 0; i < elemc; ++i) {
        Tcl_Size length;
        const char *expected = Tcl_GetStringFromObj(elemv[i], &length);
        std::string element(expected, static_cast<size_t>(length));
        EXPECT_EQ(Tcl_GetString(elements.obj(i)), element) << "text: " << text;
        if (depth > 0) expectSameSplit(elements.at(i), element, depth - 1);
    }
}

/* The tuple parsed from a heading text and a name-value list text, as its
 * string or as the error with its code. */
std::string parseTuple(const std::string &headingText, const std::string &valueText) {
    Tcl_Interp *interp = kelUnitInterp();
    Kel_ErrorInfo info;
    Kel_ErrorInfoInit(&info, KEL_CMD_TUPLE, KEL_OPT_CREATE);
    Tcl_ResetResult(interp);
    Kel_ObjRef headingObj(Tcl_NewStringObj(headingText.data(), -1));
    Kel_TupleHeading *h = Kel_TupleHeadingNewFromObj(interp, headingObj.get(), &info);
    if (h == nullptr) return "heading: " + resultAndCode();
    Kel_Tuple *t = Kel_TupleNew(h);
    Kel_ObjRef valueObj(Tcl_NewStringObj(valueText.data(), -1));
    std::string outcome;
    if (Kel_TupleSetFromObj(t, interp, valueObj.get(), &info) != TCL_OK) {
        outcome = "value: " + resultAndCode();
    } else {
        char *s = Kel_TupleStringOf(t);
        outcome = s;
        Kel_Free(s);
    }
    Kel_TupleDelete(t);
    return outcome;
}

/* Random headings with a matching value, both in random spellings. */
struct TupleMaker : TextMaker {
    using TextMaker::TextMaker;

    /* x as one list element, in one of Tcl's spellings. */
    std::string spell(const std::string &x) {
        switch (pick(4)) {
            case 0:
                return "{" + x + "}";
            case 1: {
                std::string q = "\"";
                for (char c : x) {
                    if (c == '"' || c == '\\') q += '\\';
                    q += c;
                }
                return q + "\"";
            }
            case 2: {
                std::string b;
                for (char c : x) {
                    if (c == ' ' || c == '{' || c == '}' || c == '"' || c == '\\' || c == '\n' ||
                        c == '\t') {
                        b += '\\';
                    }
                    b += c;
                }
                return b.empty() ? "{}" : b;
            }
            default: {
                bool bare = !x.empty();
                for (char c : x)
                    bare = bare && c != ' ' && c != '{' && c != '}' && c != '"' && c != '\\' &&
                           c != '\n' && c != '\t';
                return bare ? x : "{" + x + "}";
            }
        }
    }
    std::string scalarValue(const std::string &type) {
        static const char *const ints[] = {"1", " 2 ", "0x3", "017", "-4", "", "x", "2"};
        static const char *const strings[] = {"a b", "{", "}", "\\", "\"", "", "{x} y", "a"};
        return type == "int" ? ints[pick(8)] : strings[pick(8)];
    }

    /* A heading's shape: per attribute its name, "int", "string",
     * "Tuple" or "Relation", and the nested shape. */
    struct Attr {
        std::string name, kind;
        std::vector<Attr> nested;
    };

    std::vector<Attr> shape(int depth, int width) {
        static const char *const names[] = {"a", "b", "c d", "{e}", "f\"", "a"};
        std::vector<Attr> attrs;
        int n = 1 + pick(width);
        for (int i = 0; i < n; ++i) {
            std::string name = names[pick(chance(5) ? 6 : 5)];
            bool repeat = false;
            for (const Attr &u : attrs) repeat = repeat || u.name == name;
            if (repeat && !chance(5)) continue;
            static const char *const kinds[] = {"int", "string", "Tuple", "Relation"};
            Attr a{name, kinds[depth > 0 ? pick(4) : pick(2)], {}};
            if (a.kind == "Tuple" || a.kind == "Relation") a.nested = shape(depth - 1, width);
            attrs.push_back(a);
        }
        return attrs;
    }
    std::string headingText(const std::vector<Attr> &attrs) {
        std::string h;
        for (const Attr &a : attrs) {
            std::string type = a.nested.empty() && a.kind != "Tuple" && a.kind != "Relation"
                                   ? a.kind
                                   : a.kind + " " + spell(headingText(a.nested));
            h += (h.empty() ? "" : blank()) + spell(a.name) + " " + spell(type);
        }
        return h;
    }
    /* A random value for attrs, every attribute in a random order. */
    std::string valueText(const std::vector<Attr> &attrs) {
        std::vector<const Attr *> order;
        for (const Attr &a : attrs)
            order.insert(order.begin() + pick(static_cast<int>(order.size()) + 1), &a);
        std::string v;
        for (const Attr *a : order) {
            std::string val;
            if (a->kind == "Tuple") {
                val = valueText(a->nested);
            } else if (a->kind == "Relation") {
                int card = pick(4);
                for (int k = 0; k < card; ++k) {
                    val += (k > 0 ? blank() : "") + spell(valueText(a->nested));
                }
            } else {
                val = scalarValue(a->kind);
            }
            v += (v.empty() ? "" : blank()) + spell(a->name) + " " + spell(val);
        }
        return v;
    }
    void make(int depth, int width, std::string *heading, std::string *value) {
        std::vector<Attr> attrs = shape(depth, width);
        *heading = headingText(attrs);
        *value = valueText(attrs);
    }
};

}  // namespace

TEST(ListText, SplitsLikeTclOnRandomText) {
    TextMaker maker(20261229);
    for (int round = 0; round < 4000; ++round) {
        std::string text = maker.corrupt(maker.list(3));
        Kel_ObjRef obj(Tcl_NewStringObj(text.data(), static_cast<int>(text.size())));
        expectSameSplit(Kel_ListItemOfObj(obj.get()), text, 4);
        if (HasFailure()) return;
    }
}

/* Long texts nested deep: the counting of braces soon covers the text a
 * few times over, and the brace index takes over. */
TEST(ListText, LongDeepTextsSplitLikeTcl) {
    TextMaker maker(7);
    maker.balanced = true;
    for (int round = 0; round < 24; ++round) {
        std::string text = maker.list(1);
        int depth = 60 + maker.pick(60);
        for (int level = 0; level < depth; ++level) {
            text = maker.list(2) + " {" + text + "}" + maker.blank() + maker.list(2);
        }
        while (text.size() < 5000) text += " " + maker.list(2);
        if (round % 4 == 3) {
            text = maker.corrupt(text);
        } else {
            Tcl_Size elemc;
            Tcl_Obj **elemv;
            Kel_ObjRef copy(Tcl_NewStringObj(text.data(), static_cast<int>(text.size())));
            ASSERT_EQ(Tcl_ListObjGetElements(nullptr, copy.get(), &elemc, &elemv), TCL_OK)
                << "the maker should nest well: " << text;
        }
        Kel_ObjRef obj(Tcl_NewStringObj(text.data(), static_cast<int>(text.size())));
        expectSameSplit(Kel_ListItemOfObj(obj.get()), text, depth + 4);
        if (HasFailure()) return;
    }
}

/* An object that is a list already, or has no string, is split by Tcl. */
TEST(ListText, ListAndStringlessObjectsAreTcls) {
    Kel_ObjRef list(Tcl_NewListObj(0, nullptr));
    Tcl_ListObjAppendElement(nullptr, list.get(), Tcl_NewStringObj("a b", -1));
    Tcl_ListObjAppendElement(nullptr, list.get(), Tcl_NewIntObj(7));
    Tcl_Obj **elemv;
    Tcl_Size elemc;
    ASSERT_EQ(Tcl_ListObjGetElements(nullptr, list.get(), &elemc, &elemv), TCL_OK);
    Kel_ListElements elements;
    ASSERT_EQ(elements.split(nullptr, Kel_ListItemOfObj(list.get())), TCL_OK);
    ASSERT_EQ(elements.size(), 2);
    EXPECT_EQ(elements.at(0).obj, elemv[0]);
    EXPECT_EQ(elements.at(1).obj, elemv[1]);
}

/* Headings and nested values parse to the same tuple, or the same error,
 * whether their lists are read in place or by Tcl alone. */
TEST(ListText, NestedTuplesParseAlikeInPlaceAndByTcl) {
    TupleMaker maker(4242);
    int parsed = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string heading, value;
        maker.make(round % 50 == 0 ? 12 : 3, round % 50 == 0 ? 2 : 3, &heading, &value);
        if (round % 3 == 0) value = maker.corrupt(value);
        if (round % 7 == 0) heading = maker.corrupt(heading);
        std::string inPlace, byTcl;
        {
            GeneralPathOnly general(false);
            inPlace = parseTuple(heading, value);
        }
        {
            GeneralPathOnly general(true);
            byTcl = parseTuple(heading, value);
        }
        ASSERT_EQ(inPlace, byTcl) << "heading: " << heading << "\nvalue: " << value;
        parsed += inPlace.rfind("heading: ", 0) != 0 && inPlace.rfind("value: ", 0) != 0;
    }
    /* The maker must produce mostly good tuples, or the test shows little. */
    EXPECT_GT(parsed, 1000);
}
