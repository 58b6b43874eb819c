/*
 * kel_relvar.cpp -- Relation variables: the per-interpreter registry, relvar
 * records, identifiers with their indexes and the key indexes, and the value
 * operations (with the replay of an undo log, which undoes them).
 */
#include "kel_relvar.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "kel_fastpath.h"
#include "kel_relation.h"
#include "kel_relationobj.h"
#include "kel_relvarconstraint.h"
#include "kel_relvarobj.h"
#include "kel_relvartrace.h"
#include "kel_relvartrans.h"
#include "kel_tuple.h"
#include "kel_tupleheading.h"
#include "kel_tupleobj.h"
#include "kel_valueindex.h"

static void registryCleanup(ClientData clientData, Tcl_Interp *interp) noexcept;
static void relvarCleanup(Kel_Relvar *relvar) noexcept;
static int indexInto(Kel_Relvar *relvar, Kel_IdIndex *indexes, Kel_Relation *relation,
                     Kel_ErrorInfo *errorInfo) noexcept;
static void replaceIndexes(Kel_Relvar *relvar, Kel_IdIndex *indexes) noexcept;
static void rebuildIndexes(Kel_Relvar *relvar) noexcept;
static int idIndexTuple(Kel_Relvar *relvar, Kel_Tuple *tuple, unsigned int firstHash,
                        Kel_ErrorInfo *errorInfo) noexcept;
static void dropKeyIndexes(Kel_Relvar *relvar) noexcept;
static void installRelation(Kel_Relvar *relvar, Kel_Relation *relation) noexcept;
static Kel_Tuple *storableTuple(Kel_Relation *relation, Kel_Tuple *tuple,
                                Kel_IntVector *orderMap) noexcept;
static void setTupleError(Kel_ErrorInfo *errorInfo, Kel_ErrorCode code, Kel_Tuple *tuple) noexcept;
static int valueIdentifierIndexes(void *owner, const Kel_Relation *relation,
                                  Kel_ValueIndexRef *refs, int max) noexcept;
static void adoptValue(Kel_Relvar *relvar, Kel_Relation *old, Kel_Relation *relation) noexcept;

/* The relvar's relation is held by the relvar and by its own object's
 * internal representation: one owner in two places. The relation
 * primitives change only a relation whose refCount is at most 1, so a
 * change lends the object's count for its duration. Nothing inside runs a
 * script, so nobody can observe the lowered count. */
class ChangeScope {
public:
    // The expected count of 2 is the relvar's reference plus the object's. Callers run
    // Kel_RelvarEnsureUnshared with relationToo 1 first; without it a command walking the relation
    // would leave the count at 3 and trip the assertion.
    explicit ChangeScope(Kel_Relvar *relvar) noexcept : relation_(relvar->relation) {
        KEL_ASSERT(relation_->refCount == 2 && "relvar relation must be unshared");
        --relation_->refCount;
    }
    // A copy would run the destructor twice for a single decrement, taking the count from 1 to 3
    // instead of back to 2.
    ChangeScope(const ChangeScope &) = delete;
    ChangeScope &operator=(const ChangeScope &) = delete;
    // Runs on every way out of the block, early error returns included, so the failure paths need
    // no code of their own to restore the count.
    ~ChangeScope() { ++relation_->refCount; }

private:
    // Captured once, because the destructor must raise the count of the same relation the
    // constructor lowered. The relvar must not be given another relation while a scope is open.
    Kel_Relation *relation_;
};

/* One new index per identifier, as indexInto fills them: on the stack for
 * the usual few identifiers. Owns only the array, not the slots. */
class IndexTables {
public:
    explicit IndexTables(int count) noexcept
        : tables_(count <= kStackCount ? stack_
                                       : static_cast<Kel_IdIndex *>(Kel_Alloc(
                                             sizeof(Kel_IdIndex) * static_cast<size_t>(count)))) {}
    IndexTables(const IndexTables &) = delete;
    IndexTables &operator=(const IndexTables &) = delete;
    ~IndexTables() {
        if (tables_ != stack_) Kel_Free(tables_);
    }
    Kel_IdIndex *get() const noexcept { return tables_; }

private:
    static constexpr int kStackCount = 4;
    Kel_IdIndex stack_[kStackCount];
    Kel_IdIndex *tables_;
};

/* Enters tuple (a stored tuple of the relvar) into every identifier index.
 * Returns 1; or 0 when an index already holds an equal key: then the
 * entries made by this call are removed again and errorInfo (when not
 * null) holds "IDENTITY_CONSTRAINT" with the tuple's string. */
static int idIndexTupleAll(Kel_Relvar *relvar, Kel_Tuple *tuple, Kel_ErrorInfo *errorInfo) noexcept;
/* Removes tuple's entry from every identifier index (each must exist). */
static void idUnindexTuple(Kel_Relvar *relvar, Kel_Tuple *tuple) noexcept;

/* ---------------------------------------------------------------------
 * Registry
 * --------------------------------------------------------------------- */

Kel_RelvarRegistry *Kel_RelvarNewInfo(const char *key, Tcl_Interp *interp) noexcept {
    auto *registry = static_cast<Kel_RelvarRegistry *>(Kel_Alloc(sizeof(Kel_RelvarRegistry)));
    std::memset(registry, 0, sizeof(*registry));
    registry->interp = interp;
    registry->transactions = Kel_PtrVectorNew(1);
    Tcl_InitHashTable(&registry->relvars, TCL_STRING_KEYS);
    Tcl_InitHashTable(&registry->constraints, TCL_STRING_KEYS);
    registry->runningCmds = Kel_PtrVectorNew(1);
    registry->deadConstraints = Kel_PtrVectorNew(0);
    registry->finalRelvars = Kel_PtrVectorNew(0);
    registry->suspects = Kel_PtrVectorNew(0);
    Kel_ValueIndexSetOwnerProc(valueIdentifierIndexes);
    Tcl_SetAssocData(interp, key, registryCleanup, registry);
    return registry;
}

/* Associated-data delete procedure: the interpreter is going away. Variables
 * are normally gone by now (their unset traces saw the interpreter being
 * destroyed); any still linked lose kel's trace first, since the relvar it
 * points to is freed here. */
