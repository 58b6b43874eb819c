/*
 * kel_changeset.cpp -- Change sets: the net change of a transaction read
 * from the undo logs, the commit and rollback traces, relvar apply and
 * relvar invert.
 */
#include "kel_changeset.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "kel_attribute.h"
#include "kel_fastpath.h"
#include "kel_relation.h"
#include "kel_relationobj.h"
#include "kel_relvarobj.h"
#include "kel_relvartrace.h"
#include "kel_relvartrans.h"
#include "kel_tuple.h"
#include "kel_tupleheading.h"
#include "kel_tupleobj.h"
#include "kel_utils.h"

namespace {

/* Holds one reference to a relation for the scope. */
class RelationRef {
public:
    explicit RelationRef(Kel_Relation *relation = nullptr) noexcept : rel_(relation) {
        if (rel_) Kel_RelationReference(rel_);
    }
    RelationRef(const RelationRef &) = delete;
    RelationRef &operator=(const RelationRef &) = delete;
    ~RelationRef() {
        if (rel_) Kel_RelationUnreference(rel_);
    }
    Kel_Relation *get() const noexcept { return rel_; }

private:
    Kel_Relation *rel_;
};

/* The gains and losses of one relvar while its log is read forward. */
struct NetChange {
    Kel_Relation *added;   /* tuples in the value now that were not at the start */
    Kel_Relation *removed; /* tuples at the start that are not in the value now */
};

/* The words of a change set entry. */
enum ChangeKind : int { CHANGE_DELETED, CHANGE_INSERTED, CHANGE_UPDATED };
const char *const changeKinds[] = {"deleted", "inserted", "updated", nullptr};

}  // namespace

static void gainTuple(NetChange *net, Kel_Tuple *tuple) noexcept;
static void loseTuple(NetChange *net, Kel_Tuple *tuple) noexcept;
static void visitEntry(void *clientData, const Kel_RelvarUndo *entry) noexcept;
static Kel_TupleHeading *pairHeading(Kel_TupleHeading *heading) noexcept;
static Tcl_Obj *relvarChange(Kel_RelvarRegistry *registry, Kel_Relvar *relvar) noexcept;
static Tcl_Obj *pairTuple(Kel_TupleHeading *pairs, Kel_Tuple *first, Kel_Tuple *second) noexcept;
static void runTraces(Tcl_Interp *interp, Kel_RelvarRegistry *registry, Kel_RelvarTrace **head,
                      Tcl_Obj *argument, const char *kind) noexcept;
static int isPairHeading(const Kel_TupleHeading *pairs, const Kel_TupleHeading *heading) noexcept;
static Kel_Tuple *pairPart(Kel_Tuple *pair, int which) noexcept;

/* The commit and rollback traces of the registry, kept with the same
 * records as the transaction traces. */
static Kel_RelvarTrace **traceList(Kel_RelvarRegistry *registry, int rollback) noexcept {
    return rollback ? &registry->rollbackTraces : &registry->commitTraces;
}

/* ---------------------------------------------------------------------
 * The net change
 * --------------------------------------------------------------------- */

/* A tuple put in: it cancels its own earlier removal, or is a gain. The
 * relations hold the relvar's heading; a tuple of a whole value installed
 * under another attribute order is reordered. */
static void gainTuple(NetChange *net, Kel_Tuple *tuple) noexcept {
    Kel_IntVector *orderMap =
        tuple->heading == net->added->heading
            ? nullptr
            : Kel_TupleHeadingNewOrderMap(net->added->heading, tuple->heading);
    Kel_Tuple **at = Kel_RelationFind(net->removed, tuple, orderMap);
    if (at != Kel_RelationEnd(net->removed)) {
        (void)Kel_RelationEraseAt(net->removed,
                                  static_cast<int>(at - Kel_RelationBegin(net->removed)));
    } else {
        (void)Kel_RelationPushBack(net->added, tuple, orderMap);
    }
    Kel_IntVectorDelete(orderMap);
}

/* A tuple taken out: it cancels its own earlier gain, or is a loss. */
static void loseTuple(NetChange *net, Kel_Tuple *tuple) noexcept {
    Kel_IntVector *orderMap =
        tuple->heading == net->added->heading
            ? nullptr
            : Kel_TupleHeadingNewOrderMap(net->added->heading, tuple->heading);
    Kel_Tuple **at = Kel_RelationFind(net->added, tuple, orderMap);
    if (at != Kel_RelationEnd(net->added)) {
        (void)Kel_RelationEraseAt(net->added, static_cast<int>(at - Kel_RelationBegin(net->added)));
    } else {
        (void)Kel_RelationPushBack(net->removed, tuple, orderMap);
    }
    Kel_IntVectorDelete(orderMap);
}

/* One log entry read forward (Kel_RelvarVisitChanges). */
static void visitEntry(void *clientData, const Kel_RelvarUndo *entry) noexcept {
    auto *net = static_cast<NetChange *>(clientData);
    switch (entry->kind) {
        case KEL_UNDO_INSERTED:
            gainTuple(net, entry->newTuple);
            break;
        case KEL_UNDO_ERASED:
            loseTuple(net, entry->tuple);
            break;
        case KEL_UNDO_REPLACED:
            loseTuple(net, entry->tuple);
            gainTuple(net, entry->newTuple);
            break;
        case KEL_UNDO_VALUE:
            for (Kel_Tuple **it = Kel_RelationBegin(entry->relation);
                 it != Kel_RelationEnd(entry->relation); ++it) {
                loseTuple(net, *it);
            }
            for (Kel_Tuple **it = Kel_RelationBegin(entry->newRelation);
                 it != Kel_RelationEnd(entry->newRelation); ++it) {
                gainTuple(net, *it);
            }
            break;
    }
}

