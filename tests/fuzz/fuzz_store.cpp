/*
 * fuzz_store.cpp -- libFuzzer target: the store loader against damaged and
 * hostile files. Two valid stores are made once (relvars of every column
 * kind, identifiers, association, partition, correlation; the second also
 * a procedural constraint). Each input copies one, then its bytes choose
 * mutations made through SQLite (catalog cells replaced by values from a
 * pool of wrong types, unqualified and reserved names, scripts and lists;
 * rows deleted and inserted with values of any type; tables dropped) and
 * raw ones (bytes flipped, the file truncated). The file is then opened
 * with -scripts refuse (sometimes -check) in a new interpreter, where a
 * trap records any code run: an open must either load or fail with a
 * {KEL store ...} errorCode leaving no relvar, constraint or variable
 * behind; nothing may run; a store that opened must also pass
 * `::kel::store check`, and every loaded value must reparse.
 */
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_common.h"

namespace {

const char fixture[] = R"TCL(
namespace import ::kel::*
namespace eval ::ns {}
relvar create ::Owner {Name string Age int} Name
relvar create ::Dog {Name string Owner string Weight double Tag bytearray} Name
relvar create ::ns::Nest {k int t {Tuple {a int b string}} r {Relation {x int}}} k
relvar create ::Shape {id int} id
relvar create ::Circle {id int radius double} id
relvar create ::Square {id int side double} id
relvar create ::Walk {dog string owner string} {dog owner}
relvar insert ::Owner {Name Ann Age 35} {Name Bob Age 41} {Name {a b} Age -7}
relvar insert ::Dog {Name Rex Owner Ann Weight 12.5 Tag abc} {Name Fido Owner Bob Weight 1e+20 Tag {}}
relvar insert ::ns::Nest {k 1 t {a 1 b x} r {{x 1} {x 2}}} {k 0x10 t {a 2 b {}} r {}}
relvar insert ::Shape {id 1} {id 2}
relvar insert ::Circle {id 1 radius 2.0}
relvar insert ::Square {id 2 side 3.5}
relvar insert ::Walk {dog Rex owner Ann}
relvar association ::A ::Dog Owner * ::Owner Name 1
relvar partition ::P ::Shape id ::Circle id ::Square id
relvar correlation ::W ::Walk dog * ::Dog Name owner * ::Owner Name
)TCL";

/* Values put into catalog and data cells: wrong types, hostile names,
 * scripts, lists that are not what the column holds. */
const char *const textPool[] = {
    "R",
    "::auto_path",
    "::env",
    "::tcl_platform",
    "::x(1)",
    "::a::",
    ":::",
    "::Owner",
    "::Dog",
    "::ns::Nest",
    "eval {set ::pwned 1}",
    "[set ::pwned 1]",
    "procedural ::C ::Owner {set ::pwned 1}",
    "association ::A ::Dog Owner * ::Owner Name 1",
    "partition ::P ::Shape id ::Circle id",
    "correlation -complete ::W ::Walk dog * ::Dog Name owner * ::Owner Name",
    "trace add variable ::Owner write {set ::pwned 1}",
    "{",
    "}",
    "\\",
    "",
    "int",
    "Name string",
    "{Name string Age int}",
    "{Name} {Age}",
    "{{Name}}",
    "Name",
    "Age",
    "string",
    "double",
    "Tuple {a int}",
    "Relation {x int}",
    "{a int b string}",
    "rv1",
    "rv99",
    "kel_ord",
    "not an int",
    "1.5",
    "-0.0",
    "0x10",
    "1e3",
    "\xc3\x28",
    "\xe2\x80\xae",
    "association",
    "procedural",
    "correlation",
    "partition",
    "eval",
    "set",
    "unset",
    "create",
    "-complete",
};

const char *const tables[] = {"kel_relvar",
                              "kel_attribute",
                              "kel_identifier",
                              "kel_constraint",
                              "kel_meta",
                              "rv1",
                              "rv2",
                              "rv3",
                              "rv4"};
const char *const columns[][6] = {
    {"id", "name", "tbl", "heading", "identifiers", nullptr},
    {"relvar", "position", "name", "type", "col", nullptr},
    {"relvar", "number", "attributes", nullptr},
    {"seq", "name", "kind", "definition", nullptr},
    {"key", "value", nullptr},
    {"kel_ord", "Name", "Age", nullptr},
    {"kel_ord", "Name", "Owner", "Weight", "Tag", nullptr},
    {"kel_ord", "id", nullptr},
    {"kel_ord", "k", "t", "r", nullptr},
};

