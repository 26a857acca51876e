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

const char kShelfColumns[] = "uuid, name, creator, usn, dirty, flags, created, updated, data_sign";
const char kBookColumns[] =
    "uuid, bookshelf_uuid, creator, document_hashid, cover_hashid, annotation, title, description, "
    "format, publisher, published, authors, usn, dirty, active, created, updated, data_sign";

// Texts of the service's structures: UTF-8 up to the first zero byte.
inline QString text(const std::string& s)
{
    return QString::fromUtf8(s.c_str());
}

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