/* The heading {old {Tuple heading} new {Tuple heading}} of updated pairs,
 * refCount 0. */
static Kel_TupleHeading *pairHeading(Kel_TupleHeading *heading) noexcept {
    Kel_TupleHeading *pairs = Kel_TupleHeadingNew(2);
    (void)Kel_TupleHeadingPushBack(pairs, Kel_AttributeNewTupleType("old", heading));
    (void)Kel_TupleHeadingPushBack(pairs, Kel_AttributeNewTupleType("new", heading));
    return pairs;
}

/* 1 when heading is a pair heading over pairs' tuple heading (any order). */
static int isPairHeading(const Kel_TupleHeading *pairs, const Kel_TupleHeading *heading) noexcept {
    return Kel_TupleHeadingEqual(pairs, heading);
}

/* A new Tuple object (refCount 0) of a pair: first and second as the
 * values of the pair heading's two attributes. */
static Tcl_Obj *pairTuple(Kel_TupleHeading *pairs, Kel_Tuple *first, Kel_Tuple *second) noexcept {
    Kel_Tuple *pair = Kel_TupleNew(pairs);
    pair->values[0] = Kel_TupleObjNew(first);
    Tcl_IncrRefCount(pair->values[0]);
    pair->values[1] = Kel_TupleObjNew(second);
    Tcl_IncrRefCount(pair->values[1]);
    return Kel_TupleObjNew(pair);
}

/* The words of a change set entry and the empty relations over the
 * heading of the last relvar whose change was taken, kept in the registry
 * (registry->changeWords: a list of inserted, deleted, updated, the empty
 * relation, the empty relation of pairs), so that a commit of a few tuples
 * makes only the objects that hold them. Borrowed from the registry. */
static Tcl_Obj *const *changeWords(Kel_RelvarRegistry *registry,
                                   Kel_TupleHeading *heading) noexcept {
    Tcl_Size count = 0;
    Tcl_Obj **words = nullptr;
    if (registry->changeWords != nullptr) {
        (void)Tcl_ListObjGetElements(nullptr, registry->changeWords, &count, &words);
        /* A script may have given the shared empty value another type. */
        Kel_Relation *empty = Kel_RelationObjGetRelation(nullptr, words[3]);
        if (empty != nullptr && empty->heading == heading) return words;
        Tcl_DecrRefCount(registry->changeWords);
    }
    Tcl_Obj *fresh[5] = {
        Tcl_NewStringObj("inserted", -1),
        Tcl_NewStringObj("deleted", -1),
        Tcl_NewStringObj("updated", -1),
        Kel_RelationObjNew(Kel_RelationNewDistinct(heading)),
        Kel_RelationObjNew(Kel_RelationNewDistinct(pairHeading(heading))),
    };
    registry->changeWords = Tcl_NewListObj(5, fresh);
    Tcl_IncrRefCount(registry->changeWords);
    (void)Tcl_ListObjGetElements(nullptr, registry->changeWords, &count, &words);
    return words;
}

/* A relation object of the relation, or the shared empty one. */
static Tcl_Obj *relationOrEmpty(Kel_Relation *relation, Tcl_Obj *empty) noexcept {
    return Kel_RelationCardinality(relation) == 0 ? empty : Kel_RelationObjNew(relation);
}

/* Counts the log entries that are not a plain insertion. */
static void countOthers(void *clientData, const Kel_RelvarUndo *entry) noexcept {
    if (entry->kind != KEL_UNDO_INSERTED) ++*static_cast<int *>(clientData);
}

/* Appends each inserted tuple (a log of insertions only: distinct). */
static void pushInserted(void *clientData, const Kel_RelvarUndo *entry) noexcept {
    Kel_RelationPushBackDistinct(static_cast<Kel_Relation *>(clientData), entry->newTuple);
}

/* The change of one relvar as a dict {inserted R deleted R updated P} (a
 * list of the three pairs), or null when its changes cancel out. New
 * object, refCount 0. */