static void registryCleanup(ClientData clientData, Tcl_Interp *) noexcept {
    auto *registry = static_cast<Kel_RelvarRegistry *>(clientData);

    /* Open transactions; the relvars' undo logs go with the relvars below. */
    for (void **iter = Kel_PtrVectorBegin(registry->transactions);
         iter != Kel_PtrVectorEnd(registry->transactions); ++iter) {
        auto *trans = static_cast<Kel_RelvarTransaction *>(*iter);
        Kel_PtrVectorDelete(trans->modified);
        Kel_Free(trans);
    }
    Kel_PtrVectorDelete(registry->transactions);
    Kel_PtrVectorDelete(registry->runningCmds);
    if (registry->spareTrans != nullptr) {
        Kel_PtrVectorDelete(registry->spareTrans->modified);
        Kel_Free(registry->spareTrans);
        registry->spareTrans = nullptr;
    }

    /* Constraints are not detached: their relvars go too. */
    Tcl_HashSearch search;
    for (Tcl_HashEntry *entry = Tcl_FirstHashEntry(&registry->constraints, &search);
         entry != nullptr; entry = Tcl_NextHashEntry(&search)) {
        constraintFree(static_cast<Kel_Constraint *>(Tcl_GetHashValue(entry)));
    }
    Tcl_DeleteHashTable(&registry->constraints);
    for (void **iter = Kel_PtrVectorBegin(registry->deadConstraints);
         iter != Kel_PtrVectorEnd(registry->deadConstraints); ++iter) {
        constraintFree(static_cast<Kel_Constraint *>(*iter));
    }
    Kel_PtrVectorDelete(registry->deadConstraints);
    Kel_PtrVectorDelete(registry->finalRelvars);
    Kel_PtrVectorDelete(registry->suspects);
    while (registry->observers != nullptr) {
        Kel_RelvarObserver *observer = registry->observers;
        registry->observers = observer->next;
        Kel_Free(observer);
    }

    for (Tcl_HashEntry *entry = Tcl_FirstHashEntry(&registry->relvars, &search); entry != nullptr;
         entry = Tcl_NextHashEntry(&search)) {
        auto *relvar = static_cast<Kel_Relvar *>(Tcl_GetHashValue(entry));
        Kel_RelvarUnlinkVar(registry->interp, relvar);
        relvarCleanup(relvar);
    }
    Tcl_DeleteHashTable(&registry->relvars);
    if (registry->spareLog != nullptr) {
        Kel_Free(registry->spareLog->start);
        Kel_Free(registry->spareLog);
    }
    Kel_RelvarTraceListFree(registry->transTraces);
    Kel_RelvarTraceListFree(registry->commitTraces);
    Kel_RelvarTraceListFree(registry->rollbackTraces);
    if (registry->changeWords != nullptr) Tcl_DecrRefCount(registry->changeWords);
    if (registry->spareChangeSet != nullptr) Tcl_DecrRefCount(registry->spareChangeSet);
    Kel_Free(registry);
}

/* ---------------------------------------------------------------------
 * Relvar records
 * --------------------------------------------------------------------- */

Kel_Relvar *Kel_RelvarNew(Kel_RelvarRegistry *registry, const char *name, Kel_TupleHeading *heading,
                          int idCount) noexcept {
    KEL_ASSERT(idCount >= 1 && "idCnt >= 1");
    int isNew = 0;
    Tcl_HashEntry *entry = Tcl_CreateHashEntry(&registry->relvars, name, &isNew);
    if (!isNew) {
        return nullptr;
    }
    auto *relvar = static_cast<Kel_Relvar *>(Kel_Alloc(sizeof(Kel_Relvar)));
    std::memset(relvar, 0, sizeof(*relvar));
    size_t length = std::strlen(name);
    relvar->name = static_cast<char *>(Kel_Alloc(length + 1));
    std::memcpy(relvar->name, name, length + 1);
    relvar->registry = registry;
    relvar->relation = Kel_RelationNew(heading);
    Kel_RelationReference(relvar->relation);
    Kel_ValueIndexSetOwner(relvar->relation, relvar);
    relvar->relObj = Kel_RelationObjNew(relvar->relation);
    Tcl_IncrRefCount(relvar->relObj);
    relvar->constraints = Kel_PtrVectorNew(0);
    relvar->undoLogs = Kel_PtrVectorNew(1);
    relvar->idCount = idCount;
    relvar->identifiers = static_cast<Kel_RelvarIdentifier *>(
        Kel_Alloc(sizeof(Kel_RelvarIdentifier) * static_cast<size_t>(idCount)));
    std::memset(relvar->identifiers, 0,
                sizeof(Kel_RelvarIdentifier) * static_cast<size_t>(idCount));
    Tcl_SetHashValue(entry, relvar);
    return relvar;
}

void Kel_RelvarInitIdentifier(Kel_Relvar *relvar, int idNum, Kel_IntVector *attrs) noexcept {
    KEL_ASSERT(idNum >= 0 && idNum < relvar->idCount);
    Kel_RelvarIdentifier *id = &relvar->identifiers[idNum];
    KEL_ASSERT(id->idAttrs == nullptr);
    id->idAttrs = attrs;
    Kel_IdIndexInit(&id->idIndex);
}

Kel_Relvar *Kel_RelvarFind(Kel_RelvarRegistry *registry, const char *name) noexcept {
    Tcl_HashEntry *entry = Tcl_FindHashEntry(&registry->relvars, name);
    return entry ? static_cast<Kel_Relvar *>(Tcl_GetHashValue(entry)) : nullptr;
}

void Kel_RelvarDelete(Kel_RelvarRegistry *registry, Kel_Relvar *relvar) noexcept {
    Tcl_HashEntry *entry = Tcl_FindHashEntry(&registry->relvars, relvar->name);
    KEL_ASSERT(entry != nullptr);
    KEL_ASSERT(Tcl_GetHashValue(entry) == relvar);
    Tcl_DeleteHashEntry(entry);
    if (relvar->useCount > 0) {
        relvar->deleted = 1;
        return;
    }
    relvarCleanup(relvar);
}

// Keeps the record, though not its name, alive across a stretch in which the relvar could be
// deleted. Each call needs one matching Kel_RelvarRelease.
void Kel_RelvarPreserve(Kel_Relvar *relvar) noexcept {
    ++relvar->useCount;
}

void Kel_RelvarRelease(Kel_Relvar *relvar) noexcept {
    KEL_ASSERT(relvar->useCount > 0);
    // Both conditions matter: a relvar that was merely in use stays registered when the count
    // reaches 0, while one deleted in the meantime has no other owner left and is freed here.
    // After this call the caller must not touch the pointer.
    if (--relvar->useCount == 0 && relvar->deleted) {
        relvarCleanup(relvar);
    }
}