std::vector<unsigned char> templates[2]; /* the two valid stores' bytes */
std::string workFile;                    /* where each input's file is made */

struct Bytes {
    const uint8_t *data;
    size_t size;
    size_t at;
    unsigned next() { return at < size ? data[at++] : 0; }
    bool more() const { return at < size; }
};

std::vector<unsigned char> readFile(const std::string &path) {
    std::vector<unsigned char> bytes;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return bytes;
    unsigned char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
    return bytes;
}

void writeFile(const std::string &path, const std::vector<unsigned char> &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) kelFuzzFail(nullptr, "cannot write " + path);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

void removeFiles(const std::string &path) {
    for (const char *suffix : {"", "-wal", "-shm", "-journal", "-lock"}) {
        (void)unlink((path + suffix).c_str());
    }
}

void makeTemplates() {
    for (int which = 0; which < 2; ++which) {
        std::string path = workFile + ".t" + std::to_string(which);
        removeFiles(path);
        Tcl_Interp *interp = kelFuzzNewInterp();
        if (Tcl_Eval(interp, fixture) != TCL_OK) kelFuzzFail(interp, "the fixture failed");
        if (which == 1 && Tcl_Eval(interp, "relvar procedural ::Pc ::Owner {return 1}") != TCL_OK) {
            kelFuzzFail(interp, "the procedural constraint failed");
        }
        Tcl_Obj *save =
            kelFuzzMust(interp, {kelFuzzStr("::kel::store"), kelFuzzStr("save"), kelFuzzObj(path)});
        Tcl_DecrRefCount(save);
        Tcl_DeleteInterp(interp);
        /* One file without a WAL: checkpointed by the close above. */
        templates[which] = readFile(path);
        removeFiles(path);
        if (templates[which].empty()) kelFuzzFail(nullptr, "empty template store");
    }
}

/* Binds a value the bytes choose: text from the pool, an integer, a real,
 * a blob, a NULL, or text from the input itself. */
void bindChosen(sqlite3_stmt *stmt, int index, Bytes &in) {
    unsigned choice = in.next();
    switch (choice % 6) {
        case 0:
        case 1: {
            const char *text = textPool[in.next() % (sizeof(textPool) / sizeof(textPool[0]))];
            sqlite3_bind_text(stmt, index, text, -1, SQLITE_TRANSIENT);
            break;
        }
        case 2:
            sqlite3_bind_int64(stmt, index, static_cast<sqlite3_int64>(in.next()) - 2);
            break;
        case 3:
            sqlite3_bind_double(stmt, index, static_cast<double>(in.next()) / 7.0);
            break;
        case 4: {
            unsigned n = in.next() % 8;
            std::string blob;
            for (unsigned i = 0; i < n; ++i) blob += static_cast<char>(in.next());
            sqlite3_bind_blob(stmt, index, blob.data(), static_cast<int>(blob.size()),
                              SQLITE_TRANSIENT);
            break;
        }
        default:
            sqlite3_bind_null(stmt, index);
    }
}

