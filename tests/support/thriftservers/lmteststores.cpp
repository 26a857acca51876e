/*
 * Implements the three Thrift service interfaces over one shared LmTestServiceData and builds each
 * test server's processor from them. Every handler method first logs the call with its arguments
 * through logCall, then asks its server whether a script answers it (scripted or scriptedVoid).
 * Only when no script answers does the method check the token or app sign and act on the shared
 * state, which throws the declared exceptions for bad input. LmTestServices owns one state and the
 * three servers on it. It starts the servers in turn and then writes their addresses into the
 * state, so that bootstrap info and sign-ins point at them.
 */
#include "lmteststores.h"

#include <QBuffer>
#include <QImage>

#include "BookStore.h"
#include "FileStore.h"
#include "UserStore.h"

using namespace orvane::ovix;

namespace {

// The file-record service: createFile gives back the record already held for a known hashid, and
// queryFile throws NotFoundException for an unknown one.
class FileStoreHandler : public FileStoreIf
{
public:
    FileStoreHandler(LmTestThriftServer *server, std::shared_ptr<LmTestServiceData> data)
        : s(server), d(std::move(data)) {}

    void createFile(FileInfo &r, const std::string &appKey, const std::string &sign, const FileInfo &file) override
    {
        // The call is logged before the script is asked, so calls() also lists calls that were
        // scripted or that threw.
        s->logCall("createFile", appKey, sign, file);
        if (!s->scripted(r))
            r = d->createFile(file);
    }
    void queryFile(FileInfo &r, const std::string &appKey, const std::string &sign, const std::string &hashid) override
    {
        s->logCall("queryFile", appKey, sign, hashid);
        if (!s->scripted(r))
            r = d->file(hashid);
    }

private:
    LmTestThriftServer *s;
    std::shared_ptr<LmTestServiceData> d;
};

// Each real answer first turns the token into an account name with checkToken, so an unknown or
// expired token throws before the library is read. account() returns a copy, so later changes by
// other calls do not alter what this call reads.
class BookStoreHandler : public BookStoreIf
{
public:
    BookStoreHandler(LmTestThriftServer *server, std::shared_ptr<LmTestServiceData> data)
        : s(server), d(std::move(data)) {}

