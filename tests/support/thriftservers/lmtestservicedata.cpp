/*
 * In-memory state for a test Thrift service: accounts, sign-in tokens, each account's bookshelves
 * and books, files keyed by a 40-digit hex hashid, and settings for bootstrap, app signing,
 * captchas and password resets. Methods that read or write this state lock one recursive mutex, so
 * handlers on several threads can share one instance. The lock is recursive so locked methods can
 * call each other, as addAccount does with findAccount. Each account keeps an updateCount that
 * every create, update and expunge raises through nextUsn, stamping the item or expunge record;
 * syncChunk replays those numbers in order. Failures are thrown as Thrift UserException or
 * NotFoundException.
 */
#include "lmtestservicedata.h"

#include <algorithm>
#include <chrono>

#include <QByteArray>
#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QUuid>

#include "Service_constants.h"

using namespace orvane::ovix;

namespace {

// True only for exactly 40 characters of lowercase hex, so uppercase digits or a 39- or
// 41-character string are rejected.
bool isHashid(const std::string &s)
{
    return s.size() == 40 && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

} // namespace

// Never returns, so callers such as accountRef can go on as if the lookup succeeded; detail
// carries the name of the offending field.
void LmTestServiceData::throwUserException(ErrorCode::type code, const std::string &detail)
{
    UserException e;
    e.__set_errorCode(code);
    e.__set_detail(detail);
    throw e;
}

// item names the field that was looked up and value echoes what was asked for.
void LmTestServiceData::throwNotFound(const std::string &item, const std::string &value)
{
    NotFoundException e;
    e.__set_item(item);
    e.__set_value(value);
    throw e;
}

// createFile copies this host list into every new FileInfo until setFileHosts replaces it.
LmTestServiceData::LmTestServiceData()
    : m_fileHosts{"127.0.0.1:9001"}
{
}

// A non-zero pinned time wins; zero means the real clock, so a test cannot pin time to the epoch
// itself.
int64_t LmTestServiceData::now() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_now)
        return m_now;
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch()).count();
}

// setNow(0) hands time back to the system clock.
void LmTestServiceData::setNow(int64_t msecs)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_now = msecs;
}

// Used for server-made bookshelf, book, captcha and reset-key ids.
std::string LmTestServiceData::makeUuid()
{
    return QUuid::createUuid().toByteArray(QUuid::WithoutBraces).toStdString();
}

// Accounts ------------------------------------------------------------------

bool LmTestServiceData::addAccount(const std::string &username, const std::string &password,
                                   const std::string &email)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // The email is checked with findAccount, which also matches usernames, so an email equal to an
    // existing username is refused as well.
    if (username.empty() || m_accounts.count(username) || (!email.empty() && !findAccount(email).empty()))
        return false;
    Account a;
    // Ids only grow and are never reused, even if accounts are edited.
    a.id = m_nextId++;
    a.username = username;
    a.password = password;
    a.email = email;
    a.created = now();
    m_accounts[username] = a;
    return true;
}

bool LmTestServiceData::hasAccount(const std::string &username) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_accounts.count(username) != 0;
}

// An unknown username gives a default Account instead of throwing, unlike accountRef.
LmTestServiceData::Account LmTestServiceData::account(const std::string &username) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = m_accounts.find(username);
    return it == m_accounts.end() ? Account() : it->second;
}

// The edit runs under the lock and may change any field, updateCount included; unknown usernames
// are silently ignored.
void LmTestServiceData::updateAccount(const std::string &username, const std::function<void(Account &)> &edit)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = m_accounts.find(username);
    if (it != m_accounts.end())
        edit(it->second);
}

// Tries the value as a username first, then scans every account for a matching email; returns the
// username or an empty string.
std::string LmTestServiceData::findAccount(const std::string &signInId) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (signInId.empty())
        return std::string();
    if (m_accounts.count(signInId))
        return signInId;
    for (const auto &kv : m_accounts)
        if (kv.second.email == signInId)
            return kv.first;
    return std::string();
}

