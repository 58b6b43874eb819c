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
 * The store follows the interpreter through the relvar layer's observers:
 * each outermost commit writes its changes in one SQLite transaction before
 * the commit is final (a failure refuses it, and memory rolls back), and
 * each relvar or constraint made or deleted is written at once.
 */
#include "kel_store.h"

#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kel.h"
#include "kel_attribute.h"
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
    Kel_RelvarInfo *info;            /* its relvar registry; null once that is gone */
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
};
static_assert(std::is_trivially_destructible_v<Kel_Store>);

static int storeCmd(ClientData clientData, Tcl_Interp *interp, int objc,
                    Tcl_Obj *const objv[]) noexcept;
static void storeCmdDeleted(ClientData clientData) noexcept;
static int storeCommitProc(void *clientData, Tcl_Interp *interp, Kel_RelvarInfo *info,
                           const Kel_PtrVector *relvars, int committing) noexcept;
static int storeCatalogProc(void *clientData, Tcl_Interp *interp, Kel_RelvarInfo *info,
                            Kel_RelvarCatalogEvent event, Kel_Relvar *relvar,
                            Kel_Constraint *constraint) noexcept;
static void storeDetach(Kel_Store *store) noexcept;

/* Tcl's own object types of numbers and byte arrays, looked up once: a
 * value of one of them without a string is canonical by construction. */
static const Tcl_ObjType *intObjType;
static const Tcl_ObjType *wideIntObjType;
static const Tcl_ObjType *doubleObjType;
static const Tcl_ObjType *byteArrayObjType;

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

