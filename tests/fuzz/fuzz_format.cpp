/*
 * fuzz_format.cpp -- libFuzzer target: ::kel::format on values of any
 * bytes. The input's bytes, taken raw (so that bytes which are no UTF-8
 * reach the table as a channel could hand them over), become the string
 * values of a two-attribute relation and a tuple. The table must then
 * hold nothing that can drive a terminal or reorder the text: no C0
 * control but newline, no DEL, no C1 control, no byte that is no UTF-8, no
 * bidirectional embedding, override or isolate; and every line of the
 * table must be as wide as its first.
 */
#include <string>

#include "fuzz_common.h"
#include "kel_format.h"

namespace {

/* The first offending character's description, or "" when the text is
 * clean. */
std::string offence(const std::string &text) {
    size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if ((c < 0x20 && c != '\n') || c == 0x7F) return "a C0 control or DEL";
            ++i;
            continue;
        }
        unsigned code = 0;
        size_t n = 0;
        auto cont = [&](size_t k) {
            return k < text.size() && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80;
        };
        if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
            code = ((c & 0x1Fu) << 6) | (text[i + 1] & 0x3F);
            n = 2;
        } else if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
            code = ((c & 0x0Fu) << 12) | ((text[i + 1] & 0x3Fu) << 6) | (text[i + 2] & 0x3Fu);
            n = code >= 0x800 ? 3 : 0;
        } else if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
            code = ((c & 0x07u) << 18) | ((text[i + 1] & 0x3Fu) << 12) |
                   ((text[i + 2] & 0x3Fu) << 6) | (text[i + 3] & 0x3Fu);
            n = code >= 0x10000 && code <= 0x10FFFF ? 4 : 0;
        }
        if (n == 0) return "a byte that is no UTF-8";
        if (code >= 0x80 && code <= 0x9F) return "a C1 control";
        if ((code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069)) {
            return "a bidirectional control";
        }
        i += n;
    }
    return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Tcl_Interp *interp = kelFuzzInterp();
    std::string raw(reinterpret_cast<const char *>(data), size);
    size_t half = raw.size() / 2;
    /* Raw bytes as the string of the values (Tcl 8.6 keeps them). */
    KelFuzzRef first(Tcl_NewStringObj(raw.data(), static_cast<int>(half)));
    KelFuzzRef second(Tcl_NewStringObj(raw.data() + half, static_cast<int>(raw.size() - half)));
    Tcl_Obj *tupleWords[] = {kelFuzzStr("s"), first.get(), kelFuzzStr("t"), second.get()};
    KelFuzzRef tuple(Tcl_NewListObj(4, tupleWords));
    KelFuzzRef relation(kelFuzzMust(interp, {kelFuzzStr("::kel::relation"), kelFuzzStr("create"),
                                             kelFuzzStr("s string t string"), tuple.get()}),
                        kelFuzzAdopt);
    KelFuzzRef tupleValue(kelFuzzMust(interp, {kelFuzzStr("::kel::tuple"), kelFuzzStr("create"),
                                               kelFuzzStr("s string t string"), tuple.get()}),
                          kelFuzzAdopt);
    for (Tcl_Obj *value : {relation.get(), tupleValue.get()}) {
        Tcl_Obj *table = kelFuzzMust(interp, {kelFuzzStr("::kel::format"), value});
        std::string text = kelFuzzText(table);
        Tcl_DecrRefCount(table);
        std::string what = offence(text);
        if (!what.empty()) kelFuzzFail(nullptr, "the table shows " + what + ":\n" + text);
        int width = -1;
        size_t start = 0;
        while (start <= text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            int w = Kel_FormatDisplayWidth(text.data() + start, static_cast<int>(end - start));
            if (width < 0) width = w;
            if (w != width) kelFuzzFail(nullptr, "a line of another width:\n" + text);
            start = end + 1;
        }
    }
    return 0;
}