// Throws INVALID_AUTH for an unknown user; displayName repeats the username, updated equals
// created, and email is set only when non-empty.
User LmTestServiceData::user(const std::string &username) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const Account &a = accountRef(username);
    User u;
    u.__set_id(a.id);
    u.__set_username(a.username);
    u.__set_displayName(a.username);
    if (!a.email.empty())
        u.__set_email(a.email);
    u.__set_created(a.created);
    u.__set_updated(a.created);
    return u;
}

// Takes no lock itself, so callers must already hold m_mutex; an unknown username throws
// INVALID_AUTH with detail "account".
LmTestServiceData::Account &LmTestServiceData::accountRef(const std::string &username)
{
    auto it = m_accounts.find(username);
    if (it == m_accounts.end())
        throwUserException(ErrorCode::INVALID_AUTH, "account");
    return it->second;
}

const LmTestServiceData::Account &LmTestServiceData::accountRef(const std::string &username) const
{
    // Shares the non-const lookup; it only finds and never changes the map.
    return const_cast<LmTestServiceData *>(this)->accountRef(username);
}

// Pre-increment makes the first change of an account number 1, so an afterUSN of 0 in syncChunk
// sees everything. Callers hold the lock.
int32_t LmTestServiceData::nextUsn(Account &a)
{
    return ++a.updateCount;
}

// Tokens --------------------------------------------------------------------

std::string LmTestServiceData::issueToken(const std::string &username)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    quint32 random[4];
    // 128 random bits, which base64 turns into a 24-character token.
    QRandomGenerator::global()->fillRange(random);
    const std::string t =
        QByteArray(reinterpret_cast<const char *>(random), sizeof random).toBase64().toStdString();
    const int64_t issued = now();
    // Expiry is fixed at issue time, so a later setTokenLifetime does not affect this token; a
    // token may be issued for an unknown username and is rejected only in checkToken.
    m_tokens[t] = Token{username, issued + m_tokenLifetime, issued};
    return t;
}

void LmTestServiceData::expireToken(const std::string &token)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = m_tokens.find(token);
    if (it != m_tokens.end())
        it->second.expiration = 0;
}

// An unknown token gives a default Token.
LmTestServiceData::Token LmTestServiceData::token(const std::string &token) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = m_tokens.find(token);
    return it == m_tokens.end() ? Token() : it->second;
}

int64_t LmTestServiceData::tokenLifetime() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_tokenLifetime;
}

void LmTestServiceData::setTokenLifetime(int64_t msecs)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_tokenLifetime = msecs;
}

std::string LmTestServiceData::checkToken(const std::string &token) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = m_tokens.find(token);
    // A missing token, or one whose account is gone, is INVALID_AUTH. Expiry is inclusive: issued
    // at 1000 with lifetime 500, it is valid at 1499 and expired at 1500.
    if (it == m_tokens.end() || !m_accounts.count(it->second.username))
        throwUserException(ErrorCode::INVALID_AUTH, "authenticationToken");
    if (it->second.expiration <= now())
        throwUserException(ErrorCode::AUTH_EXPIRED, "authenticationToken");
    return it->second.username;
}

// Library -------------------------------------------------------------------