static Tcl_Obj *relvarChange(Kel_RelvarRegistry *registry, Kel_Relvar *relvar) noexcept {
    Kel_TupleHeading *heading = Kel_RelvarRelation(relvar)->heading;
    Tcl_Obj *const *words = changeWords(registry, heading);
    int others = 0;
    Kel_RelvarVisitChanges(relvar, countOthers, &others);
    if (others == 0 && kelFastPaths.insertOnlyChanges) {
        /* Insertions only (the usual commit): they are the gains, and
         * distinct, since no tuple went out in between. The walk below
         * gives the same (switch insertOnlyChanges). */
        RelationRef inserted(Kel_RelationNewDistinct(heading));
        Kel_RelvarVisitChanges(relvar, pushInserted, inserted.get());
        if (Kel_RelationCardinality(inserted.get()) == 0) return nullptr;
        Tcl_Obj *entry[6] = {
            words[0], Kel_RelationObjNew(inserted.get()), words[1], words[3], words[2], words[4]};
        return Tcl_NewListObj(6, entry);
    }
    RelationRef added(Kel_RelationNew(heading));
    RelationRef removed(Kel_RelationNew(heading));
    NetChange net{added.get(), removed.get()};
    Kel_RelvarVisitChanges(relvar, visitEntry, &net);
    if (Kel_RelationCardinality(added.get()) == 0 && Kel_RelationCardinality(removed.get()) == 0) {
        return nullptr;
    }
    if (Kel_RelationCardinality(added.get()) == 0 || Kel_RelationCardinality(removed.get()) == 0) {
        Tcl_Obj *entry[6] = {words[0], relationOrEmpty(added.get(), words[3]),
                             words[1], relationOrEmpty(removed.get(), words[3]),
                             words[2], words[4]};
        return Tcl_NewListObj(6, entry);
    }
    /* A tuple lost and one gained with the same values on the first
     * identifier are one tuple replaced. The gains are distinct on it (the
     * value holds them all), so the table has one entry each. */
    RelationRef updated(Kel_RelationNewDistinct(pairHeading(heading)));
    Kel_IntVector *idAttrs = relvar->identifiers[0].idAttrs;
    Tcl_HashTable byId;
    Tcl_InitCustomHashTable(&byId, TCL_CUSTOM_PTR_KEYS, &tupleAttrHashKeyType);
    int gains = Kel_RelationCardinality(added.get());
    for (int i = 0; i < gains; ++i) {
        Kel_TupleAttrKey key{Kel_RelationFetch(added.get(), i), idAttrs};
        int isNew;
        Tcl_HashEntry *entry = Tcl_CreateHashEntry(&byId, &key, &isNew);
        Tcl_SetHashValue(entry, reinterpret_cast<ClientData>(static_cast<intptr_t>(i)));
    }
    Kel_IntVector *gainPaired = Kel_IntVectorNew(gains, 0);
    RelationRef lostOnly(Kel_RelationNewDistinct(heading));
    int losses = Kel_RelationCardinality(removed.get());
    for (int j = 0; j < losses; ++j) {
        Kel_Tuple *lost = Kel_RelationFetch(removed.get(), j);
        Kel_TupleAttrKey key{lost, idAttrs};
        Tcl_HashEntry *entry = Tcl_FindHashEntry(&byId, &key);
        if (entry == nullptr) {
            Kel_RelationPushBackDistinct(lostOnly.get(), lost);
            continue;
        }
        int i = static_cast<int>(reinterpret_cast<intptr_t>(Tcl_GetHashValue(entry)));
        Kel_IntVectorStore(gainPaired, i, 1);
        Tcl_Obj *pair = pairTuple(updated.get()->heading, lost, Kel_RelationFetch(added.get(), i));
        Kel_RelationPushBackDistinct(updated.get(), Kel_TupleObjTuple(pair));
        Tcl_DecrRefCount(pair);
    }
    Tcl_DeleteHashTable(&byId);
    RelationRef gainOnly(Kel_RelationNewDistinct(heading));
    for (int i = 0; i < gains; ++i) {
        if (!Kel_IntVectorFetch(gainPaired, i)) {
            Kel_RelationPushBackDistinct(gainOnly.get(), Kel_RelationFetch(added.get(), i));
        }
    }
    Kel_IntVectorDelete(gainPaired);
    Tcl_Obj *entry[6] = {words[0], relationOrEmpty(gainOnly.get(), words[3]),
                         words[1], relationOrEmpty(lostOnly.get(), words[3]),
                         words[2], Kel_RelationObjNew(updated.get())};
    return Tcl_NewListObj(6, entry);
}

/* Reads the n elements of obj, a list of n or a dict of n / 2 pairs (as a
 * trace that read it by key leaves it), into out (borrowed). 0 for any other
 * type or count: nothing is converted. */
static int elementsOf(Tcl_Obj *obj, const Tcl_ObjType *listType, Tcl_Obj **out, int n) noexcept {
    if (obj->typePtr == listType) {
        Tcl_Size count;
        Tcl_Obj **elements;
        if (Tcl_ListObjGetElements(nullptr, obj, &count, &elements) != TCL_OK || count != n) {
            return 0;
        }
        for (int i = 0; i < n; ++i) out[i] = elements[i];
        return 1;
    }
    static const Tcl_ObjType *dictType = Tcl_GetObjType("dict");
    Tcl_Size size;
    if (dictType == nullptr || obj->typePtr != dictType ||
        Tcl_DictObjSize(nullptr, obj, &size) != TCL_OK || size * 2 != n) {
        return 0;
    }
    Tcl_DictSearch search;
    int done;
    if (Tcl_DictObjFirst(nullptr, obj, &search, &out[0], &out[1], &done) != TCL_OK) return 0;
    for (int i = 2; i < n && !done; i += 2) Tcl_DictObjNext(&search, &out[i], &out[i + 1], &done);
    Tcl_DictObjDone(&search);
    return 1;
}

