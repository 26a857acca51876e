#include "lmbookmanager.h"
#include "lmbookmanager_p.h"
#include "lmbooksync_p.h"

#include "lmserviceconnection_p.h"
#include "lmuserinfo.h"

#include <lmcore/lmthreadcheck.h>
#include <lmsvce/lmsvcutil.h>
#include <lmsvce/lmuserstore.h>

#include <QDebug>
#include <QScopeGuard>
#include <QSqlError>

#include <algorithm>

#include <thrift/Thrift.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransport.h>
#include <thrift/transport/TTransportException.h>

#include "BookStore.h"
#include "Service_constants.h"
#include "lmserviceprotocol.h"

using namespace orvane::ovix;
using namespace LmBookSync;

namespace {

const int kDefaultBookstorePort = 8801;
const int kMaxChunkEntries = 16;
const int kRetryAfterFailure = 30000;

// A book of a reply beside its annotation data, at the interface's limits:
// two uuids, three hashids (document, cover, annotation), the longest
// texts and authors, and 1 KiB for the headers, lengths and numbers of its
// fields.
int32_t bookBytesBesideNotes()
{
    const ServiceConstants& c = g_Service_constants;
    return lmServiceTextBytes(2 * c.UUID_LENGTH_MAX + 3 * c.HASHID_LENGTH_MAX + c.BOOK_TITLE_LENGTH_MAX
                              + c.BOOK_DESCRIPTION_LENGTH_MAX + c.BOOK_FORMAT_LENGTH_MAX
                              + c.BOOK_PUBLISHER_LENGTH_MAX + c.BOOK_AUTHORS_COUNT_MAX * c.BOOK_AUTHOR_LENGTH_MAX)
           + 1024;
}

} // namespace

// The book service's largest reply is a chunk of kMaxChunkEntries changes,
// books with annotation data of the longest string, and the uuids their
// removals list: one change removes up to an account's books or shelves.
// Annotation data is bounded only by the message (what this client sends,
// it reads back); a chunk whose books carry more asks for fewer entries.
LmServiceLimits LmBookManagerPrivate::serviceLimits()
{
    const ServiceConstants& c = g_Service_constants;
    const int32_t removedBooks = kMaxChunkEntries * c.BOOK_COUNT_MAX;
    const int32_t removedShelves = kMaxChunkEntries * c.BOOKSHELF_COUNT_MAX;
    const int32_t uuid = 4 + lmServiceTextBytes(c.UUID_LENGTH_MAX);
    const int32_t message = kMaxChunkEntries * (c.STRING_LENGTH_MAX + bookBytesBesideNotes())
                            + (removedBooks + removedShelves) * uuid + kLmServiceReplyOverhead;
    const int32_t longestList = std::max({ kMaxChunkEntries, c.BOOK_AUTHORS_COUNT_MAX, removedBooks, removedShelves });
    const int32_t entries = kMaxChunkEntries * (1 + c.BOOK_AUTHORS_COUNT_MAX) + removedBooks + removedShelves;
    return { message, longestList, entries, message };
}

int LmBookManagerPrivate::maxAnnotationBytes()
{
    return serviceLimits().messageBytes - kLmServiceReplyOverhead - bookBytesBesideNotes();
}

// ---------------------------------------------------------------------------
// Applying a chunk: the cycle's part (GUI thread)

// The books of a chunk that came without their notes (no reply could carry
// them): logged, and the first named at the cycle's end.
static void notesNotFetched(LmBookManagerPrivate* d, const std::vector<Book>& books,
                            const LmBookManagerPrivate::UuidSet& removed)
{
    for (const Book& remote : books) {
        if (removed.count(remote.uuid))
            continue;
        qWarning() << "book notes too large to fetch:" << text(remote.uuid);
        if (d->fetchRefusal.isNull())
            d->fetchRefusal = QStringLiteral("book notes too large to fetch: \"%1\"").arg(text(remote.title));
    }
}