static void relvarCleanup(Kel_Relvar *relvar) noexcept {
    while (Kel_PtrVectorSize(relvar->undoLogs) > 0) {
        logFree(nullptr, static_cast<Kel_RelvarUndoLog *>(Kel_PtrVectorBack(relvar->undoLogs)));
        Kel_PtrVectorPopBack(relvar->undoLogs);
    }
    Kel_PtrVectorDelete(relvar->undoLogs);
    if (relvar->finalLog != nullptr) {
        logFree(nullptr, relvar->finalLog);
    }
    Tcl_DecrRefCount(relvar->relObj);
    Kel_ValueIndexSetOwner(relvar->relation, nullptr); /* a script may keep the value */
    Kel_RelationUnreference(relvar->relation);
    Kel_PtrVectorDelete(relvar->constraints);
    Kel_RelvarTraceListFree(relvar->traces);
    for (int i = 0; i < relvar->idCount; ++i) {
        Kel_RelvarIdentifier *id = &relvar->identifiers[i];
        if (id->idAttrs != nullptr) {
            Kel_IdIndexFree(&id->idIndex);
            Kel_IntVectorDelete(id->idAttrs);
        }
    }
    Kel_Free(relvar->identifiers);
    for (int i = 0; i < relvar->keyIndexCount; ++i) {
        Kel_IdIndexFree(&relvar->keyIndexes[i].index);
        Kel_IntVectorDelete(relvar->keyIndexes[i].attrs);
    }
    Kel_Free(relvar->keyIndexes);
    Kel_RelationUnreference(relvar->spareResult);
    Kel_Free(relvar->name);
    Kel_Free(relvar);
}

Kel_Relation *Kel_RelvarRelation(Kel_Relvar *relvar) noexcept {
    Tcl_Obj *obj = relvar->relObj;
    if (obj->typePtr == &Kel_RelationObjType &&
        obj->internalRep.otherValuePtr == relvar->relation) {
        return relvar->relation;
    }
    /* A script converted the object (string length $::R): its string is
     * current, so only the internal representation is put back. */
    if (obj->typePtr != nullptr && obj->typePtr->freeIntRepProc != nullptr) {
        obj->typePtr->freeIntRepProc(obj);
    }
    Kel_RelationReference(relvar->relation);
    obj->internalRep.otherValuePtr = relvar->relation;
    obj->internalRep.twoPtrValue.ptr2 = nullptr;
    obj->typePtr = &Kel_RelationObjType;
    return relvar->relation;
}

/* ---------------------------------------------------------------------
 * Identifiers
 * --------------------------------------------------------------------- */

int Kel_RelvarFindIdentifier(const Kel_Relvar *relvar, const Kel_IntVector *attrs) noexcept {
    int size = Kel_IntVectorSize(attrs);
    constexpr int smallSize = 8;
    if (size <= smallSize) {
        /* The usual identifier of a few attributes: sorted on the stack. */
        int sorted[smallSize];
        const int *from = Kel_IntVectorBegin(attrs);
        for (int i = 0; i < size; ++i) {
            int value = from[i];
            int j = i;
            for (; j > 0 && sorted[j - 1] > value; --j) sorted[j] = sorted[j - 1];
            sorted[j] = value;
        }
        for (int i = 0; i < relvar->idCount; ++i) {
            const Kel_IntVector *idAttrs = relvar->identifiers[i].idAttrs;
            if (idAttrs == nullptr || Kel_IntVectorSize(idAttrs) != size) continue;
            const int *id = Kel_IntVectorBegin(idAttrs);
            if (std::equal(sorted, sorted + size, id)) return i;
        }
        return -1;
    }
    Kel_IntVector *sorted = Kel_IntVectorDup(attrs);
    Kel_IntVectorSort(sorted);
    int found = -1;
    for (int i = 0; i < relvar->idCount; ++i) {
        const Kel_IntVector *idAttrs = relvar->identifiers[i].idAttrs;
        if (idAttrs != nullptr && Kel_IntVectorEqual(sorted, idAttrs)) {
            found = i;
            break;
        }
    }
    Kel_IntVectorDelete(sorted);
    return found;
}

int Kel_RelvarFindById(Kel_Relvar *relvar, int idNum, Kel_Tuple *keyTuple) noexcept {
    KEL_ASSERT(idNum >= 0 && idNum < relvar->idCount && "idNum < relvar->idCount");
    // The relvar's own attribute offsets are applied to keyTuple below, so its heading has to be
    // equal to the relvar's. A tuple over another heading goes through Kel_RelvarFindByAttrs with
    // its own offsets.
    KEL_ASSERT(Kel_TupleHeadingEqual(relvar->relation->heading, keyTuple->heading) &&
               "Kel_TupleHeadingEqual(relation->heading, tuple->heading)");
    return Kel_RelvarFindByAttrs(relvar, idNum, keyTuple, relvar->identifiers[idNum].idAttrs);
}

int Kel_RelvarFindByAttrs(Kel_Relvar *relvar, int idNum, Kel_Tuple *tuple,
                          const Kel_IntVector *attrs) noexcept {
    Kel_Tuple *stored = Kel_RelvarFindTupleByAttrs(relvar, idNum, tuple, attrs);
    if (stored == nullptr) {
        return -1;
    }
    Kel_Relation *relation = relvar->relation;
    Kel_Tuple **at = Kel_RelationFind(relation, stored, nullptr);
    KEL_ASSERT(at != Kel_RelationEnd(relation) && *at == stored);
    return static_cast<int>(at - Kel_RelationBegin(relation));
}

Kel_Tuple *Kel_RelvarFindTupleByAttrs(const Kel_Relvar *relvar, int idNum, Kel_Tuple *tuple,
                                      const Kel_IntVector *attrs) noexcept {
    KEL_ASSERT(idNum >= 0 && idNum < relvar->idCount);
    const Kel_RelvarIdentifier *id = &relvar->identifiers[idNum];
    KEL_ASSERT(Kel_IntVectorSize(attrs) == Kel_IntVectorSize(id->idAttrs));
    return Kel_IdIndexFind(&id->idIndex, Kel_TupleHashAttr(tuple, attrs), tuple, attrs,
                           id->idAttrs);
}

static int idIndexTupleAll(Kel_Relvar *relvar, Kel_Tuple *tuple,
                           Kel_ErrorInfo *errorInfo) noexcept {
    return idIndexTuple(relvar, tuple, Kel_TupleHashAttr(tuple, relvar->identifiers[0].idAttrs),
                        errorInfo);
}

