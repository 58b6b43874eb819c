/*
 * kel_store.cpp -- Durable relvars: the ::kel::store command and the SQLite
 * file behind it.
 *
 * The file is an ordinary SQLite database. Each stored relvar has a table
 * rv<id> with one column per attribute and the column kel_ord, an INTEGER
 * PRIMARY KEY that gives the tuple order (increasing; deletes leave gaps, so
 * nothing is renumbered). kel's own tables record the rest:
 *   kel_meta        key/value: "format" (the file format number), "kel"
 *   kel_relvar      id, name, tbl (the table), heading (its text), identifiers
 *   kel_attribute   relvar, position, name, type (exact type text), col
 *   kel_identifier  relvar, number, attributes (a list of names)
 *   kel_constraint  seq (creation order), name, kind, definition (the words
 *                   that re-create it after "::kel::relvar")
 * Relvar names never become SQL identifiers (tables are numbered), so no
 * name can break the SQL. Columns carry the attribute's name, quoted, unless
 * two names of the heading are equal under SQLite's ASCII case folding (or
 * one is empty or kel_ord): then every column is named c1, c2, ...
 *
 * Values are stored so that they reload with the very same string: an int,
 * long or wideInt whose string is the integer's canonical decimal form goes
 * in as an INTEGER, a double whose string is Tcl's own form of the double as
 * a REAL, a bytearray without a string form (or whose string is exactly its
 * bytes) as a BLOB, everything else as TEXT; a number whose string is not
 * canonical ("0x10", " 7", "1e3") is kept as a BLOB of its text, which no
 * column affinity converts. Nested Tuple and Relation values are TEXT in
 * their string form.
 *
 * Tcl 8.6 and Tcl 9 read some numbers' spellings differently: a leading
 * zero is octal in 8.6 and decimal in 9 (010 is eight or ten), and 9 alone
 * reads digit separators and the 0d prefix (1_000, 0d12). Such a spelling
 * is kept tagged with its value, as the BLOB "\1<canonical>\1<spelling>":
 * a reader keeps the spelling when its own Tcl reads the same number from
 * it, else gives the canonical form, so a file opens under either version
 * with the same values. An untagged spelling was written under 8.6 (the
 * only Tcl earlier files knew), and is read as 8.6 reads it.
 *
 * The store follows the interpreter through the relvar layer's observers:
 * each outermost commit writes its changes in one SQLite transaction before
 * the commit is final (a failure refuses it, and memory rolls back), and
 * each relvar or constraint made or deleted is written at once.
 */
#include "kel_store.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kel.h" /* Kel_Init for store check's scratch interpreter; the version */
#include "kel_attribute.h"
#include "kel_fastpath.h"
#include "kel_relation.h"
#include "kel_relationobj.h"
#include "kel_relvar.h"
#include "kel_relvarconstraint.h"
#include "kel_relvarobj.h"
#include "kel_relvartrans.h"
#include "kel_tuple.h"
#include "kel_tupleheading.h"
#include "kel_tupleobj.h"

/* The file format this code writes and the newest it reads. */
static constexpr int kStoreFormat = 1;
/* PRAGMA application_id of a kel store ("kel1"). */
static constexpr int kApplicationId = 0x6b656c31;

/* How one attribute's values are kept. */
enum StoreColumnKind : int {
    STORE_COL_INTEGER = 0,  /* int, long, wideInt */
    STORE_COL_REAL = 1,     /* double */
    STORE_COL_BLOB = 2,     /* bytearray */
    STORE_COL_TEXT = 3,     /* other scalar types */
    STORE_COL_TUPLE = 4,    /* Tuple-valued: TEXT, parsed back as a tuple */
    STORE_COL_RELATION = 5, /* Relation-valued: TEXT, parsed back as a relation */
};

/* One stored relvar: its table and the statements that change it. */
struct StoreTable {
    sqlite3_int64 id;             /* kel_relvar.id; the table is rv<id> */
    char *name;                   /* the relvar's name (the key of the store's table) */
    int degree;                   /* number of attributes (columns besides kel_ord) */
    StoreColumnKind *kinds;       /* degree entries, heading order */
    Kel_TupleHeading *heading;    /* the relvar's heading when stored, one reference */
    int keyCount;                 /* attributes of the first identifier */
    int *keyCols;                 /* their offsets in heading, ascending */
    Kel_TupleHeading *mapHeading; /* last other heading seen (one reference), or null */
    int *map;                     /* degree offsets into mapHeading, by heading offset */
    sqlite3_int64 nextOrd;        /* kel_ord of the next tuple appended */
    sqlite3_stmt *insertStmt;     /* INSERT (kel_ord, columns...) */
    sqlite3_stmt *deleteStmt;     /* DELETE by the first identifier */
    sqlite3_stmt *updateStmt;     /* UPDATE columns by the first identifier */
    sqlite3_stmt *clearStmt;      /* DELETE every row */
};
static_assert(std::is_trivially_destructible_v<StoreTable>);

/* The per-interpreter store state: the command's client data. */
struct Kel_Store {
    Tcl_Interp *interp;              /* the interpreter */
    Kel_RelvarRegistry *info;        /* its relvar registry; null once that is gone */
    sqlite3 *db;                     /* the open file, or null */
    char *fileName;                  /* its normalized name while open */
    int synchronousFull;             /* 1: synchronous=FULL, 0: NORMAL */
    int observing;                   /* 1 while the observer is registered */
    Tcl_HashTable tables;            /* relvar name -> StoreTable */
    sqlite3_int64 nextRelvarId;      /* kel_relvar.id of the next relvar stored */
    sqlite3_int64 nextConstraintSeq; /* kel_constraint.seq of the next constraint */
    sqlite3_stmt *beginStmt;         /* BEGIN */
    sqlite3_stmt *commitStmt;        /* COMMIT */
    sqlite3_stmt *rollbackStmt;      /* ROLLBACK */
    char *nativeName;                /* the file's native path while open (its lock file's base) */
    int lockFd;                      /* the owner's lock on nativeName-lock, or -1 */
    int readonly;                    /* 1: opened -readonly; every write is refused */
    int loading;                     /* 1 while open makes the stored relvars and constraints */
    int cmdDeleted;                  /* 1 once the command is deleted (the record may live on,
                                        preserved by a running subcommand) */
};
static_assert(std::is_trivially_destructible_v<Kel_Store>);

static int storeCmd(ClientData clientData, Tcl_Interp *interp, int objc,
                    Tcl_Obj *const objv[]) noexcept;
static void storeCmdDeleted(ClientData clientData) noexcept;
static int storeCommitProc(void *clientData, Tcl_Interp *interp, Kel_RelvarRegistry *info,
                           const Kel_PtrVector *relvars, int committing) noexcept;
static int storeCatalogProc(void *clientData, Tcl_Interp *interp, Kel_RelvarRegistry *info,
                            Kel_RelvarCatalogEvent event, Kel_Relvar *relvar,
                            Kel_Constraint *constraint) noexcept;
static void storeDetach(Kel_Store *store) noexcept;
static void storeForgetTables(Kel_Store *store) noexcept;
struct StoreTable;
static int storeDropRelvar(Kel_Store *store, StoreTable *table) noexcept;
static void unlockStore(const char *nativePath, int fd) noexcept;

/* Tcl's own object types of numbers and byte arrays: a value of one of
 * them without a string is canonical by construction. Looked up once per
 * process, by whichever thread first needs them (a function-local static
 * is initialised exactly once even when threads race to it). */
struct StoreObjTypes {
    const Tcl_ObjType *intType;       /* "int" */
    const Tcl_ObjType *wideIntType;   /* "wideInt" (intType where there is none) */
    const Tcl_ObjType *doubleType;    /* "double" */
    const Tcl_ObjType *byteArrayType; /* "bytearray" */
};
static const StoreObjTypes &storeObjTypes() noexcept {
    static const StoreObjTypes types = {Kel_TclTypesGet()->intType, Kel_TclTypesGet()->wideType,
                                        Kel_TclTypesGet()->doubleType,
                                        Kel_TclTypesGet()->byteArrayType};
    return types;
}

static const char kelSchema[] =
    "CREATE TABLE kel_meta(key TEXT PRIMARY KEY, value NOT NULL);"
    "CREATE TABLE kel_relvar(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE,"
    " tbl TEXT NOT NULL UNIQUE, heading TEXT NOT NULL, identifiers TEXT NOT NULL);"
    "CREATE TABLE kel_attribute(relvar INTEGER NOT NULL, position INTEGER NOT NULL,"
    " name TEXT NOT NULL, type TEXT NOT NULL, col TEXT NOT NULL, PRIMARY KEY(relvar, position));"
    "CREATE TABLE kel_identifier(relvar INTEGER NOT NULL, number INTEGER NOT NULL,"
    " attributes TEXT NOT NULL, PRIMARY KEY(relvar, number));"
    "CREATE TABLE kel_constraint(seq INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE,"
    " kind TEXT NOT NULL, definition TEXT NOT NULL);";

/* ---------------------------------------------------------------------
 * Test hook: a file system that fails
 *
 * "::kel::store _fault N" (not documented) makes every file the store opens
 * from then on go through the VFS "kel-fault", a shim over SQLite's default
 * one whose reads, writes, syncs and truncations fail with an I/O error
 * once N of them have been made, and keep failing: the tests walk N
 * upwards to make each SQLite call of open, save and commit fail in turn.
 * "_fault -1" turns it off (files already open keep the shim, which then
 * passes everything through).
 * --------------------------------------------------------------------- */

/* I/O calls left before the failures begin; -1 when off. */
static std::atomic<int> faultCountdown{-1};
/* Whether new files are opened through the shim. */
static std::atomic<int> faultArmed{0};

/* One file of the shim: its methods, then the default VFS's file. */
struct FaultFile {
    sqlite3_file base;  /* first: SQLite sees a sqlite3_file */
    sqlite3_file *real; /* the default VFS's file, right after this record */
};

static int faultNow() noexcept {
    int left = faultCountdown.load();
    if (left < 0) return 0;
    if (left == 0) return 1;
    faultCountdown.store(left - 1);
    return 0;
}

static sqlite3_file *realFile(sqlite3_file *file) noexcept {
    return reinterpret_cast<FaultFile *>(file)->real;
}

static int faultClose(sqlite3_file *f) noexcept {
    sqlite3_file *real = realFile(f);
    int rc = real->pMethods != nullptr ? real->pMethods->xClose(real) : SQLITE_OK;
    f->pMethods = nullptr;
    return rc;
}
static int faultRead(sqlite3_file *f, void *buffer, int amount, sqlite3_int64 offset) noexcept {
    if (faultNow()) return SQLITE_IOERR_READ;
    return realFile(f)->pMethods->xRead(realFile(f), buffer, amount, offset);
}
static int faultWrite(sqlite3_file *f, const void *buffer, int amount,
                      sqlite3_int64 offset) noexcept {
    if (faultNow()) return SQLITE_IOERR_WRITE;
    return realFile(f)->pMethods->xWrite(realFile(f), buffer, amount, offset);
}
static int faultTruncate(sqlite3_file *f, sqlite3_int64 size) noexcept {
    if (faultNow()) return SQLITE_IOERR_TRUNCATE;
    return realFile(f)->pMethods->xTruncate(realFile(f), size);
}
static int faultSync(sqlite3_file *f, int flags) noexcept {
    if (faultNow()) return SQLITE_IOERR_FSYNC;
    return realFile(f)->pMethods->xSync(realFile(f), flags);
}
static int faultFileSize(sqlite3_file *f, sqlite3_int64 *size) noexcept {
    return realFile(f)->pMethods->xFileSize(realFile(f), size);
}
static int faultLock(sqlite3_file *f, int level) noexcept {
    return realFile(f)->pMethods->xLock(realFile(f), level);
}
static int faultUnlock(sqlite3_file *f, int level) noexcept {
    return realFile(f)->pMethods->xUnlock(realFile(f), level);
}
static int faultCheckReservedLock(sqlite3_file *f, int *out) noexcept {
    return realFile(f)->pMethods->xCheckReservedLock(realFile(f), out);
}
static int faultFileControl(sqlite3_file *f, int op, void *arg) noexcept {
    return realFile(f)->pMethods->xFileControl(realFile(f), op, arg);
}
static int faultSectorSize(sqlite3_file *f) noexcept {
    return realFile(f)->pMethods->xSectorSize(realFile(f));
}
static int faultDeviceCharacteristics(sqlite3_file *f) noexcept {
    return realFile(f)->pMethods->xDeviceCharacteristics(realFile(f));
}
static int faultShmMap(sqlite3_file *f, int page, int size, int extend,
                       void volatile **out) noexcept {
    return realFile(f)->pMethods->xShmMap(realFile(f), page, size, extend, out);
}
static int faultShmLock(sqlite3_file *f, int offset, int n, int flags) noexcept {
    return realFile(f)->pMethods->xShmLock(realFile(f), offset, n, flags);
}
static void faultShmBarrier(sqlite3_file *f) noexcept {
    realFile(f)->pMethods->xShmBarrier(realFile(f));
}
static int faultShmUnmap(sqlite3_file *f, int deleteFlag) noexcept {
    return realFile(f)->pMethods->xShmUnmap(realFile(f), deleteFlag);
}
static int faultFetch(sqlite3_file *f, sqlite3_int64 offset, int amount, void **out) noexcept {
    /* No memory mapping: every read goes through faultRead. */
    (void)f;
    (void)offset;
    (void)amount;
    *out = nullptr;
    return SQLITE_OK;
}
static int faultUnfetch(sqlite3_file *f, sqlite3_int64 offset, void *page) noexcept {
    (void)f;
    (void)offset;
    (void)page;
    return SQLITE_OK;
}

static const sqlite3_io_methods faultMethods = {
    3,
    faultClose,
    faultRead,
    faultWrite,
    faultTruncate,
    faultSync,
    faultFileSize,
    faultLock,
    faultUnlock,
    faultCheckReservedLock,
    faultFileControl,
    faultSectorSize,
    faultDeviceCharacteristics,
    faultShmMap,
    faultShmLock,
    faultShmBarrier,
    faultShmUnmap,
    faultFetch,
    faultUnfetch,
};

static sqlite3_vfs faultVfs; /* filled once by faultVfsName */

static int faultOpen(sqlite3_vfs *vfs, const char *name, sqlite3_file *file, int flags,
                     int *outFlags) noexcept {
    auto *base = static_cast<sqlite3_vfs *>(vfs->pAppData);
    auto *fault = reinterpret_cast<FaultFile *>(file);
    fault->real = reinterpret_cast<sqlite3_file *>(fault + 1);
    fault->real->pMethods = nullptr;
    int rc = base->xOpen(base, name, fault->real, flags, outFlags);
    file->pMethods = fault->real->pMethods != nullptr ? &faultMethods : nullptr;
    return rc;
}

/* The shim's name, registered on first use (once per process), or null
 * when the hook is off. */
static const char *faultVfsName() noexcept {
    if (!faultArmed.load()) return nullptr;
    static const bool registered = [] {
        sqlite3_vfs *base = sqlite3_vfs_find(nullptr);
        faultVfs = *base;
        faultVfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + base->szOsFile;
        faultVfs.pNext = nullptr;
        faultVfs.zName = "kel-fault";
        faultVfs.pAppData = base;
        faultVfs.xOpen = faultOpen;
        return sqlite3_vfs_register(&faultVfs, 0) == SQLITE_OK;
    }();
    return registered ? "kel-fault" : nullptr;
}

/* ---------------------------------------------------------------------
 * Errors
 * --------------------------------------------------------------------- */

/* Sets interp's result to message and errorCode to {KEL store code}.
 * Returns TCL_ERROR. */
static int storeError(Tcl_Interp *interp, const char *code, Tcl_Obj *message) noexcept {
    Tcl_SetObjResult(interp, message);
    Tcl_SetErrorCode(interp, "KEL", "store", code, static_cast<char *>(nullptr));
    return TCL_ERROR;
}

/* "can't <what> store "<file>": <detail>" with errorCode {KEL store code}. */
static int storeFileError(Tcl_Interp *interp, const char *code, const char *what,
                          const char *fileName, const char *detail) noexcept {
    return storeError(interp, code,
                      Tcl_ObjPrintf("can't %s store \"%s\": %s", what, fileName, detail));
}

/* ---------------------------------------------------------------------
 * SQL helpers
 * --------------------------------------------------------------------- */

/* Test hook: "::kel::store _failsql N" (not documented) makes the store's
 * statements fail, from the N-th it runs through execSql, stepReset or
 * runStatement on; -1 turns it off. A failure is a real SQLite error (a
 * call of a function that does not exist), so that the connection holds
 * its message as for any other. */
static std::atomic<int> sqlCountdown{-1};

/* SQLITE_OK, or the injected error (its message left in db). */
static int injectedSqlFailure(sqlite3 *db) noexcept {
    int left = sqlCountdown.load();
    if (left < 0) return SQLITE_OK;
    if (left > 0) {
        sqlCountdown.store(left - 1);
        return SQLITE_OK;
    }
    int rc = sqlite3_exec(db, "SELECT kel_injected_failure()", nullptr, nullptr, nullptr);
    return rc != SQLITE_OK ? rc : SQLITE_ERROR;
}

/* Runs sql (any number of statements); SQLITE_OK or the error code. */
static int execSql(sqlite3 *db, const char *sql) noexcept {
    int rc = injectedSqlFailure(db);
    if (rc != SQLITE_OK) return rc;
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

/* Steps a statement that returns no rows and resets it; SQLITE_DONE on
 * success, else the error code (the message stays in the connection). */
static int stepReset(sqlite3_stmt *stmt) noexcept {
    if (sqlCountdown.load() >= 0) {
        /* A statement not yet stepped: the reset changes nothing. */
        (void)sqlite3_reset(stmt);
        int injected = injectedSqlFailure(sqlite3_db_handle(stmt));
        if (injected != SQLITE_OK) return injected;
    }
    int rc = sqlite3_step(stmt);
    int resetRc = sqlite3_reset(stmt);
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) return SQLITE_DONE;
    return resetRc != SQLITE_OK ? resetRc : rc;
}

static sqlite3_stmt *prepare(sqlite3 *db, const char *sql) noexcept {
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return nullptr;
    }
    return stmt;
}

/* Opens fileName (native) with flags through the VFS the test hook
 * chooses, with double-quoted strings refused, so that a quoted column
 * name that the table lacks is an error rather than a string literal. */