/* The registry's spare change set {name {inserted R deleted E updated P}}
 * refilled with the one tuple of relvar's log of insertions, or null when
 * it cannot be. It is refilled only when nobody else can reach any object
 * of it: each list gives up its elements before the element's holders are
 * counted (a list may share its elements with a duplicate of it), and the
 * inserted relation, held by nobody else, is emptied and filled in place
 * with its string gone. The result is the same value, string for string,
 * as the objects relvarChange makes (switch spareChangeSet). */
static Tcl_Obj *refillSpare(Kel_RelvarRegistry *registry, Kel_Relvar *relvar, Tcl_Obj *const *words,
                            Kel_TupleHeading *heading) noexcept {
    Tcl_Obj *spare = registry->spareChangeSet;
    const Tcl_ObjType *listType = registry->changeWords->typePtr;
    Tcl_Obj *pair[2];
    if (spare == nullptr || spare->refCount != 1 || !elementsOf(spare, listType, pair, 2)) {
        return nullptr;
    }
    Kel_ObjRef name(pair[0]);
    Kel_ObjRef entry(pair[1]);
    Tcl_SetListObj(spare, 0, nullptr);
    Tcl_Obj *parts[6];
    if (entry.get()->refCount != 1 || !elementsOf(entry.get(), listType, parts, 6) ||
        parts[0] != words[0] || parts[2] != words[1] || parts[3] != words[3] ||
        parts[4] != words[2] || parts[5] != words[4]) {
        return nullptr;
    }
    Kel_ObjRef insertedObj(parts[1]);
    Tcl_SetListObj(entry.get(), 0, nullptr);
    if (insertedObj.get()->refCount != 1 || insertedObj.get()->typePtr != &Kel_RelationObjType) {
        return nullptr;
    }
    Kel_Relation *inserted = Kel_RelationOfObj(insertedObj.get());
    if (inserted->refCount != 1 || inserted->heading != heading) return nullptr;
    Kel_RelationClear(inserted);
    Kel_RelvarVisitChanges(relvar, pushInserted, inserted);
    Tcl_InvalidateStringRep(insertedObj.get());
    Tcl_Obj *fill[6] = {words[0], insertedObj.get(), words[1], words[3], words[2], words[4]};
    Tcl_SetListObj(entry.get(), 6, fill);
    if (std::strcmp(Tcl_GetString(name.get()), relvar->name) != 0) {
        name = Kel_ObjRef(Tcl_NewStringObj(relvar->name, -1));
    }
    Tcl_Obj *whole[2] = {name.get(), entry.get()};
    Tcl_SetListObj(spare, 2, whole);
    return spare;
}

/* Counts a log's insertions (counts[0]) and other entries (counts[1]). */
static void countKinds(void *clientData, const Kel_RelvarUndo *entry) noexcept {
    ++static_cast<int *>(clientData)[entry->kind == KEL_UNDO_INSERTED ? 0 : 1];
}

/* The change set of a commit that inserted one tuple into one relvar and
 * did nothing else: the spare refilled when it can be, else a new one that
 * becomes the spare. Null when the commit is not of that kind. */
static Tcl_Obj *oneInsertChangeSet(Kel_RelvarRegistry *registry,
                                   const Kel_PtrVector *relvars) noexcept {
    if (!kelFastPaths.spareChangeSet || Kel_PtrVectorSize(relvars) != 1) return nullptr;
    auto *relvar = static_cast<Kel_Relvar *>(Kel_PtrVectorFetch(relvars, 0));
    int counts[2] = {0, 0};
    Kel_RelvarVisitChanges(relvar, countKinds, counts);
    if (counts[0] != 1 || counts[1] != 0) return nullptr;
    Kel_TupleHeading *heading = Kel_RelvarRelation(relvar)->heading;
    Tcl_Obj *const *words = changeWords(registry, heading);
    if (Tcl_Obj *refilled = refillSpare(registry, relvar, words, heading)) return refilled;
    Tcl_Obj *change = relvarChange(registry, relvar);
    if (change == nullptr) return nullptr;
    Tcl_Obj *whole[2] = {Tcl_NewStringObj(relvar->name, -1), change};
    Tcl_Obj *fresh = Tcl_NewListObj(2, whole);
    Tcl_IncrRefCount(fresh);
    if (registry->spareChangeSet != nullptr) Tcl_DecrRefCount(registry->spareChangeSet);
    registry->spareChangeSet = fresh;
    return fresh;
}

Tcl_Obj *Kel_ChangeSetOf(Kel_RelvarRegistry *registry, const Kel_PtrVector *relvars) noexcept {
    if (Tcl_Obj *one = oneInsertChangeSet(registry, relvars)) return one;
    Tcl_Obj *changeSet = Tcl_NewListObj(0, nullptr);
    for (void **it = Kel_PtrVectorBegin(relvars); it != Kel_PtrVectorEnd(relvars); ++it) {
        auto *relvar = static_cast<Kel_Relvar *>(*it);
        Tcl_Obj *change = relvarChange(registry, relvar);
        if (change != nullptr) {
            Tcl_ListObjAppendElement(nullptr, changeSet, Tcl_NewStringObj(relvar->name, -1));
            Tcl_ListObjAppendElement(nullptr, changeSet, change);
        }
    }
    return changeSet;
}

/* ---------------------------------------------------------------------
 * The traces
 * --------------------------------------------------------------------- */

/* Runs the traces of list, oldest first, each as its prefix followed by
 * argument. The commands are taken first (each held), so that a trace may
 * add or remove traces; one removed before its turn does not run. */