    void getSyncState(SyncState &r, const std::string &token) override
    {
        s->logCall("getSyncState", token);
        if (s->scripted(r))
            return;
        // currentTime comes from the service clock, which setNow can fix. updateCount is the
        // account's highest update sequence number.
        LmTestServiceData::Account a = d->account(d->checkToken(token));
        r = SyncState();
        r.__set_currentTime(d->now());
        r.__set_fullSyncBefore(a.fullSyncBefore);
        r.__set_updateCount(a.updateCount);
    }
    void getSyncChunk(SyncChunk &r, const std::string &token, int32_t afterUSN, int32_t maxEntries,
                      const SyncChunkFilter &filter) override
    {
        s->logCall("getSyncChunk", token, afterUSN, maxEntries, filter);
        if (!s->scripted(r))
            r = d->syncChunk(d->checkToken(token), afterUSN, maxEntries, filter);
    }
    void listBookshelves(std::vector<Bookshelf> &r, const std::string &token) override
    {
        s->logCall("listBookshelves", token);
        if (s->scripted(r))
            return;
        r.clear();
        // Shelves come in the map's order, which is sorted by uuid.
        for (const auto &kv : d->account(d->checkToken(token)).bookshelves)
            r.push_back(kv.second);
    }
    void getBookshelf(Bookshelf &r, const std::string &token, const std::string &uuid) override
    {
        s->logCall("getBookshelf", token, uuid);
        if (s->scripted(r))
            return;
        LmTestServiceData::Account a = d->account(d->checkToken(token));
        auto it = a.bookshelves.find(uuid);
        if (it == a.bookshelves.end())
            LmTestServiceData::throwNotFound("Bookshelf.uuid", uuid);
        r = it->second;
    }
    void getDefaultBookshelf(Bookshelf &r, const std::string &token) override
    {
        s->logCall("getDefaultBookshelf", token);
        if (s->scripted(r))
            return;
        // The first shelf in uuid order whose defaultBookshelf is both set and true wins. With
        // none, DATA_REQUIRED is thrown with detail defaultBookshelf.
        for (const auto &kv : d->account(d->checkToken(token)).bookshelves) {
            if (kv.second.__isset.defaultBookshelf && kv.second.defaultBookshelf) {
                r = kv.second;
                return;
            }
        }
        LmTestServiceData::throwUserException(ErrorCode::DATA_REQUIRED, "defaultBookshelf");
    }
    void createBookshelf(Bookshelf &r, const std::string &token, const Bookshelf &shelf) override
    {
        s->logCall("createBookshelf", token, shelf);
        if (!s->scripted(r))
            r = d->createBookshelf(d->checkToken(token), shelf);
    }
    int32_t updateBookshelf(const std::string &token, const Bookshelf &shelf) override
    {
        s->logCall("updateBookshelf", token, shelf);
        // r starts at 0 so that scripted(r) has a value to fill. The real update returns the
        // update sequence number that the change took.
        int32_t r = 0;
        return s->scripted(r) ? r : d->updateBookshelf(d->checkToken(token), shelf);
    }
    int32_t expungeBookshelf(const std::string &token, const std::string &uuid) override
    {
        s->logCall("expungeBookshelf", token, uuid);
        int32_t r = 0;
        return s->scripted(r) ? r : d->expungeBookshelf(d->checkToken(token), uuid);
    }
    void findBooks(BookList &r, const std::string &token, const BookFilter &filter, int32_t offset,
                   int32_t maxBooks, const BookResultSpec &spec) override
    {
        s->logCall("findBooks", token, filter, offset, maxBooks, spec);
        if (!s->scripted(r))
            r = d->findBooks(d->checkToken(token), filter, offset, maxBooks, spec);
    }
    void getBook(Book &r, const std::string &token, const std::string &uuid, bool withAnnotationData) override
    {
        s->logCall("getBook", token, uuid, withAnnotationData);
        if (s->scripted(r))
            return;
        // getBook and getBookAnnotation share this lookup, so an unknown uuid throws
        // NotFoundException on Book.uuid for both.
        r = book(token, uuid);
        // Without annotation data, the field is emptied and marked unset.
        if (!withAnnotationData) {
            r.annotationData.clear();
            r.__isset.annotationData = false;
        }
    }
    void getBookAnnotation(std::string &r, const std::string &token, const std::string &uuid) override
    {
        s->logCall("getBookAnnotation", token, uuid);
        // The whole book is loaded through book(), and only its annotation is returned.
        if (!s->scripted(r))
            r = book(token, uuid).annotationData;
    }
    void createBook(Book &r, const std::string &token, const Book &b) override
    {
        s->logCall("createBook", token, b);
        if (!s->scripted(r))
            r = d->createBook(d->checkToken(token), b);
    }
    int32_t updateBook(const std::string &token, const Book &b) override
    {
        s->logCall("updateBook", token, b);
        int32_t r = 0;
        return s->scripted(r) ? r : d->updateBook(d->checkToken(token), b);
    }
    int32_t expungeBook(const std::string &token, const std::string &uuid) override
    {
        s->logCall("expungeBook", token, uuid);
        int32_t r = 0;
        // A single removal goes through expungeBooks, so it takes one update sequence number and
        // throws for an unknown uuid exactly as the batch form does.
        return s->scripted(r) ? r : d->expungeBooks(d->checkToken(token), {uuid});
    }
    int32_t expungeBooks(const std::string &token, const std::vector<std::string> &uuids) override
    {
        s->logCall("expungeBooks", token, uuids);
        int32_t r = 0;
        return s->scripted(r) ? r : d->expungeBooks(d->checkToken(token), uuids);
    }

private:
    // The token check and uuid lookup shared by getBook and getBookAnnotation. The copy of the
    // account makes returning the book by value independent of later changes.
    Book book(const std::string &token, const std::string &uuid)
    {
        LmTestServiceData::Account a = d->account(d->checkToken(token));
        auto it = a.books.find(uuid);
        if (it == a.books.end())
            LmTestServiceData::throwNotFound("Book.uuid", uuid);
        return it->second;
    }

    LmTestThriftServer *s;
    std::shared_ptr<LmTestServiceData> d;
};

class UserStoreHandler : public UserStoreIf
{
public:
    UserStoreHandler(LmTestThriftServer *server, std::shared_ptr<LmTestServiceData> data)
        : s(server), d(std::move(data)) {}