Bookshelf LmTestServiceData::createBookshelf(const std::string &username, const Bookshelf &shelf)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    Account &a = accountRef(username);
    // The name must be both set and non-empty.
    if (!shelf.__isset.name || shelf.name.empty())
        throwUserException(ErrorCode::DATA_REQUIRED, "Bookshelf.name");
    // The count limit is checked before the uuid, so a full account reports LIMIT_REACHED even for
    // a duplicate uuid.
    if (int(a.bookshelves.size()) >= g_Service_constants.BOOKSHELF_COUNT_MAX)
        throwUserException(ErrorCode::LIMIT_REACHED, "Bookshelf");
    Bookshelf s = shelf;
    // With m_renameCreated set, a client uuid is replaced by a server one, so tests can check that
    // clients adopt the returned uuid.
    if (m_renameCreated || !s.__isset.uuid || s.uuid.empty())
        s.__set_uuid(makeUuid());
    // Only live shelves conflict; an expunged uuid may be created again, and its expunge record is
    // then dropped so sync does not report both.
    if (a.bookshelves.count(s.uuid))
        throwUserException(ErrorCode::DATA_CONFLICT, "Bookshelf.uuid");
    const int64_t t = now();
    // creator and the USN are always the server's; created and updated keep client values when
    // set.
    s.__set_creator(a.id);
    s.__set_updateSequenceNum(nextUsn(a));
    if (!s.__isset.created)
        s.__set_created(t);
    if (!s.__isset.updated)
        s.__set_updated(t);
    a.expungedBookshelves.erase(s.uuid);
    a.bookshelves[s.uuid] = s;
    return s;
}

void LmTestServiceData::setChunkEntriesMax(int32_t entries)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_chunkEntriesMax = entries;
}

void LmTestServiceData::setRenameCreated(bool rename)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_renameCreated = rename;
}

// Partial update: only set fields are copied, and uuid and creator cannot change. The USN rises
// even if nothing differs, and the new updateCount is returned.
int32_t LmTestServiceData::updateBookshelf(const std::string &username, const Bookshelf &shelf)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    Account &a = accountRef(username);
    if (!shelf.__isset.uuid)
        throwUserException(ErrorCode::DATA_REQUIRED, "Bookshelf.uuid");
    auto it = a.bookshelves.find(shelf.uuid);
    if (it == a.bookshelves.end())
        throwNotFound("Bookshelf.uuid", shelf.uuid);
    Bookshelf &s = it->second;
    if (shelf.__isset.name)
        s.__set_name(shelf.name);
    if (shelf.__isset.defaultBookshelf)
        s.__set_defaultBookshelf(shelf.defaultBookshelf);
    if (shelf.__isset.created)
        s.__set_created(shelf.created);
    s.__set_updated(shelf.__isset.updated ? shelf.updated : now());
    s.__set_updateSequenceNum(nextUsn(a));
    return a.updateCount;
}

// erase returns 0 for an unknown uuid, which throws; books naming this shelf are left untouched.
int32_t LmTestServiceData::expungeBookshelf(const std::string &username, const std::string &uuid)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    Account &a = accountRef(username);
    if (!a.bookshelves.erase(uuid))
        throwNotFound("Bookshelf.uuid", uuid);
    a.expungedBookshelves[uuid] = nextUsn(a);
    return a.updateCount;
}

Book LmTestServiceData::createBook(const std::string &username, const Book &book)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    Account &a = accountRef(username);
    if (int(a.books.size()) >= g_Service_constants.BOOK_COUNT_MAX)
        throwUserException(ErrorCode::LIMIT_REACHED, "Book");
    // An empty bookshelfUuid means no shelf; a non-empty one must name a live shelf of this
    // account.
    if (book.__isset.bookshelfUuid && !book.bookshelfUuid.empty() && !a.bookshelves.count(book.bookshelfUuid))
        throwNotFound("Bookshelf.uuid", book.bookshelfUuid);
    Book b = book;
    // Same uuid rules as createBookshelf, including reuse of an expunged uuid.
    if (m_renameCreated || !b.__isset.uuid || b.uuid.empty())
        b.__set_uuid(makeUuid());
    if (a.books.count(b.uuid))
        throwUserException(ErrorCode::DATA_CONFLICT, "Book.uuid");
    const int64_t t = now();
    b.__set_creator(a.id);
    b.__set_updateSequenceNum(nextUsn(a));
    if (!b.__isset.created)
        b.__set_created(t);
    if (!b.__isset.updated)
        b.__set_updated(t);
    a.expungedBooks.erase(b.uuid);
    a.books[b.uuid] = b;
    return b;
}