static void runTraces(Tcl_Interp *interp, Kel_RelvarRegistry *registry, Kel_RelvarTrace **head,
                      Tcl_Obj *argument, const char *kind) noexcept {
    Kel_RelvarTrace *list = *head;
    int count = 0;
    for (Kel_RelvarTrace *t = list; t != nullptr; t = t->next) ++count;
    if (count == 0) return;
    Tcl_Obj *few[4];
    Tcl_Obj **commands =
        count <= 4 ? few : static_cast<Tcl_Obj **>(Kel_Alloc(sizeof(Tcl_Obj *) * count));
    int k = count;
    for (Kel_RelvarTrace *t = list; t != nullptr; t = t->next) {
        commands[--k] = t->command;
        Tcl_IncrRefCount(t->command);
    }
    Kel_ObjRef argHold(argument);
    Tcl_Preserve(interp);
    /* The ending command's result (and, after a failure, its error) is what
     * its caller sees. */
    Tcl_InterpState state = Tcl_SaveInterpState(interp, TCL_OK);
    int depth = Kel_PtrVectorSize(registry->transactions);
    ++registry->changeTraceDepth;
    for (int i = 0; i < count && !Tcl_InterpDeleted(interp); ++i) {
        int listed = 0;
        for (Kel_RelvarTrace *t = *head; t != nullptr && !listed; t = t->next) {
            listed = t->command == commands[i];
        }
        if (!listed) continue;
        Tcl_Size prefixc;
        Tcl_Obj **prefixv;
        if (Tcl_ListObjGetElements(interp, commands[i], &prefixc, &prefixv) != TCL_OK) {
            Tcl_BackgroundException(interp, TCL_ERROR);
            continue;
        }
        /* The words are held: the trace may change its own prefix's list. */
        Tcl_Obj *wordsFew[8];
        Tcl_Obj **words =
            prefixc < 8 ? wordsFew
                        : static_cast<Tcl_Obj **>(Kel_Alloc(sizeof(Tcl_Obj *) * (prefixc + 1)));
        for (int w = 0; w < prefixc; ++w) {
            words[w] = prefixv[w];
            Tcl_IncrRefCount(words[w]);
        }
        words[prefixc] = argument;
        int code = Tcl_EvalObjv(interp, prefixc + 1, words, 0);
        for (int w = 0; w < prefixc; ++w) Tcl_DecrRefCount(words[w]);
        if (words != wordsFew) Kel_Free(words);
        if (code == TCL_ERROR && !Tcl_InterpDeleted(interp)) {
            Tcl_AppendObjToErrorInfo(interp, Tcl_ObjPrintf("\n    (relvar %s trace)", kind));
            Tcl_BackgroundException(interp, code);
        }
        /* A trace may begin transactions; what it leaves open is undone. */
        while (!Tcl_InterpDeleted(interp) && Kel_PtrVectorSize(registry->transactions) > depth) {
            rollbackTop(registry);
        }
    }
    --registry->changeTraceDepth;
    (void)Tcl_RestoreInterpState(interp, state);
    for (int i = 0; i < count; ++i) Tcl_DecrRefCount(commands[i]);
    if (commands != few) Kel_Free(commands);
    Tcl_Release(interp);
}

void Kel_ChangeSetRunCommitTraces(Tcl_Interp *interp, Kel_RelvarRegistry *registry,
                                  Tcl_Obj *changeSet) noexcept {
    runTraces(interp, registry, &registry->commitTraces, changeSet, "commit");
}

void Kel_ChangeSetRunRollbackTraces(Tcl_Interp *interp, Kel_RelvarRegistry *registry,
                                    Tcl_Obj *relvarNames) noexcept {
    runTraces(interp, registry, &registry->rollbackTraces, relvarNames, "rollback");
}

int Kel_ChangeSetTraceCmd(Tcl_Interp *interp, Kel_RelvarRegistry *registry, int option,
                          int rollback, Tcl_Obj *const objv[]) noexcept {
    Kel_RelvarTrace **list = traceList(registry, rollback);
    switch (option) {
        case 0: {
            /* Appended, so that the list holds them newest first and they
             * run in the order they were added. */
            Kel_RelvarTraceListAdd(list, KEL_TRACE_TRANSACTION, objv[4]);
            Tcl_ResetResult(interp);
            return TCL_OK;
        }
        case 1:
            (void)Kel_RelvarTraceListRemove(list, KEL_TRACE_TRANSACTION, objv[4]);
            Tcl_ResetResult(interp);
            return TCL_OK;
        default: {
            Tcl_Obj *result = Tcl_NewListObj(0, nullptr);
            for (Kel_RelvarTrace *t = *list; t != nullptr; t = t->next) {
                /* Newest first in the list: each goes in front. */
                Tcl_ListObjReplace(nullptr, result, 0, 0, 1, &t->command);
            }
            Tcl_SetObjResult(interp, result);
            return TCL_OK;
        }
    }
}

/* ---------------------------------------------------------------------
 * relvar apply and relvar invert
 * --------------------------------------------------------------------- */

/* The old (which 0) or new (1) tuple of a stored pair, restored to the
 * pair attribute's heading; borrowed. */
