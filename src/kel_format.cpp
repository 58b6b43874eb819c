/*
 * kel_format.cpp -- ::kel::format: a tuple or relation value drawn as an
 * aligned text table.
 *
 * A table is a box of columns, one per attribute, headed by the attribute
 * names and their types, with one row per tuple in the relation's order:
 *
 *   +---+--------+
 *   | A | B      |
 *   |int| string |      (each cell is padded by one blank on both sides)
 *   +===+========+
 *   | 1 | x      |
 *   +---+--------+
 *
 * A Tuple- or Relation-valued attribute's cell holds the nested value drawn
 * the same way, so a cell is a block of lines; when any cell of a table has
 * more than one line, rows are separated by rules. Relations longer than
 * the row limit show the first rows and a line counting the rest (nested
 * relations too). Values are read as the string form reads them: a scalar
 * through its string, a nested value after restoring it to its attribute's
 * heading. Control characters other than newline (C0, DEL and C1) and
 * bytes that are no UTF-8 are shown as \t, \r or \xHH, the bidirectional
 * controls as \uHHHH; a newline starts a new line in the cell. Widths are
 * display columns (Kel_FormatDisplayWidth), so multi-byte and wide
 * characters line up.
 */
#include "kel_format.h"

#include <cstdio>
#include <cstring>

#include "kel_attribute.h"
#include "kel_relation.h"
#include "kel_relationobj.h"
#include "kel_tuple.h"
#include "kel_tupleheading.h"
#include "kel_tupleobj.h"
#include "kel_utils.h"

/* The text of one cell: lines separated by '\n'. */
struct FormatCell {
    const char *text; /* the bytes: into a value's string, or into owned */
    Tcl_Size size;    /* bytes at text */
    int width;        /* display width of the widest line */
    int lines;        /* number of lines, at least 1 */
    char *owned;      /* Kel_Alloc'd block that text points into, or null */
};
static_assert(std::is_trivially_destructible_v<FormatCell>);

/* What the command was asked for. */
struct FormatOptions {
    int limit; /* rows shown before the rest is counted; 0 shows every row */
    int depth; /* tables the one being drawn is nested in (0 at the top) */
};
static_assert(std::is_trivially_destructible_v<FormatOptions>);

static int charWidth(unsigned int c) noexcept;
static int needsEscape(const char *s, Tcl_Size size) noexcept;
static void cellSetText(FormatCell *cell, const char *s, Tcl_Size size) noexcept;
static void cellSetOwned(FormatCell *cell, Tcl_DString *text) noexcept;
static void cellFree(FormatCell *cell) noexcept;
static void cellOfValue(FormatCell *cell, Kel_Attribute *a, Tcl_Obj *value,
                        const FormatOptions *opt) noexcept;
static void cellSummary(FormatCell *cell, const char *kind, int count, const char *unit) noexcept;
static int nextLine(const char **cursor, const char *end, const char **line) noexcept;
static void appendSpaces(Tcl_DString *out, int count) noexcept;
static void appendRule(Tcl_DString *out, const int *widths, int columns, char fill) noexcept;
static void appendRow(Tcl_DString *out, const int *widths, const FormatCell *cells, int columns,
                      const unsigned char *rightAligned) noexcept;
static void appendWide(Tcl_DString *out, const int *widths, int columns,
                       const FormatCell *cell) noexcept;
static void renderTable(Kel_TupleHeading *heading, Kel_Tuple *const *tuples, int count,
                        const FormatOptions *opt, Tcl_Obj *titleObj, Tcl_DString *out) noexcept;
static int readsAsTuple(Tcl_Obj *value) noexcept;