    bool checkVersion(const std::string &clientName, int16_t major, int16_t minor) override
    {
        s->logCall("checkVersion", clientName, major, minor);
        bool r = false;
        // clientName is only logged; the real answer depends on major and minor alone.
        return s->scripted(r) ? r : d->acceptsVersion(major, minor);
    }
    void getBootstrapInfo(BootstrapInfo &r, const std::string &locale) override
    {
        s->logCall("getBootstrapInfo", locale);
        if (!s->scripted(r))
            r = d->bootstrapInfo();
    }
    void getCaptcha(CaptchaResult &r, const std::string &format, int16_t width, int16_t height) override
    {
        s->logCall("getCaptcha", format, width, height);
        if (s->scripted(r))
            return;
        // Non-positive sizes are refused before any captcha is opened.
        if (width <= 0 || height <= 0)
            LmTestServiceData::throwUserException(ErrorCode::BAD_DATA_FORMAT, "size");
        r = CaptchaResult();
        r.__set_kind("image");
        r.__set_captchaId(d->newCaptcha());
        // A blank white image of the requested size, encoded by Qt in the requested format. The
        // code the captcha expects is captchaCode(), whatever the picture shows.
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(Qt::white);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        // A format that Qt cannot write makes save fail, which gives BAD_DATA_FORMAT with detail
        // format.
        if (!image.save(&buffer, format.c_str()))
            LmTestServiceData::throwUserException(ErrorCode::BAD_DATA_FORMAT, "format");
        r.__set_image(bytes.toStdString());
        r.__set_timestamp(d->now());
    }
    void registerUser(const RegisterParam &p) override
    {
        s->logCall("registerUser", p);
        if (s->scriptedVoid())
            return;
        // The checks run in this order: app sign, empty name, empty password, captcha, then
        // conflicts. A wrong sign therefore leaves the captcha open, while a taken name still uses
        // it up.
        d->checkAppSign(p.appKey, p.sign, p.username, p.password, p.email, std::string());
        if (p.username.empty())
            LmTestServiceData::throwUserException(ErrorCode::DATA_REQUIRED, "username");
        if (p.password.empty())
            LmTestServiceData::throwUserException(ErrorCode::DATA_REQUIRED, "password");
        d->useCaptcha(p.captchaId, p.captchaCode);
        // The name is checked first so that a taken name is reported as username. After that, a
        // false result from addAccount is reported as email.
        if (d->hasAccount(p.username))
            LmTestServiceData::throwUserException(ErrorCode::DATA_CONFLICT, "username");
        if (!d->addAccount(p.username, p.password, p.email))
            LmTestServiceData::throwUserException(ErrorCode::DATA_CONFLICT, "email");
    }
    void resetPassword(const ResetPwdParam &p) override
    {
        s->logCall("resetPassword", p);
        if (s->scriptedVoid())
            return;
        // The sign covers only the account text: A is the account, and B to D are empty.
        d->checkAppSign(p.appKey, p.sign, p.account, std::string(), std::string(), std::string());
        // The captcha is used before the lookup, so an unknown account still uses it up and then
        // gives DATA_REQUIRED on account.
        d->useCaptcha(p.captchaId, p.captchaCode);
        const std::string name = d->findAccount(p.account);
        if (name.empty())
            LmTestServiceData::throwUserException(ErrorCode::DATA_REQUIRED, "account");
        d->requestReset(name);
    }
    void changePassword(const ChangePwdParam &p) override
    {
        s->logCall("changePassword", p);
        if (s->scriptedVoid())
            return;
        // No app sign is checked here. The caller proves itself with either the reset key issued
        // by requestReset or the current password, and either one is enough.
        const std::string name = d->findAccount(p.account);
        if (name.empty())
            LmTestServiceData::throwUserException(ErrorCode::INVALID_AUTH, "account");
        const std::string key = d->resetKey(name);
        // A reset key counts only when one is held. With none issued, key is empty, and a sent
        // empty resetkey must not match it.
        const bool byKey = p.__isset.resetkey && !key.empty() && p.resetkey == key;
        const bool byOld = p.__isset.oldpwd && p.oldpwd == d->account(name).password;
        if (!byKey && !byOld)
            LmTestServiceData::throwUserException(ErrorCode::INVALID_AUTH, p.__isset.resetkey ? "resetkey" : "oldpwd");
        // The new password is checked only after the caller has proved itself, so a bad proof is
        // reported even when newpwd is empty.
        if (p.newpwd.empty())
            LmTestServiceData::throwUserException(ErrorCode::DATA_REQUIRED, "newpwd");
        d->setPassword(name, p.newpwd);
    }
    void authenticate(AuthenticationResult &r, const AuthenticationParam &p) override
    {
        s->logCall("authenticate", p);
        if (s->scripted(r))
            return;
        d->checkAppSign(p.appKey, p.sign, p.signInId, p.password, std::string(), std::string());
        const std::string name = d->findAccount(p.signInId);
        // An unknown sign-in id and a wrong password give the same error and detail, so a client
        // cannot tell them apart.
        if (name.empty() || d->account(name).password != p.password)
            LmTestServiceData::throwUserException(ErrorCode::INVALID_AUTH, "password");
        r = answer(name);
    }
    void refreshAuthentication(AuthenticationResult &r, const std::string &token) override
    {
        s->logCall("refreshAuthentication", token);
        // A valid token yields a fresh token and expiry for its account, through the same answer()
        // that sign-in uses.
        if (!s->scripted(r))
            r = answer(d->checkToken(token));
    }
    void getUser(User &r, const std::string &token) override
    {
        s->logCall("getUser", token);
        if (!s->scripted(r))
            r = d->user(d->checkToken(token));
    }

private:
    // The book-service address is added only when one is set, as LmTestServices::start does.
    AuthenticationResult answer(const std::string &username)
    {
        AuthenticationResult r;
        r.authenticationToken = d->issueToken(username);
        // Both times from one reading of the clock: the lifetime the client
        // sees is exactly the one set, however slow this thread runs.
        const LmTestServiceData::Token token = d->token(r.authenticationToken);
        r.expiration = token.expiration;
        r.currentTime = token.issued;
        r.__set_user(d->user(username));
        const std::string bookstore = d->bookstoreAddress();
        if (!bookstore.empty())
            r.__set_bookstore(bookstore);
        return r;
    }