/* idIndexTupleAll with the first identifier's key hash at hand. */
static int idIndexTuple(Kel_Relvar *relvar, Kel_Tuple *tuple, unsigned int firstHash,
                        Kel_ErrorInfo *errorInfo) noexcept {
    for (int i = 0; i < relvar->idCount; ++i) {
        Kel_RelvarIdentifier *id = &relvar->identifiers[i];
        unsigned int hash = i == 0 ? firstHash : Kel_TupleHashAttr(tuple, id->idAttrs);
        if (Kel_IdIndexInsert(&id->idIndex, hash, tuple, id->idAttrs, 1) != nullptr) {
            /* Take back what this call entered, so that a refused tuple
             * leaves the indexes as they were. */
            for (int j = 0; j < i; ++j) {
                Kel_RelvarIdentifier *done = &relvar->identifiers[j];
                Kel_IdIndexRemove(&done->idIndex, Kel_TupleHashAttr(tuple, done->idAttrs), tuple);
            }
            setTupleError(errorInfo, KEL_ERR_IDENTITY_CONSTRAINT, tuple);
            return 0;
        }
    }
    for (int i = 0; i < relvar->keyIndexCount; ++i) {
        Kel_RelvarKeyIndex *key = &relvar->keyIndexes[i];
        if (key->filled) {
            (void)Kel_IdIndexInsert(&key->index, Kel_TupleHashAttr(tuple, key->attrs), tuple,
                                    key->attrs, 0);
        }
    }
    return 1;
}

static void idUnindexTuple(Kel_Relvar *relvar, Kel_Tuple *tuple) noexcept {
    for (int i = 0; i < relvar->idCount; ++i) {
        Kel_RelvarIdentifier *id = &relvar->identifiers[i];
        Kel_IdIndexRemove(&id->idIndex, Kel_TupleHashAttr(tuple, id->idAttrs), tuple);
    }
    for (int i = 0; i < relvar->keyIndexCount; ++i) {
        Kel_RelvarKeyIndex *key = &relvar->keyIndexes[i];
        if (key->filled) {
            Kel_IdIndexRemove(&key->index, Kel_TupleHashAttr(tuple, key->attrs), tuple);
        }
    }
}

/* A whole-value change: the key indexes are filled again on next use. */
static void dropKeyIndexes(Kel_Relvar *relvar) noexcept {
    for (int i = 0; i < relvar->keyIndexCount; ++i) {
        Kel_IdIndexFree(&relvar->keyIndexes[i].index);
        relvar->keyIndexes[i].filled = 0;
    }
}

const Kel_RelvarKeyIndex *Kel_RelvarKeyIndexOf(Kel_Relvar *relvar,
                                               const Kel_IntVector *attrs) noexcept {
    Kel_RelvarKeyIndex *key = nullptr;
    for (int i = 0; i < relvar->keyIndexCount; ++i) {
        if (Kel_IntVectorEqual(relvar->keyIndexes[i].attrs, attrs)) {
            key = &relvar->keyIndexes[i];
            break;
        }
    }
    if (key == nullptr) {
        relvar->keyIndexes = static_cast<Kel_RelvarKeyIndex *>(Kel_Realloc(
            relvar->keyIndexes,
            sizeof(Kel_RelvarKeyIndex) * static_cast<size_t>(relvar->keyIndexCount + 1)));
        key = &relvar->keyIndexes[relvar->keyIndexCount++];
        key->attrs = Kel_IntVectorDup(attrs);
        Kel_IdIndexInit(&key->index);
        key->filled = 0;
    }
    if (!key->filled) {
        Kel_Relation *relation = relvar->relation;
        Kel_IdIndexReserve(&key->index, Kel_RelationCardinality(relation));
        for (Kel_Tuple **it = Kel_RelationBegin(relation); it != Kel_RelationEnd(relation); ++it) {
            (void)Kel_IdIndexInsert(&key->index, Kel_TupleHashAttr(*it, key->attrs), *it,
                                    key->attrs, 0);
        }
        key->filled = 1;
    }
    return key;
}

/* Fills one new index per identifier (indexes[i], initialised here) from
 * relation, in tuple order. Returns 1; or 0 with the indexes freed and
 * "IDENTITY_CONSTRAINT" naming the later of two clashing tuples. The relvar
 * is not changed. */
static int indexInto(Kel_Relvar *relvar, Kel_IdIndex *indexes, Kel_Relation *relation,
                     Kel_ErrorInfo *errorInfo) noexcept {
    int cardinality = Kel_RelationCardinality(relation);
    for (int i = 0; i < relvar->idCount; ++i) {
        Kel_IdIndexInit(&indexes[i]);
        Kel_IdIndexReserve(&indexes[i], cardinality);
    }
    for (Kel_Tuple **iter = Kel_RelationBegin(relation); iter != Kel_RelationEnd(relation);
         ++iter) {
        for (int i = 0; i < relvar->idCount; ++i) {
            const Kel_IntVector *attrs = relvar->identifiers[i].idAttrs;
            if (Kel_IdIndexInsert(&indexes[i], Kel_TupleHashAttr(*iter, attrs), *iter, attrs, 1) !=
                nullptr) {
                setTupleError(errorInfo, KEL_ERR_IDENTITY_CONSTRAINT, *iter);
                for (int k = 0; k < relvar->idCount; ++k) {
                    Kel_IdIndexFree(&indexes[k]);
                }
                return 0;
            }
        }
    }
    return 1;
}

/* Frees every identifier index and puts indexes[i] in its place. */
static void replaceIndexes(Kel_Relvar *relvar, Kel_IdIndex *indexes) noexcept {
    dropKeyIndexes(relvar);
    for (int i = 0; i < relvar->idCount; ++i) {
        Kel_IdIndexFree(&relvar->identifiers[i].idIndex);
        relvar->identifiers[i].idIndex = indexes[i];
    }
}

/* Replaces every identifier index by one built from the current value,
 * which satisfies identity (a clash is an internal inconsistency). Only a
 * rollback past a whole-value change needs it. */
static void rebuildIndexes(Kel_Relvar *relvar) noexcept {
    IndexTables tables(relvar->idCount);
    // No error text is wanted: the value was valid when it was recorded or is a subset of a valid
    // one, so a clash cannot come from user data.
    int status = indexInto(relvar, tables.get(), relvar->relation, nullptr);
    KEL_ASSERT(status != 0);
    replaceIndexes(relvar, tables.get());
}