static int openDb(const char *fileName, sqlite3 **db, int flags) noexcept {
    /* A connection is used by its interpreter's thread alone: no mutex
     * around each call. */
    int rc = sqlite3_open_v2(fileName, db, flags | SQLITE_OPEN_NOMUTEX, faultVfsName());
    if (rc == SQLITE_OK) {
        (void)sqlite3_db_config(*db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
        (void)sqlite3_db_config(*db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    }
    return rc;
}

/* Appends name as a quoted SQL identifier: "..." with embedded quotes
 * doubled. */
static void appendQuoted(Tcl_DString *sql, const char *name) noexcept {
    Tcl_DStringAppend(sql, "\"", 1);
    for (const char *p = name; *p != '\0'; ++p) {
        Tcl_DStringAppend(sql, p, 1);
        if (*p == '"') Tcl_DStringAppend(sql, "\"", 1);
    }
    Tcl_DStringAppend(sql, "\"", 1);
}

/* ---------------------------------------------------------------------
 * Values
 * --------------------------------------------------------------------- */

static StoreColumnKind columnKindOf(const Kel_Attribute *attr) noexcept {
    if (attr->attrType == KEL_ATTR_TUPLE) return STORE_COL_TUPLE;
    if (attr->attrType == KEL_ATTR_RELATION) return STORE_COL_RELATION;
    const char *type = attr->typeName;
    if (std::strcmp(type, "int") == 0 || std::strcmp(type, "long") == 0 ||
        std::strcmp(type, "wideInt") == 0) {
        return STORE_COL_INTEGER;
    }
    if (std::strcmp(type, "double") == 0) return STORE_COL_REAL;
    if (std::strcmp(type, "bytearray") == 0) return STORE_COL_BLOB;
    return STORE_COL_TEXT;
}

static const char *columnDeclType(StoreColumnKind kind) noexcept {
    switch (kind) {
        case STORE_COL_INTEGER:
            return "INTEGER";
        case STORE_COL_REAL:
            return "REAL";
        case STORE_COL_BLOB:
            return "BLOB";
        default:
            return "TEXT";
    }
}

/* The tag that opens a number spelling kept with its value. */
static constexpr char kSpellingTag = '\1';

/* 1 when Tcl 8.6 and Tcl 9 may read the number spelt [s, s + length) as
 * different numbers, or only one of them reads it: a leading zero before a
 * digit, a digit separator or the 0d prefix. */
static int spellingDependsOnVersion(const char *s, Tcl_Size length) noexcept {
    Tcl_Size i = 0;
    while (i < length && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i < length && (s[i] == '+' || s[i] == '-')) ++i;
    if (i + 1 < length && s[i] == '0' &&
        (std::isdigit(static_cast<unsigned char>(s[i + 1])) || s[i + 1] == 'd' || s[i + 1] == 'D' ||
         s[i + 1] == '_')) {
        return 1;
    }
    return std::memchr(s, '_', static_cast<size_t>(length)) != nullptr;
}

/* Binds the spelling [bytes, bytes + length) of a number whose canonical
 * form is canonical: tagged when versions may read it differently. */
static int bindSpelling(sqlite3_stmt *stmt, int index, const char *bytes, Tcl_Size length,
                        const char *canonical) noexcept {
    if (!spellingDependsOnVersion(bytes, length)) {
        return sqlite3_bind_blob64(stmt, index, bytes, static_cast<sqlite3_uint64>(length),
                                   SQLITE_STATIC);
    }
    size_t canonicalLength = std::strlen(canonical);
    size_t total = 2 + canonicalLength + static_cast<size_t>(length);
    char *tagged = static_cast<char *>(Kel_Alloc(total));
    tagged[0] = kSpellingTag;
    std::memcpy(tagged + 1, canonical, canonicalLength);
    tagged[1 + canonicalLength] = kSpellingTag;
    std::memcpy(tagged + 2 + canonicalLength, bytes, static_cast<size_t>(length));
    int rc = sqlite3_bind_blob64(stmt, index, tagged, total, SQLITE_TRANSIENT);
    Kel_Free(tagged);
    return rc;
}

/* The value an untagged spelling had under Tcl 8.6, as a new object with
 * its canonical string, when the running Tcl reads the spelling otherwise
 * (a leading zero: octal there); null when the spelling means the same. */
static Tcl_Obj *spelling86(const char *s, Tcl_Size length, StoreColumnKind kind) noexcept {
#if TCL_MAJOR_VERSION >= 9
    Tcl_Size i = 0;
    while (i < length && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    int negative = 0;
    if (i < length && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (!(i + 1 < length && s[i] == '0' && s[i + 1] >= '0' && s[i + 1] <= '7')) return nullptr;
    uint64_t value = 0;
    for (++i; i < length && s[i] >= '0' && s[i] <= '7'; ++i) {
        if (value > (UINT64_MAX >> 3)) return nullptr; /* not what 8.6 stored */
        value = value * 8 + static_cast<uint64_t>(s[i] - '0');
    }
    while (i < length && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i != length || value > static_cast<uint64_t>(INT64_MAX)) return nullptr;
    Tcl_WideInt wide =
        negative ? -static_cast<Tcl_WideInt>(value) : static_cast<Tcl_WideInt>(value);
    if (kind == STORE_COL_REAL) return Tcl_NewDoubleObj(static_cast<double>(wide));
    return Tcl_NewWideIntObj(wide);
#else
    (void)s;
    (void)length;
    (void)kind;
    return nullptr;
#endif
}

/* The value a tagged spelling [blob, blob + length) stands for: the
 * spelling when the running Tcl reads the canonical form's number from it,
 * else the canonical form; null when the tag is malformed. */
static Tcl_Obj *taggedSpelling(const char *blob, Tcl_Size length, StoreColumnKind kind) noexcept {
    const void *second = std::memchr(blob + 1, kSpellingTag, static_cast<size_t>(length - 1));
    if (second == nullptr) return nullptr;
    const char *mid = static_cast<const char *>(second);
    Kel_ObjRef canonical(Tcl_NewStringObj(blob + 1, static_cast<Tcl_Size>(mid - blob - 1)));
    Tcl_Obj *spelling = Tcl_NewStringObj(mid + 1, static_cast<Tcl_Size>(blob + length - mid - 1));
    Kel_ObjRef holdSpelling(spelling);
    int same = 0;
    if (kind == STORE_COL_INTEGER) {
        Tcl_WideInt want, got;
        if (Tcl_GetWideIntFromObj(nullptr, canonical.get(), &want) != TCL_OK) return nullptr;
        same = Tcl_GetWideIntFromObj(nullptr, spelling, &got) == TCL_OK && got == want;
    } else {
        double want, got;
        if (Tcl_GetDoubleFromObj(nullptr, canonical.get(), &want) != TCL_OK) return nullptr;
        same = Tcl_GetDoubleFromObj(nullptr, spelling, &got) == TCL_OK && got == want;
    }
    /* A duplicate without the conversions just made: the value keeps only
     * its string, as every loaded value does. */
    return Tcl_NewStringObj(Tcl_GetString(same ? spelling : canonical.get()), -1);
}

/* Binds value at index so that it reads back with the same string (see the
 * header comment). value is borrowed and must outlive the step. */
static int bindValue(sqlite3_stmt *stmt, int index, StoreColumnKind kind, Tcl_Obj *value) noexcept {
    Tcl_Size length;
    const char *bytes;
    const StoreObjTypes &types = storeObjTypes();
    switch (kind) {
        case STORE_COL_INTEGER: {
            Tcl_WideInt wide;
            if (value->bytes == nullptr &&
                (value->typePtr == types.intType || value->typePtr == types.wideIntType) &&
                Tcl_GetWideIntFromObj(nullptr, value, &wide) == TCL_OK) {
                return sqlite3_bind_int64(stmt, index, wide);
            }
            bytes = Tcl_GetStringFromObj(value, &length);
            if (Tcl_GetWideIntFromObj(nullptr, value, &wide) == TCL_OK) {
                char canonical[32];
                int n = std::snprintf(canonical, sizeof(canonical), "%lld",
                                      static_cast<long long>(wide));
                if (n == length && std::memcmp(canonical, bytes, static_cast<size_t>(n)) == 0) {
                    return sqlite3_bind_int64(stmt, index, wide);
                }
                return bindSpelling(stmt, index, bytes, length, canonical);
            }
            return sqlite3_bind_blob64(stmt, index, bytes, static_cast<sqlite3_uint64>(length),
                                       SQLITE_STATIC);
        }
        case STORE_COL_REAL: {
            double number;
            if (value->bytes == nullptr && value->typePtr == types.doubleType &&
                Tcl_GetDoubleFromObj(nullptr, value, &number) == TCL_OK &&
                !(number == 0.0 && std::signbit(number))) {
                return sqlite3_bind_double(stmt, index, number);
            }
            bytes = Tcl_GetStringFromObj(value, &length);
            if (Tcl_GetDoubleFromObj(nullptr, value, &number) == TCL_OK &&
                !(number == 0.0 && std::signbit(number)) && !std::isnan(number)) {
                char canonical[TCL_DOUBLE_SPACE];
                Tcl_PrintDouble(nullptr, number, canonical);
                if (std::strlen(canonical) == static_cast<size_t>(length) &&
                    std::memcmp(canonical, bytes, static_cast<size_t>(length)) == 0) {
                    return sqlite3_bind_double(stmt, index, number);
                }
                return bindSpelling(stmt, index, bytes, length, canonical);
            }
            return sqlite3_bind_blob64(stmt, index, bytes, static_cast<sqlite3_uint64>(length),
                                       SQLITE_STATIC);
        }
        case STORE_COL_BLOB: {
            if (value->bytes == nullptr && value->typePtr == types.byteArrayType) {
                unsigned char *data = Tcl_GetByteArrayFromObj(value, &length);
                return sqlite3_bind_blob64(stmt, index, data, static_cast<sqlite3_uint64>(length),
                                           SQLITE_STATIC);
            }
            /* A string is a BLOB when it is exactly the string of its bytes. */
            bytes = Tcl_GetStringFromObj(value, &length);
            Tcl_Obj *copy = Tcl_NewStringObj(bytes, length);
            Tcl_IncrRefCount(copy);
            Tcl_Size dataLength;
            unsigned char *data = Tcl_GetByteArrayFromObj(copy, &dataLength);
            if (data == nullptr) {
                /* Tcl 9: a character above U+00FF, so no bytes: the text. */
                Tcl_DecrRefCount(copy);
                return sqlite3_bind_text64(stmt, index, bytes, static_cast<sqlite3_uint64>(length),
                                           SQLITE_STATIC, SQLITE_UTF8);
            }
            Tcl_Obj *back = Tcl_NewByteArrayObj(data, dataLength);
            Tcl_IncrRefCount(back);
            Tcl_Size backLength;
            const char *backBytes = Tcl_GetStringFromObj(back, &backLength);
            int rc;
            if (backLength == length &&
                std::memcmp(backBytes, bytes, static_cast<size_t>(length)) == 0) {
                rc = sqlite3_bind_blob64(stmt, index, data, static_cast<sqlite3_uint64>(dataLength),
                                         SQLITE_TRANSIENT);
            } else {
                rc = sqlite3_bind_text64(stmt, index, bytes, static_cast<sqlite3_uint64>(length),
                                         SQLITE_STATIC, SQLITE_UTF8);
            }
            Tcl_DecrRefCount(back);
            Tcl_DecrRefCount(copy);
            return rc;
        }
        default:
            bytes = Tcl_GetStringFromObj(value, &length);
            return sqlite3_bind_text64(stmt, index, bytes, static_cast<sqlite3_uint64>(length),
                                       SQLITE_STATIC, SQLITE_UTF8);
    }
}

/* The value of column (0-based) of the current row, whose SQLite type is
 * type, as a new object (refCount 0), or null for a NULL. */
static Tcl_Obj *columnValueOfType(sqlite3_stmt *stmt, int column, StoreColumnKind kind,
                                  int type) noexcept {
    switch (type) {
        case SQLITE_INTEGER:
            return Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(sqlite3_column_int64(stmt, column)));
        case SQLITE_FLOAT:
            return Tcl_NewDoubleObj(sqlite3_column_double(stmt, column));
        case SQLITE_TEXT: {
            const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, column));
            return Tcl_NewStringObj(text, sqlite3_column_bytes(stmt, column));
        }
        case SQLITE_BLOB: {
            const void *blob = sqlite3_column_blob(stmt, column);
            int length = sqlite3_column_bytes(stmt, column);
            if (kind == STORE_COL_BLOB) {
                return Tcl_NewByteArrayObj(static_cast<const unsigned char *>(blob), length);
            }
            const char *text = length > 0 ? static_cast<const char *>(blob) : "";
            if (kind == STORE_COL_INTEGER || kind == STORE_COL_REAL) {
                if (length > 0 && text[0] == kSpellingTag) {
                    Tcl_Obj *value = taggedSpelling(text, length, kind);
                    /* A malformed tag: the text, which the type refuses. */
                    return value != nullptr ? value : Tcl_NewStringObj(text, length);
                }
                Tcl_Obj *value = spelling86(text, length, kind);
                if (value != nullptr) {
                    /* Its canonical string, as a loaded value has. */
                    Tcl_Obj *canonical = Tcl_NewStringObj(Tcl_GetString(value), -1);
                    Tcl_IncrRefCount(value);
                    Tcl_DecrRefCount(value);
                    return canonical;
                }
            }
            return Tcl_NewStringObj(text, length);
        }
        default:
            return nullptr;
    }
}

/* ---------------------------------------------------------------------
 * Stored tables
 * --------------------------------------------------------------------- */

static void tableFree(StoreTable *table) noexcept {
    sqlite3_finalize(table->insertStmt);
    sqlite3_finalize(table->deleteStmt);
    sqlite3_finalize(table->updateStmt);
    sqlite3_finalize(table->clearStmt);
    Kel_TupleHeadingUnreference(table->heading);
    Kel_TupleHeadingUnreference(table->mapHeading);
    Kel_Free(table->map);
    Kel_Free(table->kinds);
    Kel_Free(table->keyCols);
    Kel_Free(table->name);
    Kel_Free(table);
}

/* Column names of heading's attributes: the names themselves unless they
 * clash under SQLite's ASCII case folding (or one is empty or kel_ord);
 * then c1, c2, ... Appends them to names (a list). */
static void columnNames(const Kel_TupleHeading *heading, Tcl_Obj *names) noexcept {
    int degree = Kel_TupleHeadingSize(heading);
    Tcl_HashTable seen;
    Tcl_InitHashTable(&seen, TCL_STRING_KEYS);
    int generated = 0;
    for (int i = 0; i < degree && !generated; ++i) {
        const char *name = Kel_TupleHeadingFetch(heading, i)->name;
        Tcl_DString folded;
        Tcl_DStringInit(&folded);
        for (const char *p = name; *p != '\0'; ++p) {
            char c = (*p >= 'A' && *p <= 'Z') ? static_cast<char>(*p - 'A' + 'a') : *p;
            Tcl_DStringAppend(&folded, &c, 1);
        }
        int isNew;
        Tcl_CreateHashEntry(&seen, Tcl_DStringValue(&folded), &isNew);
        if (!isNew || name[0] == '\0' || std::strcmp(Tcl_DStringValue(&folded), "kel_ord") == 0) {
            generated = 1;
        }
        Tcl_DStringFree(&folded);
    }
    Tcl_DeleteHashTable(&seen);
    for (int i = 0; i < degree; ++i) {
        Tcl_ListObjAppendElement(
            nullptr, names,
            generated ? Tcl_ObjPrintf("c%d", i + 1)
                      : Tcl_NewStringObj(Kel_TupleHeadingFetch(heading, i)->name, -1));
    }
}

/* Prepares a table's statements over the given column names. 1, or 0 with
 * the message in the connection. */
static int tablePrepare(sqlite3 *db, StoreTable *table, Tcl_Obj *const colv[]) noexcept {
    char tbl[40];
    std::snprintf(tbl, sizeof(tbl), "rv%lld", static_cast<long long>(table->id));
    Tcl_DString sql;
    Tcl_DStringInit(&sql);
    Kel_OnExit freeSql([&sql] { Tcl_DStringFree(&sql); });

    Tcl_DStringAppend(&sql, "INSERT INTO ", -1);
    Tcl_DStringAppend(&sql, tbl, -1);
    Tcl_DStringAppend(&sql, " VALUES(?", -1);
    for (int i = 0; i < table->degree; ++i) Tcl_DStringAppend(&sql, ",?", 2);
    Tcl_DStringAppend(&sql, ")", 1);
    table->insertStmt = prepare(db, Tcl_DStringValue(&sql));
    if (table->insertStmt == nullptr) return 0; /* SQLite's message stays */

    /* The key condition, with parameters after the ones of the columns. */
    Tcl_DString where;
    Tcl_DStringInit(&where);
    Kel_OnExit freeWhere([&where] { Tcl_DStringFree(&where); });
    Tcl_DStringAppend(&where, " WHERE ", -1);
    for (int k = 0; k < table->keyCount; ++k) {
        if (k > 0) Tcl_DStringAppend(&where, " AND ", -1);
        appendQuoted(&where, Tcl_GetString(colv[table->keyCols[k]]));
        char param[24];
        std::snprintf(param, sizeof(param), "=?%d", table->degree + 1 + k);
        Tcl_DStringAppend(&where, param, -1);
    }

    Tcl_DStringSetLength(&sql, 0);
    Tcl_DStringAppend(&sql, "DELETE FROM ", -1);
    Tcl_DStringAppend(&sql, tbl, -1);
    Tcl_DStringAppend(&sql, Tcl_DStringValue(&where), Tcl_DStringLength(&where));
    table->deleteStmt = prepare(db, Tcl_DStringValue(&sql));
    if (table->deleteStmt == nullptr) return 0;

    Tcl_DStringSetLength(&sql, 0);
    Tcl_DStringAppend(&sql, "UPDATE ", -1);
    Tcl_DStringAppend(&sql, tbl, -1);
    Tcl_DStringAppend(&sql, " SET ", -1);
    for (int i = 0; i < table->degree; ++i) {
        if (i > 0) Tcl_DStringAppend(&sql, ",", 1);
        appendQuoted(&sql, Tcl_GetString(colv[i]));
        char param[24];
        std::snprintf(param, sizeof(param), "=?%d", i + 1);
        Tcl_DStringAppend(&sql, param, -1);
    }
    Tcl_DStringAppend(&sql, Tcl_DStringValue(&where), Tcl_DStringLength(&where));
    table->updateStmt = prepare(db, Tcl_DStringValue(&sql));
    if (table->updateStmt == nullptr) return 0;

    Tcl_DStringSetLength(&sql, 0);
    Tcl_DStringAppend(&sql, "DELETE FROM ", -1);
    Tcl_DStringAppend(&sql, tbl, -1);
    table->clearStmt = prepare(db, Tcl_DStringValue(&sql));

    return table->insertStmt != nullptr && table->deleteStmt != nullptr &&
           table->updateStmt != nullptr && table->clearStmt != nullptr;
}

/* A new table record for relvar (not yet prepared). */
static StoreTable *tableNew(Kel_Relvar *relvar, sqlite3_int64 id) noexcept {
    auto *table = static_cast<StoreTable *>(Kel_Alloc(sizeof(StoreTable)));
    std::memset(table, 0, sizeof(*table));
    table->id = id;
    table->name = static_cast<char *>(Kel_Alloc(std::strlen(relvar->name) + 1));
    std::strcpy(table->name, relvar->name);
    table->heading = Kel_RelvarRelation(relvar)->heading;
    Kel_TupleHeadingReference(table->heading);
    table->degree = Kel_TupleHeadingSize(table->heading);
    table->kinds = static_cast<StoreColumnKind *>(
        Kel_Alloc(sizeof(StoreColumnKind) * static_cast<size_t>(table->degree)));
    for (int i = 0; i < table->degree; ++i) {
        table->kinds[i] = columnKindOf(Kel_TupleHeadingFetch(table->heading, i));
    }
    const Kel_IntVector *key = relvar->identifiers[0].idAttrs;
    table->keyCount = Kel_IntVectorSize(key);
    table->keyCols =
        static_cast<int *>(Kel_Alloc(sizeof(int) * static_cast<size_t>(table->keyCount)));
    for (int k = 0; k < table->keyCount; ++k) table->keyCols[k] = Kel_IntVectorFetch(key, k);
    table->nextOrd = 1;
    return table;
}

/* The offsets of tuple's values in the table's heading order, or null when
 * the tuple lists them in that order already. */
static const int *tupleOrder(StoreTable *table, const Kel_Tuple *tuple) noexcept {
    Kel_TupleHeading *heading = tuple->heading;
    if (heading == table->heading) return nullptr;
    if (heading != table->mapHeading) {
        if (table->map == nullptr) {
            table->map =
                static_cast<int *>(Kel_Alloc(sizeof(int) * static_cast<size_t>(table->degree)));
        }
        int same = 1;
        for (int i = 0; i < table->degree; ++i) {
            table->map[i] =
                Kel_TupleHeadingIndexOf(heading, Kel_TupleHeadingFetch(table->heading, i)->name);
            KEL_ASSERT(table->map[i] >= 0);
            same = same && table->map[i] == i;
        }
        if (same) return nullptr;
        Kel_TupleHeadingReference(heading);
        Kel_TupleHeadingUnreference(table->mapHeading);
        table->mapHeading = heading;
    }
    return table->map;
}

static Tcl_Obj *tupleValue(const Kel_Tuple *tuple, const int *order, int i) noexcept {
    return tuple->values[order != nullptr ? order[i] : i];
}

/* Appends tuple as the table's last row. SQLITE_DONE or the error code. */
static int tableInsert(StoreTable *table, const Kel_Tuple *tuple) noexcept {
    const int *order = tupleOrder(table, tuple);
    sqlite3_stmt *stmt = table->insertStmt;
    int rc = sqlite3_bind_int64(stmt, 1, table->nextOrd);
    for (int i = 0; i < table->degree && rc == SQLITE_OK; ++i) {
        rc = bindValue(stmt, i + 2, table->kinds[i], tupleValue(tuple, order, i));
    }
    if (rc != SQLITE_OK) return rc;
    rc = stepReset(stmt);
    if (rc == SQLITE_DONE) ++table->nextOrd;
    return rc;
}

/* Binds the first identifier's values of tuple after the columns'. */
static int bindKey(StoreTable *table, sqlite3_stmt *stmt, const Kel_Tuple *tuple) noexcept {
    const int *order = tupleOrder(table, tuple);
    int rc = SQLITE_OK;
    for (int k = 0; k < table->keyCount && rc == SQLITE_OK; ++k) {
        int col = table->keyCols[k];
        rc = bindValue(stmt, table->degree + 1 + k, table->kinds[col],
                       tupleValue(tuple, order, col));
    }
    return rc;
}

/* Deletes the row of tuple; a row that is not there means the file and
 * memory disagree (SQLITE_MISMATCH). */
static int tableDelete(sqlite3 *db, StoreTable *table, const Kel_Tuple *tuple) noexcept {
    int rc = bindKey(table, table->deleteStmt, tuple);
    if (rc != SQLITE_OK) return rc;
    rc = stepReset(table->deleteStmt);
    if (rc == SQLITE_DONE && sqlite3_changes(db) != 1) return SQLITE_MISMATCH;
    return rc;
}

/* Replaces the row of oldTuple by newTuple, keeping its kel_ord. */
static int tableUpdate(sqlite3 *db, StoreTable *table, const Kel_Tuple *oldTuple,
                       const Kel_Tuple *newTuple) noexcept {
    sqlite3_stmt *stmt = table->updateStmt;
    const int *order = tupleOrder(table, newTuple);
    int rc = SQLITE_OK;
    for (int i = 0; i < table->degree && rc == SQLITE_OK; ++i) {
        rc = bindValue(stmt, i + 1, table->kinds[i], tupleValue(newTuple, order, i));
    }
    /* tupleOrder for the old tuple may replace the map the new one used:
     * the new values are bound already. */
    if (rc == SQLITE_OK) rc = bindKey(table, stmt, oldTuple);
    if (rc != SQLITE_OK) return rc;
    rc = stepReset(stmt);
    if (rc == SQLITE_DONE && sqlite3_changes(db) != 1) return SQLITE_MISMATCH;
    return rc;
}

/* Replaces every row by the tuples of relation, in order. */
static int tableRewrite(StoreTable *table, const Kel_Relation *relation) noexcept {
    int rc = stepReset(table->clearStmt);
    for (Kel_Tuple **t = Kel_RelationBegin(relation);
         t != Kel_RelationEnd(relation) && rc == SQLITE_DONE; ++t) {
        rc = tableInsert(table, *t);
    }
    return rc;
}

static StoreTable *findTable(Kel_Store *store, const char *name) noexcept {
    Tcl_HashEntry *entry = Tcl_FindHashEntry(&store->tables, name);
    return entry != nullptr ? static_cast<StoreTable *>(Tcl_GetHashValue(entry)) : nullptr;
}

/* ---------------------------------------------------------------------
 * Writing definitions
 * --------------------------------------------------------------------- */

/* The heading text of relvar as a new object (refCount 0). */
static Tcl_Obj *headingText(Kel_Relvar *relvar) noexcept {
    char *text = Kel_TupleHeadingStringOf(Kel_RelvarRelation(relvar)->heading);
    Tcl_Obj *obj = Tcl_NewStringObj(text, -1);
    Kel_Free(text);
    return obj;
}

/* The list of identifier idNum's attribute names. */
static Tcl_Obj *identifierText(Kel_Relvar *relvar, int idNum) noexcept {
    const Kel_TupleHeading *heading = Kel_RelvarRelation(relvar)->heading;
    const Kel_IntVector *attrs = relvar->identifiers[idNum].idAttrs;
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    for (int k = 0; k < Kel_IntVectorSize(attrs); ++k) {
        Tcl_ListObjAppendElement(
            nullptr, list,
            Tcl_NewStringObj(Kel_TupleHeadingFetch(heading, Kel_IntVectorFetch(attrs, k))->name,
                             -1));
    }
    return list;
}

/* Binds obj's string as text. */
static int bindText(sqlite3_stmt *stmt, int index, Tcl_Obj *obj) noexcept {
    Tcl_Size length;
    const char *bytes = Tcl_GetStringFromObj(obj, &length);
    return sqlite3_bind_text64(stmt, index, bytes, static_cast<sqlite3_uint64>(length),
                               SQLITE_TRANSIENT, SQLITE_UTF8);
}

/* Runs one parameterised statement: sql with the given objects bound as
 * text (a null object binds the integer number instead). */
static int runStatement(sqlite3 *db, const char *sql, int objc, Tcl_Obj *const objv[],
                        const sqlite3_int64 *numbers) noexcept {
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    for (int i = 0; i < objc && rc == SQLITE_OK; ++i) {
        rc = objv[i] != nullptr ? bindText(stmt, i + 1, objv[i])
                                : sqlite3_bind_int64(stmt, i + 1, numbers[i]);
    }
    if (rc == SQLITE_OK) rc = stepReset(stmt);
    sqlite3_finalize(stmt);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

/* Creates relvar's table and catalog rows, writes its tuples, and enters
 * the prepared table into the store. The caller brackets it in an SQLite
 * transaction. SQLITE_OK or the error code. */
static int storeWriteRelvar(Kel_Store *store, Kel_Relvar *relvar) noexcept {
    sqlite3 *db = store->db;
    /* A relvar of this name that went while its deletion could not be
     * written (its namespace deleted on a failing disk) is dropped now. */
    StoreTable *stale = findTable(store, relvar->name);
    if (stale != nullptr) {
        int dropped = storeDropRelvar(store, stale);
        if (dropped != SQLITE_OK) return dropped;
        Tcl_DeleteHashEntry(Tcl_FindHashEntry(&store->tables, relvar->name));
        tableFree(stale);
    }
    sqlite3_int64 id = store->nextRelvarId;
    StoreTable *table = tableNew(relvar, id);
    Kel_OnExit dropTable([table] { tableFree(table); });
    Tcl_Obj *cols = Tcl_NewListObj(0, nullptr);
    Kel_ObjRef holdCols(cols);
    columnNames(table->heading, cols);
    Tcl_Size colc;
    Tcl_Obj **colv;
    (void)Tcl_ListObjGetElements(nullptr, cols, &colc, &colv);

    char tbl[40];
    std::snprintf(tbl, sizeof(tbl), "rv%lld", static_cast<long long>(id));
    Tcl_DString sql;
    Tcl_DStringInit(&sql);
    Kel_OnExit freeSql([&sql] { Tcl_DStringFree(&sql); });
    Tcl_DStringAppend(&sql, "CREATE TABLE ", -1);
    Tcl_DStringAppend(&sql, tbl, -1);
    Tcl_DStringAppend(&sql, "(kel_ord INTEGER PRIMARY KEY", -1);
    for (int i = 0; i < table->degree; ++i) {
        Tcl_DStringAppend(&sql, ", ", 2);
        appendQuoted(&sql, Tcl_GetString(colv[i]));
        Tcl_DStringAppend(&sql, " ", 1);
        Tcl_DStringAppend(&sql, columnDeclType(table->kinds[i]), -1);
        Tcl_DStringAppend(&sql, " NOT NULL", -1);
    }
    for (int idNum = 0; idNum < relvar->idCount; ++idNum) {
        const Kel_IntVector *attrs = relvar->identifiers[idNum].idAttrs;
        Tcl_DStringAppend(&sql, ", UNIQUE(", -1);
        for (int k = 0; k < Kel_IntVectorSize(attrs); ++k) {
            if (k > 0) Tcl_DStringAppend(&sql, ", ", 2);
            appendQuoted(&sql, Tcl_GetString(colv[Kel_IntVectorFetch(attrs, k)]));
        }
        Tcl_DStringAppend(&sql, ")", 1);
    }
    Tcl_DStringAppend(&sql, ")", 1);
    int rc = execSql(db, Tcl_DStringValue(&sql));
    if (rc != SQLITE_OK) return rc;

    Tcl_Obj *ids = Tcl_NewListObj(0, nullptr);
    for (int idNum = 0; idNum < relvar->idCount; ++idNum) {
        Tcl_ListObjAppendElement(nullptr, ids, identifierText(relvar, idNum));
    }
    Tcl_Obj *heading = headingText(relvar);
    {
        Kel_ObjRef holdIds(ids), holdHeading(heading);
        Tcl_Obj *name = Tcl_NewStringObj(relvar->name, -1);
        Kel_ObjRef holdName(name);
        Tcl_Obj *tblObj = Tcl_NewStringObj(tbl, -1);
        Kel_ObjRef holdTbl(tblObj);
        Tcl_Obj *args[] = {nullptr, name, tblObj, heading, ids};
        sqlite3_int64 numbers[] = {id, 0, 0, 0, 0};
        rc = runStatement(db,
                          "INSERT INTO kel_relvar(id, name, tbl, heading, identifiers)"
                          " VALUES(?1, ?2, ?3, ?4, ?5)",
                          5, args, numbers);
        if (rc != SQLITE_OK) return rc;
        Tcl_Size elemc;
        Tcl_Obj **elemv;
        (void)Tcl_ListObjGetElements(nullptr, heading, &elemc, &elemv);
        for (int i = 0; i < table->degree && rc == SQLITE_OK; ++i) {
            Tcl_Obj *attrArgs[] = {nullptr, nullptr, elemv[2 * i], elemv[2 * i + 1], colv[i]};
            sqlite3_int64 attrNumbers[] = {id, i, 0, 0, 0};
            rc = runStatement(db,
                              "INSERT INTO kel_attribute(relvar, position, name, type, col)"
                              " VALUES(?1, ?2, ?3, ?4, ?5)",
                              5, attrArgs, attrNumbers);
        }
        Tcl_Obj **idv;
        Tcl_Size idc;
        (void)Tcl_ListObjGetElements(nullptr, ids, &idc, &idv);
        for (int idNum = 0; idNum < idc && rc == SQLITE_OK; ++idNum) {
            Tcl_Obj *idArgs[] = {nullptr, nullptr, idv[idNum]};
            sqlite3_int64 idNumbers[] = {id, idNum, 0};
            rc = runStatement(db,
                              "INSERT INTO kel_identifier(relvar, number, attributes)"
                              " VALUES(?1, ?2, ?3)",
                              3, idArgs, idNumbers);
        }
        if (rc != SQLITE_OK) return rc;
    }
    if (!tablePrepare(db, table, colv)) return sqlite3_errcode(db);
    rc = tableRewrite(table, Kel_RelvarRelation(relvar));
    if (rc != SQLITE_DONE) return rc;
    int isNew;
    Tcl_HashEntry *entry = Tcl_CreateHashEntry(&store->tables, relvar->name, &isNew);
    KEL_ASSERT(isNew);
    Tcl_SetHashValue(entry, table);
    dropTable.dismiss();
    ++store->nextRelvarId;
    return SQLITE_OK;
}

static const char *constraintKind(const Kel_Constraint *constraint) noexcept {
    switch (constraint->type) {
        case KEL_CONSTRAINT_ASSOCIATION:
            return "association";
        case KEL_CONSTRAINT_PARTITION:
            return "partition";
        case KEL_CONSTRAINT_CORRELATION:
            return "correlation";
        default:
            return "procedural";
    }
}

/* Writes constraint's row: its definition is what `relvar constraint info`
 * gives, the words that re-create it. Leaves interp's result empty. */
static int storeWriteConstraint(Kel_Store *store, Kel_Constraint *constraint) noexcept {
    Tcl_Obj *nameObj = Tcl_NewStringObj(constraint->name, -1);
    Kel_ObjRef holdName(nameObj);
    if (Kel_RelvarObjConstraintInfo(store->interp, nameObj, store->info) != TCL_OK) {
        Tcl_ResetResult(store->interp);
        return SQLITE_INTERNAL;
    }
    Tcl_Obj *definition = Tcl_GetObjResult(store->interp);
    Kel_ObjRef holdDefinition(definition);
    Tcl_ResetResult(store->interp);
    Tcl_Obj *kind = Tcl_NewStringObj(constraintKind(constraint), -1);
    Kel_ObjRef holdKind(kind);
    Tcl_Obj *args[] = {nullptr, nameObj, kind, definition};
    sqlite3_int64 numbers[] = {store->nextConstraintSeq, 0, 0, 0};
    int rc = runStatement(store->db,
                          "INSERT INTO kel_constraint(seq, name, kind, definition)"
                          " VALUES(?1, ?2, ?3, ?4)",
                          4, args, numbers);
    if (rc == SQLITE_OK) ++store->nextConstraintSeq;
    return rc;
}

/* Removes the table and rows of the stored relvar. */
static int storeDropRelvar(Kel_Store *store, StoreTable *table) noexcept {
    char sql[80];
    std::snprintf(sql, sizeof(sql), "DROP TABLE rv%lld", static_cast<long long>(table->id));
    int rc = execSql(store->db, sql);
    sqlite3_int64 numbers[] = {table->id};
    Tcl_Obj *args[] = {nullptr};
    if (rc == SQLITE_OK) {
        rc = runStatement(store->db, "DELETE FROM kel_attribute WHERE relvar = ?1", 1, args,
                          numbers);
    }
    if (rc == SQLITE_OK) {
        rc = runStatement(store->db, "DELETE FROM kel_identifier WHERE relvar = ?1", 1, args,
                          numbers);
    }
    if (rc == SQLITE_OK) {
        rc = runStatement(store->db, "DELETE FROM kel_relvar WHERE id = ?1", 1, args, numbers);
    }
    return rc;
}

static int compareStrings(const void *a, const void *b) noexcept {
    return std::strcmp(*static_cast<const char *const *>(a), *static_cast<const char *const *>(b));
}

/* The keys of a string-keyed table, sorted by byte value, as a new list
 * (refCount 0): files written from the same state are alike. */
static Tcl_Obj *sortedNames(Tcl_HashTable *table) noexcept {
    Tcl_Size count = table->numEntries;
    auto **names = static_cast<const char **>(
        Kel_Alloc(sizeof(const char *) * static_cast<size_t>(count > 0 ? count : 1)));
    Tcl_Size n = 0;
    Tcl_HashSearch search;
    for (Tcl_HashEntry *entry = Tcl_FirstHashEntry(table, &search); entry != nullptr;
         entry = Tcl_NextHashEntry(&search)) {
        names[n++] = static_cast<const char *>(Tcl_GetHashKey(table, entry));
    }
    std::qsort(names, static_cast<size_t>(n), sizeof(const char *), compareStrings);
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    for (Tcl_Size i = 0; i < n; ++i) {
        Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj(names[i], -1));
    }
    Kel_Free(names);
    return list;
}

/* Writes kel's tables and every relvar and constraint of the interpreter
 * into the empty database of store, in one transaction. SQLITE_OK or the
 * error code (the transaction then rolled back). */
static int storeWriteAll(Kel_Store *store) noexcept {
    sqlite3 *db = store->db;
    int rc = execSql(db, "BEGIN");
    if (rc != SQLITE_OK) return rc;
    char pragma[64];
    std::snprintf(pragma, sizeof(pragma), "PRAGMA application_id = %d", kApplicationId);
    rc = execSql(db, kelSchema);
    if (rc == SQLITE_OK) rc = execSql(db, pragma);
    if (rc == SQLITE_OK) {
        char meta[160];
        std::snprintf(meta, sizeof(meta),
                      "INSERT INTO kel_meta VALUES('format', %d), ('kel', '%s')", kStoreFormat,
                      KEL_PACKAGE_VERSION);
        rc = execSql(db, meta);
    }
    store->nextRelvarId = 1;
    store->nextConstraintSeq = 1;
    Kel_ObjRef relvarNames(sortedNames(&store->info->relvars));
    Tcl_Size namec;
    Tcl_Obj **namev;
    (void)Tcl_ListObjGetElements(nullptr, relvarNames.get(), &namec, &namev);
    for (int i = 0; i < namec && rc == SQLITE_OK; ++i) {
        rc = storeWriteRelvar(store, Kel_RelvarFind(store->info, Tcl_GetString(namev[i])));
    }
    Kel_ObjRef constraintNames(sortedNames(&store->info->constraints));
    (void)Tcl_ListObjGetElements(nullptr, constraintNames.get(), &namec, &namev);
    for (int i = 0; i < namec && rc == SQLITE_OK; ++i) {
        Kel_Constraint *constraint = Kel_ConstraintFindByName(store->info, Tcl_GetString(namev[i]));
        if (constraint != nullptr && !constraint->deleted) {
            rc = storeWriteConstraint(store, constraint);
        }
    }
    if (rc == SQLITE_OK) rc = execSql(db, "COMMIT");
    if (rc != SQLITE_OK) (void)execSql(db, "ROLLBACK");
    return rc;
}

/* ---------------------------------------------------------------------
 * Opening, loading and closing
 * --------------------------------------------------------------------- */

/* Finalizes every statement, closes the file and forgets its tables. The
 * store stops observing. */
static void storeCloseDb(Kel_Store *store) noexcept {
    storeDetach(store);
    storeForgetTables(store);
    sqlite3_finalize(store->beginStmt);
    sqlite3_finalize(store->commitStmt);
    sqlite3_finalize(store->rollbackStmt);
    store->beginStmt = store->commitStmt = store->rollbackStmt = nullptr;
    if (store->db != nullptr) {
        (void)sqlite3_close_v2(store->db);
        store->db = nullptr;
    }
    /* The lock goes after the file is closed, so that the next owner
     * finds everything written. */
    if (store->nativeName != nullptr) unlockStore(store->nativeName, store->lockFd);
    store->lockFd = -1;
    Kel_Free(store->nativeName);
    store->nativeName = nullptr;
    Kel_Free(store->fileName);
    store->fileName = nullptr;
    store->readonly = 0;
}

/* Frees every table record and empties the store's table. */
static void storeForgetTables(Kel_Store *store) noexcept {
    Tcl_HashSearch search;
    for (Tcl_HashEntry *entry = Tcl_FirstHashEntry(&store->tables, &search); entry != nullptr;
         entry = Tcl_NextHashEntry(&search)) {
        tableFree(static_cast<StoreTable *>(Tcl_GetHashValue(entry)));
    }
    Tcl_DeleteHashTable(&store->tables);
    Tcl_InitHashTable(&store->tables, TCL_STRING_KEYS);
}

static void storeDetach(Kel_Store *store) noexcept {
    if (store->observing && store->info != nullptr) {
        (void)Kel_RelvarObserverRemove(store->info, storeCommitProc, store);
    }
    store->observing = 0;
}

/* ---------------------------------------------------------------------
 * Reading a store: everything is read and checked before anything changes
 * --------------------------------------------------------------------- */

/* One relvar as read from the file. */
struct LoadedRelvar {
    sqlite3_int64 id;          /* kel_relvar.id; the table is rv<id> */
    Tcl_Obj *nameObj;          /* fully qualified name, one reference */
    Kel_TupleHeading *heading; /* parsed heading, one reference */
    Tcl_Obj *idsObj;           /* list of identifiers (lists of names), one reference */
    Tcl_Obj *colsObj;          /* column names in heading order, one reference */
    Tcl_Obj *relObj;           /* the value, tuples in kel_ord order, one reference */
    sqlite3_int64 nextOrd;     /* one past the greatest kel_ord */
};
static_assert(std::is_trivially_destructible_v<LoadedRelvar>);

/* One constraint as read from the file. */
struct LoadedConstraint {
    sqlite3_int64 seq;       /* kel_constraint.seq */
    Tcl_Obj *nameObj;        /* fully qualified name, one reference */
    Kel_ConstraintType kind; /* from the kind column, which the definition agrees with */
    Tcl_Obj *wordsObj;       /* the definition's words, one reference */
};
static_assert(std::is_trivially_destructible_v<LoadedConstraint>);

/* What a load has read: freed by loadedFree. */
struct StoreLoaded {
    int relvarCount;                /* entries of relvars */
    LoadedRelvar *relvars;          /* in id order */
    int constraintCount;            /* entries of constraints */
    LoadedConstraint *constraints;  /* in seq order */
    int procedural;                 /* number of procedural constraints */
    sqlite3_int64 maxRelvarId;      /* greatest kel_relvar.id (0 when none) */
    sqlite3_int64 maxConstraintSeq; /* greatest kel_constraint.seq (0 when none) */
};
static_assert(std::is_trivially_destructible_v<StoreLoaded>);

static void releaseObj(Tcl_Obj *obj) noexcept {
    if (obj != nullptr) Tcl_DecrRefCount(obj);
}

static void loadedFree(StoreLoaded *loaded) noexcept {
    for (int i = 0; i < loaded->relvarCount; ++i) {
        LoadedRelvar *r = &loaded->relvars[i];
        releaseObj(r->nameObj);
        if (r->heading != nullptr) Kel_TupleHeadingUnreference(r->heading);
        releaseObj(r->idsObj);
        releaseObj(r->colsObj);
        releaseObj(r->relObj);
    }
    for (int i = 0; i < loaded->constraintCount; ++i) {
        releaseObj(loaded->constraints[i].nameObj);
        releaseObj(loaded->constraints[i].wordsObj);
    }
    Kel_Free(loaded->relvars);
    Kel_Free(loaded->constraints);
    std::memset(loaded, 0, sizeof(*loaded));
}

/* Reports a damaged store: "can't open store "file": the store is damaged:
 * table T, row R, column C: detail" (row is the rowid; a negative row or a
 * null column leaves them out). detail is consumed (refCount 0 or held
 * elsewhere). errorCode {KEL store DAMAGED}. Returns TCL_ERROR. */
static int damagedAt(Tcl_Interp *interp, const char *what, const char *fileName, const char *table,
                     sqlite3_int64 row, const char *column, Tcl_Obj *detail) noexcept {
    Kel_ObjRef hold(detail);
    Tcl_Obj *message =
        Tcl_ObjPrintf("can't %s store \"%s\": the store is damaged: ", what, fileName);
    if (table != nullptr) {
        Tcl_AppendPrintfToObj(message, "table %s, ", table);
        if (row >= 0) Tcl_AppendPrintfToObj(message, "row %lld, ", static_cast<long long>(row));
        if (column != nullptr) Tcl_AppendPrintfToObj(message, "column %s, ", column);
        Tcl_SetObjLength(message, Tcl_GetCharLength(message) - 2);
        Tcl_AppendToObj(message, ": ", 2);
    }
    Tcl_AppendObjToObj(message, detail);
    return storeError(interp, "DAMAGED", message);
}

/* The message of a failed SQLite call: "call: SQLite's message". */
static Tcl_Obj *sqliteFailure(sqlite3 *db, const char *call) noexcept {
    return Tcl_ObjPrintf("%s: %s", call, sqlite3_errmsg(db));
}

/* Why name cannot name a stored relvar (isRelvar) or constraint, or null:
 * it must be fully qualified, with non-empty components and no array
 * element syntax, and a relvar may not take a variable that Tcl or its
 * libraries own (::env, ::auto_path, ::tcl_*, anything in ::tcl or ::oo). */
static const char *badStoredName(const char *name, Tcl_Size length, int isRelvar) noexcept {
    if (length < 3 || name[0] != ':' || name[1] != ':' || name[2] == ':') {
        return "not a fully qualified name";
    }
    if (static_cast<int>(std::strlen(name)) != length) return "a name with a NUL character";
    const char *last = name + 2;
    for (const char *p = name + 2; *p != '\0'; ++p) {
        if (p[0] == ':' && p[1] == ':') {
            if (p[2] == ':') return "a name with more than two colons in a row";
            while (*p == ':') ++p;
            if (*p == '\0') return "a name ending in \"::\"";
            last = p;
            --p;
        }
    }
    if (!isRelvar) return nullptr;
    size_t lastLength = std::strlen(last);
    if (lastLength > 0 && last[lastLength - 1] == ')' && std::strchr(last, '(') != nullptr) {
        return "an array element name";
    }
    if (std::strncmp(name, "::tcl::", 7) == 0 || std::strncmp(name, "::oo::", 6) == 0) {
        return "a name in a namespace of Tcl's own";
    }
    if (last == name + 2) {
        static const char *const reserved[] = {
            "env",       "errorInfo",  "errorCode",  "argc",        "argv",        "argv0",
            "auto_path", "auto_index", "auto_execs", "auto_noexec", "auto_noload", nullptr};
        for (int i = 0; reserved[i] != nullptr; ++i) {
            if (std::strcmp(last, reserved[i]) == 0) return "a variable of Tcl's own";
        }
        if (std::strncmp(last, "tcl_", 4) == 0 || std::strncmp(last, "tk_", 3) == 0) {
            return "a variable of Tcl's own";
        }
    }
    return nullptr;
}

/* The column's text of the current row as a new object (refCount 0), or
 * null when it is not TEXT. */
static Tcl_Obj *columnText(sqlite3_stmt *stmt, int column) noexcept {
    if (sqlite3_column_type(stmt, column) != SQLITE_TEXT) return nullptr;
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, column));
    return Tcl_NewStringObj(text, sqlite3_column_bytes(stmt, column));
}