int32_t LmTestServiceData::updateBook(const std::string &username, const Book &book)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    Account &a = accountRef(username);
    if (!book.__isset.uuid)
        throwUserException(ErrorCode::DATA_REQUIRED, "Book.uuid");
    auto it = a.books.find(book.uuid);
    if (it == a.books.end())
        throwNotFound("Book.uuid", book.uuid);
    if (book.__isset.bookshelfUuid && !book.bookshelfUuid.empty() && !a.bookshelves.count(book.bookshelfUuid))
        throwNotFound("Bookshelf.uuid", book.bookshelfUuid);
    Book &b = it->second;
// Copies a field only when the request set it; uuid, creator and updateSequenceNum are never
// merged.
#define LM_MERGE(f) if (book.__isset.f) b.__set_##f(book.f)
    LM_MERGE(bookshelfUuid); LM_MERGE(documentHashid); LM_MERGE(coverHashid);
    LM_MERGE(annotationHash); LM_MERGE(annotationLength); LM_MERGE(annotationData);
    LM_MERGE(title); LM_MERGE(description); LM_MERGE(format); LM_MERGE(publisher);
    LM_MERGE(published); LM_MERGE(authors); LM_MERGE(active); LM_MERGE(created);
    LM_MERGE(deleted);
#undef LM_MERGE
    // updated comes from the client when given, otherwise from now().
    b.__set_updated(book.__isset.updated ? book.updated : now());
    b.__set_updateSequenceNum(nextUsn(a));
    return a.updateCount;
}

int32_t LmTestServiceData::expungeBooks(const std::string &username, const std::vector<std::string> &uuids)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    Account &a = accountRef(username);
    // One change, one number, however many books it removes; in order, the
    // books before an unknown uuid stay removed.
    int32_t usn = 0;
    for (const std::string &u : uuids) {
        // A uuid repeated in the list fails on its second erase, after the first removal has
        // already been recorded.
        if (!a.books.erase(u))
            throwNotFound("Book.uuid", u);
        if (!usn)
            usn = nextUsn(a);
        a.expungedBooks[u] = usn;
    }
    return a.updateCount;
}

