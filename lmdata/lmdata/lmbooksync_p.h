#ifndef LMBOOKSYNC_P_H
#define LMBOOKSYNC_P_H

// What the parts of the synchronisation share: the cycle
// (lmbookmanager_sync.cpp), applying the service's changes
// (lmbookmanager_apply.cpp) and sending local changes
// (lmbookmanager_send.cpp).

#include <QString>
#include <QVariantHash>

#include <string>

class LmBookInfo;
class LmBookshelf;
class LmBookManagerPrivate;

namespace LmBookSync {

// Bits of the book fields a change sends (toRemoteBook).
const int kSentBookFields = 0x6ffd;
// A bit of the dirty mask of a book row out of the account: dropped with a
// shelf the service removed, its removal is still to be sent unless a newer
// version of it comes in the same run of chunks (a merge writes the row
// clean).
const int kLeftOnRemovedShelf = 0x10000;

const char kShelfColumns[] = "uuid, name, creator, usn, dirty, flags, created, updated, data_sign";
const char kBookColumns[] =
    "uuid, bookshelf_uuid, creator, document_hashid, cover_hashid, annotation, title, description, "
    "format, publisher, published, authors, usn, dirty, active, created, updated, data_sign";

// Texts of the service's structures: UTF-8 up to the first zero byte.
inline QString text(const std::string& s)
{
    return QString::fromUtf8(s.c_str());
}

// Who wins a crossing -------------------------------------------------------
// Where a change of the service meets one made here, the merges and the
// sends decide by these (the randomized convergence check names them in its
// invariants).

// The service's version of an object replaces the one here only when it is
// newer; an older or equal one is a change this device has seen.
inline bool serviceVersionNewer(int usnHere, int serviceUsn)
{
    return usnHere < serviceUsn;
}

// The field rule: fields edited here and not yet sent keep their values over
// the service's newer version and are sent next, so of two devices editing
// one field the last to send it wins. The fields kept of those a merge sets.
inline int fieldsKeptHere(int dirtyHere, int fields)
{
    return dirtyHere & fields;
}

// A creation whose answer was lost, recognised in the service's copy: the
// service holds what was sent, so only fields changed here since the send
// (their dirty bits, cleared when the call failed, and their values differ
// from the copy's) are still to send; other devices' edits of the copy stay.
inline int fieldsSentAfterLostCreation(int dirtySinceSend, int differences)
{
    return dirtySinceSend & differences;
}

// A removal made here and not yet sent wins over every version of the
// service: the object is not merged and the removal goes after the other
// device's change.
inline bool removalHereWins(bool removalPending)
{
    return removalPending;
}

// A book the service holds on a shelf removed here (its removal waiting) or
// by the service goes with the shelf, and its removal is sent; unless the
// book was moved here and the move is not sent yet: the move wins.
inline bool bookGoesWithShelf(bool onRemovedShelf, int dirtyHere)
{
    return onRemovedShelf && !(dirtyHere & 0x1);
}

// A book removed here and put back since (in the account again, never
// answered): a removal of it coming from the service is older than the
// put-back, which wins; the put-back goes as a new book once its own
// removal has gone.
inline bool putBackOutlivesRemoval(bool inAccount, int usnHere, bool removedHereBefore)
{
    return inAccount && usnHere == 0 && removedHereBefore;
}

// A put-back whose creation went out and was not answered may be held by
// the service: a removal of it the service sends from then on is of that
// copy, made elsewhere after, and wins (the row no longer counts as removed
// here before). Unless this device's own removal of it, sent just before
// under a number not learned, may still come back.
inline bool removedBeforeAfterLostCreation(bool ownRemovalUnlearned)
{
    return ownRemovalUnlearned;
}

// An update answered with a number that does not follow the account's
// count: the service's version under that number may hold another device's
// changes made in between, so the row keeps the number it had and takes
// that version with the next fetch.
inline int numberAfterUpdate(int usnHere, int returned, bool followsCount)
{
    return followsCount ? returned : usnHere;
}

// ---------------------------------------------------------------------------

// Bits of the fields whose values differ between two versions of a row.
int shelfDifferences(const LmBookshelf* a, const LmBookshelf* b);
int bookDifferences(const LmBookInfo* a, const LmBookInfo* b);

// Deletes the row of a shelf kept outside the account (mutex held) unless
// a book names it.
void deleteShelfOutsideAccount(LmBookManagerPrivate* d, const QString& uuid);

// Runs one statement (mutex held) with the values of the placeholders it
// names among those given; the rows it changed go to rows.
bool settleStatement(LmBookManagerPrivate* d, const QString& sql, const QVariantHash& values, const char* error,
                     int* rows = nullptr);

} // namespace LmBookSync

#endif // LMBOOKSYNC_P_H