void mutate(Bytes &in) {
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(workFile.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(db);
        return;
    }
    unsigned count = in.next() % 6;
    for (unsigned m = 0; m < count && in.more(); ++m) {
        unsigned t = in.next() % (sizeof(tables) / sizeof(tables[0]));
        int columnCount = 0;
        while (columns[t][columnCount] != nullptr) ++columnCount;
        const char *column = columns[t][in.next() % columnCount];
        std::string sql;
        unsigned op = in.next() % 5;
        if (op <= 1) {
            sql = std::string("UPDATE ") + tables[t] + " SET \"" + column +
                  "\" = ?1 WHERE rowid = (SELECT rowid FROM " + tables[t] + " LIMIT 1 OFFSET ?2)";
        } else if (op == 2) {
            sql = std::string("DELETE FROM ") + tables[t] + " WHERE rowid = (SELECT rowid FROM " +
                  tables[t] + " LIMIT 1 OFFSET ?2)";
        } else if (op == 3) {
            sql = std::string("INSERT INTO ") + tables[t] + "(\"" + column + "\") VALUES(?1)";
            if (t >= 5) {
                sql = std::string("INSERT INTO ") + tables[t] + " SELECT * FROM " + tables[t] +
                      " LIMIT 1 OFFSET ?2";
            }
        } else {
            sql = std::string(in.next() % 2 ? "DROP TABLE " : "DELETE FROM ") + tables[t];
        }
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
            if (sqlite3_bind_parameter_count(stmt) >= 1 && sql.find("?1") != std::string::npos) {
                bindChosen(stmt, 1, in);
            }
            if (sql.find("?2") != std::string::npos) sqlite3_bind_int(stmt, 2, in.next() % 4);
            (void)sqlite3_step(stmt);
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close_v2(db);
    /* Raw damage: a few bytes flipped, or the file cut short. */
    unsigned raw = in.next();
    if (raw % 4 == 0 && in.more()) {
        std::vector<unsigned char> bytes = readFile(workFile);
        unsigned flips = 1 + in.next() % 4;
        for (unsigned i = 0; i < flips && !bytes.empty(); ++i) {
            size_t offset = ((in.next() << 16) | (in.next() << 8) | in.next()) % bytes.size();
            bytes[offset] ^= static_cast<unsigned char>(1 + in.next() % 255);
        }
        writeFile(workFile, bytes);
    } else if (raw % 4 == 1) {
        std::vector<unsigned char> bytes = readFile(workFile);
        bytes.resize(bytes.size() * (in.next() % 16) / 16);
        writeFile(workFile, bytes);
    }
}

/* Code a file could run is caught by these: each sets ::pwned. */
const char trap[] = R"TCL(
namespace import ::kel::*
set ::auto_path {kept}
proc ::pwnedProc args { set ::pwned 1 }
foreach v {::pwned} { catch {unset $v} }
)TCL";

std::string listNames(Tcl_Interp *interp, const char *script) {
    if (Tcl_Eval(interp, script) != TCL_OK) kelFuzzFail(interp, std::string("failed: ") + script);
    return Tcl_GetStringResult(interp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (workFile.empty()) {
        workFile = "/tmp/kel-fuzz-store-" + std::to_string(getpid()) + ".db";
        makeTemplates();
    }
    Bytes in{data, size, 0};
    unsigned mode = in.next();
    removeFiles(workFile);
    writeFile(workFile, templates[mode & 1]);
    mutate(in);
    Tcl_Interp *interp = kelFuzzNewInterp();
    if (Tcl_Eval(interp, trap) != TCL_OK) kelFuzzFail(interp, "trap setup failed");
    std::vector<Tcl_Obj *> open = {kelFuzzStr("::kel::store"), kelFuzzStr("open"),
                                   kelFuzzStr("-scripts"), kelFuzzStr("refuse")};
    if (mode & 2) open.push_back(kelFuzzStr("-check"));
    open.push_back(kelFuzzObj(workFile));
    int code = kelFuzzRun(interp, open);
    std::string result = Tcl_GetStringResult(interp);
    if (listNames(interp, "info exists ::pwned") != "0") kelFuzzFail(interp, "a stored text ran");
    if (listNames(interp, "set ::auto_path") != "kept") kelFuzzFail(interp, "::auto_path changed");
    if (code != TCL_OK) {
        std::string errorCode = listNames(interp, "lrange $::errorCode 0 1");
        if (errorCode != "KEL store")
            kelFuzzFail(interp, "open failed without a store errorCode: " + result);
        if (listNames(interp, "::kel::relvar names") != "" ||
            listNames(interp, "::kel::relvar constraint names") != "") {
            kelFuzzFail(interp, "a failed open left relvars or constraints: " + result);
        }
        if (listNames(interp, "info vars ::Owner") != "" ||
            listNames(interp, "info vars ::ns::*") != "") {
            kelFuzzFail(interp, "a failed open left a variable: " + result);
        }
    } else {
        /* Every value reparses to an equal relation. */
        if (Tcl_Eval(
                interp,
                "foreach r [relvar names] { set v [relvar set $r];"
                " if {![relation is $v == [string range $v 0 end]]} { error \"$r changed\" } }") !=
            TCL_OK) {
            kelFuzzFail(interp, "a loaded value does not reparse");
        }
        if (Tcl_Eval(interp, "::kel::store close") != TCL_OK) kelFuzzFail(interp, "close failed");
        Tcl_Interp *checker = kelFuzzNewInterp();
        int checked = kelFuzzRun(
            checker, {kelFuzzStr("::kel::store"), kelFuzzStr("check"), kelFuzzObj(workFile)});
        if (checked != TCL_OK && (mode & 2)) {
            kelFuzzFail(checker, "opened with -check, refused by store check");
        }
        Tcl_DeleteInterp(checker);
    }
    Tcl_DeleteInterp(interp);
    return 0;
}