SyncChunk LmTestServiceData::syncChunk(const std::string &username, int32_t afterUSN, int32_t maxEntries,
                                       const SyncChunkFilter &filter) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const Account &a = accountRef(username);
    // maxEntries below 1 is rejected before the test cap m_chunkEntriesMax, which applies only
    // when positive, can lower it.
    if (maxEntries < 1)
        throwUserException(ErrorCode::BAD_DATA_FORMAT, "maxEntries");
    if (m_chunkEntriesMax > 0)
        maxEntries = std::min(maxEntries, m_chunkEntriesMax);

    // Every change after afterUSN, in USN order.
    enum Kind { ShelfKind, BookKind, ExpShelfKind, ExpBookKind };
    // Pairs sort by USN, then kind, then uuid, so items sharing one number come out grouped by
    // kind and in uuid order.
    std::vector<std::pair<int32_t, std::pair<Kind, std::string>>> changes;
    for (const auto &kv : a.bookshelves)
        if (kv.second.updateSequenceNum > afterUSN)
            changes.push_back({kv.second.updateSequenceNum, {ShelfKind, kv.first}});
    for (const auto &kv : a.books)
        if (kv.second.updateSequenceNum > afterUSN)
            changes.push_back({kv.second.updateSequenceNum, {BookKind, kv.first}});
    for (const auto &kv : a.expungedBookshelves)
        if (kv.second > afterUSN)
            changes.push_back({kv.second, {ExpShelfKind, kv.first}});
    for (const auto &kv : a.expungedBooks)
        if (kv.second > afterUSN)
            changes.push_back({kv.second, {ExpBookKind, kv.first}});
    std::sort(changes.begin(), changes.end());

    SyncChunk c;
    c.__set_currentTime(now());
    c.__set_updateCount(a.updateCount);
    int taken = 0;
    int32_t high = 0;
    // An unset filter flag counts as false, so an empty filter returns no items but still advances
    // chunkHighUSN.
    const bool books = filter.__isset.includeBooks && filter.includeBooks;
    const bool shelves = filter.__isset.includeBookshelves && filter.includeBookshelves;
    const bool expunged = filter.__isset.includeExpunged && filter.includeExpunged;
    const bool annotations = filter.__isset.includeBookAnnotations && filter.includeBookAnnotations;
    // Changes the filter excludes still count towards chunkHighUSN, so that
    // a client always makes progress. A change is everything under one
    // number (a removal of many books is one change): it goes whole.
    int32_t counted = 0; // number of the last change counted in taken
    for (const auto &ch : changes) {
        // The stop is checked only where a new number begins. Example with maxEntries 1 and
        // expunged only: shelf 5 is skipped but sets high 5, book X at 6 makes taken 1, and book Y
        // at 6 still goes in, so chunkHighUSN is 6.
        if (ch.first != high && taken == maxEntries)
            break;
        high = ch.first;
        const std::string &uuid = ch.second.second;
        bool included = false;
        switch (ch.second.first) {
        case ShelfKind:
            if ((included = shelves)) {
                c.bookshelves.push_back(a.bookshelves.at(uuid));
                c.__isset.bookshelves = true;
            }
            break;
        case BookKind:
            if ((included = books)) {
                Book b = a.books.at(uuid);
                // Annotation data is stripped from the copy unless the filter asks for it; the
                // stored book keeps it.
                if (!annotations) {
                    b.annotationData.clear();
                    b.__isset.annotationData = false;
                }
                c.books.push_back(b);
                c.__isset.books = true;
            }
            break;
        case ExpShelfKind:
            if ((included = expunged)) {
                c.expungedBookshelves.push_back(uuid);
                c.__isset.expungedBookshelves = true;
            }
            break;
        case ExpBookKind:
            if ((included = expunged)) {
                c.expungedBooks.push_back(uuid);
                c.__isset.expungedBooks = true;
            }
            break;
        }
        // counted stops several items under one number from using more than one entry.
        if (included && counted != ch.first) {
            counted = ch.first;
            ++taken;
        }
    }
    // high stays 0 only when no change lies after afterUSN, since USNs start at 1, and
    // chunkHighUSN is then left unset.
    if (high)
        c.__set_chunkHighUSN(high);
    return c;
}