/* Runs sql (any number of statements); SQLITE_OK or the error code. */
static int execSql(sqlite3 *db, const char *sql) noexcept {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

/* Steps a statement that returns no rows and resets it; SQLITE_DONE on
 * success, else the error code (the message stays in the connection). */
static int stepReset(sqlite3_stmt *stmt) noexcept {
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
    if (attr->attrType == Tuple_Type) return STORE_COL_TUPLE;
    if (attr->attrType == Relation_Type) return STORE_COL_RELATION;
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

/* Binds value at index so that it reads back with the same string (see the
 * header comment). value is borrowed and must outlive the step. */
static int bindValue(sqlite3_stmt *stmt, int index, StoreColumnKind kind, Tcl_Obj *value) noexcept {
    int length;
    const char *bytes;
    switch (kind) {
        case STORE_COL_INTEGER: {
            Tcl_WideInt wide;
            if (value->bytes == nullptr &&
                (value->typePtr == intObjType || value->typePtr == wideIntObjType) &&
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
            }
            return sqlite3_bind_blob(stmt, index, bytes, length, SQLITE_STATIC);
        }
        case STORE_COL_REAL: {
            double number;
            if (value->bytes == nullptr && value->typePtr == doubleObjType &&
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
            }
            return sqlite3_bind_blob(stmt, index, bytes, length, SQLITE_STATIC);
        }
        case STORE_COL_BLOB: {
            if (value->bytes == nullptr && value->typePtr == byteArrayObjType) {
                unsigned char *data = Tcl_GetByteArrayFromObj(value, &length);
                return sqlite3_bind_blob(stmt, index, data, length, SQLITE_STATIC);
            }
            /* A string is a BLOB when it is exactly the string of its bytes. */
            bytes = Tcl_GetStringFromObj(value, &length);
            Tcl_Obj *copy = Tcl_NewStringObj(bytes, length);
            Tcl_IncrRefCount(copy);
            int dataLength;
            unsigned char *data = Tcl_GetByteArrayFromObj(copy, &dataLength);
            Tcl_Obj *back = Tcl_NewByteArrayObj(data, dataLength);
            Tcl_IncrRefCount(back);
            int backLength;
            const char *backBytes = Tcl_GetStringFromObj(back, &backLength);
            int rc;
            if (backLength == length &&
                std::memcmp(backBytes, bytes, static_cast<size_t>(length)) == 0) {
                rc = sqlite3_bind_blob(stmt, index, data, dataLength, SQLITE_TRANSIENT);
            } else {
                rc = sqlite3_bind_text(stmt, index, bytes, length, SQLITE_STATIC);
            }
            Tcl_DecrRefCount(back);
            Tcl_DecrRefCount(copy);
            return rc;
        }
        default:
            bytes = Tcl_GetStringFromObj(value, &length);
            return sqlite3_bind_text(stmt, index, bytes, length, SQLITE_STATIC);
    }
}

/* The value of column (0-based) of the current row as a new object
 * (refCount 0), or null for a NULL. */
static Tcl_Obj *columnValue(sqlite3_stmt *stmt, int column, StoreColumnKind kind) noexcept {
    switch (sqlite3_column_type(stmt, column)) {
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
            return Tcl_NewStringObj(length > 0 ? static_cast<const char *>(blob) : "", length);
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
    int length;
    const char *bytes = Tcl_GetStringFromObj(obj, &length);
    return sqlite3_bind_text(stmt, index, bytes, length, SQLITE_TRANSIENT);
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
    sqlite3_int64 id = store->nextRelvarId;
    StoreTable *table = tableNew(relvar, id);
    Kel_OnExit dropTable([table] { tableFree(table); });
    Tcl_Obj *cols = Tcl_NewListObj(0, nullptr);
    Kel_ObjRef holdCols(cols);
    columnNames(table->heading, cols);
    int colc;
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
        int elemc;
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
        int idc;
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
    int count = table->numEntries;
    auto **names = static_cast<const char **>(
        Kel_Alloc(sizeof(const char *) * static_cast<size_t>(count > 0 ? count : 1)));
    int n = 0;
    Tcl_HashSearch search;
    for (Tcl_HashEntry *entry = Tcl_FirstHashEntry(table, &search); entry != nullptr;
         entry = Tcl_NextHashEntry(&search)) {
        names[n++] = static_cast<const char *>(Tcl_GetHashKey(table, entry));
    }
    std::qsort(names, static_cast<size_t>(n), sizeof(const char *), compareStrings);
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    for (int i = 0; i < n; ++i) {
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
    int namec;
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
    Tcl_HashSearch search;
    for (Tcl_HashEntry *entry = Tcl_FirstHashEntry(&store->tables, &search); entry != nullptr;
         entry = Tcl_NextHashEntry(&search)) {
        tableFree(static_cast<StoreTable *>(Tcl_GetHashValue(entry)));
    }
    Tcl_DeleteHashTable(&store->tables);
    Tcl_InitHashTable(&store->tables, TCL_STRING_KEYS);
    sqlite3_finalize(store->beginStmt);
    sqlite3_finalize(store->commitStmt);
    sqlite3_finalize(store->rollbackStmt);
    store->beginStmt = store->commitStmt = store->rollbackStmt = nullptr;
    if (store->db != nullptr) {
        (void)sqlite3_close_v2(store->db);
        store->db = nullptr;
    }
    Kel_Free(store->fileName);
    store->fileName = nullptr;
}

static void storeDetach(Kel_Store *store) noexcept {
    if (store->observing && store->info != nullptr) {
        (void)Kel_RelvarObserverRemove(store->info, storeCommitProc, store);
    }
    store->observing = 0;
}

/* One row of kel_relvar, as read at open. */
struct StoredRelvar {
    sqlite3_int64 id; /* kel_relvar.id */
    Tcl_Obj *name;    /* its name, one reference */
    Tcl_Obj *heading; /* heading text, one reference */
    Tcl_Obj *ids;     /* identifiers list, one reference */
};
static_assert(std::is_trivially_destructible_v<StoredRelvar>);

/* The rows of a catalog query as a list of lists of strings (new object,
 * refCount 0), or null when the query fails. */
static Tcl_Obj *readCatalog(sqlite3 *db, const char *sql) noexcept {
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return nullptr;
    }
    Tcl_Obj *rows = Tcl_NewListObj(0, nullptr);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        Tcl_Obj *row = Tcl_NewListObj(0, nullptr);
        for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
            Tcl_Obj *value = columnValue(stmt, c, STORE_COL_TEXT);
            Tcl_ListObjAppendElement(nullptr, row, value != nullptr ? value : Tcl_NewObj());
        }
        Tcl_ListObjAppendElement(nullptr, rows, row);
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) {
        Tcl_IncrRefCount(rows);
        Tcl_DecrRefCount(rows);
        return nullptr;
    }
    return rows;
}

/* Evaluates the words of list as one command in the global namespace. */
static int evalWords(Tcl_Interp *interp, Tcl_Obj *list) noexcept {
    int objc;
    Tcl_Obj **objv;
    if (Tcl_ListObjGetElements(interp, list, &objc, &objv) != TCL_OK) return TCL_ERROR;
    return Tcl_EvalObjv(interp, objc, objv, TCL_EVAL_GLOBAL);
}

/* Fills the just created relvar name from table tbl (columns cols, heading
 * order). Returns TCL_OK, or TCL_ERROR with a detail message as result. */
static int loadValue(Kel_Store *store, StoreTable *table, Tcl_Obj *cols) noexcept {
    Tcl_Interp *interp = store->interp;
    int colc;
    Tcl_Obj **colv;
    (void)Tcl_ListObjGetElements(nullptr, cols, &colc, &colv);
    Tcl_DString sql;
    Tcl_DStringInit(&sql);
    Kel_OnExit freeSql([&sql] { Tcl_DStringFree(&sql); });
    Tcl_DStringAppend(&sql, "SELECT kel_ord", -1);
    for (int i = 0; i < colc; ++i) {
        Tcl_DStringAppend(&sql, ", ", 2);
        appendQuoted(&sql, Tcl_GetString(colv[i]));
    }
    char tail[64];
    std::snprintf(tail, sizeof(tail), " FROM rv%lld ORDER BY kel_ord",
                  static_cast<long long>(table->id));
    Tcl_DStringAppend(&sql, tail, -1);
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(store->db, Tcl_DStringValue(&sql), -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        Tcl_SetObjResult(interp, Tcl_NewStringObj(sqlite3_errmsg(store->db), -1));
        return TCL_ERROR;
    }
    Kel_OnExit finalize([stmt] { sqlite3_finalize(stmt); });
    Kel_TupleHeading *heading = table->heading;
    Kel_Relation *relation = Kel_RelationNew(heading);
    Tcl_Obj *relObj = Kel_RelationObjNew(relation);
    Kel_ObjRef holdRel(relObj);
    Kel_ErrorInfo errorInfo;
    Kel_ErrorInfoInit(&errorInfo, KEL_CMD_RELVAR, KEL_OPT_SET);
    int rc;
    sqlite3_int64 lastOrd = 0;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        lastOrd = sqlite3_column_int64(stmt, 0);
        Kel_Tuple *tuple = Kel_TupleNew(heading);
        for (int i = 0; i < table->degree; ++i) {
            StoreColumnKind kind = table->kinds[i];
            Tcl_Obj *value = columnValue(stmt, i + 1, kind);
            if (value == nullptr) {
                Kel_TupleDelete(tuple);
                Tcl_SetObjResult(interp, Tcl_ObjPrintf("a NULL in table rv%lld",
                                                       static_cast<long long>(table->id)));
                return TCL_ERROR;
            }
            Kel_ObjRef holdValue(value);
            /* A nested value is its full string form: parse it as such. */
            if (kind == STORE_COL_TUPLE) {
                (void)Tcl_ConvertToType(nullptr, value, &Kel_TupleObjType);
            } else if (kind == STORE_COL_RELATION) {
                (void)Tcl_ConvertToType(nullptr, value, &Kel_RelationObjType);
            }
            Tcl_Obj *stored = Kel_AttributeConvertValueToType(
                nullptr, Kel_TupleHeadingFetch(heading, i), value, &errorInfo);
            if (stored == nullptr) {
                Kel_ErrorInfoDiscard(&errorInfo);
                Kel_TupleDelete(tuple);
                Tcl_SetObjResult(
                    interp, Tcl_ObjPrintf("bad value \"%s\" in table rv%lld", Tcl_GetString(value),
                                          static_cast<long long>(table->id)));
                return TCL_ERROR;
            }
            Tcl_IncrRefCount(stored);
            tuple->values[i] = stored;
        }
        if (!Kel_RelationPushBack(relation, tuple, nullptr)) {
            Tcl_SetObjResult(interp, Tcl_ObjPrintf("duplicate tuple in table rv%lld",
                                                   static_cast<long long>(table->id)));
            return TCL_ERROR;
        }
    }
    if (rc != SQLITE_DONE) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj(sqlite3_errmsg(store->db), -1));
        return TCL_ERROR;
    }
    table->nextOrd = lastOrd + 1;
    Tcl_InvalidateStringRep(relObj);
    Tcl_Obj *cmd[] = {Tcl_NewStringObj("::kel::relvar", -1), Tcl_NewStringObj("set", 3),
                      Tcl_NewStringObj(table->name, -1), relObj};
    for (int i = 0; i < 3; ++i) Tcl_IncrRefCount(cmd[i]);
    int status = Tcl_EvalObjv(interp, 4, cmd, TCL_EVAL_GLOBAL);
    for (int i = 0; i < 3; ++i) Tcl_DecrRefCount(cmd[i]);
    return status;
}

