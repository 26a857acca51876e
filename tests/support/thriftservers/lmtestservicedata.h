#ifndef LMTESTSERVICEDATA_H
#define LMTESTSERVICEDATA_H

// In-memory state behind the test services: accounts with their tokens,
// bookshelves and books numbered by update sequence numbers, file records,
// captchas and the service profiles. Shared by the UserStore, BookStore and
// FileStore test servers; every member is thread-safe.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Data_types.h"
#include "Service_types.h"

class LmTestServiceData
{
public:
    struct Account
    {
        int32_t id = 0;
        std::string username;
        std::string password; // as the client sent it
        std::string email;
        int64_t created = 0;
        int32_t updateCount = 0;  // highest update sequence number
        int64_t fullSyncBefore = 0;
        std::map<std::string, orvane::ovix::Bookshelf> bookshelves; // by uuid
        std::map<std::string, orvane::ovix::Book> books;            // by uuid
        std::map<std::string, int32_t> expungedBookshelves;         // uuid -> USN
        std::map<std::string, int32_t> expungedBooks;               // uuid -> USN
    };

    struct Token
    {
        std::string username;
        int64_t expiration = 0;
        int64_t issued = 0; // now() when it was issued: one reading with expiration
    };

    LmTestServiceData();

    // Clock of the services, in ms since the epoch: the real clock unless set.
    int64_t now() const;
    void setNow(int64_t msecs);

    // Accounts ------------------------------------------------------------
    // Adds an account; false when the user name or e-mail is taken.
    bool addAccount(const std::string &username, const std::string &password,
                    const std::string &email = std::string());
    bool hasAccount(const std::string &username) const;
    Account account(const std::string &username) const;
    // Edits an account in place (for seeding special states).
    void updateAccount(const std::string &username, const std::function<void(Account &)> &edit);
    // User name of an account found by user name or e-mail, empty if none.
    std::string findAccount(const std::string &signInId) const;
    orvane::ovix::User user(const std::string &username) const;

    // Tokens --------------------------------------------------------------
    // A new token (24-character Base64 of 16 random bytes) valid for
    // tokenLifetime() ms from now().
    std::string issueToken(const std::string &username);
    void expireToken(const std::string &token);
    Token token(const std::string &token) const;
    int64_t tokenLifetime() const;
    void setTokenLifetime(int64_t msecs);
    // The account of a valid token; throws UserException INVALID_AUTH for an
    // unknown token and AUTH_EXPIRED for an expired one.
    std::string checkToken(const std::string &token) const;

    // Library (the book service's operations, also for seeding) -----------
    // Each change takes the account's next update sequence number. Errors
    // are thrown as the declared exceptions.
    orvane::ovix::Bookshelf createBookshelf(const std::string &username, const orvane::ovix::Bookshelf &shelf);
    // Created shelves and books get a uuid of the service's own, whatever
    // the client sent (by default a sent uuid is kept).
    void setRenameCreated(bool rename);
    int32_t updateBookshelf(const std::string &username, const orvane::ovix::Bookshelf &shelf);
    int32_t expungeBookshelf(const std::string &username, const std::string &uuid);
    orvane::ovix::Book createBook(const std::string &username, const orvane::ovix::Book &book);
    int32_t updateBook(const std::string &username, const orvane::ovix::Book &book);
    // Removes the books in order under one number and throws
    // NotFoundException at the first unknown uuid; those before it stay
    // removed.
    int32_t expungeBooks(const std::string &username, const std::vector<std::string> &uuids);
    // The changes after afterUSN, at most maxEntries of them (and at most
    // chunkEntriesMax(), when set): a change is everything under one
    // number, so one removal of many books is one.
    orvane::ovix::SyncChunk syncChunk(const std::string &username, int32_t afterUSN, int32_t maxEntries,
                                      const orvane::ovix::SyncChunkFilter &filter) const;
    // The most changes the service puts into one chunk, whatever the client
    // asks for (0, the default: as many as asked), so that a few changes
    // come in a run of chunks.
    void setChunkEntriesMax(int32_t entries);
    orvane::ovix::BookList findBooks(const std::string &username, const orvane::ovix::BookFilter &filter,
                                     int32_t offset, int32_t maxBooks,
                                     const orvane::ovix::BookResultSpec &spec) const;