BookList LmTestServiceData::findBooks(const std::string &username, const BookFilter &filter, int32_t offset,
                                      int32_t maxBooks, const BookResultSpec &spec) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const Account &a = accountRef(username);
    // A shelf filter must name a live shelf; then negative offset or maxBooks is rejected, with
    // offset reported first.
    if (filter.__isset.bookshelfUuid && !a.bookshelves.count(filter.bookshelfUuid))
        throwNotFound("Bookshelf.uuid", filter.bookshelfUuid);
    if (offset < 0 || maxBooks < 0)
        throwUserException(ErrorCode::BAD_DATA_FORMAT, offset < 0 ? "offset" : "maxBooks");

    std::vector<Book> match;
    for (const auto &kv : a.books) {
        const Book &b = kv.second;
        if (filter.__isset.bookshelfUuid && b.bookshelfUuid != filter.bookshelfUuid)
            continue;
        // A book with active unset counts as active; inactive books appear only when
        // filter.inactive is set and true.
        const bool inactive = b.__isset.active && !b.active;
        if (inactive && !(filter.__isset.inactive && filter.inactive))
            continue;
        match.push_back(b);
    }
    // Unset or unknown orders fall back to created. stable_sort keeps uuid order for ties, and
    // descending reverses the whole list, ties included.
    const int order = filter.__isset.order ? filter.order : int(BookSortOrder::CREATED);
    std::stable_sort(match.begin(), match.end(), [order](const Book &x, const Book &y) {
        switch (order) {
        case BookSortOrder::UPDATED: return x.updated < y.updated;
        case BookSortOrder::TITLE: return x.title < y.title;
        case BookSortOrder::UPDATE_SEQUENCE_NUMBER: return x.updateSequenceNum < y.updateSequenceNum;
        default: return x.created < y.created;
        }
    });
    if (filter.__isset.descending && filter.descending)
        std::reverse(match.begin(), match.end());

    BookList list;
    // total counts every match before paging; an offset at or past total gives an empty page.
    list.offset = offset;
    list.total = int32_t(match.size());
    list.__set_updateCount(a.updateCount);
    // maxBooks 0 yields no books, while total is still filled in.
    for (int32_t i = offset; i < int32_t(match.size()) && i - offset < maxBooks; ++i) {
        const Book &b = match[size_t(i)];
        // Only uuid is always returned; each other field is copied when its spec flag is true and
        // the stored book has it set.
        Book r;
        r.__set_uuid(b.uuid);
#define LM_SPEC(flag, f) if (spec.__isset.flag && spec.flag && b.__isset.f) r.__set_##f(b.f)
        // The spec's includeDocumentUuid and includeCoverUuid select the documentHashid and
        // coverHashid fields.
        LM_SPEC(includeBookshelfUuid, bookshelfUuid); LM_SPEC(includeDocumentUuid, documentHashid);
        LM_SPEC(includeCoverUuid, coverHashid); LM_SPEC(includeAnnotationHash, annotationHash);
        LM_SPEC(includeAnnotationLength, annotationLength); LM_SPEC(includeAnnotationData, annotationData);
        LM_SPEC(includeTitle, title); LM_SPEC(includeDescription, description);
        LM_SPEC(includeFormat, format); LM_SPEC(includePublisher, publisher);
        LM_SPEC(includePublished, published); LM_SPEC(includeAuthors, authors);
        LM_SPEC(includeCreator, creator); LM_SPEC(includeUpdateSequenceNum, updateSequenceNum);
        LM_SPEC(includeActive, active); LM_SPEC(includeCreated, created);
        LM_SPEC(includeUpdated, updated); LM_SPEC(includeDeleted, deleted);
#undef LM_SPEC
        list.books.push_back(r);
    }
    return list;
}

// Files ---------------------------------------------------------------------

FileInfo LmTestServiceData::createFile(const FileInfo &file)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!isHashid(file.hashid))
        throwUserException(ErrorCode::BAD_DATA_FORMAT, "FileInfo.hashid");
    // Creating an existing hashid returns the stored record unchanged and ignores the new name,
    // format, size and current hosts.
    auto it = m_files.find(file.hashid);
    if (it != m_files.end())
        return it->second;
    FileInfo f;
    f.hashid = file.hashid;
    if (file.__isset.name)
        f.__set_name(file.name);
    if (file.__isset.format)
        f.__set_format(file.format);
    if (file.__isset.size)
        f.__set_size(file.size);
    // Hosts are copied at creation, so a later setFileHosts does not reach files already made.
    f.__set_hosts(m_fileHosts);
    const int64_t t = now();
    f.__set_created(t);
    f.__set_updated(t);
    m_files[f.hashid] = f;
    return f;
}

bool LmTestServiceData::hasFile(const std::string &hashid) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_files.count(hashid) != 0;
}

// Throws NotFound instead of returning an empty FileInfo.
FileInfo LmTestServiceData::file(const std::string &hashid) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = m_files.find(hashid);
    if (it == m_files.end())
        throwNotFound("FileInfo.hashid", hashid);
    return it->second;
}

std::vector<std::string> LmTestServiceData::fileHosts() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_fileHosts;
}

void LmTestServiceData::setFileHosts(const std::vector<std::string> &hosts)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_fileHosts = hosts;
}

// User service --------------------------------------------------------------

BootstrapInfo LmTestServiceData::bootstrapInfo() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_bootstrap;
}