void LmBookManager::processSyncChunk()
{
    LmBookManagerPrivate::ChunkInApply& a = d->applying;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        a.account = d->pendingAccount;
        a.chunk = std::move(d->pendingChunk);
        a.withNotes = !d->pendingChunkWithoutNotes;
        d->pendingAccount = LmBookManagerPrivate::Account();
        d->pendingChunk = SyncChunk();
        d->pendingChunkWithoutNotes = false;
    }
    a.removedBooks.clear();
    a.removalsDone = 0;
    // The account as it stands once the chunk is applied; the merges give
    // its number and time to objects that lack their own. The number is
    // never below the one the chunk was asked after (checked when it
    // arrived); a full download starts again from 0. A chunk without the
    // service's time is stamped with ours: a missing time would force full
    // downloads.
    a.account.lastUpdateCount = a.chunk.chunkHighUSN;
    a.account.lastSyncTime = a.chunk.currentTime != 0 ? LmSvcUtil::datetimeFromMSecs(a.chunk.currentTime)
                                                      : QDateTime::currentDateTimeUtc();
    applySyncChunk(++a.serial);
}

void LmBookManager::applySyncChunk(quint64 serial)
{
    LmBookManagerPrivate::ChunkInApply& a = d->applying;
    if (serial != a.serial || !d->synchronizing)
        return;
    // The rows the service never answered for are read once for a run of
    // chunks; any end of the run but the next chunk (or the next turn of
    // this one) forgets them.
    bool nextChunk = false;
    bool nextTurn = false;
    const auto endOfTurn = qScopeGuard([this, &a, &nextChunk, &nextTurn]() {
        if (!nextChunk && !nextTurn) {
            d->unansweredBooks.clear();
            d->unansweredOf = QString();
        }
        if (!nextTurn) {
            a.chunk = SyncChunk();
            a.removedBooks.clear();
            a.removalsDone = 0;
        }
    });
    if (!d->currentUser || d->currentUser->username() != a.account.username) {
        setSyncState(false, QStringLiteral("user changed"));
        return;
    }
    const SyncChunk& chunk = a.chunk;
    const std::vector<std::string>& removals = chunk.expungedBooks;
    const size_t perTurn = size_t(std::max(1, d->removalsPerTurn));
    const bool lastTurn = removals.size() - a.removalsDone <= perTurn;
    // The removals of this turn.
    std::vector<std::string> part;
    const bool whole = a.removalsDone == 0 && lastTurn;
    if (!whole) {
        const auto from = removals.begin() + std::ptrdiff_t(a.removalsDone);
        part.assign(from, lastTurn ? removals.end() : from + std::ptrdiff_t(perTurn));
    }
    a.removalsDone += lastTurn ? removals.size() - a.removalsDone : perTurn;

    // One transaction for the turn's rows (and, in the last, the account).
    d->beginRows();
    ++d->updating;
    bool ok = d->processSyncExpungeBooks(whole ? removals : part, &a.removedBooks);
    if (lastTurn) {
        LmBookManagerPrivate::UuidSet removedShelves;
        LmBookManagerPrivate::UuidSet carried;
        for (const Book& book : chunk.books)
            carried.insert(book.uuid);
        ok = d->processSyncExpungeShelves(chunk.expungedBookshelves, &removedShelves, carried) && ok;
        ok = d->processSyncMergeShelves(a.account, chunk.bookshelves, removedShelves) && ok;
        ok = d->processSyncMergeBooks(a.account, chunk.books, a.removedBooks, removedShelves, a.withNotes) && ok;
    }
    --d->updating;

    // The run is through: books left on removed shelves go at the service.
    if (lastTurn && chunk.chunkHighUSN >= chunk.updateCount)
        ok = d->removalsLeftOnShelves(a.account.username) && ok;
    // A row that could not be written is fetched again: the count stays.
    if (ok && lastTurn)
        ok = d->saveAccount(a.account);
    ok = d->endRows(true) && ok;
    if (!ok) {
        setSyncState(false, QStringLiteral("sync chunk not applied"));
        syncWithServerLater(kRetryAfterFailure);
        return;
    }
    if (!lastTurn) {
        // The GUI thread paints and takes input before the next turn.
        nextTurn = true;
        QMetaObject::invokeMethod(this, [this, serial]() { applySyncChunk(serial); }, Qt::QueuedConnection);
        return;
    }
    if (!a.withNotes)
        notesNotFetched(d, chunk.books, a.removedBooks);

    if (d->syncLocks > 0) {
        d->syncPending = true;
        setSyncState(false, QString());
        return;
    }
    const QString token = d->currentUser->authenticationToken();
    const QString username = d->currentUser->username();
    lmThreadHandOff(d);
    nextChunk = chunk.chunkHighUSN < chunk.updateCount;
    if (nextChunk) {
        QMetaObject::invokeMethod(d, "syncWithServer", Qt::QueuedConnection, Q_ARG(QString, token),
                                  Q_ARG(QString, username), Q_ARG(bool, true));
    } else {
        QMetaObject::invokeMethod(d, "sendChangesToServer", Qt::QueuedConnection, Q_ARG(QString, token),
                                  Q_ARG(QString, username));
    }
}