int Kel_RelvarIdMatchInit(Kel_RelvarIdMatch *match, Kel_Relvar *relvar,
                          Kel_TupleHeading *valueHeading) noexcept {
    Kel_TupleHeading *heading = Kel_RelvarRelation(relvar)->heading;
    match->relvar = relvar;
    match->usedIds = Kel_IntVectorNewEmpty(relvar->idCount);
    match->keyOffsets = Kel_PtrVectorNew(0);
    match->inUsedId = Kel_IntVectorNew(Kel_TupleHeadingSize(heading), 0);
    match->keys = nullptr;
    for (int idNum = 0; idNum < relvar->idCount; ++idNum) {
        Kel_IntVector *idAttrs = relvar->identifiers[idNum].idAttrs;
        /* idAttrs is in ascending order of offsets: the identifier is used
         * when all of its attributes are given, ignored when its first one is
         * missing, and refused when it is begun but not completed. */
        Kel_IntVector *offsets = Kel_IntVectorNewEmpty(Kel_IntVectorSize(idAttrs));
        for (int *attr = Kel_IntVectorBegin(idAttrs); attr != Kel_IntVectorEnd(idAttrs); ++attr) {
            int offset =
                Kel_TupleHeadingIndexOf(valueHeading, Kel_TupleHeadingFetch(heading, *attr)->name);
            if (offset < 0) break;
            Kel_IntVectorPushBack(offsets, offset);
        }
        if (Kel_IntVectorSize(offsets) == 0) {
            Kel_IntVectorDelete(offsets); /* not given at all: not used */
            continue;
        }
        if (Kel_IntVectorSize(offsets) != Kel_IntVectorSize(idAttrs)) {
            Kel_IntVectorDelete(offsets);
            Kel_RelvarIdMatchFree(match);
            return 0;
        }
        Kel_IntVectorPushBack(match->usedIds, idNum);
        Kel_PtrVectorPushBack(match->keyOffsets, offsets);
        for (int *attr = Kel_IntVectorBegin(idAttrs); attr != Kel_IntVectorEnd(idAttrs); ++attr) {
            Kel_IntVectorStore(match->inUsedId, *attr, 1);
        }
    }
    int usedCount = Kel_IntVectorSize(match->usedIds);
    if (usedCount == 0) {
        Kel_RelvarIdMatchFree(match);
        return 0;
    }
    match->keys = static_cast<Kel_Tuple **>(Kel_Alloc(sizeof(Kel_Tuple *) * usedCount));
    for (int k = 0; k < usedCount; ++k) match->keys[k] = Kel_TupleNew(heading);
    return 1;
}

void Kel_RelvarIdMatchFree(Kel_RelvarIdMatch *match) noexcept {
    if (match->keys != nullptr) {
        for (int k = 0; k < Kel_IntVectorSize(match->usedIds); ++k) Kel_TupleDelete(match->keys[k]);
        Kel_Free(match->keys);
        match->keys = nullptr;
    }
    for (void **v = Kel_PtrVectorBegin(match->keyOffsets); v != Kel_PtrVectorEnd(match->keyOffsets);
         ++v) {
        Kel_IntVectorDelete(static_cast<Kel_IntVector *>(*v));
    }
    Kel_PtrVectorDelete(match->keyOffsets);
    Kel_IntVectorDelete(match->usedIds);
    Kel_IntVectorDelete(match->inUsedId);
    match->keyOffsets = nullptr;
    match->usedIds = nullptr;
    match->inUsedId = nullptr;
}

int Kel_RelvarIdMatchFind(Kel_RelvarIdMatch *match, Kel_Tuple *valueTuple,
                          Kel_ErrorInfo *errorInfo) noexcept {
    Kel_Relvar *relvar = match->relvar;
    Kel_TupleHeading *heading = Kel_RelvarRelation(relvar)->heading;
    /* Every used identifier must find a tuple, and all the same one. */
    int position = -1;
    for (int k = 0; k < Kel_IntVectorSize(match->usedIds); ++k) {
        int idNum = Kel_IntVectorFetch(match->usedIds, k);
        Kel_IntVector *idAttrs = relvar->identifiers[idNum].idAttrs;
        auto *offsets = static_cast<Kel_IntVector *>(Kel_PtrVectorFetch(match->keyOffsets, k));
        for (int j = 0; j < Kel_IntVectorSize(idAttrs); ++j) {
            Kel_Attribute *attr = Kel_TupleHeadingFetch(heading, Kel_IntVectorFetch(idAttrs, j));
            Tcl_Obj *valueObj = valueTuple->values[Kel_IntVectorFetch(offsets, j)];
            /* Same name and type, so the value is one of the attribute's
             * already; a refusal would still be reported, not trusted. */
            if (!Kel_TupleUpdate(match->keys[k], attr->name, valueObj, errorInfo)) return -2;
        }
        int found = Kel_RelvarFindById(relvar, idNum, match->keys[k]);
        if (found < 0 || (position >= 0 && found != position)) return -1;
        position = found;
    }
    return position;
}

int Kel_RelvarVerify(const Kel_Relvar *relvar) noexcept {
    const Kel_Relation *relation = relvar->relation;
    if (!Kel_RelationVerify(relation) || !Kel_ValueIndexVerify(relation)) return 0;
    int cardinality = Kel_RelationCardinality(relation);
    for (int i = 0; i < relvar->idCount; ++i) {
        const Kel_RelvarIdentifier *id = &relvar->identifiers[i];
        if (id->idAttrs == nullptr || id->idIndex.used != cardinality) return 0;
        for (int k = 0; k < cardinality; ++k) {
            Kel_Tuple *tuple = Kel_RelationFetch(relation, k);
            unsigned int hash = Kel_TupleHashAttr(tuple, id->idAttrs);
            if (Kel_IdIndexFind(&id->idIndex, hash, tuple, id->idAttrs, id->idAttrs) != tuple) {
                return 0;
            }
        }
    }
    for (int i = 0; i < relvar->keyIndexCount; ++i) {
        const Kel_RelvarKeyIndex *key = &relvar->keyIndexes[i];
        if (!key->filled) continue;
        if (key->index.used != cardinality) return 0;
        for (int k = 0; k < cardinality; ++k) {
            Kel_Tuple *tuple = Kel_RelationFetch(relation, k);
            unsigned int hash = Kel_TupleHashAttr(tuple, key->attrs);
            if (Kel_IdIndexCount(&key->index, hash, tuple, key->attrs, key->attrs) < 1) return 0;
        }
    }
    if (!Kel_RelvarIsTransOnGoing(relvar->registry) &&
        (Kel_PtrVectorSize(relvar->undoLogs) != 0 || relvar->finalLog != nullptr ||
         relvar->modInProgress)) {
        return 0;
    }
    return 1;
}