/* Whether a stored value's SQLite type is one this column kind writes. */
static int storedTypeFits(StoreColumnKind kind, int type) noexcept {
    switch (kind) {
        case STORE_COL_INTEGER:
            return type == SQLITE_INTEGER || type == SQLITE_BLOB;
        case STORE_COL_REAL:
            return type == SQLITE_FLOAT || type == SQLITE_BLOB;
        case STORE_COL_BLOB:
            return type == SQLITE_BLOB || type == SQLITE_TEXT;
        default:
            return type == SQLITE_TEXT;
    }
}

/* The reading state: the connection, the file name for messages and the
 * interpreter that gets the error. */
struct LoadReader {
    Tcl_Interp *interp; /* receives the error */
    sqlite3 *db;        /* the file */
    const char *what;   /* "open" or "check": the verb of the messages */
    const char *file;   /* the file name as given */
};
static_assert(std::is_trivially_destructible_v<LoadReader>);

/* Whether SQLite's last error on db says the file itself is bad (rather
 * than the disk, memory or a lock failing). */
static int sqliteSaysDamaged(sqlite3 *db) noexcept {
    int code = sqlite3_errcode(db) & 0xff;
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB || code == SQLITE_FORMAT ||
           code == SQLITE_MISMATCH || code == SQLITE_ERROR || code == SQLITE_RANGE;
}