// ---------------------------------------------------------------------------
// Synchronisation thread: the connection

void LmBookManagerPrivate::ensureClient()
{
    if (transport && transport->isOpen())
        return;
    if (bookstoreHost.isEmpty() || bookstorePort == 0)
        throw apache::thrift::TException("service address is empty");
    resetClient();
    const LmServiceLimits limits = serviceLimits();
    transport = lmServiceTransport(bookstoreHost, bookstorePort, serviceTimeout, limits);
    protocol = lmServiceProtocol(transport, limits, false);
    client = std::make_shared<BookStoreClient>(protocol);
    transport->open();
}

void LmBookManagerPrivate::resetClient()
{
    client.reset();
    protocol.reset();
    lmCloseServiceTransport(transport);
    transport.reset();
    socket.reset();
}

void LmBookManagerPrivate::bookstoreChanged(const QString& address)
{
    lmThreadTakeOver(this);
    int port = kDefaultBookstorePort;
    const QByteArray host = LmSvcUtil::parseHostPort(address, &port).toUtf8();
    if (host == bookstoreHost && port == bookstorePort)
        return;
    bookstoreHost = host;
    bookstorePort = port;
    resetClient();
}

// ---------------------------------------------------------------------------
// Synchronisation thread: the cycle

void LmBookManagerPrivate::getSyncChunk(const std::string& token, Account* account, int afterUSN)
{
    SyncChunkFilter filter;
    filter.__set_includeBooks(true);
    filter.__set_includeBookAnnotations(true);
    filter.__set_includeBookshelves(true);
    filter.__set_includeExpunged(true);
    SyncChunk chunk;
    SyncChunk withoutNotes;
    bool confirming = false;
    int32_t asked = kMaxChunkEntries;
    for (;;) {
        try {
            client->getSyncChunk(chunk, token, afterUSN, asked, filter);
            if (filter.includeBookAnnotations || chunk.books.empty())
                break;
            // The change that came without notes may not be the one whose
            // notes did not fit (those were shortened meanwhile, and the
            // next change came first): it is asked for once more with its
            // notes, and taken without them only if they still do not fit.
            withoutNotes = std::move(chunk);
            chunk = SyncChunk();
            confirming = true;
            filter.__set_includeBookAnnotations(true);
        } catch (const apache::thrift::transport::TTransportException& e) {
            // A frame beyond the message limit (its books' notes are long):
            // the rest of it is never read, so on a new connection the
            // chunk is asked for again with fewer entries, down to one. A
            // single change still too large comes without notes: the cycle
            // gets past it and names the book.
            if (e.getType() != apache::thrift::transport::TTransportException::CORRUPTED_DATA
                || !filter.includeBookAnnotations)
                throw;
            resetClient();
            chunk = SyncChunk();
            if (confirming) {
                chunk = std::move(withoutNotes);
                filter.__set_includeBookAnnotations(false);
                break;
            }
            ensureClient();
            if (asked > 1)
                asked /= 2;
            else
                filter.__set_includeBookAnnotations(false);
        }
    }

    // A chunk holds no more changes than asked for, each removing at most
    // an account's books or shelves: a longer one is a protocol failure,
    // and none of it is applied.
    const ServiceConstants& c = g_Service_constants;
    if (chunk.books.size() + chunk.bookshelves.size() > size_t(asked)
        || chunk.expungedBooks.size() > size_t(asked) * size_t(c.BOOK_COUNT_MAX)
        || chunk.expungedBookshelves.size() > size_t(asked) * size_t(c.BOOKSHELF_COUNT_MAX)) {
        throw apache::thrift::protocol::TProtocolException(apache::thrift::protocol::TProtocolException::SIZE_LIMIT,
                                                           "sync chunk with more entries than asked");
    }
    const size_t entries = chunk.books.size() + chunk.bookshelves.size() + chunk.expungedBooks.size()
                           + chunk.expungedBookshelves.size();
    // A chunk must move the count on while the service has more; an
    // unnumbered one is only a chunk with nothing after afterUSN.
    const bool hasEntries = entries > 0;
    if (!chunk.__isset.chunkHighUSN) {
        if (hasEntries || chunk.updateCount > afterUSN)
            throw apache::thrift::TException("sync chunk without high number");
        chunk.__set_chunkHighUSN(afterUSN);
    } else if (chunk.chunkHighUSN <= afterUSN) {
        if (chunk.chunkHighUSN < chunk.updateCount)
            throw apache::thrift::TException("sync chunk does not advance");
        chunk.__set_chunkHighUSN(afterUSN);
    }

    {
        std::lock_guard<std::mutex> lock(mutex);
        pendingAccount = *account;
        pendingChunk = std::move(chunk);
        pendingChunkWithoutNotes = !filter.includeBookAnnotations;
    }
    QMetaObject::invokeMethod(q, "processSyncChunk", Qt::QueuedConnection);
}