/* Loads every relvar and constraint of the open store into the
 * interpreter. Returns TCL_OK; or TCL_ERROR with the message as result,
 * after deleting whatever it had made. */
static int storeLoad(Kel_Store *store, const char *fileName) noexcept {
    Tcl_Interp *interp = store->interp;
    sqlite3 *db = store->db;
    Kel_ObjRef relvars(
        readCatalog(db, "SELECT id, name, tbl, heading, identifiers FROM kel_relvar ORDER BY id"));
    Kel_ObjRef attributes(
        readCatalog(db, "SELECT relvar, name, col FROM kel_attribute ORDER BY relvar, position"));
    Kel_ObjRef constraints(
        readCatalog(db, "SELECT seq, name, definition FROM kel_constraint ORDER BY seq"));
    if (relvars.get() == nullptr || attributes.get() == nullptr || constraints.get() == nullptr) {
        return storeError(interp, "DAMAGED",
                          Tcl_ObjPrintf("can't open store \"%s\": the store is damaged: %s",
                                        fileName, sqlite3_errmsg(db)));
    }
    int relc, attrc, conc;
    Tcl_Obj **relv, **attrv, **conv;
    (void)Tcl_ListObjGetElements(nullptr, relvars.get(), &relc, &relv);
    (void)Tcl_ListObjGetElements(nullptr, attributes.get(), &attrc, &attrv);
    (void)Tcl_ListObjGetElements(nullptr, constraints.get(), &conc, &conv);

    /* Nothing changes when a name is taken. */
    for (int i = 0; i < relc; ++i) {
        Tcl_Obj *nameObj;
        (void)Tcl_ListObjIndex(nullptr, relv[i], 1, &nameObj);
        if (Kel_RelvarFind(store->info, Tcl_GetString(nameObj)) != nullptr) {
            return storeError(interp, "NAME_EXISTS",
                              Tcl_ObjPrintf("can't open store \"%s\": relvar \"%s\" already exists",
                                            fileName, Tcl_GetString(nameObj)));
        }
    }
    for (int i = 0; i < conc; ++i) {
        Tcl_Obj *nameObj;
        (void)Tcl_ListObjIndex(nullptr, conv[i], 1, &nameObj);
        Kel_Constraint *existing = Kel_ConstraintFindByName(store->info, Tcl_GetString(nameObj));
        if (existing != nullptr && !existing->deleted) {
            return storeError(
                interp, "NAME_EXISTS",
                Tcl_ObjPrintf("can't open store \"%s\": constraint \"%s\" already exists", fileName,
                              Tcl_GetString(nameObj)));
        }
    }

    Kel_ObjRef made(Tcl_NewListObj(0, nullptr));     /* relvars created */
    Kel_ObjRef madeCons(Tcl_NewListObj(0, nullptr)); /* constraints created */
    auto undo = [&]() {
        Tcl_Obj *saved = Tcl_GetObjResult(interp);
        Tcl_IncrRefCount(saved);
        int n;
        Tcl_Obj **v;
        (void)Tcl_ListObjGetElements(nullptr, madeCons.get(), &n, &v);
        for (int i = n - 1; i >= 0; --i) {
            Tcl_Obj *cmd = Tcl_NewListObj(0, nullptr);
            Kel_ObjRef hold(cmd);
            Tcl_ListObjAppendElement(nullptr, cmd, Tcl_NewStringObj("::kel::relvar", -1));
            Tcl_ListObjAppendElement(nullptr, cmd, Tcl_NewStringObj("constraint", -1));
            Tcl_ListObjAppendElement(nullptr, cmd, Tcl_NewStringObj("delete", -1));
            Tcl_ListObjAppendElement(nullptr, cmd, v[i]);
            (void)evalWords(interp, cmd);
        }
        (void)Tcl_ListObjGetElements(nullptr, made.get(), &n, &v);
        for (int i = n - 1; i >= 0; --i) {
            Tcl_Obj *cmd = Tcl_NewListObj(0, nullptr);
            Kel_ObjRef hold(cmd);
            Tcl_ListObjAppendElement(nullptr, cmd, Tcl_NewStringObj("::kel::relvar", -1));
            Tcl_ListObjAppendElement(nullptr, cmd, Tcl_NewStringObj("unset", -1));
            Tcl_ListObjAppendElement(nullptr, cmd, v[i]);
            (void)evalWords(interp, cmd);
        }
        Tcl_SetObjResult(interp, saved);
        Tcl_DecrRefCount(saved);
    };
    auto damaged = [&](Tcl_Obj *detail) {
        Kel_ObjRef holdDetail(detail);
        undo();
        return storeFileError(
            interp, "DAMAGED", "open", fileName,
            Tcl_GetString(Tcl_ObjPrintf("the store is damaged: %s", Tcl_GetString(detail))));
    };

    int attrAt = 0;
    sqlite3_int64 maxId = 0;
    for (int i = 0; i < relc; ++i) {
        int fieldc;
        Tcl_Obj **fieldv;
        Tcl_WideInt id;
        if (Tcl_ListObjGetElements(nullptr, relv[i], &fieldc, &fieldv) != TCL_OK || fieldc != 5 ||
            Tcl_GetWideIntFromObj(nullptr, fieldv[0], &id) != TCL_OK) {
            return damaged(Tcl_NewStringObj("bad kel_relvar row", -1));
        }
        maxId = id > maxId ? id : maxId;
        const char *name = Tcl_GetString(fieldv[1]);
        /* The relvar's namespace must exist for its variable. */
        Tcl_Obj *create = Tcl_NewListObj(0, nullptr);
        Kel_ObjRef holdCreate(create);
        Tcl_ListObjAppendElement(nullptr, create, Tcl_NewStringObj("::kel::relvar", -1));
        Tcl_ListObjAppendElement(nullptr, create, Tcl_NewStringObj("create", -1));
        Tcl_ListObjAppendElement(nullptr, create, fieldv[1]);
        Tcl_ListObjAppendElement(nullptr, create, fieldv[3]);
        int idc;
        Tcl_Obj **idv;
        if (Tcl_ListObjGetElements(nullptr, fieldv[4], &idc, &idv) != TCL_OK || idc == 0) {
            return damaged(Tcl_ObjPrintf("bad identifiers of \"%s\"", name));
        }
        for (int k = 0; k < idc; ++k) Tcl_ListObjAppendElement(nullptr, create, idv[k]);
        const char *sep = nullptr;
        for (const char *p = name; p[0] != '\0'; ++p) {
            if (p[0] == ':' && p[1] == ':') sep = p;
        }
        if (sep != nullptr && sep != name) {
            Tcl_Obj *ns = Tcl_NewListObj(0, nullptr);
            Kel_ObjRef holdNs(ns);
            Tcl_ListObjAppendElement(nullptr, ns, Tcl_NewStringObj("namespace", -1));
            Tcl_ListObjAppendElement(nullptr, ns, Tcl_NewStringObj("eval", -1));
            Tcl_ListObjAppendElement(nullptr, ns,
                                     Tcl_NewStringObj(name, static_cast<int>(sep - name)));
            Tcl_ListObjAppendElement(nullptr, ns, Tcl_NewObj());
            (void)evalWords(interp, ns);
        }
        if (evalWords(interp, create) != TCL_OK) {
            return damaged(Tcl_ObjPrintf("relvar \"%s\": %s", name, Tcl_GetStringResult(interp)));
        }
        Tcl_ListObjAppendElement(nullptr, made.get(), fieldv[1]);
        Kel_Relvar *relvar = Kel_RelvarFind(store->info, name);
        KEL_ASSERT(relvar != nullptr);
        StoreTable *table = tableNew(relvar, id);
        int isNew;
        Tcl_HashEntry *entry = Tcl_CreateHashEntry(&store->tables, name, &isNew);
        Tcl_SetHashValue(entry, table);
        /* The columns, checked against the heading. */
        Tcl_Obj *cols = Tcl_NewListObj(0, nullptr);
        Kel_ObjRef holdCols(cols);
        for (int k = 0; k < table->degree; ++k, ++attrAt) {
            int ac;
            Tcl_Obj **av;
            Tcl_WideInt owner;
            if (attrAt >= attrc ||
                Tcl_ListObjGetElements(nullptr, attrv[attrAt], &ac, &av) != TCL_OK || ac != 3 ||
                Tcl_GetWideIntFromObj(nullptr, av[0], &owner) != TCL_OK || owner != id ||
                std::strcmp(Tcl_GetString(av[1]), Kel_TupleHeadingFetch(table->heading, k)->name) !=
                    0) {
                return damaged(
                    Tcl_ObjPrintf("attributes of \"%s\" disagree with its heading", name));
            }
            Tcl_ListObjAppendElement(nullptr, cols, av[2]);
        }
        int colc;
        Tcl_Obj **colv;
        (void)Tcl_ListObjGetElements(nullptr, cols, &colc, &colv);
        if (!tablePrepare(db, table, colv)) {
            return damaged(Tcl_ObjPrintf("table of \"%s\": %s", name, sqlite3_errmsg(db)));
        }
        if (loadValue(store, table, cols) != TCL_OK) {
            return damaged(Tcl_ObjPrintf("relvar \"%s\": %s", name, Tcl_GetStringResult(interp)));
        }
    }
    if (attrAt != attrc) return damaged(Tcl_NewStringObj("attributes of no relvar", -1));
    store->nextRelvarId = maxId + 1;

    sqlite3_int64 maxSeq = 0;
    for (int i = 0; i < conc; ++i) {
        int fieldc;
        Tcl_Obj **fieldv;
        Tcl_WideInt seq;
        if (Tcl_ListObjGetElements(nullptr, conv[i], &fieldc, &fieldv) != TCL_OK || fieldc != 3 ||
            Tcl_GetWideIntFromObj(nullptr, fieldv[0], &seq) != TCL_OK) {
            return damaged(Tcl_NewStringObj("bad kel_constraint row", -1));
        }
        maxSeq = seq > maxSeq ? seq : maxSeq;
        Tcl_Obj *cmd = Tcl_NewListObj(0, nullptr);
        Kel_ObjRef holdCmd(cmd);
        Tcl_ListObjAppendElement(nullptr, cmd, Tcl_NewStringObj("::kel::relvar", -1));
        int defc;
        Tcl_Obj **defv;
        /* The definition names the constraint as its second word, or its
         * third after an option (correlation -complete). */
        int named = 0;
        if (Tcl_ListObjGetElements(nullptr, fieldv[2], &defc, &defv) == TCL_OK && defc >= 2) {
            int at = Tcl_GetString(defv[1])[0] == '-' ? 2 : 1;
            named =
                at < defc && std::strcmp(Tcl_GetString(defv[at]), Tcl_GetString(fieldv[1])) == 0;
        }
        if (!named) {
            return damaged(
                Tcl_ObjPrintf("bad definition of constraint \"%s\"", Tcl_GetString(fieldv[1])));
        }
        for (int k = 0; k < defc; ++k) Tcl_ListObjAppendElement(nullptr, cmd, defv[k]);
        if (evalWords(interp, cmd) != TCL_OK) {
            return damaged(Tcl_ObjPrintf("constraint \"%s\": %s", Tcl_GetString(fieldv[1]),
                                         Tcl_GetStringResult(interp)));
        }
        Tcl_ListObjAppendElement(nullptr, madeCons.get(), fieldv[1]);
    }
    store->nextConstraintSeq = maxSeq + 1;
    Tcl_ResetResult(interp);
    return TCL_OK;
}