    LmTestThriftServer *s;
    std::shared_ptr<LmTestServiceData> d;
};

} // namespace

LmTestFileStore::LmTestFileStore(std::shared_ptr<LmTestServiceData> data) : m_data(std::move(data)) {}
// Goes to the state directly, not through the server, so the call is not logged and no script
// applies. A hashid already held gives back that record.
FileInfo LmTestFileStore::addFile(const std::string &hashid, const std::string &format, int64_t size)
{
    FileInfo file;
    file.hashid = hashid;
    file.__set_format(format);
    file.__set_size(size);
    return m_data->createFile(file);
}
std::shared_ptr<apache::thrift::TProcessor> LmTestFileStore::createProcessor()
{
    // The processor's handler holds this server for logging and scripts, and it holds a share of
    // the state.
    return std::make_shared<Scripted<FileStoreProcessor, FileStoreIf>>(
        std::make_shared<FileStoreHandler>(this, m_data), this);
}

LmTestBookStore::LmTestBookStore(std::shared_ptr<LmTestServiceData> data) : m_data(std::move(data)) {}
std::shared_ptr<apache::thrift::TProcessor> LmTestBookStore::createProcessor()
{
    return std::make_shared<Scripted<BookStoreProcessor, BookStoreIf>>(
        std::make_shared<BookStoreHandler>(this, m_data), this);
}

LmTestUserStore::LmTestUserStore(std::shared_ptr<LmTestServiceData> data) : m_data(std::move(data)) {}
std::shared_ptr<apache::thrift::TProcessor> LmTestUserStore::createProcessor()
{
    return std::make_shared<Scripted<UserStoreProcessor, UserStoreIf>>(
        std::make_shared<UserStoreHandler>(this, m_data), this);
}

// m_data is declared before the three stores, so it is built first and every store gets the same
// state.
LmTestServices::LmTestServices()
    : m_data(std::make_shared<LmTestServiceData>()), m_user(m_data), m_book(m_data), m_file(m_data)
{
}

LmTestServices::~LmTestServices()
{
    // Stops all three before the members are destroyed, in the order file, book, user.
    stop();
}

bool LmTestServices::start()
{
    // The servers start in the order user, book, file. A failure stops every server, which is a
    // no-op for one that never started, and leaves all three down.
    if (!m_user.start() || !m_book.start() || !m_file.start()) {
        stop();
        return false;
    }
    // The addresses are written only after all three listen, because a port is known only once its
    // server has started.
    m_data->setBootstrapProfile("default", m_user.address(), m_file.address());
    m_data->setBookstoreAddress(m_book.address());
    return true;
}

void LmTestServices::stop()
{
    // The reverse of the start order.
    m_file.stop();
    m_book.stop();
    m_user.stop();
}