/* Characters of two columns: East Asian wide and fullwidth, pictographs. */
static constexpr struct {
    unsigned int first, last; /* inclusive code point range */
} wideRanges[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4},
    {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251}, {0x1F300, 0x1F64F},
    {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F9FF}, {0x1FA70, 0x1FAFF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

/* Characters of no width: combining marks, zero-width spaces and joiners,
 * variation selectors. */
static constexpr struct {
    unsigned int first, last; /* inclusive code point range */
} zeroRanges[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD},   {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E},   {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x2064},   {0x20D0, 0x20FF}, {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

static constexpr char spaces[] = "                                                                ";
static constexpr const char *numericTypes[] = {"double", "int", "long", "wideInt"};

/* ---------------------------------------------------------------------
 * Widths
 * --------------------------------------------------------------------- */

static int charWidth(unsigned int c) noexcept {
    if (c < 0x300) return 1;
    for (const auto &range : zeroRanges) {
        if (c >= range.first && c <= range.last) return 0;
    }
    for (const auto &range : wideRanges) {
        if (c >= range.first && c <= range.last) return 2;
    }
    return 1;
}

int Kel_FormatDisplayWidth(const char *s, int size) noexcept {
    const auto *p = reinterpret_cast<const unsigned char *>(s);
    const unsigned char *end = p + size;
    int width = 0;
    while (p < end) {
        unsigned int c = *p;
        if (c < 0x80) {
            ++width;
            ++p;
            continue;
        }
        unsigned int code;
        int n;
        if ((c & 0xE0) == 0xC0 && end - p >= 2) {
            code = ((c & 0x1F) << 6) | (p[1] & 0x3F);
            n = 2;
        } else if ((c & 0xF0) == 0xE0 && end - p >= 3) {
            code = ((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
            n = 3;
        } else if ((c & 0xF8) == 0xF0 && end - p >= 4) {
            code =
                ((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
            n = 4;
        } else {
            ++width; /* a stray byte: Tcl reads it as one character */
            ++p;
            continue;
        }
        /* Tcl 8.6 may hold a character beyond the BMP as a surrogate pair,
         * each half a 3-byte sequence: the pair is one character. */
        if (code >= 0xD800 && code <= 0xDBFF && end - p >= 6 && p[3] == 0xED &&
            (p[4] & 0xF0) == 0xB0) {
            unsigned int low = 0xDC00 | ((p[4] & 0x0F) << 6) | (p[5] & 0x3F);
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            n = 6;
        }
        width += charWidth(code);
        p += n;
    }
    return width;
}

/* ---------------------------------------------------------------------
 * Cells
 * --------------------------------------------------------------------- */

/* Decodes the character at s[i] (size bytes in all): its code point in
 * *code and its length in bytes, or 0 when the byte at i starts no valid
 * sequence (a stray or truncated byte, an overlong form other than Tcl's
 * C0 80 for NUL, a code beyond U+10FFFF). Surrogate halves, which Tcl 8.6
 * writes for characters beyond the BMP, count as characters. */
static int decodeChar(const char *s, Tcl_Size size, Tcl_Size i, unsigned int *code) noexcept {
    auto at = [s](Tcl_Size k) { return static_cast<unsigned char>(s[k]); };
    auto cont = [&](Tcl_Size k) { return k < size && (at(k) & 0xC0) == 0x80; };
    unsigned char c = at(i);
    if (c < 0x80) {
        *code = c;
        return 1;
    }
    if (c == 0xC0 && i + 1 < size && at(i + 1) == 0x80) {
        *code = 0;
        return 2;
    }
    if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
        *code = ((c & 0x1Fu) << 6) | (at(i + 1) & 0x3Fu);
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
        *code = ((c & 0x0Fu) << 12) | ((at(i + 1) & 0x3Fu) << 6) | (at(i + 2) & 0x3Fu);
        return *code >= 0x800 ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
        *code = ((c & 0x07u) << 18) | ((at(i + 1) & 0x3Fu) << 12) | ((at(i + 2) & 0x3Fu) << 6) |
                (at(i + 3) & 0x3Fu);
        return *code >= 0x10000 && *code <= 0x10FFFF ? 4 : 0;
    }
    return 0;
}

/* 1 for a character shown as an escape: a C0 control other than newline,
 * DEL, a C1 control (U+0080..U+009F, CSI among them), and the
 * bidirectional embeddings, overrides and isolates (U+202A..U+202E,
 * U+2066..U+2069), any of which would let a value drive the terminal or
 * reorder what is shown around it. */
static int escapedChar(unsigned int code) noexcept {
    return (code < 0x20 && code != '\n') || (code >= 0x7F && code <= 0x9F) ||
           (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

/* 1 when the bytes hold a character shown escaped or a byte that is no
 * valid UTF-8. */
static int needsEscape(const char *s, Tcl_Size size) noexcept {
    for (Tcl_Size i = 0; i < size;) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7F) {
            ++i;
            continue;
        }
        unsigned int code;
        int n = decodeChar(s, size, i, &code);
        if (n == 0 || escapedChar(code)) return 1;
        i += n;
    }
    return 0;
}

/* Measures the lines of text at cell (already set). */
static void cellMeasure(FormatCell *cell) noexcept {
    const char *cursor = cell->text;
    const char *end = cell->text + cell->size;
    const char *line;
    cell->width = 0;
    cell->lines = 0;
    do {
        int size = nextLine(&cursor, end, &line);
        int width = Kel_FormatDisplayWidth(line, size);
        if (width > cell->width) cell->width = width;
        ++cell->lines;
    } while (cursor != nullptr);
}

/* The cell shows the size bytes at s, borrowed while they need no escape
 * (s must then outlive the cell), else as an escaped copy. */
static void cellSetText(FormatCell *cell, const char *s, Tcl_Size size) noexcept {
    cell->owned = nullptr;
    if (!needsEscape(s, size)) {
        cell->text = s;
        cell->size = size;
        cellMeasure(cell);
        return;
    }
    Tcl_DString escaped;
    Tcl_DStringInit(&escaped);
    for (Tcl_Size i = 0; i < size;) {
        unsigned int code;
        int n = decodeChar(s, size, i, &code);
        char buf[16];
        if (n == 0) {
            /* A byte that is no UTF-8: its value, as Tcl reads it. */
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
            Tcl_DStringAppend(&escaped, buf, 4);
            ++i;
            continue;
        }
        if (code == '\t') {
            Tcl_DStringAppend(&escaped, "\\t", 2);
        } else if (code == '\r') {
            Tcl_DStringAppend(&escaped, "\\r", 2);
        } else if (escapedChar(code) && code <= 0xFF) {
            std::snprintf(buf, sizeof buf, "\\x%02x", code);
            Tcl_DStringAppend(&escaped, buf, 4);
        } else if (escapedChar(code)) {
            std::snprintf(buf, sizeof buf, "\\u%04x", code);
            Tcl_DStringAppend(&escaped, buf, 6);
        } else {
            Tcl_DStringAppend(&escaped, s + i, n);
        }
        i += n;
    }
    cellSetOwned(cell, &escaped);
}

/* The cell takes the text of the dynamic string, which is freed. */
static void cellSetOwned(FormatCell *cell, Tcl_DString *text) noexcept {
    Tcl_Size size = Tcl_DStringLength(text);
    cell->owned = static_cast<char *>(Kel_Alloc(static_cast<size_t>(size) + 1));
    std::memcpy(cell->owned, Tcl_DStringValue(text), static_cast<size_t>(size) + 1);
    Tcl_DStringFree(text);
    cell->text = cell->owned;
    cell->size = size;
    cellMeasure(cell);
}

static void cellFree(FormatCell *cell) noexcept {
    if (cell->owned != nullptr) {
        Kel_Free(cell->owned);
        cell->owned = nullptr;
    }
}

/* The cell of one stored value under attribute a: its string for a scalar,
 * a nested table for a tuple or relation (a summary line below the depth
 * bound). */
static void cellOfValue(FormatCell *cell, Kel_Attribute *a, Tcl_Obj *value,
                        const FormatOptions *opt) noexcept {
    if (a->attrType == KEL_ATTR_SCALAR) {
        Tcl_Size size;
        const char *s = Tcl_GetStringFromObj(value, &size);
        cellSetText(cell, s, size);
        return;
    }
    FormatOptions inner{opt->limit, opt->depth + 1};
    Tcl_DString nested;
    Tcl_DStringInit(&nested);
    if (a->attrType == KEL_ATTR_TUPLE) {
        if (Kel_NestedTupleRestore(value, a->heading) != TCL_OK) {
            Tcl_Panic("%s: a stored nested tuple does not restore", __func__);
        }
        Kel_Tuple *tuple = Kel_TupleObjTuple(value);
        if (inner.depth > KEL_FORMAT_MAX_DEPTH) {
            cellSummary(cell, "Tuple", Kel_TupleDegree(tuple), "attribute");
            return;
        }
        renderTable(tuple->heading, &tuple, 1, &inner, nullptr, &nested);
    } else {
        if (Kel_NestedRelationRestore(value, a->heading) != TCL_OK) {
            Tcl_Panic("%s: a stored nested relation does not restore", __func__);
        }
        Kel_Relation *relation = Kel_RelationOfObj(value);
        if (inner.depth > KEL_FORMAT_MAX_DEPTH) {
            cellSummary(cell, "Relation", Kel_RelationCardinality(relation), "tuple");
            return;
        }
        renderTable(relation->heading, Kel_RelationBegin(relation),
                    Kel_RelationCardinality(relation), &inner, nullptr, &nested);
    }
    cellSetOwned(cell, &nested);
}

/* A one-line cell "<kind: count units>". */
static void cellSummary(FormatCell *cell, const char *kind, int count, const char *unit) noexcept {
    char buf[64];
    int n =
        std::snprintf(buf, sizeof buf, "<%s: %d %s%s>", kind, count, unit, count == 1 ? "" : "s");
    Tcl_DString text;
    Tcl_DStringInit(&text);
    Tcl_DStringAppend(&text, buf, n);
    cellSetOwned(cell, &text);
}

/* Sets *line to the line at *cursor and returns its size; advances *cursor
 * past the newline, or sets it to null after the last line. */
static int nextLine(const char **cursor, const char *end, const char **line) noexcept {
    *line = *cursor;
    const auto *newline =
        static_cast<const char *>(std::memchr(*cursor, '\n', static_cast<size_t>(end - *cursor)));
    if (newline == nullptr) {
        *cursor = nullptr;
        return static_cast<int>(end - *line);
    }
    *cursor = newline + 1;
    return static_cast<int>(newline - *line);
}

/* ---------------------------------------------------------------------
 * Tables
 * --------------------------------------------------------------------- */

static void appendSpaces(Tcl_DString *out, int count) noexcept {
    constexpr int chunk = static_cast<int>(sizeof spaces) - 1;
    while (count > 0) {
        int n = count < chunk ? count : chunk;
        Tcl_DStringAppend(out, spaces, n);
        count -= n;
    }
}

/* A rule: "+---+----+" with fill in place of '-'; a newline before it
 * unless it is the first line. */
static void appendRule(Tcl_DString *out, const int *widths, int columns, char fill) noexcept {
    if (Tcl_DStringLength(out) > 0) Tcl_DStringAppend(out, "\n", 1);
    Tcl_DStringAppend(out, "+", 1);
    for (int i = 0; i < columns; ++i) {
        for (int k = widths[i] + 2; k > 0; --k) {
            Tcl_DStringAppend(out, &fill, 1);
        }
        Tcl_DStringAppend(out, "+", 1);
    }
}

/* The lines of one row of cells, as tall as its tallest cell. */
static void appendRow(Tcl_DString *out, const int *widths, const FormatCell *cells, int columns,
                      const unsigned char *rightAligned) noexcept {
    int height = 1;
    for (int i = 0; i < columns; ++i) {
        if (cells[i].lines > height) height = cells[i].lines;
    }
    const char *cursorStack[16];
    const char **cursors =
        columns <= 16 ? cursorStack
                      : static_cast<const char **>(
                            Kel_Alloc(sizeof(const char *) * static_cast<size_t>(columns)));
    for (int i = 0; i < columns; ++i) {
        cursors[i] = cells[i].text;
    }
    for (int k = 0; k < height; ++k) {
        Tcl_DStringAppend(out, "\n|", 2);
        for (int i = 0; i < columns; ++i) {
            const char *line = "";
            int size = 0;
            if (cursors[i] != nullptr) {
                size = nextLine(&cursors[i], cells[i].text + cells[i].size, &line);
            }
            int pad = widths[i] - Kel_FormatDisplayWidth(line, size);
            Tcl_DStringAppend(out, " ", 1);
            if (rightAligned != nullptr && rightAligned[i]) appendSpaces(out, pad);
            Tcl_DStringAppend(out, line, size);
            if (rightAligned == nullptr || !rightAligned[i]) appendSpaces(out, pad);
            Tcl_DStringAppend(out, " |", 2);
        }
    }
    if (cursors != cursorStack) Kel_Free(cursors);
}

/* The lines of one cell spanning every column (a title or the count of the
 * rows not shown). */
static void appendWide(Tcl_DString *out, const int *widths, int columns,
                       const FormatCell *cell) noexcept {
    int inner = 3 * (columns - 1);
    for (int i = 0; i < columns; ++i) {
        inner += widths[i];
    }
    int spanned = inner;
    appendRow(out, &spanned, cell, 1, nullptr);
}

/* Draws the heading and the first rows of count tuples over it into out
 * (which must be empty), with a title line when titleObj is not null. */
static void renderTable(Kel_TupleHeading *heading, Kel_Tuple *const *tuples, int count,
                        const FormatOptions *opt, Tcl_Obj *titleObj, Tcl_DString *out) noexcept {
    int degree = Kel_TupleHeadingSize(heading);
    /* A heading of degree 0 is drawn as one column with nothing in it. */
    int columns = degree > 0 ? degree : 1;
    int shown = opt->limit > 0 && count > opt->limit ? opt->limit : count;
    size_t cellCount = static_cast<size_t>(columns) * static_cast<size_t>(shown + 2);
    auto *cells = static_cast<FormatCell *>(Kel_Alloc(sizeof(FormatCell) * cellCount));
    auto *widths = static_cast<int *>(Kel_Alloc(sizeof(int) * static_cast<size_t>(columns)));
    auto *rightAligned = static_cast<unsigned char *>(Kel_Alloc(static_cast<size_t>(columns)));

    /* Rows 0 and 1 of cells are the names and the types. */
    for (int i = 0; i < columns; ++i) {
        rightAligned[i] = 0;
        if (degree == 0) {
            cellSetText(&cells[i], "", 0);
            cellSetText(&cells[columns + i], "", 0);
            continue;
        }
        Kel_Attribute *a = Kel_TupleHeadingFetch(heading, i);
        cellSetText(&cells[i], a->name, static_cast<int>(std::strlen(a->name)));
        cellSetText(&cells[columns + i], a->typeName, static_cast<int>(std::strlen(a->typeName)));
        if (a->attrType == KEL_ATTR_SCALAR) {
            for (const char *numeric : numericTypes) {
                if (std::strcmp(a->typeName, numeric) == 0) rightAligned[i] = 1;
            }
        }
    }
    int tallRows = 0;
    for (int row = 0; row < shown; ++row) {
        FormatCell *rowCells = cells + static_cast<size_t>(columns) * static_cast<size_t>(row + 2);
        for (int i = 0; i < columns; ++i) {
            if (degree == 0) {
                cellSetText(&rowCells[i], "", 0);
                continue;
            }
            cellOfValue(&rowCells[i], Kel_TupleHeadingFetch(heading, i), tuples[row]->values[i],
                        opt);
            if (rowCells[i].lines > 1) tallRows = 1;
        }
    }
    for (int i = 0; i < columns; ++i) {
        widths[i] = 0;
        for (int row = 0; row < shown + 2; ++row) {
            int width = cells[static_cast<size_t>(columns) * static_cast<size_t>(row) + i].width;
            if (width > widths[i]) widths[i] = width;
        }
    }

    /* The title and the count line span the table; a wider one widens the
     * last column. */
    FormatCell title{}, rest{};
    if (titleObj != nullptr) {
        Tcl_Size size;
        const char *s = Tcl_GetStringFromObj(titleObj, &size);
        cellSetText(&title, s, size);
    }
    if (shown < count) {
        char buf[64];
        int more = count - shown;
        int n = std::snprintf(buf, sizeof buf, "... %d more tuple%s", more, more == 1 ? "" : "s");
        Tcl_DString text;
        Tcl_DStringInit(&text);
        Tcl_DStringAppend(&text, buf, n);
        cellSetOwned(&rest, &text);
    }
    int inner = 3 * (columns - 1);
    for (int i = 0; i < columns; ++i) {
        inner += widths[i];
    }
    int wanted = title.width > rest.width ? title.width : rest.width;
    if (wanted > inner) widths[columns - 1] += wanted - inner;

    if (titleObj != nullptr) {
        appendRule(out, widths, columns, '-');
        appendWide(out, widths, columns, &title);
    }
    appendRule(out, widths, columns, '-');
    appendRow(out, widths, cells, columns, nullptr);
    appendRow(out, widths, cells + columns, columns, nullptr);
    appendRule(out, widths, columns, '=');
    for (int row = 0; row < shown; ++row) {
        if (tallRows && row > 0) appendRule(out, widths, columns, '-');
        appendRow(out, widths, cells + static_cast<size_t>(columns) * static_cast<size_t>(row + 2),
                  columns, rightAligned);
    }
    if (shown < count) {
        if (tallRows) appendRule(out, widths, columns, '-');
        appendWide(out, widths, columns, &rest);
    }
    appendRule(out, widths, columns, '-');

    for (size_t k = 0; k < cellCount; ++k) {
        cellFree(&cells[k]);
    }
    cellFree(&title);
    cellFree(&rest);
    Kel_Free(rightAligned);
    Kel_Free(widths);
    Kel_Free(cells);
}

/* ---------------------------------------------------------------------
 * The command
 * --------------------------------------------------------------------- */

/* 1 when value's text reads as a tuple rather than a relation: its second
 * element begins with a single word (an attribute name), where a relation
 * body begins with a name-value list. */
static int readsAsTuple(Tcl_Obj *value) noexcept {
    Tcl_Obj *bodyObj = nullptr;
    Tcl_Obj *firstObj = nullptr;
    Tcl_Size length = 0;
    if (Tcl_ListObjIndex(nullptr, value, 1, &bodyObj) != TCL_OK || bodyObj == nullptr) return 0;
    Kel_ObjRef bodyHold(bodyObj);
    if (Tcl_ListObjIndex(nullptr, bodyObj, 0, &firstObj) != TCL_OK || firstObj == nullptr) return 0;
    Kel_ObjRef firstHold(firstObj);
    if (Tcl_ListObjLength(nullptr, firstObj, &length) != TCL_OK) return 0;
    return length == 1;
}

int Kel_FormatObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    /* ::kel::format value ?-limit rows? ?-title text? */
    static const char *const optionNames[] = {"-limit", "-title", nullptr};
    enum { OPT_LIMIT, OPT_TITLE };
    if (objc < 2 || objc % 2 != 0) {
        Tcl_WrongNumArgs(interp, 1, objv, "value ?-limit rows? ?-title text?");
        return TCL_ERROR;
    }
    FormatOptions opt{KEL_FORMAT_DEFAULT_LIMIT, 0};
    Tcl_Obj *titleObj = nullptr;
    for (int i = 2; i < objc; i += 2) {
        int index;
        if (Tcl_GetIndexFromObj(interp, objv[i], optionNames, "option", 0, &index) != TCL_OK) {
            return TCL_ERROR;
        }
        if (index == OPT_LIMIT) {
            int limit;
            if (Tcl_GetIntFromObj(interp, objv[i + 1], &limit) != TCL_OK) return TCL_ERROR;
            if (limit < 0) {
                Tcl_SetObjResult(interp, Tcl_ObjPrintf("bad row limit \"%s\": must be 0 (every "
                                                       "row) or a positive integer",
                                                       Tcl_GetString(objv[i + 1])));
                Tcl_SetErrorCode(interp, "TCL", "VALUE", "NUMBER", nullptr);
                return TCL_ERROR;
            }
            opt.limit = limit;
        } else {
            titleObj = objv[i + 1];
        }
    }

    /* A value already held as a tuple or a relation is drawn as such; any
     * other is read as a relation, else as a tuple. The one text both read
     * (degree 0: "{} {}") is the empty relation. */
    Tcl_Obj *valueObj = objv[1];
    int isTuple = valueObj->typePtr == &Kel_TupleObjType;
    if (!isTuple && valueObj->typePtr != &Kel_RelationObjType) {
        if (Tcl_ConvertToType(interp, valueObj, &Kel_RelationObjType) != TCL_OK) {
            Tcl_InterpState relationError = Tcl_SaveInterpState(interp, TCL_ERROR);
            if (Tcl_ConvertToType(interp, valueObj, &Kel_TupleObjType) == TCL_OK) {
                Tcl_DiscardInterpState(relationError);
                isTuple = 1;
            } else if (readsAsTuple(valueObj)) {
                Tcl_DiscardInterpState(relationError);
                /* the tuple's conversion error stays, under this command */
                Kel_ErrorCodeOwn(interp, "format", "NONE");
                return TCL_ERROR;
            } else {
                (void)Tcl_RestoreInterpState(interp, relationError);
                Kel_ErrorCodeOwn(interp, "format", "NONE");
                return TCL_ERROR;
            }
        }
    }
    Kel_ObjRef valueHold(valueObj);
    Tcl_DString out;
    Tcl_DStringInit(&out);
    if (isTuple) {
        Kel_Tuple *tuple = Kel_TupleObjTuple(valueObj);
        renderTable(tuple->heading, &tuple, 1, &opt, titleObj, &out);
    } else {
        Kel_Relation *relation = Kel_RelationOfObj(valueObj);
        renderTable(relation->heading, Kel_RelationBegin(relation),
                    Kel_RelationCardinality(relation), &opt, titleObj, &out);
    }
    Tcl_DStringResult(interp, &out);
    return TCL_OK;
}