/* A failed SQLite call while reading: DAMAGED when SQLite blames the file,
 * else CANT_OPEN ("can't open store "file": table: call: message"). */
static int readFailed(const LoadReader *reader, const char *table, const char *call) noexcept {
    if (sqliteSaysDamaged(reader->db)) {
        return damagedAt(reader->interp, reader->what, reader->file, table, -1, nullptr,
                         sqliteFailure(reader->db, call));
    }
    return storeError(
        reader->interp, "CANT_OPEN",
        Tcl_ObjPrintf("can't %s store \"%s\": %s%s%s: %s", reader->what, reader->file,
                      table != nullptr ? "table " : "", table != nullptr ? table : "",
                      table != nullptr ? ": " : "",
                      Tcl_GetString(Kel_ObjRef(sqliteFailure(reader->db, call)).get())));
}

/* Reads the rows of table rv<id> into relvar->relObj: with ords, by a bulk
 * fill whose index the caller builds (each row's kel_ord appended to ords);
 * else one checked push back a row. */
static int readRelvarRows(const LoadReader *reader, LoadedRelvar *relvar,
                          std::vector<sqlite3_int64> *ords) noexcept {
    char tbl[40];
    std::snprintf(tbl, sizeof(tbl), "rv%lld", static_cast<long long>(relvar->id));
    Tcl_Size colc;
    Tcl_Obj **colv;
    (void)Tcl_ListObjGetElements(nullptr, relvar->colsObj, &colc, &colv);
    Tcl_DString sql;
    Tcl_DStringInit(&sql);
    Kel_OnExit freeSql([&sql] { Tcl_DStringFree(&sql); });
    Tcl_DStringAppend(&sql, "SELECT kel_ord", -1);
    for (int i = 0; i < colc; ++i) {
        Tcl_DStringAppend(&sql, ", ", 2);
        appendQuoted(&sql, Tcl_GetString(colv[i]));
    }
    Tcl_DStringAppend(&sql, " FROM ", -1);
    Tcl_DStringAppend(&sql, tbl, -1);
    Tcl_DStringAppend(&sql, " ORDER BY kel_ord", -1);
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(reader->db, Tcl_DStringValue(&sql), -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return readFailed(reader, tbl, "sqlite3_prepare_v2");
    }
    Kel_OnExit finalize([stmt] { sqlite3_finalize(stmt); });
    Kel_TupleHeading *heading = relvar->heading;
    Kel_Relation *relation = Kel_RelationNew(heading);
    if (ords != nullptr) Kel_RelationBulkBegin(relation);
    relvar->relObj = Kel_RelationObjNew(relation);
    Tcl_IncrRefCount(relvar->relObj);
    Kel_ErrorInfo errorInfo;
    Kel_ErrorInfoInit(&errorInfo, KEL_CMD_RELVAR, KEL_OPT_SET);
    int rc;
    sqlite3_int64 lastOrd = 0;
    /* Each attribute's column kind, found once rather than per value. */
    auto *kinds = static_cast<StoreColumnKind *>(
        Kel_Alloc(sizeof(StoreColumnKind) * static_cast<size_t>(colc > 0 ? colc : 1)));
    Kel_OnExit freeKinds([kinds] { Kel_Free(kinds); });
    for (int i = 0; i < colc; ++i) kinds[i] = columnKindOf(Kel_TupleHeadingFetch(heading, i));
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        if (sqlite3_column_type(stmt, 0) != SQLITE_INTEGER) {
            return damagedAt(reader->interp, reader->what, reader->file, tbl, -1, "kel_ord",
                             Tcl_NewStringObj("not an integer", -1));
        }
        sqlite3_int64 ord = sqlite3_column_int64(stmt, 0);
        lastOrd = ord;
        Kel_Tuple *tuple = Kel_TupleNew(heading);
        Kel_OnExit dropTuple([tuple] { Kel_TupleDelete(tuple); });
        for (int i = 0; i < colc; ++i) {
            Kel_Attribute *attr = Kel_TupleHeadingFetch(heading, i);
            StoreColumnKind kind = kinds[i];
            int type = sqlite3_column_type(stmt, i + 1);
            if (!storedTypeFits(kind, type)) {
                static const char *const typeNames[] = {"",     "INTEGER", "REAL",
                                                        "TEXT", "BLOB",    "NULL"};
                return damagedAt(reader->interp, reader->what, reader->file, tbl, ord,
                                 Tcl_GetString(colv[i]),
                                 Tcl_ObjPrintf("%s value for attribute \"%s\" of type %s",
                                               typeNames[type], attr->name, attr->typeName));
            }
            Tcl_Obj *value = columnValueOfType(stmt, i + 1, kind, type);
            Kel_ObjRef holdValue(value);
            /* A nested value is its full string form: parse it as such. */
            if (kind == STORE_COL_TUPLE) {
                (void)Tcl_ConvertToType(nullptr, value, &Kel_TupleObjType);
            } else if (kind == STORE_COL_RELATION) {
                (void)Tcl_ConvertToType(nullptr, value, &Kel_RelationObjType);
            }
            Tcl_Obj *stored = Kel_AttributeConvertValueToType(nullptr, attr, value, &errorInfo);
            if (stored == nullptr) {
                Kel_ErrorInfoDiscard(&errorInfo);
                Tcl_Obj *excerpt = Tcl_GetRange(value, 0, 59);
                Kel_ObjRef holdExcerpt(excerpt);
                return damagedAt(reader->interp, reader->what, reader->file, tbl, ord,
                                 Tcl_GetString(colv[i]),
                                 Tcl_ObjPrintf("bad value \"%s%s\" for attribute \"%s\" of type %s",
                                               Tcl_GetString(excerpt),
                                               Tcl_GetCharLength(value) > 60 ? "..." : "",
                                               attr->name, attr->typeName));
            }
            Tcl_IncrRefCount(stored);
            tuple->values[i] = stored;
        }
        dropTuple.dismiss();
        if (ords != nullptr) {
            Kel_RelationBulkAppend(relation, tuple);
            ords->push_back(ord);
        } else if (!Kel_RelationPushBack(relation, tuple, nullptr)) {
            return damagedAt(reader->interp, reader->what, reader->file, tbl, ord, nullptr,
                             Tcl_NewStringObj("a duplicate tuple", -1));
        }
    }
    if (rc != SQLITE_DONE) return readFailed(reader, tbl, "sqlite3_step");
    Tcl_InvalidateStringRep(relvar->relObj);
    relvar->nextOrd = lastOrd + 1;
    return TCL_OK;
}

/* Reads the rows of table rv<id> into relvar->relObj. A bulk fill builds
 * the index once all rows are in, or once a row is refused: a duplicate
 * among the rows before it is the first fault in row order, and is what
 * gets reported, as a fill one row at a time would. */
static int readRelvarValue(const LoadReader *reader, LoadedRelvar *relvar) noexcept {
    if (!kelFastPaths.bulkIndex) return readRelvarRows(reader, relvar, nullptr);
    std::vector<sqlite3_int64> ords;
    int status = readRelvarRows(reader, relvar, &ords);
    if (relvar->relObj == nullptr) return status;
    Kel_Relation *relation = Kel_RelationObjGetRelation(nullptr, relvar->relObj);
    int duplicate = Kel_RelationBulkFinish(relation);
    if (duplicate < 0) return status;
    char tbl[40];
    std::snprintf(tbl, sizeof(tbl), "rv%lld", static_cast<long long>(relvar->id));
    if (reader->interp != nullptr) Tcl_ResetResult(reader->interp);
    return damagedAt(reader->interp, reader->what, reader->file, tbl,
                     ords[static_cast<size_t>(duplicate)], nullptr,
                     Tcl_NewStringObj("a duplicate tuple", -1));
}

/* Checks identifiers (a list of non-empty lists of distinct attribute
 * names of heading, none a subset of another is left to relvar creation).
 * Null, or why not. */
static Tcl_Obj *badIdentifiers(Tcl_Obj *idsObj, const Kel_TupleHeading *heading) noexcept {
    int idc;
    Tcl_Obj **idv;
    if (Kel_ListObjGetElements(nullptr, idsObj, &idc, &idv) != TCL_OK || idc == 0) {
        return Tcl_NewStringObj("not a list of identifiers", -1);
    }
    for (int k = 0; k < idc; ++k) {
        int ac;
        Tcl_Obj **av;
        if (Kel_ListObjGetElements(nullptr, idv[k], &ac, &av) != TCL_OK || ac == 0) {
            return Tcl_ObjPrintf("identifier %d is not a list of attribute names", k + 1);
        }
        for (int a = 0; a < ac; ++a) {
            if (Kel_TupleHeadingIndexOf(heading, Tcl_GetString(av[a])) < 0) {
                return Tcl_ObjPrintf("identifier %d names no attribute \"%s\"", k + 1,
                                     Tcl_GetString(av[a]));
            }
        }
    }
    return nullptr;
}