void LmTestServiceData::setBootstrapInfo(const BootstrapInfo &info)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_bootstrap = info;
}

// Replaces the whole bootstrap info with one profile; locking happens inside setBootstrapInfo.
void LmTestServiceData::setBootstrapProfile(const std::string &name, const std::string &userStoreHost,
                                            const std::string &fileStoreHost)
{
    BootstrapProfile p;
    p.name = name;
    p.settings.userStoreHost = userStoreHost;
    p.settings.fileStoreHost = fileStoreHost;
    BootstrapInfo info;
    info.profiles.push_back(p);
    setBootstrapInfo(info);
}

std::string LmTestServiceData::bookstoreAddress() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_bookstore;
}

void LmTestServiceData::setBookstoreAddress(const std::string &address)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_bookstore = address;
}

void LmTestServiceData::setAppCredentials(const std::string &appKey, const std::string &secret)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_appKey = appKey;
    m_appSecret = secret;
}

void LmTestServiceData::checkAppSign(const std::string &appKey, const std::string &sign,
                                     const std::string &a, const std::string &b,
                                     const std::string &c, const std::string &d) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // With no app key configured, every request passes unchecked.
    if (m_appKey.empty())
        return;
    if (appKey != m_appKey)
        throwUserException(orvane::ovix::ErrorCode::PERMISSION_DENIED, "appKey");
    QCryptographicHash md5(QCryptographicHash::Md5);
    // The sign must be base64 of MD5 over a, b, c, d and the secret joined with no separators, so
    // ("ab","c") and ("a","bc") sign alike.
    for (const std::string *part : {&a, &b, &c, &d, &m_appSecret})
        md5.addData(part->data(), int(part->size()));
    if (sign != md5.result().toBase64().toStdString())
        throwUserException(orvane::ovix::ErrorCode::PERMISSION_DENIED, "sign");
}

void LmTestServiceData::setAcceptedVersion(int16_t major, int16_t minor)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_versionMajor = major;
    m_versionMinor = minor;
}

bool LmTestServiceData::acceptsVersion(int16_t major, int16_t minor) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Major must match exactly and minor may not exceed the set value: with 1.5 accepted, 1.3
    // passes while 1.6 and 2.0 fail.
    return major == m_versionMajor && minor <= m_versionMinor;
}

std::string LmTestServiceData::newCaptcha()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    std::string id = makeUuid();
    // A captcha id stays usable (true) until useCaptcha consumes it.
    m_captchas[id] = true;
    return id;
}

std::string LmTestServiceData::captchaCode() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_captchaCode;
}

void LmTestServiceData::setCaptchaCode(const std::string &code)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_captchaCode = code;
}

void LmTestServiceData::useCaptcha(const std::string &id, const std::string &code)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = m_captchas.find(id);
    // Any attempt with a known id uses it up, even with a wrong code, so retrying needs a new
    // captcha; an unknown id or wrong code throws BAD_DATA_FORMAT.
    const bool ok = it != m_captchas.end() && it->second && code == m_captchaCode;
    if (it != m_captchas.end())
        it->second = false;
    if (!ok)
        throwUserException(ErrorCode::BAD_DATA_FORMAT, "captchaCode");
}

std::string LmTestServiceData::requestReset(const std::string &username)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Called only to throw INVALID_AUTH for an unknown user; a new request replaces any earlier
    // key.
    accountRef(username);
    std::string key = makeUuid();
    m_resetKeys[username] = key;
    return key;
}

std::string LmTestServiceData::resetKey(const std::string &username) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = m_resetKeys.find(username);
    return it == m_resetKeys.end() ? std::string() : it->second;
}

void LmTestServiceData::setPassword(const std::string &username, const std::string &password)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Throws before touching the keys if the account is unknown; success drops any pending reset
    // key, which is not checked here.
    accountRef(username).password = password;
    m_resetKeys.erase(username);
}