/* ::kel::store open ?-synchronous full|normal? fileName */
static int storeOpen(Kel_Store *store, Tcl_Interp *interp, int objc,
                     Tcl_Obj *const objv[]) noexcept {
    static const char *const levels[] = {"full", "normal", nullptr};
    int syncFull = 1;
    int argi = 2;
    /* The option may also follow the file name. */
    Tcl_Obj *reordered[5];
    if (objc == 5 && std::strcmp(Tcl_GetString(objv[3]), "-synchronous") == 0 &&
        Tcl_GetString(objv[2])[0] != '-') {
        reordered[0] = objv[0];
        reordered[1] = objv[1];
        reordered[2] = objv[3];
        reordered[3] = objv[4];
        reordered[4] = objv[2];
        objv = reordered;
    }
    while (argi < objc - 1) {
        static const char *const options[] = {"-synchronous", nullptr};
        int option, level;
        if (Tcl_GetIndexFromObj(interp, objv[argi], options, "option", 0, &option) != TCL_OK ||
            Tcl_GetIndexFromObj(interp, objv[argi + 1], levels, "synchronous level", 0, &level) !=
                TCL_OK) {
            return TCL_ERROR;
        }
        syncFull = level == 0;
        argi += 2;
    }
    if (argi != objc - 1) {
        Tcl_WrongNumArgs(interp, 2, objv, "?-synchronous full|normal? fileName");
        return TCL_ERROR;
    }
    if (store->db != nullptr) {
        return storeError(interp, "ALREADY_OPEN",
                          Tcl_ObjPrintf("a store is already open: \"%s\"", store->fileName));
    }
    if (Kel_RelvarIsTransOnGoing(store->info)) {
        return storeError(interp, "IN_TRANSACTION",
                          Tcl_NewStringObj("store open not allowed during a transaction", -1));
    }
    Tcl_Obj *pathObj = Tcl_FSGetNormalizedPath(interp, objv[objc - 1]);
    if (pathObj == nullptr) return TCL_ERROR;
    Kel_ObjRef holdPath(pathObj);
    const char *fileName = Tcl_GetString(objv[objc - 1]);
    Tcl_DString native;
    Tcl_DStringInit(&native);
    Kel_OnExit freeNative([&native] { Tcl_DStringFree(&native); });
    Tcl_UtfToExternalDString(nullptr, Tcl_GetString(pathObj), -1, &native);

    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(Tcl_DStringValue(&native), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        Tcl_Obj *detail =
            Tcl_NewStringObj(db != nullptr ? sqlite3_errmsg(db) : "out of memory", -1);
        sqlite3_close_v2(db);
        return storeFileError(interp, "CANT_OPEN", "open", fileName, Tcl_GetString(detail));
    }
    auto fail = [&](const char *code, const char *detail) {
        Tcl_Obj *copy = Tcl_NewStringObj(detail, -1);
        Kel_ObjRef hold(copy);
        (void)execSql(db, "ROLLBACK");
        sqlite3_close_v2(db);
        store->db = nullptr;
        return storeFileError(interp, code, "open", fileName, Tcl_GetString(copy));
    };
    sqlite3_busy_timeout(db, 0);
    /* The exclusive lock taken by the first transaction stays until close:
     * a second process cannot open the store while this one has it. */
    rc = execSql(db, "PRAGMA locking_mode = EXCLUSIVE");
    if (rc == SQLITE_OK) rc = execSql(db, "BEGIN EXCLUSIVE");
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
        return fail("IN_USE", "the file is in use by another process");
    }
    if (rc == SQLITE_NOTADB) return fail("NOT_A_STORE", "not a kel store");
    if (rc != SQLITE_OK) return fail("CANT_OPEN", sqlite3_errmsg(db));
    /* What is there: nothing (a new store), kel's tables, or something else. */
    sqlite3_stmt *stmt = nullptr;
    int objects = -1;
    rc = sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_schema", -1, &stmt, nullptr);
    if (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        objects = sqlite3_column_int(stmt, 0);
        rc = SQLITE_OK;
    }
    sqlite3_finalize(stmt);
    if (rc == SQLITE_NOTADB) return fail("NOT_A_STORE", "not a kel store");
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
        return fail("IN_USE", "the file is in use by another process");
    }
    if (rc != SQLITE_OK) return fail("DAMAGED", "the store is damaged");
    int format = 0;
    if (objects > 0) {
        /* A database without kel_meta is someone else's; one whose
         * kel_meta cannot be read is a damaged store. */
        int hasMeta = 0;
        stmt = nullptr;
        rc = sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_schema WHERE name = 'kel_meta'",
                                -1, &stmt, nullptr);
        if (rc == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
            hasMeta = sqlite3_column_int(stmt, 0);
        }
        sqlite3_finalize(stmt);
        if (!hasMeta) return fail("NOT_A_STORE", "not a kel store");
        stmt = nullptr;
        rc = sqlite3_prepare_v2(db, "SELECT value FROM kel_meta WHERE key = 'format'", -1, &stmt,
                                nullptr);
        int stepRc = rc == SQLITE_OK ? sqlite3_step(stmt) : rc;
        if (stepRc == SQLITE_ROW) format = sqlite3_column_int(stmt, 0);
        Tcl_Obj *detail = Tcl_ObjPrintf("the store is damaged: %s", sqlite3_errmsg(db));
        Kel_ObjRef holdDetail(detail);
        sqlite3_finalize(stmt);
        if (stepRc != SQLITE_ROW && stepRc != SQLITE_DONE) {
            return fail("DAMAGED", Tcl_GetString(detail));
        }
        if (format <= 0) return fail("DAMAGED", "the store is damaged: no format number");
        if (format > kStoreFormat) {
            char detail[120];
            std::snprintf(detail, sizeof(detail),
                          "written by a newer format (%d) than this kel reads (%d)", format,
                          kStoreFormat);
            return fail("NEWER_FORMAT", detail);
        }
    }
    store->db = db;
    store->synchronousFull = syncFull;
    if (objects > 0) {
        if (storeLoad(store, fileName) != TCL_OK) {
            Kel_ObjRef message(Tcl_GetObjResult(interp));
            Kel_ObjRef options(Tcl_GetReturnOptions(interp, TCL_ERROR));
            storeCloseDb(store);
            Tcl_SetObjResult(interp, message.get());
            return Tcl_SetReturnOptions(interp, options.get());
        }
        rc = execSql(db, "COMMIT");
    } else {
        rc = execSql(db, "COMMIT");
    }
    if (rc == SQLITE_OK) rc = execSql(db, "PRAGMA journal_mode = WAL");
    if (rc == SQLITE_OK) {
        rc = execSql(db, syncFull ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
    }
    if (rc == SQLITE_OK && objects == 0) rc = storeWriteAll(store);
    if (rc == SQLITE_OK) {
        store->beginStmt = prepare(db, "BEGIN");
        store->commitStmt = prepare(db, "COMMIT");
        store->rollbackStmt = prepare(db, "ROLLBACK");
        if (store->beginStmt == nullptr || store->commitStmt == nullptr ||
            store->rollbackStmt == nullptr) {
            rc = sqlite3_errcode(db);
        }
    }
    if (rc != SQLITE_OK) {
        Tcl_Obj *detail = Tcl_NewStringObj(sqlite3_errmsg(db), -1);
        Kel_ObjRef hold(detail);
        storeCloseDb(store);
        return storeFileError(interp, "CANT_OPEN", "open", fileName, Tcl_GetString(detail));
    }
    const char *normalized = Tcl_GetString(pathObj);
    store->fileName = static_cast<char *>(Kel_Alloc(std::strlen(normalized) + 1));
    std::strcpy(store->fileName, normalized);
    Kel_RelvarCatalogObserverAdd(store->info, storeCommitProc, storeCatalogProc, store);
    store->observing = 1;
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
};
static_assert(std::is_trivially_destructible_v<ChangeWriter>);