/* Reads kel_relvar and kel_attribute, then each relvar's table. */
static int readRelvars(const LoadReader *reader, StoreLoaded *loaded,
                       Tcl_HashTable *names) noexcept {
    sqlite3 *db = reader->db;
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT id, name, tbl, heading, identifiers FROM kel_relvar"
                           " ORDER BY id",
                           -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return readFailed(reader, "kel_relvar", "sqlite3_prepare_v2");
    }
    Kel_OnExit finalize([&stmt] { sqlite3_finalize(stmt); });
    int capacity = 0;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        if (loaded->relvarCount == capacity) {
            capacity = capacity == 0 ? 8 : 2 * capacity;
            loaded->relvars = static_cast<LoadedRelvar *>(
                Kel_Realloc(loaded->relvars, sizeof(LoadedRelvar) * static_cast<size_t>(capacity)));
        }
        LoadedRelvar *relvar = &loaded->relvars[loaded->relvarCount++];
        std::memset(relvar, 0, sizeof(*relvar));
        auto bad = [&](const char *column, Tcl_Obj *detail) {
            return damagedAt(
                reader->interp, reader->what, reader->file, "kel_relvar",
                sqlite3_column_type(stmt, 0) == SQLITE_INTEGER ? sqlite3_column_int64(stmt, 0) : -1,
                column, detail);
        };
        if (sqlite3_column_type(stmt, 0) != SQLITE_INTEGER || sqlite3_column_int64(stmt, 0) <= 0) {
            return bad("id", Tcl_NewStringObj("not a positive integer", -1));
        }
        relvar->id = sqlite3_column_int64(stmt, 0);
        loaded->maxRelvarId = relvar->id;
        relvar->nameObj = columnText(stmt, 1);
        if (relvar->nameObj == nullptr) return bad("name", Tcl_NewStringObj("not text", -1));
        Tcl_IncrRefCount(relvar->nameObj);
        Tcl_Size nameLength;
        const char *name = Tcl_GetStringFromObj(relvar->nameObj, &nameLength);
        const char *why = badStoredName(name, nameLength, 1);
        if (why != nullptr) {
            return bad("name", Tcl_ObjPrintf("%s \"%s\"", why, name));
        }
        int isNew;
        Tcl_CreateHashEntry(names, name, &isNew);
        if (!isNew) return bad("name", Tcl_ObjPrintf("relvar \"%s\" stored twice", name));
        char tbl[40];
        std::snprintf(tbl, sizeof(tbl), "rv%lld", static_cast<long long>(relvar->id));
        Tcl_Obj *tblObj = columnText(stmt, 2);
        Kel_ObjRef holdTbl(tblObj);
        if (tblObj == nullptr || std::strcmp(Tcl_GetString(tblObj), tbl) != 0) {
            return bad("tbl", Tcl_ObjPrintf("not \"%s\"", tbl));
        }
        Tcl_Obj *headingObj = columnText(stmt, 3);
        if (headingObj == nullptr) return bad("heading", Tcl_NewStringObj("not text", -1));
        Kel_ObjRef holdHeading(headingObj);
        Kel_ErrorInfo errorInfo;
        Kel_ErrorInfoInit(&errorInfo, KEL_CMD_RELVAR, KEL_OPT_CREATE);
        relvar->heading = Kel_TupleHeadingNewFromObj(reader->interp, headingObj, &errorInfo);
        if (relvar->heading == nullptr) {
            return bad("heading", Tcl_DuplicateObj(Tcl_GetObjResult(reader->interp)));
        }
        Kel_TupleHeadingReference(relvar->heading);
        relvar->idsObj = columnText(stmt, 4);
        if (relvar->idsObj == nullptr) return bad("identifiers", Tcl_NewStringObj("not text", -1));
        Tcl_IncrRefCount(relvar->idsObj);
        Tcl_Obj *why2 = badIdentifiers(relvar->idsObj, relvar->heading);
        if (why2 != nullptr) return bad("identifiers", why2);
    }
    if (rc != SQLITE_DONE) return readFailed(reader, "kel_relvar", "sqlite3_step");
    sqlite3_finalize(stmt);
    stmt = nullptr;

    /* The attributes: one row per attribute, in heading order, agreeing
     * with the heading in name and type text. */
    if (sqlite3_prepare_v2(db,
                           "SELECT rowid, relvar, position, name, type, col FROM kel_attribute"
                           " ORDER BY relvar, position",
                           -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        stmt = nullptr;
        return readFailed(reader, "kel_attribute", "sqlite3_prepare_v2");
    }
    int at = 0;     /* relvar the rows belong to */
    int offset = 0; /* next attribute position expected */
    for (int i = 0; i < loaded->relvarCount; ++i) {
        loaded->relvars[i].colsObj = Tcl_NewListObj(0, nullptr);
        Tcl_IncrRefCount(loaded->relvars[i].colsObj);
    }
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        sqlite3_int64 rowid = sqlite3_column_int64(stmt, 0);
        auto bad = [&](const char *column, Tcl_Obj *detail) {
            return damagedAt(reader->interp, reader->what, reader->file, "kel_attribute", rowid,
                             column, detail);
        };
        if (sqlite3_column_type(stmt, 1) != SQLITE_INTEGER) {
            return bad("relvar", Tcl_NewStringObj("not an integer", -1));
        }
        sqlite3_int64 owner = sqlite3_column_int64(stmt, 1);
        while (at < loaded->relvarCount && loaded->relvars[at].id < owner &&
               offset == Kel_TupleHeadingSize(loaded->relvars[at].heading)) {
            ++at;
            offset = 0;
        }
        if (at == loaded->relvarCount || loaded->relvars[at].id != owner) {
            return bad("relvar", Tcl_ObjPrintf("no relvar %lld, or one with too few attributes",
                                               static_cast<long long>(owner)));
        }
        LoadedRelvar *relvar = &loaded->relvars[at];
        if (offset >= Kel_TupleHeadingSize(relvar->heading)) {
            return bad("position", Tcl_ObjPrintf("more attributes than the heading of \"%s\"",
                                                 Tcl_GetString(relvar->nameObj)));
        }
        if (sqlite3_column_type(stmt, 2) != SQLITE_INTEGER ||
            sqlite3_column_int64(stmt, 2) != offset) {
            return bad("position", Tcl_ObjPrintf("not %d", offset));
        }
        Kel_Attribute *attr = Kel_TupleHeadingFetch(relvar->heading, offset);
        Tcl_Obj *nameObj = columnText(stmt, 3);
        Kel_ObjRef holdName(nameObj);
        if (nameObj == nullptr || std::strcmp(Tcl_GetString(nameObj), attr->name) != 0) {
            return bad("name", Tcl_ObjPrintf("not \"%s\" as in the heading of \"%s\"", attr->name,
                                             Tcl_GetString(relvar->nameObj)));
        }
        Tcl_Obj *typeObj = columnText(stmt, 4);
        Kel_ObjRef holdType(typeObj);
        if (typeObj == nullptr) return bad("type", Tcl_NewStringObj("not text", -1));
        /* The heading's own text of the type: element 2 * offset + 1 of its
         * string form. */
        char *text = Kel_TupleHeadingStringOf(relvar->heading);
        Kel_ObjRef canonical(Tcl_NewStringObj(text, -1));
        Kel_Free(text);
        Tcl_Obj *canonicalType = nullptr;
        (void)Tcl_ListObjIndex(nullptr, canonical.get(), 2 * offset + 1, &canonicalType);
        if (canonicalType == nullptr ||
            std::strcmp(Tcl_GetString(canonicalType), Tcl_GetString(typeObj)) != 0) {
            return bad("type", Tcl_ObjPrintf("not the type of \"%s\" in the heading", attr->name));
        }
        Tcl_Obj *colObj = columnText(stmt, 5);
        if (colObj == nullptr) return bad("col", Tcl_NewStringObj("not text", -1));
        Tcl_ListObjAppendElement(nullptr, relvar->colsObj, colObj);
        ++offset;
    }
    if (rc != SQLITE_DONE) return readFailed(reader, "kel_attribute", "sqlite3_step");
    for (int i = 0; i < loaded->relvarCount; ++i) {
        Tcl_Size colc;
        (void)Tcl_ListObjLength(nullptr, loaded->relvars[i].colsObj, &colc);
        if (colc != Kel_TupleHeadingSize(loaded->relvars[i].heading)) {
            return damagedAt(reader->interp, reader->what, reader->file, "kel_attribute", -1,
                             nullptr,
                             Tcl_ObjPrintf("%" TCL_SIZE_MODIFIER
                                           "d attributes of relvar \"%s\" for a heading of %d",
                                           colc, Tcl_GetString(loaded->relvars[i].nameObj),
                                           Kel_TupleHeadingSize(loaded->relvars[i].heading)));
        }
    }
    for (int i = 0; i < loaded->relvarCount; ++i) {
        if (readRelvarValue(reader, &loaded->relvars[i]) != TCL_OK) return TCL_ERROR;
    }
    return TCL_OK;
}

/* The constraint kinds by the word that the kind column and a definition's
 * first word give. */
struct ConstraintKindWord {
    const char *word;        /* first field: Tcl_GetIndexFromObjStruct reads it */
    Kel_ConstraintType kind; /* the kind */
};
static constexpr ConstraintKindWord constraintKindWords[] = {
    {"association", KEL_CONSTRAINT_ASSOCIATION}, {"correlation", KEL_CONSTRAINT_CORRELATION},
    {"partition", KEL_CONSTRAINT_PARTITION},     {"procedural", KEL_CONSTRAINT_PROCEDURAL},
    {nullptr, KEL_CONSTRAINT_ASSOCIATION},
};

/* The positions of the relvar names among a definition's words (after the
 * kind word and the constraint's name at 1, or 2 after -complete) for a
 * definition of wordc words, or 0 when the count is wrong for the kind.
 * Fills positions (room for wordc entries). */
static int relvarWordPositions(Kel_ConstraintType kind, int wordc, Tcl_Obj *const wordv[],
                               int *positions) noexcept {
    int n = 0;
    switch (kind) {
        case KEL_CONSTRAINT_ASSOCIATION: /* association name R1 attrs1 spec1 R2 attrs2 spec2 */
            if (wordc != 8) return 0;
            positions[n++] = 2;
            positions[n++] = 5;
            return n;
        case KEL_CONSTRAINT_PARTITION: /* partition name super attrs (sub attrs)+ */
            if (wordc < 6 || wordc % 2 != 0) return 0;
            for (int i = 2; i < wordc; i += 2) positions[n++] = i;
            return n;
        case KEL_CONSTRAINT_CORRELATION: { /* correlation ?-complete? name C a1 s1 A a2 s2 B b */
            int base = std::strcmp(Tcl_GetString(wordv[1]), "-complete") == 0 ? 1 : 0;
            if (wordc != 11 + base) return 0;
            positions[n++] = 2 + base;
            positions[n++] = 5 + base;
            positions[n++] = 9 + base;
            return n;
        }
        case KEL_CONSTRAINT_PROCEDURAL: /* procedural name R... script */
            if (wordc < 4) return 0;
            for (int i = 2; i < wordc - 1; ++i) positions[n++] = i;
            return n;
    }
    return 0;
}

/* Reads kel_constraint: every definition of its kind's shape, naming
 * itself, referring only to relvars of the file. */
static int readConstraints(const LoadReader *reader, StoreLoaded *loaded,
                           Tcl_HashTable *relvarNames) noexcept {
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(reader->db,
                           "SELECT seq, name, kind, definition FROM kel_constraint ORDER BY seq",
                           -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return readFailed(reader, "kel_constraint", "sqlite3_prepare_v2");
    }
    Kel_OnExit finalize([stmt] { sqlite3_finalize(stmt); });
    Tcl_HashTable names;
    Tcl_InitHashTable(&names, TCL_STRING_KEYS);
    Kel_OnExit freeNames([&names] { Tcl_DeleteHashTable(&names); });
    int capacity = 0;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        sqlite3_int64 seq =
            sqlite3_column_type(stmt, 0) == SQLITE_INTEGER ? sqlite3_column_int64(stmt, 0) : -1;
        auto bad = [&](const char *column, Tcl_Obj *detail) {
            return damagedAt(reader->interp, reader->what, reader->file, "kel_constraint", seq,
                             column, detail);
        };
        if (seq <= 0) return bad("seq", Tcl_NewStringObj("not a positive integer", -1));
        if (loaded->constraintCount == capacity) {
            capacity = capacity == 0 ? 8 : 2 * capacity;
            loaded->constraints = static_cast<LoadedConstraint *>(Kel_Realloc(
                loaded->constraints, sizeof(LoadedConstraint) * static_cast<size_t>(capacity)));
        }
        LoadedConstraint *constraint = &loaded->constraints[loaded->constraintCount++];
        std::memset(constraint, 0, sizeof(*constraint));
        constraint->seq = seq;
        loaded->maxConstraintSeq = seq;
        constraint->nameObj = columnText(stmt, 1);
        if (constraint->nameObj == nullptr) return bad("name", Tcl_NewStringObj("not text", -1));
        Tcl_IncrRefCount(constraint->nameObj);
        Tcl_Size nameLength;
        const char *name = Tcl_GetStringFromObj(constraint->nameObj, &nameLength);
        const char *why = badStoredName(name, nameLength, 0);
        if (why != nullptr) return bad("name", Tcl_ObjPrintf("%s \"%s\"", why, name));
        int isNew;
        Tcl_CreateHashEntry(&names, name, &isNew);
        if (!isNew) return bad("name", Tcl_ObjPrintf("constraint \"%s\" stored twice", name));
        Tcl_Obj *kindObj = columnText(stmt, 2);
        Kel_ObjRef holdKind(kindObj);
        int kindIndex;
        if (kindObj == nullptr || Tcl_GetIndexFromObjStruct(nullptr, kindObj, constraintKindWords,
                                                            sizeof(constraintKindWords[0]), "kind",
                                                            TCL_EXACT, &kindIndex) != TCL_OK) {
            return bad("kind", Tcl_NewStringObj("not a constraint kind", -1));
        }
        constraint->kind = constraintKindWords[kindIndex].kind;
        constraint->wordsObj = columnText(stmt, 3);
        if (constraint->wordsObj == nullptr) {
            return bad("definition", Tcl_NewStringObj("not text", -1));
        }
        Tcl_IncrRefCount(constraint->wordsObj);
        int wordc;
        Tcl_Obj **wordv;
        if (Kel_ListObjGetElements(nullptr, constraint->wordsObj, &wordc, &wordv) != TCL_OK ||
            wordc < 2) {
            return bad("definition", Tcl_NewStringObj("not a list of words", -1));
        }
        if (std::strcmp(Tcl_GetString(wordv[0]), constraintKindWords[kindIndex].word) != 0) {
            return bad("definition",
                       Tcl_ObjPrintf("not a %s definition", constraintKindWords[kindIndex].word));
        }
        int nameAt = constraint->kind == KEL_CONSTRAINT_CORRELATION &&
                             std::strcmp(Tcl_GetString(wordv[1]), "-complete") == 0
                         ? 2
                         : 1;
        if (nameAt >= wordc || std::strcmp(Tcl_GetString(wordv[nameAt]), name) != 0) {
            return bad("definition", Tcl_ObjPrintf("does not name constraint \"%s\"", name));
        }
        int *positions = static_cast<int *>(Kel_Alloc(sizeof(int) * static_cast<size_t>(wordc)));
        Kel_OnExit freePositions([positions] { Kel_Free(positions); });
        int count = relvarWordPositions(constraint->kind, wordc, wordv, positions);
        if (count == 0) {
            return bad("definition", Tcl_ObjPrintf("%d words for a %s", wordc,
                                                   constraintKindWords[kindIndex].word));
        }
        for (int i = 0; i < count; ++i) {
            const char *relvarName = Tcl_GetString(wordv[positions[i]]);
            if (Tcl_FindHashEntry(relvarNames, relvarName) == nullptr) {
                return bad(
                    "definition",
                    Tcl_ObjPrintf("refers to relvar \"%s\", which is not stored", relvarName));
            }
        }
        if (constraint->kind == KEL_CONSTRAINT_PROCEDURAL) ++loaded->procedural;
    }
    if (rc != SQLITE_DONE) return readFailed(reader, "kel_constraint", "sqlite3_step");
    return TCL_OK;
}

/* Reads and checks the whole store of db into loaded (freed by the caller
 * with loadedFree, also after a failure). Changes nothing. */
static int storeRead(const LoadReader *reader, StoreLoaded *loaded) noexcept {
    std::memset(loaded, 0, sizeof(*loaded));
    Tcl_HashTable relvarNames;
    Tcl_InitHashTable(&relvarNames, TCL_STRING_KEYS);
    Kel_OnExit freeNames([&relvarNames] { Tcl_DeleteHashTable(&relvarNames); });
    if (readRelvars(reader, loaded, &relvarNames) != TCL_OK) return TCL_ERROR;
    return readConstraints(reader, loaded, &relvarNames);
}

/* The checks of -check and `store check`: SQLite's integrity check, then
 * that kel_identifier repeats each relvar's identifiers and that every
 * table rv<id> belongs to a stored relvar (storeRead checks the rest). */