/* ---------------------------------------------------------------------
 * Sharing and installing values
 * --------------------------------------------------------------------- */

/* Before an in-place change: when a script holds another reference to the
 * relvar's object, the relvar moves to a new object (and its variable with
 * it); with relationToo, when someone else also holds the relation (a
 * command walking it), the relvar moves to a shallow copy (same tuples and
 * positions, so the identifier indexes stay valid). Holders of the old
 * object or relation keep the value they had. Operations that replace the
 * whole relation pass relationToo 0: they never write into the old one. */
void Kel_RelvarEnsureUnshared(Kel_Relvar *relvar, int relationToo) noexcept {
    Kel_Relation *relation = Kel_RelvarRelation(relvar);
    int objHolders = relvar->linked ? 2 : 1;
    int objShared = relvar->relObj->refCount > objHolders;
    int relationShared = relationToo && relation->refCount > 2;
    if (!objShared && !relationShared) {
        return;
    }
    Kel_Relation *target = relation;
    if (relationShared || (objShared && relationToo)) {
        target = Kel_RelationShallowCopy(relation);
    }
    if (objShared) {
        Tcl_Obj *newObj = Kel_RelationObjNew(target);
        Tcl_IncrRefCount(newObj);
        Tcl_Obj *oldObj = relvar->relObj;
        relvar->relObj = newObj;
        if (relvar->linked && Kel_RelvarLinkVar(relvar->registry->interp, relvar, 0) != TCL_OK) {
            /* The variable refused the new object: it no longer shows the
             * relvar, so kel's trace comes off (the next command re-links). */
            Kel_RelvarUnlinkVar(relvar->registry->interp, relvar);
        }
        Tcl_DecrRefCount(oldObj);
    } else {
        Tcl_Obj *obj = relvar->relObj;
        obj->typePtr->freeIntRepProc(obj);
        Kel_RelationReference(target);
        obj->internalRep.otherValuePtr = target;
        obj->internalRep.twoPtrValue.ptr2 = nullptr;
        obj->typePtr = &Kel_RelationObjType;
    }
    if (target != relation) {
        Kel_RelationReference(target);
        /* The same tuples: the cached indexes go with the relvar's value. */
        Kel_ValueIndexMoveCached(relation, target);
        adoptValue(relvar, relation, target);
        Kel_RelationUnreference(relation);
        relvar->relation = target;
    }
}

/* The relvar's identifier indexes are relation's, no longer old's. */
static void adoptValue(Kel_Relvar *relvar, Kel_Relation *old, Kel_Relation *relation) noexcept {
    if (old != nullptr && old != relation) Kel_ValueIndexSetOwner(old, nullptr);
    Kel_ValueIndexSetOwner(relation, relvar);
}

/* The owner procedure of the value indexes: the identifier indexes of the
 * relvar while relation is its value. */
static int valueIdentifierIndexes(void *owner, const Kel_Relation *relation,
                                  Kel_ValueIndexRef *refs, int max) noexcept {
    auto *relvar = static_cast<Kel_Relvar *>(owner);
    if (relvar->relation != relation) return 0;
    int count = 0;
    for (int i = 0; i < relvar->idCount && count < max; ++i) {
        const Kel_RelvarIdentifier *id = &relvar->identifiers[i];
        if (id->idAttrs != nullptr) refs[count++] = {&id->idIndex, id->idAttrs};
    }
    return count;
}

/* Makes relation (a new or reinstated value) the relvar's value in the same
 * object, with the string invalidated. The relvar takes a reference; the
 * indexes are the caller's business. */
static void installRelation(Kel_Relvar *relvar, Kel_Relation *relation) noexcept {
    Tcl_Obj *obj = relvar->relObj;
    Kel_Relation *old = relvar->relation;
    Kel_RelationReference(relation);
    Kel_RelationReference(relation);
    if (obj->typePtr != nullptr && obj->typePtr->freeIntRepProc != nullptr) {
        obj->typePtr->freeIntRepProc(obj);
    }
    obj->internalRep.otherValuePtr = relation;
    obj->internalRep.twoPtrValue.ptr2 = nullptr;
    obj->typePtr = &Kel_RelationObjType;
    Tcl_InvalidateStringRep(obj);
    relvar->relation = relation;
    adoptValue(relvar, old, relation);
    Kel_RelationUnreference(old);
}

/* The tuple to hand to the relation primitives: with no order map, a tuple
 * whose heading is an equal copy of the relvar's is re-made over the
 * relvar's own heading, so that stored tuples share it. */
static Kel_Tuple *storableTuple(Kel_Relation *relation, Kel_Tuple *tuple,
                                Kel_IntVector *orderMap) noexcept {
    // With an order map the relation primitive lays the values out afresh itself, and with the
    // very same heading there is nothing to fix, so the tuple is passed on unchanged.
    if (orderMap != nullptr || tuple->heading == relation->heading) {
        return tuple;
    }
    Kel_Tuple *copy = Kel_TupleNew(relation->heading);
    int degree = Kel_TupleDegree(tuple);
    // Values are copied position by position. That is right only because a missing order map means
    // that the two headings list their attributes in the same order.
    Kel_TupleCopyValues(tuple->values, tuple->values + degree, copy->values);
    return copy;
}

static void setTupleError(Kel_ErrorInfo *errorInfo, Kel_ErrorCode code, Kel_Tuple *tuple) noexcept {
    // Internal callers that undo or rebuild pass null because a failure there would be an
    // inconsistency and not something to report. Returning early also saves building the tuple's
    // text.
    if (errorInfo == nullptr) {
        return;
    }
    char *text = Kel_TupleStringOf(tuple);
    Kel_ErrorInfoSetError(errorInfo, code, text);
    Kel_Free(text);
}

/* ---------------------------------------------------------------------
 * Value operations
 * --------------------------------------------------------------------- */

int Kel_RelvarInsertTuple(Kel_Relvar *relvar, Kel_Tuple *tuple, Kel_IntVector *orderMap,
                          Kel_ErrorInfo *errorInfo) noexcept {
    return Kel_RelvarInsertTupleHashed(relvar, tuple, orderMap, Kel_TupleHash(tuple), nullptr,
                                       errorInfo);
}