static void writeChange(void *clientData, const Kel_RelvarUndo *entry) noexcept {
    auto *writer = static_cast<ChangeWriter *>(clientData);
    if (writer->rc != SQLITE_DONE) return;
    sqlite3 *db = writer->store->db;
    switch (entry->kind) {
        case KEL_UNDO_INSERTED:
            writer->rc = tableInsert(writer->table, entry->newTuple);
            break;
        case KEL_UNDO_ERASED:
            writer->rc = tableDelete(db, writer->table, entry->tuple);
            break;
        case KEL_UNDO_REPLACED:
            writer->rc = tableUpdate(db, writer->table, entry->tuple, entry->newTuple);
            break;
        case KEL_UNDO_VALUE:
            writer->rc = tableRewrite(writer->table, entry->newRelation);
            break;
    }
}

/* The message of a failed write, with errorCode {KEL store WRITE_FAILED}. */
static int writeFailed(Kel_Store *store, Tcl_Interp *interp, int rc) noexcept {
    const char *detail = rc == SQLITE_MISMATCH ? "the file does not hold a changed tuple"
                                               : sqlite3_errmsg(store->db);
    Tcl_Obj *message = Tcl_ObjPrintf("can't write store \"%s\": %s", store->fileName, detail);
    (void)stepReset(store->rollbackStmt);
    (void)storeError(interp, "WRITE_FAILED", message);
    return 0;
}