static int storeCheckFile(const LoadReader *reader, const StoreLoaded *loaded) noexcept {
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(reader->db, "PRAGMA integrity_check", -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return readFailed(reader, nullptr, "sqlite3_prepare_v2 (integrity_check)");
    }
    int rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW) {
        sqlite3_finalize(stmt);
        return readFailed(reader, nullptr, "sqlite3_step (integrity_check)");
    }
    Tcl_Obj *verdict = columnText(stmt, 0);
    Kel_ObjRef holdVerdict(verdict != nullptr ? verdict : Tcl_NewObj());
    sqlite3_finalize(stmt);
    if (std::strcmp(Tcl_GetString(holdVerdict.get()), "ok") != 0) {
        return damagedAt(reader->interp, reader->what, reader->file, nullptr, -1, nullptr,
                         Tcl_ObjPrintf("integrity check: %s", Tcl_GetString(holdVerdict.get())));
    }
    for (int i = 0; i < loaded->relvarCount; ++i) {
        const LoadedRelvar *relvar = &loaded->relvars[i];
        stmt = nullptr;
        if (sqlite3_prepare_v2(reader->db,
                               "SELECT attributes FROM kel_identifier WHERE relvar = ?1"
                               " ORDER BY number",
                               -1, &stmt, nullptr) != SQLITE_OK) {
            sqlite3_finalize(stmt);
            return readFailed(reader, "kel_identifier", "sqlite3_prepare_v2");
        }
        Kel_OnExit finalize([&stmt] { sqlite3_finalize(stmt); });
        (void)sqlite3_bind_int64(stmt, 1, relvar->id);
        Tcl_Obj *ids = Tcl_NewListObj(0, nullptr);
        Kel_ObjRef holdIds(ids);
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            Tcl_Obj *text = columnText(stmt, 0);
            Tcl_ListObjAppendElement(nullptr, ids, text != nullptr ? text : Tcl_NewObj());
        }
        if (rc != SQLITE_DONE) return readFailed(reader, "kel_identifier", "sqlite3_step");
        int same = 0;
        Tcl_Size ac, bc;
        Tcl_Obj **av, **bv;
        if (Tcl_ListObjGetElements(nullptr, ids, &ac, &av) == TCL_OK &&
            Tcl_ListObjGetElements(nullptr, relvar->idsObj, &bc, &bv) == TCL_OK && ac == bc) {
            same = 1;
            for (int k = 0; k < ac && same; ++k) {
                same = std::strcmp(Tcl_GetString(av[k]), Tcl_GetString(bv[k])) == 0;
            }
        }
        if (!same) {
            return damagedAt(reader->interp, reader->what, reader->file, "kel_identifier", -1,
                             "attributes",
                             Tcl_ObjPrintf("the identifiers of \"%s\" disagree with kel_relvar",
                                           Tcl_GetString(relvar->nameObj)));
        }
    }
    stmt = nullptr;
    if (sqlite3_prepare_v2(reader->db,
                           "SELECT name FROM sqlite_schema WHERE type = 'table' AND name GLOB 'rv*'"
                           " AND name NOT IN (SELECT tbl FROM kel_relvar)",
                           -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return readFailed(reader, "sqlite_schema", "sqlite3_prepare_v2");
    }
    rc = sqlite3_step(stmt);
    Tcl_Obj *orphan = rc == SQLITE_ROW ? columnText(stmt, 0) : nullptr;
    Kel_ObjRef holdOrphan(orphan);
    sqlite3_finalize(stmt);
    if (orphan != nullptr) {
        return damagedAt(reader->interp, reader->what, reader->file, Tcl_GetString(orphan), -1,
                         nullptr, Tcl_NewStringObj("a table of no stored relvar", -1));
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        return readFailed(reader, "sqlite_schema", "sqlite3_step");
    }
    return TCL_OK;
}

/* ---------------------------------------------------------------------
 * Installing what was read
 * --------------------------------------------------------------------- */

/* Whether the interpreter, the command and the registry are all still
 * there after a script may have run. */
static int storeAlive(Kel_Store *store) noexcept {
    return !store->cmdDeleted && store->info != nullptr && !Tcl_InterpDeleted(store->interp);
}

/* Deletes, newest first, the constraints and relvars an install made
 * (their names in the two lists); the interpreter's state is kept. */
static void installUndo(Kel_Store *store, Tcl_Obj *madeRelvars, Tcl_Obj *madeConstraints) noexcept {
    Tcl_Interp *interp = store->interp;
    if (Tcl_InterpDeleted(interp) || store->info == nullptr) return;
    Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_ERROR);
    Tcl_Size n;
    Tcl_Obj **v;
    (void)Tcl_ListObjGetElements(nullptr, madeConstraints, &n, &v);
    for (Tcl_Size i = n - 1; i >= 0; --i) {
        if (Kel_ConstraintFindByName(store->info, Tcl_GetString(v[i])) != nullptr) {
            (void)Kel_RelvarObjConstraintDelete(interp, v[i], store->info);
        }
    }
    (void)Tcl_ListObjGetElements(nullptr, madeRelvars, &n, &v);
    for (Tcl_Size i = n - 1; i >= 0; --i) {
        Kel_Relvar *relvar = Kel_RelvarFind(store->info, Tcl_GetString(v[i]));
        if (relvar == nullptr) continue;
        /* A constraint made by a script may still mention it. */
        while (Kel_PtrVectorSize(relvar->constraints) > 0) {
            auto *constraint =
                static_cast<Kel_Constraint *>(Kel_PtrVectorFetch(relvar->constraints, 0));
            Kel_ObjRef nameObj(Tcl_NewStringObj(constraint->name, -1));
            if (Kel_RelvarObjConstraintDelete(interp, nameObj.get(), store->info) != TCL_OK) break;
        }
        (void)Kel_RelvarObjDelete(interp, store->info, v[i]);
    }
    (void)Tcl_RestoreInterpState(interp, saved);
}

/* The namespace that holds the variable of the fully qualified name,
 * created when missing (no script runs). */
static void ensureNamespace(Tcl_Interp *interp, const char *name) noexcept {
    const char *sep = nullptr;
    for (const char *p = name + 2; p[0] != '\0'; ++p) {
        if (p[0] == ':' && p[1] == ':') {
            sep = p;
            while (p[1] == ':') ++p;
        }
    }
    if (sep == nullptr) return;
    Tcl_DString ns;
    Tcl_DStringInit(&ns);
    Tcl_DStringAppend(&ns, name, static_cast<int>(sep - name));
    if (Tcl_FindNamespace(interp, Tcl_DStringValue(&ns), nullptr, TCL_GLOBAL_ONLY) == nullptr) {
        (void)Tcl_CreateNamespace(interp, Tcl_DStringValue(&ns), nullptr, nullptr);
    }
    Tcl_DStringFree(&ns);
    Tcl_ResetResult(interp);
}

/* Makes the relvars and constraints of loaded in the interpreter through
 * the relvar layer's C functions; the only stored text ever evaluated is a
 * procedural constraint's script (allowed only when allowScripts), as that
 * constraint. Enters each relvar's table into the store. TCL_OK; or
 * TCL_ERROR with the error reported and everything made deleted again. */
static int storeInstall(Kel_Store *store, const char *fileName, StoreLoaded *loaded,
                        int allowScripts) noexcept {
    Tcl_Interp *interp = store->interp;
    Kel_RelvarRegistry *info = store->info;
    /* Nothing changes when a name is taken. */
    for (int i = 0; i < loaded->relvarCount; ++i) {
        const char *name = Tcl_GetString(loaded->relvars[i].nameObj);
        if (Kel_RelvarFind(info, name) != nullptr) {
            return storeError(interp, "NAME_EXISTS",
                              Tcl_ObjPrintf("can't open store \"%s\": relvar \"%s\" already exists",
                                            fileName, name));
        }
        if (Tcl_GetVar2Ex(interp, name, nullptr, TCL_GLOBAL_ONLY) != nullptr) {
            return storeError(
                interp, "NAME_EXISTS",
                Tcl_ObjPrintf("can't open store \"%s\": variable \"%s\" already exists", fileName,
                              name));
        }
        Tcl_ResetResult(interp);
    }
    for (int i = 0; i < loaded->constraintCount; ++i) {
        const char *name = Tcl_GetString(loaded->constraints[i].nameObj);
        Kel_Constraint *existing = Kel_ConstraintFindByName(info, name);
        if (existing != nullptr && !existing->deleted) {
            return storeError(
                interp, "NAME_EXISTS",
                Tcl_ObjPrintf("can't open store \"%s\": constraint \"%s\" already exists", fileName,
                              name));
        }
    }
    if (loaded->procedural > 0 && !allowScripts) {
        for (int i = 0; i < loaded->constraintCount; ++i) {
            if (loaded->constraints[i].kind != KEL_CONSTRAINT_PROCEDURAL) continue;
            return storeError(
                interp, "SCRIPTS_REFUSED",
                Tcl_ObjPrintf("can't open store \"%s\": it holds %d procedural "
                              "constraint%s (\"%s\" first), whose scripts opening "
                              "would run: open it with -scripts allow to run them",
                              fileName, loaded->procedural, loaded->procedural == 1 ? "" : "s",
                              Tcl_GetString(loaded->constraints[i].nameObj)));
        }
    }
    Kel_ObjRef madeRelvars(Tcl_NewListObj(0, nullptr));
    Kel_ObjRef madeConstraints(Tcl_NewListObj(0, nullptr));
    /* Reports the error now in the interpreter (or the given one) after
     * undoing everything made. */
    auto failWith = [&](const char *code, Tcl_Obj *message) {
        Kel_ObjRef hold(message);
        installUndo(store, madeRelvars.get(), madeConstraints.get());
        if (Tcl_InterpDeleted(interp)) return TCL_ERROR;
        return storeError(interp, code, message);
    };
    auto gone = [&]() {
        return failWith("CANT_OPEN",
                        Tcl_ObjPrintf("can't open store \"%s\": the store command, its "
                                      "interpreter or kel was deleted while it was loading",
                                      fileName));
    };
    for (int i = 0; i < loaded->relvarCount; ++i) {
        LoadedRelvar *loadedRelvar = &loaded->relvars[i];
        const char *name = Tcl_GetString(loadedRelvar->nameObj);
        ensureNamespace(interp, name);
        int idc;
        Tcl_Obj **idv;
        /* Read as identifiers when the file was loaded (badIdentifiers). */
        (void)Kel_ListObjGetElements(nullptr, loadedRelvar->idsObj, &idc, &idv);
        Kel_ErrorInfo errorInfo;
        Kel_ErrorInfoInit(&errorInfo, KEL_CMD_RELVAR, KEL_OPT_CREATE);
        int status =
            Kel_RelvarObjCreate(interp, info, name, loadedRelvar->heading, idc, idv, &errorInfo);
        /* Linking the variable may run a trace that someone put on it. */
        if (!storeAlive(store)) return gone();
        if (status != TCL_OK) {
            char tbl[48];
            std::snprintf(tbl, sizeof(tbl), "kel_relvar");
            Tcl_Obj *detail = Tcl_DuplicateObj(Tcl_GetObjResult(interp));
            Kel_ObjRef holdDetail(detail);
            installUndo(store, madeRelvars.get(), madeConstraints.get());
            return damagedAt(interp, "open", fileName, tbl, loadedRelvar->id, nullptr,
                             Tcl_ObjPrintf("relvar \"%s\": %s", name, Tcl_GetString(detail)));
        }
        Tcl_ListObjAppendElement(nullptr, madeRelvars.get(), loadedRelvar->nameObj);
        Kel_Relvar *relvar = Kel_RelvarFind(info, name);
        if (relvar == nullptr) return gone();
        Kel_ErrorInfoInit(&errorInfo, KEL_CMD_RELVAR, KEL_OPT_SET);
        if (!Kel_RelvarSetRelation(relvar, loadedRelvar->relObj, &errorInfo)) {
            Kel_ErrorInfoReport(interp, &errorInfo);
            Tcl_Obj *detail = Tcl_DuplicateObj(Tcl_GetObjResult(interp));
            Kel_ObjRef holdDetail(detail);
            installUndo(store, madeRelvars.get(), madeConstraints.get());
            char tbl[40];
            std::snprintf(tbl, sizeof(tbl), "rv%lld", static_cast<long long>(loadedRelvar->id));
            return damagedAt(interp, "open", fileName, tbl, -1, nullptr, detail);
        }
        StoreTable *table = tableNew(relvar, loadedRelvar->id);
        int isNew;
        Tcl_HashEntry *entry = Tcl_CreateHashEntry(&store->tables, name, &isNew);
        if (!isNew) tableFree(static_cast<StoreTable *>(Tcl_GetHashValue(entry)));
        Tcl_SetHashValue(entry, table);
        Tcl_Size colc;
        Tcl_Obj **colv;
        (void)Tcl_ListObjGetElements(nullptr, loadedRelvar->colsObj, &colc, &colv);
        table->nextOrd = loadedRelvar->nextOrd;
        if (!tablePrepare(store->db, table, colv)) {
            Tcl_Obj *detail = sqliteFailure(store->db, "sqlite3_prepare_v3");
            Kel_ObjRef holdDetail(detail);
            installUndo(store, madeRelvars.get(), madeConstraints.get());
            char tbl[40];
            std::snprintf(tbl, sizeof(tbl), "rv%lld", static_cast<long long>(loadedRelvar->id));
            return damagedAt(interp, "open", fileName, tbl, -1, nullptr, detail);
        }
    }
    for (int i = 0; i < loaded->constraintCount; ++i) {
        LoadedConstraint *constraint = &loaded->constraints[i];
        int wordc;
        Tcl_Obj **wordv;
        (void)Kel_ListObjGetElements(nullptr, constraint->wordsObj, &wordc, &wordv);
        /* The words are read from a list the scripts cannot reach. */
        Kel_ObjRef holdWords(constraint->wordsObj);
        int status = TCL_ERROR;
        switch (constraint->kind) {
            case KEL_CONSTRAINT_ASSOCIATION:
                status = Kel_RelvarObjCreateAssoc(interp, wordv + 1, info);
                break;
            case KEL_CONSTRAINT_PARTITION:
                status = Kel_RelvarObjCreatePartition(interp, wordc - 1, wordv + 1, info);
                break;
            case KEL_CONSTRAINT_CORRELATION:
                status = Kel_RelvarObjCreateCorrelation(interp, wordc - 1, wordv + 1, info);
                break;
            case KEL_CONSTRAINT_PROCEDURAL:
                status =
                    Kel_RelvarObjCreateProc(interp, wordc - 2, wordv + 1, wordv[wordc - 1], info);
                break;
        }
        if (!storeAlive(store)) return gone();
        const char *name = Tcl_GetString(constraint->nameObj);
        if (status != TCL_OK) {
            Tcl_Obj *detail = Tcl_DuplicateObj(Tcl_GetObjResult(interp));
            Kel_ObjRef holdDetail(detail);
            if (constraint->kind == KEL_CONSTRAINT_PROCEDURAL) {
                Tcl_Obj *message = Tcl_ObjPrintf(
                    "can't open store \"%s\": the script of procedural constraint \"%s\" "
                    "failed: %s; define the commands it calls (namespace import ::kel::*, "
                    "its procedures) before opening the store",
                    fileName, name, Tcl_GetString(detail));
                Kel_ObjRef holdMessage(message);
                installUndo(store, madeRelvars.get(), madeConstraints.get());
                if (Tcl_InterpDeleted(interp)) return TCL_ERROR;
                Tcl_SetObjResult(interp, message);
                Tcl_SetErrorCode(interp, "KEL", "store", "CONSTRAINT_SCRIPT", name,
                                 static_cast<char *>(nullptr));
                return TCL_ERROR;
            }
            installUndo(store, madeRelvars.get(), madeConstraints.get());
            return damagedAt(interp, "open", fileName, "kel_constraint", constraint->seq, nullptr,
                             Tcl_ObjPrintf("constraint \"%s\": %s", name, Tcl_GetString(detail)));
        }
        Tcl_ListObjAppendElement(nullptr, madeConstraints.get(), constraint->nameObj);
    }
    store->nextRelvarId = loaded->maxRelvarId + 1;
    store->nextConstraintSeq = loaded->maxConstraintSeq + 1;
    Tcl_ResetResult(interp);
    return TCL_OK;
}

/* Forgets the tables of relvars that a constraint's script unset while a
 * read-only store loaded (the file keeps them). */
static void forgetUnset(Kel_Store *store) noexcept {
    Kel_ObjRef tableNames(sortedNames(&store->tables));
    Tcl_Size namec;
    Tcl_Obj **namev;
    (void)Tcl_ListObjGetElements(nullptr, tableNames.get(), &namec, &namev);
    for (int i = 0; i < namec; ++i) {
        const char *name = Tcl_GetString(namev[i]);
        if (Kel_RelvarFind(store->info, name) != nullptr) continue;
        Tcl_HashEntry *entry = Tcl_FindHashEntry(&store->tables, name);
        tableFree(static_cast<StoreTable *>(Tcl_GetHashValue(entry)));
        Tcl_DeleteHashEntry(entry);
    }
}

/* Writes, into the open transaction, every relvar and constraint of the
 * interpreter that the file does not hold: those the interpreter had
 * before the open (and any a constraint's script made), so that every
 * relvar is stored. SQLITE_OK or the error code. */
static int storeWriteMissing(Kel_Store *store) noexcept {
    /* A relvar that a constraint's script unset while the store loaded
     * leaves the file too. */
    Kel_ObjRef tableNames(sortedNames(&store->tables));
    Tcl_Size namec;
    Tcl_Obj **namev;
    (void)Tcl_ListObjGetElements(nullptr, tableNames.get(), &namec, &namev);
    int rc = SQLITE_OK;
    for (int i = 0; i < namec && rc == SQLITE_OK; ++i) {
        const char *name = Tcl_GetString(namev[i]);
        if (Kel_RelvarFind(store->info, name) != nullptr) continue;
        StoreTable *table = findTable(store, name);
        rc = storeDropRelvar(store, table);
        if (rc == SQLITE_OK) {
            Tcl_DeleteHashEntry(Tcl_FindHashEntry(&store->tables, name));
            tableFree(table);
        }
    }
    Kel_ObjRef relvarNames(sortedNames(&store->info->relvars));
    (void)Tcl_ListObjGetElements(nullptr, relvarNames.get(), &namec, &namev);
    for (int i = 0; i < namec && rc == SQLITE_OK; ++i) {
        if (findTable(store, Tcl_GetString(namev[i])) != nullptr) continue;
        Kel_Relvar *relvar = Kel_RelvarFind(store->info, Tcl_GetString(namev[i]));
        if (relvar != nullptr && !relvar->deleting) rc = storeWriteRelvar(store, relvar);
    }
    Kel_ObjRef constraintNames(sortedNames(&store->info->constraints));
    (void)Tcl_ListObjGetElements(nullptr, constraintNames.get(), &namec, &namev);
    sqlite3_stmt *stmt = nullptr;
    if (rc == SQLITE_OK) {
        rc = sqlite3_prepare_v2(store->db, "SELECT 1 FROM kel_constraint WHERE name = ?1", -1,
                                &stmt, nullptr);
    }
    for (int i = 0; i < namec && rc == SQLITE_OK; ++i) {
        Kel_Constraint *constraint = Kel_ConstraintFindByName(store->info, Tcl_GetString(namev[i]));
        if (constraint == nullptr || constraint->deleted) continue;
        rc = bindText(stmt, 1, namev[i]);
        if (rc != SQLITE_OK) break;
        int step = sqlite3_step(stmt);
        (void)sqlite3_reset(stmt);
        if (step == SQLITE_DONE) {
            rc = storeWriteConstraint(store, constraint);
        } else if (step != SQLITE_ROW) {
            rc = step;
        }
    }
    sqlite3_finalize(stmt);
    return rc;
}

/* ---------------------------------------------------------------------
 * The owner's lock
 *
 * The owner of a store holds an exclusive flock on "fileName-lock" (BSD
 * locks belong to the open file, so a second interpreter of the same
 * process is refused as another process is), while SQLite itself runs in
 * its normal locking mode, so that read-only openers can read the last
 * commit through the WAL meanwhile.
 * --------------------------------------------------------------------- */