int Kel_RelvarInsertTupleHashed(Kel_Relvar *relvar, Kel_Tuple *tuple, Kel_IntVector *orderMap,
                                unsigned int hash, const unsigned int *idHashIn,
                                Kel_ErrorInfo *errorInfo) noexcept {
    KEL_ASSERT(idHashIn == nullptr || orderMap == nullptr);
    Kel_RelvarEnsureUnshared(relvar, 1);
    Kel_Relation *relation = relvar->relation;
    /* The tuple index and the first identifier index are probed next, each
     * at a random slot of a large table: fetching both at once overlaps
     * the two misses. (Without an order map the tuple's values are in the
     * relvar's order, as the identifier's offsets expect.) */
    Kel_RelationPrefetch(relation, hash);
    const Kel_RelvarIdentifier *firstId = &relvar->identifiers[0];
    unsigned int idHash = 0;
    if (orderMap == nullptr) {
        idHash = idHashIn != nullptr ? *idHashIn : Kel_TupleHashAttr(tuple, firstId->idAttrs);
        Kel_IdIndexPrefetch(&firstId->idIndex, idHash);
    }
    Kel_TupleRef heldTuple(tuple);
    int position = Kel_RelationCardinality(relation);
    {
        ChangeScope scope(relvar);
        if (!Kel_RelationPushBackHashed(relation, storableTuple(relation, tuple, orderMap),
                                        orderMap, hash)) {
            setTupleError(errorInfo, KEL_ERR_DUPLICATE_TUPLE, tuple);
            return 0;
        }
        Kel_Tuple *stored = Kel_RelationFetch(relation, position);
        if (orderMap != nullptr) idHash = Kel_TupleHashAttr(stored, firstId->idAttrs);
        if (!idIndexTuple(relvar, stored, idHash, errorInfo)) {
            /* Undone at once, so that a script catching the error inside a
             * transaction sees a consistent value. */
            Kel_Tuple **at = Kel_RelationBegin(relation) + position;
            Kel_RelationErase(relation, at, at + 1);
            return 0;
        }
    }
    Kel_RelvarLogInserted(relvar, position);
    return 1;
}

int Kel_RelvarDeleteTuple(Kel_Relvar *relvar, int position) noexcept {
    Kel_RelvarEnsureUnshared(relvar, 1);
    Kel_Relation *relation = relvar->relation;
    KEL_ASSERT(position >= 0 && position < Kel_RelationCardinality(relation));
    Kel_Tuple *tuple = Kel_RelationFetch(relation, position);
    Kel_TupleReference(tuple);
    {
        ChangeScope scope(relvar);
        idUnindexTuple(relvar, tuple);
        Kel_RelationEraseAt(relation, position);
    }
    Kel_RelvarLogErased(relvar, position, tuple);
    Kel_TupleUnreference(tuple);
    return position;
}

/* idUnindexTuple for the tuples of relation at positions, each
 * identifier's index in two passes: the key hashes (the tuples and their
 * key values fetched ahead), then the removals in slot order. The key
 * indexes, whose equal keys make their layout matter to which tuple a
 * probe meets first, lose their tuples one by one as before. */
static void unindexInSlotOrder(Kel_Relvar *relvar, const Kel_Relation *relation,
                               const Kel_IntVector *positions) noexcept {
    int count = Kel_IntVectorSize(positions);
    const int *at = Kel_IntVectorBegin(positions);
    Kel_Tuple *const *start = Kel_RelationBegin(relation);
    auto *tuples =
        static_cast<Kel_Tuple **>(Kel_Alloc(sizeof(Kel_Tuple *) * static_cast<size_t>(count)));
    auto *hashes =
        static_cast<unsigned int *>(Kel_Alloc(sizeof(unsigned int) * static_cast<size_t>(count)));
    for (int i = 0; i < count; ++i) tuples[i] = start[at[i]];
    constexpr int tupleAhead = 16;
    constexpr int valueAhead = 8;
    for (int k = 0; k < relvar->idCount; ++k) {
        Kel_RelvarIdentifier *id = &relvar->identifiers[k];
        const int *attr = Kel_IntVectorBegin(id->idAttrs);
        int attrCount = Kel_IntVectorSize(id->idAttrs);
        for (int i = 0; i < count; ++i) {
            if (i + tupleAhead < count) __builtin_prefetch(tuples[i + tupleAhead]);
            if (i + valueAhead < count) {
                for (int a = 0; a < attrCount && a < 4; ++a) {
                    __builtin_prefetch(tuples[i + valueAhead]->values[attr[a]]);
                }
            }
            hashes[i] = Kel_TupleHashAttr(tuples[i], id->idAttrs);
        }
        Kel_IdIndexRemoveMany(&id->idIndex, count, hashes, tuples);
    }
    for (int k = 0; k < relvar->keyIndexCount; ++k) {
        Kel_RelvarKeyIndex *key = &relvar->keyIndexes[k];
        if (!key->filled) continue;
        for (int i = 0; i < count; ++i) {
            Kel_IdIndexRemove(&key->index, Kel_TupleHashAttr(tuples[i], key->attrs), tuples[i]);
        }
    }
    Kel_Free(hashes);
    Kel_Free(tuples);
}

int Kel_RelvarDeleteTuples(Kel_Relvar *relvar, const Kel_IntVector *positions) noexcept {
    int count = Kel_IntVectorSize(positions);
    if (count == 0) {
        return 0;
    }
    if (count == 1) {
        Kel_RelvarDeleteTuple(relvar, Kel_IntVectorFetch(positions, 0));
        return 1;
    }
    Kel_RelvarEnsureUnshared(relvar, 0);
    Kel_Relation *relation = relvar->relation;
    int cardinality = Kel_RelationCardinality(relation);
    /* The kept offsets, by one merge with the ascending erased ones. */
    Kel_IntVector *kept = Kel_IntVectorNewEmpty(cardinality - count);
    const int *erased = Kel_IntVectorBegin(positions);
    const int *erasedEnd = Kel_IntVectorEnd(positions);
    for (int p = 0; p < cardinality; ++p) {
        if (erased != erasedEnd && *erased == p) {
            ++erased;
            KEL_ASSERT(erased == erasedEnd || *erased > p);
        } else {
            Kel_IntVectorPushBack(kept, p);
        }
    }
    KEL_ASSERT(erased == erasedEnd && "erased offsets ascending, distinct, in range");
    /* One pass builds the remaining value; the old relation goes into the
     * undo log whole, so the deletion costs O(cardinality) however many
     * tuples go. */
    Kel_Relation *remaining = Kel_RelationSubsetKeepingHashes(relation, kept);
    Kel_IntVectorDelete(kept);
    /* The remaining tuples are the very same objects: only the erased ones
     * leave the identifier indexes. */
    if (kelFastPaths.slotOrderDelete) {
        unindexInSlotOrder(relvar, relation, positions);
    } else {
        for (int i = 0; i < count; ++i) {
            idUnindexTuple(relvar, Kel_RelationFetch(relation, Kel_IntVectorFetch(positions, i)));
        }
    }
    /* The cached indexes follow the value, losing the erased tuples only. */
    Kel_ValueIndexMoveCached(relation, remaining);
    for (int i = 0; i < count && remaining->valueIndexes != nullptr; ++i) {
        Kel_ValueIndexTupleRemoved(remaining,
                                   Kel_RelationFetch(relation, Kel_IntVectorFetch(positions, i)));
    }
    Kel_RelvarLogValue(relvar, relation, remaining);
    installRelation(relvar, remaining);
    return count;
}