static Kel_Tuple *pairPart(Kel_Tuple *pair, int which) noexcept {
    int offset = Kel_TupleHeadingIndexOf(pair->heading, which == 0 ? "old" : "new");
    const Kel_Attribute *a = Kel_TupleHeadingFetch(pair->heading, offset);
    if (Kel_NestedTupleRestore(pair->values[offset], a->heading) != TCL_OK) {
        Tcl_Panic("%s: a stored nested tuple does not restore", __func__);
    }
    return Kel_TupleObjTuple(pair->values[offset]);
}

namespace {

/* One relvar's part of a change set being applied. */
struct ApplyEntry {
    Kel_Relvar *relvar;     /* the relvar (preserved while applied) */
    Kel_Relation *parts[3]; /* deleted, inserted, updated (one reference each), or null */
};

/* The entries of a change set, and their references, for the scope. */
class ApplyList {
public:
    ApplyList() noexcept = default;
    ApplyList(const ApplyList &) = delete;
    ApplyList &operator=(const ApplyList &) = delete;
    ~ApplyList() {
        for (int i = 0; i < count_; ++i) {
            for (Kel_Relation *r : entries_[i].parts) {
                if (r) Kel_RelationUnreference(r);
            }
            Kel_RelvarRelease(entries_[i].relvar);
        }
        Kel_Free(entries_);
    }
    ApplyEntry *add(Kel_Relvar *relvar) noexcept {
        entries_ = static_cast<ApplyEntry *>(
            Kel_Realloc(entries_, sizeof(ApplyEntry) * static_cast<size_t>(count_ + 1)));
        ApplyEntry *entry = &entries_[count_++];
        entry->relvar = relvar;
        entry->parts[0] = entry->parts[1] = entry->parts[2] = nullptr;
        Kel_RelvarPreserve(relvar);
        return entry;
    }
    int count() const noexcept { return count_; }
    ApplyEntry *at(int i) const noexcept { return &entries_[i]; }

private:
    ApplyEntry *entries_ = nullptr;
    int count_ = 0;
};

}  // namespace

/* Reads one relvar's entry (a dict of the three kinds) into entry, checking
 * each relation's heading. TCL_ERROR after reporting. */
static int readEntry(Tcl_Interp *interp, Kel_ErrorInfo *errInfo, ApplyEntry *entry,
                     Tcl_Obj *entryObj, Kel_TupleHeading *heading) noexcept {
    Tcl_DictSearch search;
    Tcl_Obj *keyObj, *valueObj;
    int done;
    if (Tcl_DictObjFirst(interp, entryObj, &search, &keyObj, &valueObj, &done) != TCL_OK) {
        return TCL_ERROR;
    }
    Kel_OnExit endSearch([&search] { Tcl_DictObjDone(&search); });
    for (; !done; Tcl_DictObjNext(&search, &keyObj, &valueObj, &done)) {
        int kind;
        if (Tcl_GetIndexFromObj(interp, keyObj, changeKinds, "change kind", 0, &kind) != TCL_OK) {
            return TCL_ERROR;
        }
        Kel_Relation *relation = Kel_RelationObjGetRelation(interp, valueObj);
        if (relation == nullptr) return TCL_ERROR;
        int fits;
        if (kind == CHANGE_UPDATED) {
            Kel_TupleHeading *pairs = pairHeading(heading);
            fits = isPairHeading(pairs, relation->heading);
            Kel_TupleHeadingDelete(pairs);
        } else {
            fits = Kel_TupleHeadingEqual(heading, relation->heading);
        }
        if (!fits) {
            return Kel_ErrorInfoSetAndReportObj(interp, errInfo, KEL_ERR_HEADING_NOT_EQUAL,
                                                valueObj);
        }
        Kel_RelationReference(relation);
        if (entry->parts[kind]) Kel_RelationUnreference(entry->parts[kind]);
        entry->parts[kind] = relation;
    }
    return TCL_OK;
}

/* "CHANGE_CONFLICT" with the tuple's name-value list. */
static void conflict(Kel_ErrorInfo *errInfo, Kel_Tuple *tuple) noexcept {
    char *text = Kel_TupleValueStringOf(tuple);
    size_t length = std::strlen(text);
    Kel_ObjRef nvList(Tcl_NewStringObj(text + 1, static_cast<int>(length) - 2));
    Kel_Free(text);
    Kel_ErrorInfoSetErrorObj(errInfo, KEL_ERR_CHANGE_CONFLICT, nvList.get());
}

/* Takes out of relvar every tuple of deleted and every old tuple of
 * updated, then puts in those of inserted and the new ones. 1, or 0 with
 * the error in errInfo ("CHANGE_CONFLICT", "DUPLICATE_TUPLE",
 * "IDENTITY_CONSTRAINT"). Inside the bracket. */