/* The lock file's descriptor, locked; -1 when another holds it (errno
 * EWOULDBLOCK) or it cannot be made (errno says why). */
static int lockStore(const char *nativePath) noexcept {
    std::string lockPath = std::string(nativePath) + "-lock";
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return -1;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int saved = errno;
            close(fd);
            errno = saved;
            return -1;
        }
        /* A closing owner unlinks the file while it holds the lock: the
         * lock is good only on the file that is still at the path. */
        struct stat held, atPath;
        if (fstat(fd, &held) == 0 && stat(lockPath.c_str(), &atPath) == 0 &&
            held.st_dev == atPath.st_dev && held.st_ino == atPath.st_ino) {
            return fd;
        }
        close(fd);
    }
    errno = EWOULDBLOCK;
    return -1;
}

static void unlockStore(const char *nativePath, int fd) noexcept {
    if (fd < 0) return;
    std::string lockPath = std::string(nativePath) + "-lock";
    (void)unlink(lockPath.c_str());
    close(fd);
}

/* ---------------------------------------------------------------------
 * Opening and checking
 * --------------------------------------------------------------------- */

/* What the file is, as seen from an open connection inside a read
 * transaction: -1 after reporting the error; 0 an empty database (a new
 * store); 1 a kel store of a format this code reads. */
static int classifyFile(Tcl_Interp *interp, sqlite3 *db, const char *what,
                        const char *fileName) noexcept {
    sqlite3_stmt *stmt = nullptr;
    int objects = -1;
    int rc = sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_schema", -1, &stmt, nullptr);
    if (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        objects = sqlite3_column_int(stmt, 0);
        rc = SQLITE_OK;
    }
    Tcl_Obj *failure = rc != SQLITE_OK ? sqliteFailure(db, "reading sqlite_schema") : nullptr;
    Kel_ObjRef holdFailure(failure);
    sqlite3_finalize(stmt);
    if (rc == SQLITE_NOTADB) {
        (void)storeFileError(interp, "NOT_A_STORE", what, fileName, "not a kel store");
        return -1;
    }
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
        (void)storeFileError(interp, "IN_USE", what, fileName,
                             "the file is in use by another process");
        return -1;
    }
    if (rc != SQLITE_OK) {
        if (sqliteSaysDamaged(db)) {
            (void)damagedAt(interp, what, fileName, nullptr, -1, nullptr, failure);
            holdFailure = Kel_ObjRef();
        } else {
            (void)storeFileError(interp, "CANT_OPEN", what, fileName, Tcl_GetString(failure));
        }
        return -1;
    }
    if (objects == 0) return 0;
    /* A database without kel_meta is someone else's; one whose kel_meta
     * cannot be read is a damaged store. */
    int hasMeta = 0;
    stmt = nullptr;
    rc = sqlite3_prepare_v2(
        db, "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'kel_meta'", -1,
        &stmt, nullptr);
    if (rc == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) hasMeta = sqlite3_column_int(stmt, 0);
    sqlite3_finalize(stmt);
    if (!hasMeta) {
        (void)storeFileError(interp, "NOT_A_STORE", what, fileName, "not a kel store");
        return -1;
    }
    stmt = nullptr;
    rc = sqlite3_prepare_v2(db, "SELECT value FROM kel_meta WHERE key = 'format'", -1, &stmt,
                            nullptr);
    int stepRc = rc == SQLITE_OK ? sqlite3_step(stmt) : rc;
    int format = 0;
    if (stepRc == SQLITE_ROW && sqlite3_column_type(stmt, 0) == SQLITE_INTEGER) {
        format = sqlite3_column_int(stmt, 0);
    }
    Tcl_Obj *detail =
        stepRc != SQLITE_ROW && stepRc != SQLITE_DONE
            ? sqliteFailure(db, rc == SQLITE_OK ? "sqlite3_step" : "sqlite3_prepare_v2")
            : nullptr;
    sqlite3_finalize(stmt);
    if (detail != nullptr && !sqliteSaysDamaged(db)) {
        Kel_ObjRef hold(detail);
        (void)storeFileError(interp, "CANT_OPEN", what, fileName, Tcl_GetString(detail));
        return -1;
    }
    if (detail != nullptr) {
        (void)damagedAt(interp, what, fileName, "kel_meta", -1, nullptr, detail);
        return -1;
    }
    if (format <= 0) {
        (void)damagedAt(interp, what, fileName, "kel_meta", -1, "value",
                        Tcl_NewStringObj("no format number", -1));
        return -1;
    }
    if (format > kStoreFormat) {
        (void)storeError(interp, "NEWER_FORMAT",
                         Tcl_ObjPrintf("can't %s store \"%s\": written by a newer format (%d) "
                                       "than this kel reads (%d)",
                                       what, fileName, format, kStoreFormat));
        return -1;
    }
    return 1;
}

/* The native form of a file name: its normalized path in the system
 * encoding (dstring initialised here, freed by the caller). Null after
 * reporting when the name is empty or cannot be normalized. */
static const char *nativeFileName(Tcl_Interp *interp, Tcl_Obj *fileObj, const char *what,
                                  Tcl_Obj **pathOut, Tcl_DString *native) noexcept {
    Tcl_DStringInit(native);
    Tcl_Size length;
    (void)Tcl_GetStringFromObj(fileObj, &length);
    if (length == 0) {
        (void)storeError(interp, "CANT_OPEN",
                         Tcl_ObjPrintf("can't %s store \"\": the file name is empty", what));
        return nullptr;
    }
    Tcl_Obj *pathObj = Tcl_FSGetNormalizedPath(interp, fileObj);
    if (pathObj == nullptr) return nullptr;
    *pathOut = pathObj;
    return Tcl_UtfToExternalDString(nullptr, Tcl_GetString(pathObj), -1, native);
}

/* ::kel::store open ?-synchronous full|normal? ?-scripts refuse|allow?
 *                   ?-check? ?-readonly? fileName */
static int storeOpen(Kel_Store *store, Tcl_Interp *interp, int objc,
                     Tcl_Obj *const objv[]) noexcept {
    static const char *const options[] = {"-check", "-readonly", "-scripts", "-synchronous",
                                          nullptr};
    enum { OPT_CHECK, OPT_READONLY, OPT_SCRIPTS, OPT_SYNCHRONOUS };
    static const char *const levels[] = {"full", "normal", nullptr};
    static const char *const scriptWords[] = {"refuse", "allow", nullptr};
    static const char *const usage =
        "?-synchronous full|normal? ?-scripts refuse|allow? ?-check? ?-readonly? fileName";
    int syncFull = 1, allowScripts = 0, check = 0, readonly = 0;
    /* The file name may come first, the options after it. */
    Tcl_Obj *fileObj = nullptr;
    int first = 2, last = objc;
    if (objc > 2 && Tcl_GetString(objv[objc - 1])[0] != '-' &&
        !(objc > 3 && (std::strcmp(Tcl_GetString(objv[objc - 2]), "-synchronous") == 0 ||
                       std::strcmp(Tcl_GetString(objv[objc - 2]), "-scripts") == 0))) {
        fileObj = objv[objc - 1];
        last = objc - 1;
    } else if (objc > 2) {
        fileObj = objv[2];
        first = 3;
    }
    int optionIndex;
    if (fileObj == nullptr || Tcl_GetIndexFromObj(nullptr, fileObj, options, "option", TCL_EXACT,
                                                  &optionIndex) == TCL_OK) {
        Tcl_WrongNumArgs(interp, 2, objv, usage);
        return TCL_ERROR;
    }
    for (int argi = first; argi < last; ++argi) {
        int option, word;
        if (Tcl_GetIndexFromObj(interp, objv[argi], options, "option", 0, &option) != TCL_OK) {
            return TCL_ERROR;
        }
        switch (option) {
            case OPT_CHECK:
                check = 1;
                break;
            case OPT_READONLY:
                readonly = 1;
                break;
            case OPT_SCRIPTS:
            case OPT_SYNCHRONOUS:
                if (argi + 1 >= last) {
                    Tcl_WrongNumArgs(interp, 2, objv, usage);
                    return TCL_ERROR;
                }
                if (Tcl_GetIndexFromObj(
                        interp, objv[argi + 1], option == OPT_SCRIPTS ? scriptWords : levels,
                        option == OPT_SCRIPTS ? "scripts choice" : "synchronous level", 0,
                        &word) != TCL_OK) {
                    return TCL_ERROR;
                }
                if (option == OPT_SCRIPTS) {
                    allowScripts = word == 1;
                } else {
                    syncFull = word == 0;
                }
                ++argi;
                break;
        }
    }
    if (store->db != nullptr) {
        return storeError(interp, "ALREADY_OPEN",
                          Tcl_ObjPrintf("a store is already open: \"%s\"", store->fileName));
    }
    if (Kel_RelvarIsTransOnGoing(store->info)) {
        return storeError(interp, "IN_TRANSACTION",
                          Tcl_NewStringObj("store open not allowed during a transaction", -1));
    }
    const char *fileName = Tcl_GetString(fileObj);
    Kel_ObjRef holdFile(fileObj);
    Tcl_Obj *pathObj = nullptr;
    Tcl_DString native;
    Kel_OnExit freeNative([&native] { Tcl_DStringFree(&native); });
    const char *nativePath = nativeFileName(interp, fileObj, "open", &pathObj, &native);
    if (nativePath == nullptr) return TCL_ERROR;
    Kel_ObjRef holdPath(pathObj);

    int lockFd = -1;
    if (!readonly) {
        lockFd = lockStore(nativePath);
        if (lockFd < 0) {
            if (errno == EWOULDBLOCK) {
                return storeFileError(interp, "IN_USE", "open", fileName,
                                      "the file is in use by another process");
            }
            return storeError(interp, "CANT_OPEN",
                              Tcl_ObjPrintf("can't open store \"%s\": its lock file: %s", fileName,
                                            Tcl_ErrnoMsg(errno)));
        }
    }
    sqlite3 *db = nullptr;
    int rc = openDb(nativePath, &db,
                    readonly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    /* Every failure below closes the file and drops the lock first; the
     * message is built before, while the connection still holds it. */
    auto fail = [&](int status) {
        if (db != nullptr) {
            (void)execSql(db, "ROLLBACK");
            sqlite3_close_v2(db);
        }
        store->db = nullptr;
        unlockStore(nativePath, lockFd);
        return status;
    };
    if (rc != SQLITE_OK) {
        Tcl_Obj *detail = db != nullptr ? sqliteFailure(db, "sqlite3_open_v2")
                                        : Tcl_NewStringObj("sqlite3_open_v2: out of memory", -1);
        Kel_ObjRef holdDetail(detail);
        return fail(storeFileError(interp, "CANT_OPEN", "open", fileName, Tcl_GetString(detail)));
    }
    sqlite3_busy_timeout(db, readonly ? 2000 : 0);
    rc = execSql(db, readonly ? "BEGIN" : "BEGIN IMMEDIATE");
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
        return fail(storeFileError(interp, "IN_USE", "open", fileName,
                                   "the file is in use by another process"));
    }
    if (rc == SQLITE_NOTADB) {
        return fail(storeFileError(interp, "NOT_A_STORE", "open", fileName, "not a kel store"));
    }
    if (rc != SQLITE_OK) {
        Kel_ObjRef detail(sqliteFailure(db, "BEGIN"));
        return fail(
            storeFileError(interp, "CANT_OPEN", "open", fileName, Tcl_GetString(detail.get())));
    }
    int kind = classifyFile(interp, db, "open", fileName);
    if (kind < 0) return fail(TCL_ERROR);
    if (kind == 0 && readonly) {
        return fail(storeFileError(interp, "NOT_A_STORE", "open", fileName, "not a kel store"));
    }
    store->db = db;
    store->synchronousFull = syncFull;
    store->readonly = readonly;
    /* The relvars loaded from the file: what a later failure deletes again
     * (the ones the interpreter had stay). */
    Kel_ObjRef loadedNames(Tcl_NewListObj(0, nullptr));
    Kel_ObjRef noNames(Tcl_NewListObj(0, nullptr));
    if (kind > 0) {
        LoadReader reader{interp, db, "open", fileName};
        StoreLoaded loaded;
        Kel_OnExit freeLoaded([&loaded] { loadedFree(&loaded); });
        int status = storeRead(&reader, &loaded);
        if (status == TCL_OK && check) status = storeCheckFile(&reader, &loaded);
        if (status == TCL_OK) {
            store->loading = 1;
            status = storeInstall(store, fileName, &loaded, allowScripts);
            store->loading = 0;
            if (status == TCL_OK) loadedNames = Kel_ObjRef(sortedNames(&store->tables));
        }
        if (status == TCL_OK && readonly) forgetUnset(store);
        if (status == TCL_OK && !readonly && (rc = storeWriteMissing(store)) != SQLITE_OK) {
            Kel_ObjRef detail(sqliteFailure(db, "writing the relvars the interpreter had"));
            (void)storeFileError(interp, "WRITE_FAILED", "open", fileName,
                                 Tcl_GetString(detail.get()));
            installUndo(store, loadedNames.get(), noNames.get());
            status = TCL_ERROR;
        }
        if (status != TCL_OK) {
            if (Tcl_InterpDeleted(interp)) {
                storeCloseDb(store);
                unlockStore(nativePath, lockFd);
                return TCL_ERROR;
            }
            Kel_ObjRef message(Tcl_GetObjResult(interp));
            Kel_ObjRef returnOptions(Tcl_GetReturnOptions(interp, TCL_ERROR));
            storeCloseDb(store);
            unlockStore(nativePath, lockFd);
            Tcl_SetObjResult(interp, message.get());
            return Tcl_SetReturnOptions(interp, returnOptions.get());
        }
    }
    /* Everything that can fail comes before the load's COMMIT, so that a
     * failed open leaves an existing store as it was. */
    const char *call = "sqlite3_prepare_v3";
    store->beginStmt = prepare(db, "BEGIN");
    store->commitStmt = prepare(db, "COMMIT");
    store->rollbackStmt = prepare(db, "ROLLBACK");
    rc = store->beginStmt == nullptr || store->commitStmt == nullptr ||
                 store->rollbackStmt == nullptr
             ? sqlite3_errcode(db)
             : SQLITE_OK;
    if (rc == SQLITE_OK) {
        call = "COMMIT";
        rc = execSql(db, "COMMIT");
    }
    if (rc == SQLITE_OK && !readonly) {
        /* Should either fail, the store still works: in SQLite's default
         * journal mode, or at synchronous FULL. */
        (void)execSql(db, "PRAGMA journal_mode = WAL");
        (void)execSql(db, syncFull ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
        if (kind == 0) {
            call = "writing the new store";
            rc = storeWriteAll(store);
        }
    }
    if (rc != SQLITE_OK) {
        Kel_ObjRef detail(sqliteFailure(db, call));
        installUndo(store, loadedNames.get(), noNames.get());
        storeCloseDb(store);
        unlockStore(nativePath, lockFd);
        return storeFileError(interp, rc == SQLITE_FULL ? "WRITE_FAILED" : "CANT_OPEN", "open",
                              fileName, Tcl_GetString(detail.get()));
    }
    const char *normalized = Tcl_GetString(pathObj);
    store->fileName = static_cast<char *>(Kel_Alloc(std::strlen(normalized) + 1));
    std::strcpy(store->fileName, normalized);
    store->nativeName = static_cast<char *>(Kel_Alloc(std::strlen(nativePath) + 1));
    std::strcpy(store->nativeName, nativePath);
    store->lockFd = lockFd;
    Kel_RelvarCatalogObserverAdd(store->info, storeCommitProc, storeCatalogProc, store);
    store->observing = 1;
    Tcl_ResetResult(interp);
    return TCL_OK;
}

/* ::kel::store check fileName: reads the store as open -check would, in an
 * interpreter of its own, and loads it there (procedural constraints are
 * not made: their scripts do not run; their relvars are checked), so that
 * every value, identifier and referential constraint is judged. Opens the
 * file read-only and changes nothing. */
static int storeCheck(Tcl_Interp *interp, Tcl_Obj *fileObj) noexcept {
    const char *fileName = Tcl_GetString(fileObj);
    Tcl_Obj *pathObj = nullptr;
    Tcl_DString native;
    Kel_OnExit freeNative([&native] { Tcl_DStringFree(&native); });
    const char *nativePath = nativeFileName(interp, fileObj, "check", &pathObj, &native);
    if (nativePath == nullptr) return TCL_ERROR;
    Kel_ObjRef holdPath(pathObj);
    sqlite3 *db = nullptr;
    int rc = openDb(nativePath, &db, SQLITE_OPEN_READONLY);
    Kel_OnExit closeDb([&db] { sqlite3_close_v2(db); });
    if (rc != SQLITE_OK) {
        Kel_ObjRef detail(db != nullptr ? sqliteFailure(db, "sqlite3_open_v2")
                                        : Tcl_NewStringObj("sqlite3_open_v2: out of memory", -1));
        return storeFileError(interp, "CANT_OPEN", "check", fileName, Tcl_GetString(detail.get()));
    }
    sqlite3_busy_timeout(db, 2000);
    if (execSql(db, "BEGIN") != SQLITE_OK) {
        Kel_ObjRef detail(sqliteFailure(db, "BEGIN"));
        return storeFileError(interp, "CANT_OPEN", "check", fileName, Tcl_GetString(detail.get()));
    }
    int kind = classifyFile(interp, db, "check", fileName);
    if (kind < 0) return TCL_ERROR;
    if (kind == 0)
        return storeFileError(interp, "NOT_A_STORE", "check", fileName, "not a kel store");
    LoadReader reader{interp, db, "check", fileName};
    StoreLoaded loaded;
    Kel_OnExit freeLoaded([&loaded] { loadedFree(&loaded); });
    if (storeRead(&reader, &loaded) != TCL_OK) return TCL_ERROR;
    if (storeCheckFile(&reader, &loaded) != TCL_OK) return TCL_ERROR;
    /* The relvars and the referential constraints, made in a scratch
     * interpreter with no store. */
    Tcl_Interp *scratch = Tcl_CreateInterp();
    Kel_OnExit dropScratch([scratch] { Tcl_DeleteInterp(scratch); });
    if (Kel_Init(scratch) != TCL_OK) {
        Tcl_SetObjResult(interp, Tcl_GetObjResult(scratch));
        return TCL_ERROR;
    }
    Tcl_CmdInfo cmdInfo;
    if (!Tcl_GetCommandInfo(scratch, "::kel::store", &cmdInfo)) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("kel's store command is missing", -1));
        return TCL_ERROR;
    }
    auto *scratchStore = static_cast<Kel_Store *>(cmdInfo.objClientData);
    int procedural = 0;
    for (int i = 0; i < loaded.constraintCount; ++i) {
        if (loaded.constraints[i].kind == KEL_CONSTRAINT_PROCEDURAL) {
            releaseObj(loaded.constraints[i].nameObj);
            releaseObj(loaded.constraints[i].wordsObj);
            ++procedural;
            continue;
        }
        loaded.constraints[i - procedural] = loaded.constraints[i];
    }
    loaded.constraintCount -= procedural;
    loaded.procedural = 0;
    scratchStore->db = db;
    int status = storeInstall(scratchStore, fileName, &loaded, 0);
    /* The scratch store never observed: forget its tables, keep the file. */
    scratchStore->db = nullptr;
    storeForgetTables(scratchStore);
    if (status != TCL_OK) {
        Kel_ObjRef message(Tcl_GetObjResult(scratch));
        Kel_ObjRef returnOptions(Tcl_GetReturnOptions(scratch, TCL_ERROR));
        /* The messages speak of opening: say check. */
        const char *text = Tcl_GetString(message.get());
        Tcl_Obj *checked = std::strncmp(text, "can't open ", 11) == 0
                               ? Tcl_ObjPrintf("can't check %s", text + 11)
                               : Tcl_DuplicateObj(message.get());
        Tcl_SetObjResult(interp, checked);
        return Tcl_SetReturnOptions(interp, returnOptions.get());
    }
    (void)execSql(db, "COMMIT");
    Tcl_ResetResult(interp);
    return TCL_OK;
}