int Kel_RelvarUpdateTuple(Kel_Relvar *relvar, int position, Kel_Tuple *tuple,
                          Kel_IntVector *orderMap, Kel_ErrorInfo *errorInfo) noexcept {
    Kel_RelvarEnsureUnshared(relvar, 1);
    Kel_Relation *relation = relvar->relation;
    KEL_ASSERT(position >= 0 && position < Kel_RelationCardinality(relation));
    Kel_TupleRef heldTuple(tuple);
    Kel_Tuple *old = Kel_RelationFetch(relation, position);
    Kel_TupleRef heldOld(old);
    {
        ChangeScope scope(relvar);
        idUnindexTuple(relvar, old);
        Kel_Tuple **at = Kel_RelationBegin(relation) + position;
        if (!Kel_RelationUpdate(relation, at, storableTuple(relation, tuple, orderMap), orderMap)) {
            int status = idIndexTupleAll(relvar, old, nullptr);
            KEL_ASSERT(status != 0);
            setTupleError(errorInfo, KEL_ERR_DUPLICATE_TUPLE, tuple);
            return 0;
        }
        if (!idIndexTupleAll(relvar, *at, errorInfo)) {
            /* Put the old tuple back in the relation and in every index. */
            int status = Kel_RelationUpdate(relation, at, old, nullptr);
            KEL_ASSERT(status != 0);
            status = idIndexTupleAll(relvar, old, nullptr);
            KEL_ASSERT(status != 0);
            return 0;
        }
    }
    Kel_RelvarLogReplaced(relvar, position, old);
    return 1;
}

int Kel_RelvarSetRelation(Kel_Relvar *relvar, Tcl_Obj *relationObj,
                          Kel_ErrorInfo *errorInfo) noexcept {
    KEL_ASSERT(relationObj->typePtr == &Kel_RelationObjType &&
               "newRelObj->typePtr == &Kel_RelationObjType");
    Kel_Relation *current = Kel_RelvarRelation(relvar);
    Kel_Relation *source = Kel_RelationOfObj(relationObj);
    KEL_ASSERT(Kel_TupleHeadingEqual(current->heading, source->heading));
    Kel_IntVector *orderMap = Kel_TupleHeadingNewOrderMap(current->heading, source->heading);
    Kel_Relation *candidate;
    if (orderMap == nullptr) {
        candidate = Kel_RelationShallowCopy(source);
    } else {
        candidate = Kel_RelationNew(current->heading);
        Kel_RelationMergeRange(Kel_RelationBegin(source), Kel_RelationEnd(source), candidate,
                               orderMap);
        Kel_IntVectorDelete(orderMap);
    }
    IndexTables tables(relvar->idCount);
    if (!indexInto(relvar, tables.get(), candidate, errorInfo)) {
        Kel_RelationDelete(candidate);
        return 0;
    }
    Kel_RelvarEnsureUnshared(relvar, 0);
    Kel_RelvarLogValue(relvar, relvar->relation, candidate);
    installRelation(relvar, candidate);
    replaceIndexes(relvar, tables.get());
    return 1;
}

/* Undoes the log's entries, newest first. A whole-value entry reinstates
 * the old relation; the identifier indexes are rebuilt once, lazily, before
 * the next tuple entry or at the end. */
void logReplay(Kel_Relvar *relvar, Kel_RelvarUndoLog *log) noexcept {
    Kel_RelvarEnsureUnshared(relvar, 0);
    int indexesStale = 0;
    for (Kel_RelvarUndo *entry = log->finish; entry != log->start;) {
        --entry;
        if (entry->kind == KEL_UNDO_VALUE) {
            installRelation(relvar, entry->relation);
            Kel_RelationUnreference(entry->relation);
            entry->relation = nullptr;
            Kel_RelationUnreference(entry->newRelation);
            entry->newRelation = nullptr;
            indexesStale = 1;
            continue;
        }
        if (indexesStale) {
            rebuildIndexes(relvar);
            indexesStale = 0;
        }
        /* A reinstated relation may still be held by a walker. */
        Kel_RelvarEnsureUnshared(relvar, 1);
        Kel_Relation *relation = relvar->relation;
        ChangeScope scope(relvar);
        switch (entry->kind) {
            case KEL_UNDO_INSERTED: {
                idUnindexTuple(relvar, Kel_RelationFetch(relation, entry->position));
                Kel_RelationEraseAt(relation, entry->position);
                break;
            }
            case KEL_UNDO_ERASED: {
                /* The relation re-indexes the tuples it moves up; the
                 * identifier indexes hold no positions. */
                int status = Kel_RelationInsertAt(relation, entry->position, entry->tuple);
                KEL_ASSERT(status != 0);
                status =
                    idIndexTupleAll(relvar, Kel_RelationFetch(relation, entry->position), nullptr);
                KEL_ASSERT(status != 0);
                break;
            }
            case KEL_UNDO_REPLACED: {
                Kel_Tuple **position = Kel_RelationBegin(relation) + entry->position;
                idUnindexTuple(relvar, *position);
                int status = Kel_RelationUpdate(relation, position, entry->tuple, nullptr);
                KEL_ASSERT(status != 0);
                status =
                    idIndexTupleAll(relvar, Kel_RelationFetch(relation, entry->position), nullptr);
                KEL_ASSERT(status != 0);
                break;
            }
            default:
                Tcl_Panic("%s: unknown undo entry kind, %d", __func__,
                          static_cast<int>(entry->kind));
        }
    }
    if (indexesStale) {
        rebuildIndexes(relvar);
    }
    Tcl_InvalidateStringRep(relvar->relObj);
}