static int applyEntry(Kel_Relvar *relvar, const ApplyEntry *entry,
                      Kel_ErrorInfo *errInfo) noexcept {
    Kel_Relation *value = Kel_RelvarRelation(relvar);
    Kel_IntVector *positions = Kel_IntVectorNewEmpty(16);
    Kel_OnExit freePositions([positions] { Kel_IntVectorDelete(positions); });
    auto findOne = [&](Kel_Tuple *tuple) {
        Kel_IntVector *orderMap = tuple->heading == value->heading
                                      ? nullptr
                                      : Kel_TupleHeadingNewOrderMap(value->heading, tuple->heading);
        Kel_Tuple **at = Kel_RelationFind(value, tuple, orderMap);
        Kel_IntVectorDelete(orderMap);
        if (at == Kel_RelationEnd(value)) {
            conflict(errInfo, tuple);
            return 0;
        }
        Kel_IntVectorPushBack(positions, static_cast<int>(at - Kel_RelationBegin(value)));
        return 1;
    };
    if (Kel_Relation *deleted = entry->parts[CHANGE_DELETED]) {
        for (Kel_Tuple **it = Kel_RelationBegin(deleted); it != Kel_RelationEnd(deleted); ++it) {
            if (!findOne(*it)) return 0;
        }
    }
    if (Kel_Relation *updated = entry->parts[CHANGE_UPDATED]) {
        for (Kel_Tuple **it = Kel_RelationBegin(updated); it != Kel_RelationEnd(updated); ++it) {
            if (!findOne(pairPart(*it, 0))) return 0;
        }
    }
    Kel_IntVectorSort(positions);
    const int *p = Kel_IntVectorBegin(positions);
    for (int i = 1; i < Kel_IntVectorSize(positions); ++i) {
        if (p[i] == p[i - 1]) {
            /* Named twice (deleted and the old side of a pair): it can go
             * only once. */
            conflict(errInfo, Kel_RelationFetch(value, p[i]));
            return 0;
        }
    }
    if (Kel_IntVectorSize(positions) > 0) (void)Kel_RelvarDeleteTuples(relvar, positions);
    auto putOne = [&](Kel_Tuple *tuple) {
        Kel_Relation *now = Kel_RelvarRelation(relvar);
        Kel_IntVector *orderMap = tuple->heading == now->heading
                                      ? nullptr
                                      : Kel_TupleHeadingNewOrderMap(now->heading, tuple->heading);
        int stored = Kel_RelvarInsertTuple(relvar, tuple, orderMap, errInfo);
        Kel_IntVectorDelete(orderMap);
        return stored;
    };
    if (Kel_Relation *inserted = entry->parts[CHANGE_INSERTED]) {
        for (Kel_Tuple **it = Kel_RelationBegin(inserted); it != Kel_RelationEnd(inserted); ++it) {
            if (!putOne(*it)) return 0;
        }
    }
    if (Kel_Relation *updated = entry->parts[CHANGE_UPDATED]) {
        for (Kel_Tuple **it = Kel_RelationBegin(updated); it != Kel_RelationEnd(updated); ++it) {
            if (!putOne(pairPart(*it, 1))) return 0;
        }
    }
    return 1;
}

/* relvar apply changeSet */
int Kel_RelvarApplyCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                       Kel_RelvarRegistry *registry) noexcept {
    if (objc != 3) {
        Tcl_WrongNumArgs(interp, 2, objv, "changeSet");
        return TCL_ERROR;
    }
    Kel_ErrorInfo errInfo;
    Kel_ErrorInfoInit(&errInfo, KEL_CMD_RELVAR, KEL_OPT_APPLY);
    Kel_ObjRef setHold(objv[2]);
    ApplyList entries;
    {
        Tcl_DictSearch search;
        Tcl_Obj *nameObj, *entryObj;
        int done;
        if (Tcl_DictObjFirst(interp, objv[2], &search, &nameObj, &entryObj, &done) != TCL_OK) {
            return TCL_ERROR;
        }
        Kel_OnExit endSearch([&search] { Tcl_DictObjDone(&search); });
        for (; !done; Tcl_DictObjNext(&search, &nameObj, &entryObj, &done)) {
            Kel_Relvar *relvar = Kel_RelvarObjFindRelvar(interp, registry, Tcl_GetString(nameObj));
            if (relvar == nullptr) return TCL_ERROR;
            ApplyEntry *entry = entries.add(relvar);
            if (readEntry(interp, &errInfo, entry, entryObj, Kel_RelvarRelation(relvar)->heading) !=
                TCL_OK) {
                return TCL_ERROR;
            }
        }
    }

    (void)Kel_RelvarStartTransaction(registry, 0);
    Kel_RelvarObjExecTransTraces(interp, registry, 1, Kel_PtrVectorSize(registry->transactions));
    int failed = 0;
    for (int i = 0; i < entries.count() && !failed; ++i) {
        ApplyEntry *entry = entries.at(i);
        /* Found again: a transaction trace may have unset it meanwhile. */
        Kel_RelvarChange change(interp, registry, KEL_OPT_APPLY);
        Kel_ObjRef nameObj(Tcl_NewStringObj(entry->relvar->name, -1));
        Kel_Relvar *relvar = entry->relvar->deleted ? nullptr : change.find(nameObj.get());
        if (relvar != entry->relvar) {
            if (relvar != nullptr || entry->relvar->deleted) {
                Kel_ReportErrorObj(interp, KEL_CMD_RELVAR, KEL_OPT_APPLY, KEL_ERR_UNKNOWN_NAME,
                                   nameObj.get());
            }
            failed = 1;
            break;
        }
        if (!change.start()) {
            failed = 1;
            break;
        }
        int applied = applyEntry(relvar, entry, &errInfo);
        change.valueChanged();
        if (!applied) {
            Kel_ErrorInfoReport(interp, &errInfo);
            failed = 1;
        }
        (void)change.finish(!applied);
    }
    Kel_RelvarObjExecTransTraces(interp, registry, 0, Kel_PtrVectorSize(registry->transactions));
    if (Kel_RelvarObjEndTrans(interp, registry, failed) != TCL_OK || failed) return TCL_ERROR;
    Tcl_ResetResult(interp);
    return TCL_OK;
}