/* ---------------------------------------------------------------------
 * Following the interpreter
 * --------------------------------------------------------------------- */

/* State of the change visitor over one relvar. */
struct ChangeWriter {
    Kel_Store *store;  /* the store */
    StoreTable *table; /* the relvar's table */
    int rc;            /* SQLITE_DONE so far, else the first error */
    const char *call;  /* the statement that failed ("INSERT", ...), or null */
};
static_assert(std::is_trivially_destructible_v<ChangeWriter>);

static void writeChange(void *clientData, const Kel_RelvarUndo *entry) noexcept {
    auto *writer = static_cast<ChangeWriter *>(clientData);
    if (writer->rc != SQLITE_DONE) return;
    sqlite3 *db = writer->store->db;
    switch (entry->kind) {
        case KEL_UNDO_INSERTED:
            writer->rc = tableInsert(writer->table, entry->newTuple);
            writer->call = "INSERT";
            break;
        case KEL_UNDO_ERASED:
            writer->rc = tableDelete(db, writer->table, entry->tuple);
            writer->call = "DELETE";
            break;
        case KEL_UNDO_REPLACED:
            writer->rc = tableUpdate(db, writer->table, entry->tuple, entry->newTuple);
            writer->call = "UPDATE";
            break;
        case KEL_UNDO_VALUE:
            writer->rc = tableRewrite(writer->table, entry->newRelation);
            writer->call = "DELETE and INSERT";
            break;
    }
}

/* The message of a failed write, with errorCode {KEL store WRITE_FAILED}. */
static int writeFailed(Kel_Store *store, Tcl_Interp *interp, int rc, const char *call) noexcept {
    Tcl_Obj *message =
        rc == SQLITE_MISMATCH
            ? Tcl_ObjPrintf("can't write store \"%s\": the file does not hold a changed tuple",
                            store->fileName)
            : Tcl_ObjPrintf("can't write store \"%s\": %s: %s", store->fileName, call,
                            sqlite3_errmsg(store->db));
    (void)stepReset(store->rollbackStmt);
    (void)storeError(interp, "WRITE_FAILED", message);
    return 0;
}

/* The refusal of a change to a store opened -readonly. */
static int readonlyRefused(Kel_Store *store, Tcl_Interp *interp) noexcept {
    (void)storeError(
        interp, "READONLY",
        Tcl_ObjPrintf("can't write store \"%s\": it is open read-only", store->fileName));
    return 0;
}

static int storeCommitProc(void *clientData, Tcl_Interp *interp, Kel_RelvarRegistry *,
                           const Kel_PtrVector *relvars, int) noexcept {
    auto *store = static_cast<Kel_Store *>(clientData);
    if (store->db == nullptr) return 1;
    if (store->readonly) {
        /* Relvars the file holds cannot change; others are not stored. */
        for (int i = 0; i < Kel_PtrVectorSize(relvars); ++i) {
            auto *relvar = static_cast<Kel_Relvar *>(Kel_PtrVectorFetch(relvars, i));
            if (findTable(store, relvar->name) != nullptr) return readonlyRefused(store, interp);
        }
        return 1;
    }
    int rc = stepReset(store->beginStmt);
    if (rc != SQLITE_DONE) return writeFailed(store, interp, rc, "BEGIN");
    for (int i = 0; i < Kel_PtrVectorSize(relvars); ++i) {
        auto *relvar = static_cast<Kel_Relvar *>(Kel_PtrVectorFetch(relvars, i));
        ChangeWriter writer{store, findTable(store, relvar->name), SQLITE_DONE, nullptr};
        if (writer.table == nullptr) {
            /* Only a relvar made while the store was loading (by a
             * constraint's script) can be missing: refuse rather than lose it. */
            (void)stepReset(store->rollbackStmt);
            (void)storeError(interp, "WRITE_FAILED",
                             Tcl_ObjPrintf("can't write store \"%s\": relvar \"%s\" is not stored",
                                           store->fileName, relvar->name));
            return 0;
        }
        Kel_RelvarVisitChanges(relvar, writeChange, &writer);
        if (writer.rc != SQLITE_DONE) return writeFailed(store, interp, writer.rc, writer.call);
    }
    rc = stepReset(store->commitStmt);
    if (rc != SQLITE_DONE) return writeFailed(store, interp, rc, "COMMIT");
    return 1;
}

static int storeCatalogProc(void *clientData, Tcl_Interp *interp, Kel_RelvarRegistry *,
                            Kel_RelvarCatalogEvent event, Kel_Relvar *relvar,
                            Kel_Constraint *constraint) noexcept {
    auto *store = static_cast<Kel_Store *>(clientData);
    if (store->db == nullptr) return 1;
    if (store->readonly) {
        /* Relvars and constraints made now are not stored; a stored relvar
         * cannot go. */
        if (event == KEL_CATALOG_RELVAR_DELETING && findTable(store, relvar->name) != nullptr) {
            return readonlyRefused(store, interp);
        }
        return 1;
    }
    int rc = execSql(store->db, "BEGIN");
    StoreTable *table = nullptr;
    static const char *const calls[] = {"writing relvar", "dropping relvar", "writing constraint",
                                        "deleting constraint"};
    const char *call = rc == SQLITE_OK ? calls[event] : "BEGIN";
    if (rc == SQLITE_OK) {
        switch (event) {
            case KEL_CATALOG_RELVAR_CREATED:
                rc = storeWriteRelvar(store, relvar);
                break;
            case KEL_CATALOG_RELVAR_DELETING:
                table = findTable(store, relvar->name);
                if (table != nullptr) rc = storeDropRelvar(store, table);
                break;
            case KEL_CATALOG_CONSTRAINT_CREATED:
                rc = storeWriteConstraint(store, constraint);
                break;
            case KEL_CATALOG_CONSTRAINT_DELETING: {
                Tcl_Obj *args[] = {Tcl_NewStringObj(constraint->name, -1)};
                Kel_ObjRef hold(args[0]);
                rc = runStatement(store->db, "DELETE FROM kel_constraint WHERE name = ?1", 1, args,
                                  nullptr);
                break;
            }
        }
    }
    if (rc == SQLITE_OK) {
        call = "COMMIT";
        rc = execSql(store->db, "COMMIT");
    }
    if (rc != SQLITE_OK) {
        const char *name = relvar != nullptr ? relvar->name : constraint->name;
        Tcl_Obj *message =
            std::strncmp(call, "BEGIN", 5) == 0 || std::strncmp(call, "COMMIT", 6) == 0
                ? Tcl_ObjPrintf("can't write store \"%s\": %s: %s", store->fileName, call,
                                sqlite3_errmsg(store->db))
                : Tcl_ObjPrintf("can't write store \"%s\": %s \"%s\": %s", store->fileName, call,
                                name, sqlite3_errmsg(store->db));
        (void)execSql(store->db, "ROLLBACK");
        if (event == KEL_CATALOG_RELVAR_CREATED) {
            /* storeWriteRelvar enters the table last; a failed COMMIT
             * leaves it entered: forget it again. */
            Tcl_HashEntry *entry = Tcl_FindHashEntry(&store->tables, relvar->name);
            if (entry != nullptr) {
                tableFree(static_cast<StoreTable *>(Tcl_GetHashValue(entry)));
                Tcl_DeleteHashEntry(entry);
            }
        }
        (void)storeError(interp, "WRITE_FAILED", message);
        return 0;
    }
    if (table != nullptr) {
        Tcl_DeleteHashEntry(Tcl_FindHashEntry(&store->tables, relvar->name));
        tableFree(table);
    }
    return 1;
}

/* ---------------------------------------------------------------------
 * The command
 * --------------------------------------------------------------------- */

/* ::kel::store save fileName: writes every relvar and constraint into the
 * new file fileName, which the store does not attach to. */
static int storeSave(Kel_Store *store, Tcl_Interp *interp, Tcl_Obj *fileObj) noexcept {
    const char *fileName = Tcl_GetString(fileObj);
    if (fileName[0] == '\0') {
        return storeError(interp, "CANT_OPEN",
                          Tcl_NewStringObj("can't save store \"\": the file name is empty", -1));
    }
    if (Kel_RelvarIsTransOnGoing(store->info)) {
        return storeError(interp, "IN_TRANSACTION",
                          Tcl_NewStringObj("store save not allowed during a transaction", -1));
    }
    Tcl_StatBuf *statBuf = Tcl_AllocStatBuf();
    int exists = Tcl_FSStat(fileObj, statBuf) == 0;
    ckfree(statBuf);
    if (exists) {
        return storeFileError(interp, "FILE_EXISTS", "save", fileName, "the file already exists");
    }
    Tcl_Obj *pathObj = Tcl_FSGetNormalizedPath(interp, fileObj);
    if (pathObj == nullptr) return TCL_ERROR;
    Tcl_DString native;
    Tcl_DStringInit(&native);
    Kel_OnExit freeNative([&native] { Tcl_DStringFree(&native); });
    Tcl_UtfToExternalDString(nullptr, Tcl_GetString(pathObj), -1, &native);
    /* A store record of its own, never observing. */
    Kel_Store snapshot;
    std::memset(&snapshot, 0, sizeof(snapshot));
    snapshot.interp = interp;
    snapshot.info = store->info;
    snapshot.lockFd = -1;
    Tcl_InitHashTable(&snapshot.tables, TCL_STRING_KEYS);
    int rc = openDb(Tcl_DStringValue(&native), &snapshot.db,
                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE);
    if (rc == SQLITE_OK) rc = execSql(snapshot.db, "PRAGMA journal_mode = WAL");
    if (rc == SQLITE_OK) rc = storeWriteAll(&snapshot);
    Tcl_Obj *detail = snapshot.db != nullptr
                          ? sqliteFailure(snapshot.db, rc == SQLITE_OK ? "COMMIT" : "writing")
                          : Tcl_NewStringObj("sqlite3_open_v2: out of memory", -1);
    Kel_ObjRef holdDetail(detail);
    storeCloseDb(&snapshot);
    Tcl_DeleteHashTable(&snapshot.tables);
    if (rc != SQLITE_OK) {
        (void)Tcl_FSDeleteFile(fileObj);
        return storeFileError(interp, "WRITE_FAILED", "save", fileName, Tcl_GetString(detail));
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

/* ::kel::store info: a dictionary of the file ("" when none is open), the
 * synchronous level and the relvars stored (sorted). */
static int storeInfo(Kel_Store *store, Tcl_Interp *interp) noexcept {
    Tcl_Obj *result = Tcl_NewListObj(0, nullptr);
    Tcl_ListObjAppendElement(nullptr, result, Tcl_NewStringObj("file", -1));
    Tcl_ListObjAppendElement(nullptr, result,
                             Tcl_NewStringObj(store->db != nullptr ? store->fileName : "", -1));
    Tcl_ListObjAppendElement(nullptr, result, Tcl_NewStringObj("synchronous", -1));
    Tcl_ListObjAppendElement(nullptr, result,
                             Tcl_NewStringObj(store->db == nullptr     ? ""
                                              : store->synchronousFull ? "full"
                                                                       : "normal",
                                              -1));
    Tcl_ListObjAppendElement(nullptr, result, Tcl_NewStringObj("readonly", -1));
    Tcl_ListObjAppendElement(nullptr, result, Tcl_NewBooleanObj(store->readonly));
    Tcl_ListObjAppendElement(nullptr, result, Tcl_NewStringObj("relvars", -1));
    Tcl_ListObjAppendElement(nullptr, result, sortedNames(&store->tables));
    Tcl_SetObjResult(interp, result);
    return TCL_OK;
}

static int storeSubcommand(Kel_Store *store, Tcl_Interp *interp, int objc,
                           Tcl_Obj *const objv[]) noexcept;

/* ::kel::store subcommand ?arg ...?
 * The store record and the interpreter are held across the subcommand: a
 * script that open runs (a procedural constraint's) may delete the command
 * or the interpreter. */
static int storeCmd(ClientData clientData, Tcl_Interp *interp, int objc,
                    Tcl_Obj *const objv[]) noexcept {
    auto *store = static_cast<Kel_Store *>(clientData);
    Tcl_Preserve(store);
    Tcl_Preserve(interp);
    int status = storeSubcommand(store, interp, objc, objv);
    Tcl_Release(interp);
    Tcl_Release(store);
    return status;
}

static int storeSubcommand(Kel_Store *store, Tcl_Interp *interp, int objc,
                           Tcl_Obj *const objv[]) noexcept {
    static const char *const subcommands[] = {"check", "close", "info", "open", "save", nullptr};
    enum { STORE_CHECK, STORE_CLOSE, STORE_INFO, STORE_OPEN, STORE_SAVE };
    if (objc < 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "subcommand ?arg ...?");
        return TCL_ERROR;
    }
    if (store->info == nullptr || store->cmdDeleted) {
        return storeError(interp, "NO_REGISTRY", Tcl_NewStringObj("kel is being deleted", -1));
    }
    if (std::strcmp(Tcl_GetString(objv[1]), "_failsql") == 0 && objc == 3) {
        int statements;
        if (Tcl_GetIntFromObj(interp, objv[2], &statements) != TCL_OK) return TCL_ERROR;
        sqlCountdown.store(statements < 0 ? -1 : statements);
        Tcl_ResetResult(interp);
        return TCL_OK;
    }
    if (std::strcmp(Tcl_GetString(objv[1]), "_fault") == 0 && objc == 3) {
        int calls;
        if (Tcl_GetIntFromObj(interp, objv[2], &calls) != TCL_OK) return TCL_ERROR;
        faultCountdown.store(calls < 0 ? -1 : calls);
        if (calls >= 0) faultArmed.store(1);
        Tcl_ResetResult(interp);
        return TCL_OK;
    }
    /* Test hook, not documented: "_maxpages N" caps the open file's size in
     * pages (PRAGMA max_page_count), so that tests can make a write fail the
     * way a full disk does. */
    if (std::strcmp(Tcl_GetString(objv[1]), "_maxpages") == 0 && objc == 3 &&
        store->db != nullptr) {
        int pages;
        if (Tcl_GetIntFromObj(interp, objv[2], &pages) != TCL_OK) return TCL_ERROR;
        char sql[64];
        std::snprintf(sql, sizeof(sql), "PRAGMA max_page_count = %d", pages);
        sqlite3_stmt *stmt = prepare(store->db, sql);
        int result = 0;
        if (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW)
            result = sqlite3_column_int(stmt, 0);
        sqlite3_finalize(stmt);
        Tcl_SetObjResult(interp, Tcl_NewIntObj(result));
        return TCL_OK;
    }
    int index;
    if (Tcl_GetIndexFromObj(interp, objv[1], subcommands, "subcommand", 0, &index) != TCL_OK) {
        return TCL_ERROR;
    }
    switch (index) {
        case STORE_CHECK:
            if (objc != 3) {
                Tcl_WrongNumArgs(interp, 2, objv, "fileName");
                return TCL_ERROR;
            }
            return storeCheck(interp, objv[2]);
        case STORE_OPEN:
            return storeOpen(store, interp, objc, objv);
        case STORE_CLOSE:
            if (objc != 2) {
                Tcl_WrongNumArgs(interp, 2, objv, nullptr);
                return TCL_ERROR;
            }
            if (store->db == nullptr) {
                return storeError(interp, "NOT_OPEN", Tcl_NewStringObj("no store is open", -1));
            }
            if (Kel_RelvarIsTransOnGoing(store->info)) {
                return storeError(
                    interp, "IN_TRANSACTION",
                    Tcl_NewStringObj("store close not allowed during a transaction", -1));
            }
            storeCloseDb(store);
            Tcl_ResetResult(interp);
            return TCL_OK;
        case STORE_INFO:
            if (objc != 2) {
                Tcl_WrongNumArgs(interp, 2, objv, nullptr);
                return TCL_ERROR;
            }
            return storeInfo(store, interp);
        default:
            if (objc != 3) {
                Tcl_WrongNumArgs(interp, 2, objv, "fileName");
                return TCL_ERROR;
            }
            return storeSave(store, interp, objv[2]);
    }
}

static void storeFree(Kel_TclFreeBlock clientData) noexcept {
    auto *store = reinterpret_cast<Kel_Store *>(clientData);
    Tcl_DeleteHashTable(&store->tables);
    Kel_Free(store);
}

static void storeCmdDeleted(ClientData clientData) noexcept {
    auto *store = static_cast<Kel_Store *>(clientData);
    store->cmdDeleted = 1;
    /* The registry goes with the interpreter's associated data, after the
     * commands; should it be gone already, there is no observer to remove. */
    if (Tcl_GetAssocData(store->interp, "kel", nullptr) != store->info) store->info = nullptr;
    /* An open that is loading closes the file itself when it sees the
     * command gone; the record lives while a subcommand holds it. */
    if (!store->loading) storeCloseDb(store);
    Tcl_EventuallyFree(store, storeFree);
}

int Kel_StoreInit(Tcl_Interp *interp) noexcept {
    auto *info = static_cast<Kel_RelvarRegistry *>(Tcl_GetAssocData(interp, "kel", nullptr));
    if (info == nullptr) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("kel's relvar registry is missing", -1));
        return TCL_ERROR;
    }
    (void)storeObjTypes();
    auto *store = static_cast<Kel_Store *>(Kel_Alloc(sizeof(Kel_Store)));
    std::memset(store, 0, sizeof(*store));
    store->interp = interp;
    store->info = info;
    store->lockFd = -1;
    Tcl_InitHashTable(&store->tables, TCL_STRING_KEYS);
    Tcl_CreateObjCommand(interp, "::kel::store", storeCmd, store, storeCmdDeleted);
    return TCL_OK;
}