    // Files ---------------------------------------------------------------
    // Records a file (or answers the record already held).
    orvane::ovix::FileInfo createFile(const orvane::ovix::FileInfo &file);
    bool hasFile(const std::string &hashid) const;
    orvane::ovix::FileInfo file(const std::string &hashid) const; // throws NotFoundException
    // Transfer hosts named in new records (default: "127.0.0.1:9001").
    std::vector<std::string> fileHosts() const;
    void setFileHosts(const std::vector<std::string> &hosts);

    // User service --------------------------------------------------------
    orvane::ovix::BootstrapInfo bootstrapInfo() const;
    void setBootstrapInfo(const orvane::ovix::BootstrapInfo &info);
    // One profile named NAME with the two addresses.
    void setBootstrapProfile(const std::string &name, const std::string &userStoreHost,
                             const std::string &fileStoreHost);
    // Book-service address given with every sign-in.
    std::string bookstoreAddress() const;
    void setBookstoreAddress(const std::string &address);
    // Application key and secret that the user service checks: with a key
    // set, a request must carry it and a sign of Base64 MD5 over the UTF-8
    // texts A to D followed by the secret (UserException PERMISSION_DENIED,
    // detail "appKey" or "sign", otherwise). Nothing is checked while the key
    // is empty (the default).
    void setAppCredentials(const std::string &appKey, const std::string &secret);
    void checkAppSign(const std::string &appKey, const std::string &sign, const std::string &a,
                      const std::string &b, const std::string &c, const std::string &d) const;
    // Interface version the user service accepts (default 1.0).
    void setAcceptedVersion(int16_t major, int16_t minor);
    bool acceptsVersion(int16_t major, int16_t minor) const;
    // Captchas: each new captcha expects captchaCode() (default "1234") and
    // can be answered once.
    std::string newCaptcha();
    std::string captchaCode() const;
    void setCaptchaCode(const std::string &code);
    // Throws UserException BAD_DATA_FORMAT unless ID is an open captcha
    // answered with its code; the captcha is used up either way.
    void useCaptcha(const std::string &id, const std::string &code);
    // Password reset: the reset key issued for an account (empty if none).
    std::string requestReset(const std::string &username);
    std::string resetKey(const std::string &username) const;
    void setPassword(const std::string &username, const std::string &password);

    static std::string makeUuid();
    // Throw the declared exceptions as the services do.
    [[noreturn]] static void throwUserException(orvane::ovix::ErrorCode::type code, const std::string &detail);
    [[noreturn]] static void throwNotFound(const std::string &item, const std::string &value);

private:
    Account &accountRef(const std::string &username);
    const Account &accountRef(const std::string &username) const;
    int32_t nextUsn(Account &a);

    mutable std::recursive_mutex m_mutex;
    int64_t m_now = 0;
    bool m_renameCreated = false;
    int32_t m_chunkEntriesMax = 0;
    int32_t m_nextId = 1;
    std::map<std::string, Account> m_accounts;
    std::map<std::string, Token> m_tokens;
    int64_t m_tokenLifetime = 24LL * 3600 * 1000;
    std::map<std::string, orvane::ovix::FileInfo> m_files;
    std::vector<std::string> m_fileHosts;
    orvane::ovix::BootstrapInfo m_bootstrap;
    std::string m_bookstore;
    std::string m_appKey;
    std::string m_appSecret;
    int16_t m_versionMajor = 1;
    int16_t m_versionMinor = 0;
    std::map<std::string, bool> m_captchas; // id -> still open
    std::string m_captchaCode = "1234";
    std::map<std::string, std::string> m_resetKeys;
};

#endif // LMTESTSERVICEDATA_H