/* relvar invert changeSet */
int Kel_RelvarInvertCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                        Kel_RelvarRegistry *) noexcept {
    if (objc != 3) {
        Tcl_WrongNumArgs(interp, 2, objv, "changeSet");
        return TCL_ERROR;
    }
    Kel_ErrorInfo errInfo;
    Kel_ErrorInfoInit(&errInfo, KEL_CMD_RELVAR, KEL_OPT_INVERT);
    Kel_ObjRef setHold(objv[2]);
    Kel_ObjRef result(Tcl_NewDictObj());
    Tcl_DictSearch search;
    Tcl_Obj *nameObj, *entryObj;
    int done;
    if (Tcl_DictObjFirst(interp, objv[2], &search, &nameObj, &entryObj, &done) != TCL_OK) {
        return TCL_ERROR;
    }
    Kel_OnExit endSearch([&search] { Tcl_DictObjDone(&search); });
    for (; !done; Tcl_DictObjNext(&search, &nameObj, &entryObj, &done)) {
        Kel_ObjRef inverse(Tcl_NewDictObj());
        Tcl_DictSearch inner;
        Tcl_Obj *keyObj, *valueObj;
        int innerDone;
        if (Tcl_DictObjFirst(interp, entryObj, &inner, &keyObj, &valueObj, &innerDone) != TCL_OK) {
            return TCL_ERROR;
        }
        Kel_OnExit endInner([&inner] { Tcl_DictObjDone(&inner); });
        for (; !innerDone; Tcl_DictObjNext(&inner, &keyObj, &valueObj, &innerDone)) {
            int kind;
            if (Tcl_GetIndexFromObj(interp, keyObj, changeKinds, "change kind", 0, &kind) !=
                TCL_OK) {
                return TCL_ERROR;
            }
            Kel_Relation *relation = Kel_RelationObjGetRelation(interp, valueObj);
            if (relation == nullptr) return TCL_ERROR;
            if (kind != CHANGE_UPDATED) {
                Tcl_DictObjPut(nullptr, inverse.get(), Tcl_NewStringObj(changeKinds[1 - kind], -1),
                               valueObj);
                continue;
            }
            RelationRef pairs(relation);
            int oldAt = Kel_TupleHeadingIndexOf(relation->heading, "old");
            int newAt = Kel_TupleHeadingIndexOf(relation->heading, "new");
            const Kel_Attribute *oldAttr =
                oldAt < 0 ? nullptr : Kel_TupleHeadingFetch(relation->heading, oldAt);
            const Kel_Attribute *newAttr =
                newAt < 0 ? nullptr : Kel_TupleHeadingFetch(relation->heading, newAt);
            if (Kel_TupleHeadingSize(relation->heading) != 2 || oldAttr == nullptr ||
                newAttr == nullptr || oldAttr->attrType != KEL_ATTR_TUPLE ||
                newAttr->attrType != KEL_ATTR_TUPLE ||
                !Kel_TupleHeadingEqual(oldAttr->heading, newAttr->heading)) {
                return Kel_ErrorInfoSetAndReportObj(interp, &errInfo, KEL_ERR_HEADING_NOT_EQUAL,
                                                    valueObj);
            }
            /* Each side's tuple goes to the other attribute, in that
             * attribute's own order. */
            RelationRef turned(Kel_RelationNewDistinct(relation->heading));
            for (Kel_Tuple **it = Kel_RelationBegin(relation); it != Kel_RelationEnd(relation);
                 ++it) {
                Kel_Tuple *pair = Kel_TupleNew(relation->heading);
                Tcl_Obj *oldValue = (*it)->values[oldAt];
                Tcl_Obj *newValue = (*it)->values[newAt];
                if (Kel_NestedTupleRestore(oldValue, oldAttr->heading) != TCL_OK ||
                    Kel_NestedTupleRestore(newValue, newAttr->heading) != TCL_OK) {
                    Tcl_Panic("%s: a stored nested tuple does not restore", __func__);
                }
                pair->values[oldAt] = Kel_TupleHeadingSameOrder(oldAttr->heading, newAttr->heading)
                                          ? newValue
                                          : Kel_NestedTupleReorder(newValue, oldAttr->heading);
                pair->values[newAt] = Kel_TupleHeadingSameOrder(oldAttr->heading, newAttr->heading)
                                          ? oldValue
                                          : Kel_NestedTupleReorder(oldValue, newAttr->heading);
                Tcl_IncrRefCount(pair->values[oldAt]);
                Tcl_IncrRefCount(pair->values[newAt]);
                Kel_RelationPushBackDistinct(turned.get(), pair);
            }
            Tcl_DictObjPut(nullptr, inverse.get(), keyObj, Kel_RelationObjNew(turned.get()));
        }
        Tcl_DictObjPut(nullptr, result.get(), nameObj, inverse.get());
    }
    Tcl_SetObjResult(interp, result.get());
    return TCL_OK;
}
