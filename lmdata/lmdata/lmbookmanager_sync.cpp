#include "lmbookmanager.h"
#include "lmbookmanager_p.h"

#include <lmsvce/lmsvcutil.h>

#include <thrift/Thrift.h>

#include "BookStore.h"

using namespace orvane::ovix;

namespace {

const int kDefaultBookstorePort = 8801;

} // namespace

// ---------------------------------------------------------------------------
// Applying a chunk (GUI thread)

bool LmBookManagerPrivate::processSyncExpungeBooks(const std::vector<std::string>& uuids, UuidSet* removed)
{
    removed->insert(uuids.begin(), uuids.end());
    return uuids.empty();
}

bool LmBookManagerPrivate::processSyncExpungeShelves(const std::vector<std::string>& uuids, UuidSet* removed)
{
    removed->insert(uuids.begin(), uuids.end());
    return uuids.empty();
}

bool LmBookManagerPrivate::processSyncMergeShelves(const Account&, const std::vector<Bookshelf>& shelves,
                                                   const UuidSet&)
{
    return shelves.empty();
}

bool LmBookManagerPrivate::processSyncMergeBooks(const Account&, const std::vector<Book>& books, const UuidSet&)
{
    return books.empty();
}

void LmBookManager::processSyncChunk()
{
    setSyncState(false, QString());
}

void LmBookManager::updateShelf(const QString&, const QString&, int)
{
}

void LmBookManager::updateBook(const QString&, const QString&, int)
{
}

// ---------------------------------------------------------------------------
// Synchronisation thread

void LmBookManagerPrivate::ensureClient()
{
    throw apache::thrift::TException("service address is empty");
}

void LmBookManagerPrivate::resetClient()
{
    client.reset();
    protocol.reset();
    transport.reset();
    socket.reset();
}

void LmBookManagerPrivate::bookstoreChanged(const QString& address)
{
    int port = kDefaultBookstorePort;
    const QByteArray host = LmSvcUtil::parseHostPort(address, &port).toUtf8();
    if (host == bookstoreHost && port == bookstorePort)
        return;
    bookstoreHost = host;
    bookstorePort = port;
    resetClient();
}

void LmBookManagerPrivate::getSyncChunk(const std::string&, Account*, int)
{
}

void LmBookManagerPrivate::sendChangesToServer(const std::string&, Account*)
{
}

bool LmBookManagerPrivate::sendModifiedShelfToServer(const std::string&, LmBookshelf*, Account*)
{
    return false;
}

bool LmBookManagerPrivate::sendNewShelfToServer(const std::string&, LmBookshelf*, Account*)
{
    return false;
}

bool LmBookManagerPrivate::sendModifiedBookToServer(const std::string&, LmBookInfo*, Account*)
{
    return false;
}

bool LmBookManagerPrivate::sendNewBookToServer(const std::string&, LmBookInfo*, Account*)
{
    return false;
}

bool LmBookManagerPrivate::sendExpungedBooksToServer(const std::string&, const QStringList&, Account*)
{
    return false;
}

bool LmBookManagerPrivate::sendExpungedShelfToServer(const std::string&, const QString&, Account*)
{
    return false;
}

void LmBookManagerPrivate::toRemoteBookshelf(Bookshelf&, const LmBookshelf*, int)
{
}

void LmBookManagerPrivate::toRemoteBook(Book&, const LmBookInfo*, int)
{
}

// The cycle's service calls are not built yet: a started cycle ends at once.
void LmBookManagerPrivate::sendChangesToServer(const QString&, const QString&)
{
    QMetaObject::invokeMethod(q, "setSyncState", Qt::QueuedConnection, Q_ARG(bool, false),
                              Q_ARG(QString, QString()));
}

void LmBookManagerPrivate::syncWithServer(const QString&, const QString&, bool)
{
    QMetaObject::invokeMethod(q, "setSyncState", Qt::QueuedConnection, Q_ARG(bool, false),
                              Q_ARG(QString, QString()));
}