static int storeCommitProc(void *clientData, Tcl_Interp *interp, Kel_RelvarInfo *,
                           const Kel_PtrVector *relvars, int) noexcept {
    auto *store = static_cast<Kel_Store *>(clientData);
    if (store->db == nullptr) return 1;
    int rc = stepReset(store->beginStmt);
    if (rc != SQLITE_DONE) return writeFailed(store, interp, rc);
    for (int i = 0; i < Kel_PtrVectorSize(relvars); ++i) {
        auto *relvar = static_cast<Kel_Relvar *>(Kel_PtrVectorFetch(relvars, i));
        ChangeWriter writer{store, findTable(store, relvar->name), SQLITE_DONE};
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
        if (writer.rc != SQLITE_DONE) return writeFailed(store, interp, writer.rc);
    }
    rc = stepReset(store->commitStmt);
    if (rc != SQLITE_DONE) return writeFailed(store, interp, rc);
    return 1;
}

static int storeCatalogProc(void *clientData, Tcl_Interp *interp, Kel_RelvarInfo *,
                            Kel_RelvarCatalogEvent event, Kel_Relvar *relvar,
                            Kel_Constraint *constraint) noexcept {
    auto *store = static_cast<Kel_Store *>(clientData);
    if (store->db == nullptr) return 1;
    int rc = execSql(store->db, "BEGIN");
    StoreTable *table = nullptr;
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
    if (rc == SQLITE_OK) rc = execSql(store->db, "COMMIT");
    if (rc != SQLITE_OK) {
        Tcl_Obj *message = Tcl_ObjPrintf("can't write store \"%s\": %s", store->fileName,
                                         sqlite3_errmsg(store->db));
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
    Tcl_InitHashTable(&snapshot.tables, TCL_STRING_KEYS);
    int rc = sqlite3_open_v2(Tcl_DStringValue(&native), &snapshot.db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE,
                             nullptr);
    if (rc == SQLITE_OK) rc = execSql(snapshot.db, "PRAGMA journal_mode = WAL");
    if (rc == SQLITE_OK) rc = storeWriteAll(&snapshot);
    Tcl_Obj *detail = Tcl_NewStringObj(
        snapshot.db != nullptr ? sqlite3_errmsg(snapshot.db) : "out of memory", -1);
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
    Tcl_ListObjAppendElement(nullptr, result, Tcl_NewStringObj("relvars", -1));
    Tcl_ListObjAppendElement(nullptr, result, sortedNames(&store->tables));
    Tcl_SetObjResult(interp, result);
    return TCL_OK;
}

/* ::kel::store subcommand ?arg ...? */
static int storeCmd(ClientData clientData, Tcl_Interp *interp, int objc,
                    Tcl_Obj *const objv[]) noexcept {
    auto *store = static_cast<Kel_Store *>(clientData);
    static const char *const subcommands[] = {"close", "info", "open", "save", nullptr};
    enum { STORE_CLOSE, STORE_INFO, STORE_OPEN, STORE_SAVE };
    if (objc < 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "subcommand ?arg ...?");
        return TCL_ERROR;
    }
    if (store->info == nullptr) {
        return storeError(interp, "NO_REGISTRY", Tcl_NewStringObj("kel is being deleted", -1));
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

static void storeCmdDeleted(ClientData clientData) noexcept {
    auto *store = static_cast<Kel_Store *>(clientData);
    /* The registry goes with the interpreter's associated data, after the
     * commands; should it be gone already, there is no observer to remove. */
    if (Tcl_GetAssocData(store->interp, "kel", nullptr) != store->info) store->info = nullptr;
    storeCloseDb(store);
    Tcl_DeleteHashTable(&store->tables);
    Kel_Free(store);
}

int Kel_StoreInit(Tcl_Interp *interp) noexcept {
    auto *info = static_cast<Kel_RelvarInfo *>(Tcl_GetAssocData(interp, "kel", nullptr));
    if (info == nullptr) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("kel's relvar registry is missing", -1));
        return TCL_ERROR;
    }
    if (intObjType == nullptr) {
        intObjType = Tcl_GetObjType("int");
        wideIntObjType = Tcl_GetObjType("wideInt");
        doubleObjType = Tcl_GetObjType("double");
        byteArrayObjType = Tcl_GetObjType("bytearray");
    }
    auto *store = static_cast<Kel_Store *>(Kel_Alloc(sizeof(Kel_Store)));
    std::memset(store, 0, sizeof(*store));
    store->interp = interp;
    store->info = info;
    Tcl_InitHashTable(&store->tables, TCL_STRING_KEYS);
    Tcl_CreateObjCommand(interp, "::kel::store", storeCmd, store, storeCmdDeleted);
    return TCL_OK;
}