// Runs one step of a cycle; its service failures end the cycle.
template<class Body>
static void runSyncStep(LmBookManagerPrivate* d, bool retryOnFailure, Body body)
{
    QString error;
    try {
        body();
    } catch (const UserException& e) {
        if (e.errorCode == ErrorCode::AUTH_EXPIRED) {
            // Ends the cycle as well.
            QMetaObject::invokeMethod(d->q, "reauthenticateLater", Qt::QueuedConnection,
                                      Q_ARG(QString, LmUserStore::toString(e)));
            return;
        }
        error = LmUserStore::toString(e);
    } catch (const SystemException& e) {
        error = LmUserStore::toString(e);
    } catch (const NotFoundException& e) {
        error = LmUserStore::toString(e);
    } catch (const std::exception& e) {
        // Transport, protocol and application failures, and our own.
        error = QString::fromUtf8(e.what());
        if (error.isNull())
            error = QLatin1String("");
        d->resetClient();
        if (retryOnFailure) {
            QMetaObject::invokeMethod(d->q, "syncWithServerLater", Qt::QueuedConnection,
                                      Q_ARG(int, kRetryAfterFailure));
        }
    }
    if (!error.isNull()) {
        QMetaObject::invokeMethod(d->q, "setSyncState", Qt::QueuedConnection, Q_ARG(bool, false),
                                  Q_ARG(QString, error));
    }
}

void LmBookManagerPrivate::syncWithServer(const QString& authToken, const QString& username, bool incrementalSync)
{
    lmThreadTakeOver(this);
    runSyncStep(this, true, [&]() {
        ensureClient();
        Account account;
        loadAccount(username, &account, true);
        const std::string token = authToken.toStdString();
        if (incrementalSync) {
            getSyncChunk(token, &account, account.lastUpdateCount);
            return;
        }
        if (account.lastUpdateCount < 1) {
            getSyncChunk(token, &account, 0);
            return;
        }
        SyncState state;
        client->getSyncState(state, token);
        if (account.lastSyncTime < LmSvcUtil::datetimeFromMSecs(state.fullSyncBefore)) {
            getSyncChunk(token, &account, 0);
        } else if (account.lastUpdateCount < state.updateCount) {
            getSyncChunk(token, &account, account.lastUpdateCount);
        } else {
            const QString refusal = sendChangesToServer(token, &account);
            QMetaObject::invokeMethod(q, "setSyncState", Qt::QueuedConnection, Q_ARG(bool, false),
                                      Q_ARG(QString, refusal));
        }
    });
}

void LmBookManagerPrivate::sendChangesToServer(const QString& authToken, const QString& username)
{
    lmThreadTakeOver(this);
    runSyncStep(this, false, [&]() {
        ensureClient();
        Account account;
        loadAccount(username, &account, true);
        const QString refusal = sendChangesToServer(authToken.toStdString(), &account);
        QMetaObject::invokeMethod(q, "setSyncState", Qt::QueuedConnection, Q_ARG(bool, false),
                                  Q_ARG(QString, refusal));
    });
}
