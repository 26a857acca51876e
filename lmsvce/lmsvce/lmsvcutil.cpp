/*
 * Implements the static helpers of LmSvcUtil: MD5-based signs and salted digests, length and
 * pattern validators for service fields, and conversions between service and Qt value forms. The
 * three salts live in one lazily built object behind a read-write lock, so they may be read from
 * any thread while a setter replaces one; the setters keep the value up to its first NUL and never
 * leave a salt empty. The validators take their limits and patterns from the shared service
 * constants through limits(). Address parsing goes through splitHostPort, which returns a null
 * host whenever any part is malformed, and parseHostPort then logs that case.
 */
#include "lmsvcutil.h"

#include <lmcore/lmcoreutil.h>

#include "Service_constants.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QHostAddress>
#include <QReadWriteLock>
#include <QRegExp>
#include <QUuid>

#include <cstring>

namespace {

// Defaults of the library's salts (24 lower-case hexadecimal characters each).
const char kDefaultPasswordSalt[] = "7c11543038cf6489f383453a";
const char kDefaultSecondPasswordSalt[] = "d2ef6221327e078a3ab600b3";
const char kDefaultAppSecretSalt[] = "4ae5765dc1507cded06a8e49";

// Holds the salt values and their lock together; each member starts at the library default until a
// setter replaces it.
struct Salts
{
    QReadWriteLock lock;
    QByteArray password = kDefaultPasswordSalt;
    QByteArray secondPassword = kDefaultSecondPasswordSalt;
    QByteArray appSecret = kDefaultAppSecretSalt;
};

Salts& salts()
{
    // A function-local static is built on first use, and that first construction is thread-safe in
    // C++11.
    static Salts s;
    return s;
}

// Takes a pointer to a member so the three salts share one locked read; the salt is returned by
// value, so callers keep a stable copy after the lock is released.
QByteArray readSalt(QByteArray Salts::*member)
{
    Salts& s = salts();
    QReadLocker locker(&s.lock);
    return s.*member;
}

void writeSalt(QByteArray Salts::*member, const QByteArray& value, const char* fallback)
{
    Salts& s = salts();
    QWriteLocker locker(&s.lock);
    // A salt is used up to its first NUL, as the C-string form always was.
    const int nul = value.indexOf('\0');
    // For example, "ab\0cd" is stored as "ab", and a value that begins with NUL ends up empty and
    // falls back to the default.
    QByteArray v = nul >= 0 ? value.left(nul) : value;
    s.*member = v.isEmpty() ? QByteArray(fallback) : v;
}

void addKey(QCryptographicHash& hash, const char* key)
{
    // A null key adds nothing, so the digest is then taken over the data alone.
    if (key)
        hash.addData(key, int(std::strlen(key)));
}

void addUtf8(QCryptographicHash& hash, const QString& text)
{
    // Empty strings add no bytes, so "a"+"" and ""+"a" give the same digest.
    if (!text.isEmpty())
        hash.addData(text.toUtf8());
}

QByteArray md5Base64(const QByteArray& data, const char* key)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    hash.addData(data);
    addKey(hash, key);
    // A 16-byte MD5 encodes to 24 Base64 characters; the hex form in md5Hex has 32.
    return hash.result().toBase64();
}

QByteArray md5Hex(const QByteArray& data, const QByteArray& salt)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    hash.addData(data);
    hash.addData(salt);
    return hash.result().toHex();
}

// Port text as a decimal integer naming 1..65535.
bool parsePort(const QString& text, int* port)
{
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    // Both "0" and "65536" are rejected, and so is text that is not a decimal number.
    if (!ok || value < 1 || value > 65535)
        return false;
    *port = value;
    return true;
}

bool isIPv6Literal(const QString& text)
{
    QHostAddress addr;
    // Only a literal that parses as IPv6 passes; an IPv4 address or a host name fails.
    return addr.setAddress(text) && addr.protocol() == QAbstractSocket::IPv6Protocol;
}

// Host of the address (null when it cannot be parsed); *parsedPort is set
// when the address names a valid port.
QString splitHostPort(const QString& address, int* parsedPort)
{
    QString host;

    if (address.startsWith(QLatin1Char('['))) {
        const int close = address.indexOf(QLatin1Char(']'));
        if (close < 0)
            return QString();
        // For "[::1]:8080" the host is "::1"; "[]" gives an empty host, which fails the IPv6
        // check.
        host = address.mid(1, close - 1);
        if (!isIPv6Literal(host))
            return QString();
        const QString rest = address.mid(close + 1);
        if (!rest.isEmpty()) {
            // After the bracket, only nothing or ":port" may follow; "[::1]x" and "[::1]:" both
            // fail.
            if (!rest.startsWith(QLatin1Char(':')) || !parsePort(rest.mid(1), parsedPort))
                return QString();
        }
    } else {
        const int colon = address.indexOf(QLatin1Char(':'));
        if (colon < 0) {
            // No colon: the whole address is the host, and the port is left unset.
            host = address;
        } else if (address.indexOf(QLatin1Char(':'), colon + 1) >= 0) {
            // More than one colon: only a bare IPv6 address, without port.
            if (!isIPv6Literal(address))
                return QString();
            host = address;
        } else {
            // For "host:80" the host is "host"; ":80" gives an empty host, which parseHostPort
            // rejects.
            host = address.left(colon);
            if (!parsePort(address.mid(colon + 1), parsedPort))
                return QString();
        }
    }

    return host;
}

} // namespace

// ---------------------------------------------------------------------------
// Signs and digests

QByteArray LmSvcUtil::makeAppSign(const QByteArray& data, const char* key)
{
    return md5Base64(data, key);
}

// Empty parts add no bytes, so the sign depends only on the concatenated non-empty texts followed
// by the key.
QByteArray LmSvcUtil::makeAppSign(const char* key, const QString& a, const QString& b,
                                  const QString& c, const QString& d)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    addUtf8(hash, a);
    addUtf8(hash, b);
    addUtf8(hash, c);
    addUtf8(hash, d);
    addKey(hash, key);
    return hash.result().toBase64();
}

QByteArray LmSvcUtil::makeDataSign(const QByteArray& data, const char* salt)
{
    return md5Base64(data, salt);
}

QByteArray LmSvcUtil::encryptedPassword(const QString& password)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    addUtf8(hash, password);
    // The salt is read under the lock at each call, so a concurrent setter affects only later
    // calls.
    hash.addData(readSalt(&Salts::password));
    return hash.result().toBase64();
}

QByteArray LmSvcUtil::saltedPassword(const QString& password)
{
    return md5Hex(password.toUtf8(), readSalt(&Salts::secondPassword));
}

QByteArray LmSvcUtil::saltedAppSecret(const QByteArray& secret)
{
    return md5Hex(secret, readSalt(&Salts::appSecret));
}

QByteArray LmSvcUtil::annotationHash(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
}

QByteArray LmSvcUtil::genUuid()
{
    return lmUuidToString(QUuid::createUuid());
}

QByteArray LmSvcUtil::genHexUuid()
{
    // The UUID's text, not its 16 raw bytes, is hashed; the result is 32 hex characters.
    return QCryptographicHash::hash(QUuid::createUuid().toByteArray(), QCryptographicHash::Md5).toHex();
}

QByteArray LmSvcUtil::genBase64Uuid()
{
    return QCryptographicHash::hash(QUuid::createUuid().toByteArray(), QCryptographicHash::Md5)
        .toBase64();
}

QByteArray LmSvcUtil::passwordSalt()
{
    return readSalt(&Salts::password);
}

void LmSvcUtil::setPasswordSalt(const QByteArray& salt)
{
    // The default is passed so that an empty value restores it.
    writeSalt(&Salts::password, salt, kDefaultPasswordSalt);
}

QByteArray LmSvcUtil::secondPasswordSalt()
{
    return readSalt(&Salts::secondPassword);
}

void LmSvcUtil::setSecondPasswordSalt(const QByteArray& salt)
{
    writeSalt(&Salts::secondPassword, salt, kDefaultSecondPasswordSalt);
}

QByteArray LmSvcUtil::appSecretSalt()
{
    return readSalt(&Salts::appSecret);
}

void LmSvcUtil::setAppSecretSalt(const QByteArray& salt)
{
    writeSalt(&Salts::appSecret, salt, kDefaultAppSecretSalt);
}

// ---------------------------------------------------------------------------
// Field validators

bool LmSvcUtil::checkString(const QString& text, int min, int max, const char* pattern)
{
    const int len = text.length();
    // The length check comes first, so an empty text passes only when min is 0 or less.
    if (len < min || len > max)
        return false;
    if (text.isEmpty() || !pattern)
        return true;
    // The pattern is compiled at each call; an invalid pattern would make exactMatch fail, so the
    // text is rejected.
    QRegExp re(QString::fromUtf8(pattern), Qt::CaseSensitive, QRegExp::W3CXmlSchema11);
    return re.exactMatch(text);
}

namespace {

const orvane::ovix::ServiceConstants& limits()
{
    // Every validator reads its limits from this one shared constants object.
    return orvane::ovix::g_Service_constants;
}

} // namespace

bool LmSvcUtil::checkUsername(const QString& text)
{
    return checkString(text, limits().USERNAME_LENGTH_MIN, limits().USERNAME_LENGTH_MAX,
                       limits().USERNAME_PATTERN.c_str());
}

bool LmSvcUtil::checkPassword(const QString& text)
{
    return checkString(text, limits().PASSWORD_LENGTH_MIN, limits().PASSWORD_LENGTH_MAX,
                       limits().PASSWORD_PATTERN.c_str());
}

bool LmSvcUtil::checkEmail(const QString& text)
{
    return checkString(text, limits().EMAIL_LENGTH_MIN, limits().EMAIL_LENGTH_MAX,
                       limits().EMAIL_PATTERN.c_str());
}

bool LmSvcUtil::checkAuthToken(const QString& text)
{
    return checkString(text, limits().AUTH_TOKEN_LENGTH_MIN, limits().AUTH_TOKEN_LENGTH_MAX,
                       limits().AUTH_TOKEN_PATTERN.c_str());
}

bool LmSvcUtil::checkUuid(const QString& text)
{
    return checkString(text, limits().UUID_LENGTH_MIN, limits().UUID_LENGTH_MAX,
                       limits().UUID_PATTERN.c_str());
}

bool LmSvcUtil::checkHashid(const QString& text)
{
    return checkString(text, limits().HASHID_LENGTH_MIN, limits().HASHID_LENGTH_MAX,
                       limits().HASHID_PATTERN.c_str());
}

bool LmSvcUtil::checkBookshelfName(const QString& text)
{
    return checkString(text, limits().BOOKSHELF_NAME_LENGTH_MIN, limits().BOOKSHELF_NAME_LENGTH_MAX,
                       limits().BOOKSHELF_NAME_PATTERN.c_str());
}

bool LmSvcUtil::checkBookTitle(const QString& text)
{
    return checkString(text, limits().BOOK_TITLE_LENGTH_MIN, limits().BOOK_TITLE_LENGTH_MAX,
                       limits().BOOK_TITLE_PATTERN.c_str());
}

bool LmSvcUtil::checkAnnotationName(const QString& text)
{
    return checkString(text, limits().ANNOTATION_NAME_LENGTH_MIN, limits().ANNOTATION_NAME_LENGTH_MAX,
                       limits().ANNOTATION_NAME_PATTERN.c_str());
}

bool LmSvcUtil::checkBookFormat(const QString& text)
{
    return checkString(text, limits().BOOK_FORMAT_LENGTH_MIN, limits().BOOK_FORMAT_LENGTH_MAX,
                       limits().BOOK_FORMAT_PATTERN.c_str());
}

bool LmSvcUtil::checkBookPublisher(const QString& text)
{
    return checkString(text, limits().BOOK_PUBLISHER_LENGTH_MIN, limits().BOOK_PUBLISHER_LENGTH_MAX,
                       limits().BOOK_PUBLISHER_PATTERN.c_str());
}

bool LmSvcUtil::checkFileFormat(const QString& text)
{
    return checkString(text, limits().FILE_FORMAT_LENGTH_MIN, limits().FILE_FORMAT_LENGTH_MAX,
                       limits().FILE_FORMAT_PATTERN.c_str());
}

bool LmSvcUtil::checkBookDescription(const QString& text)
{
    const int len = text.length();
    return len >= limits().BOOK_DESCRIPTION_LENGTH_MIN && len <= limits().BOOK_DESCRIPTION_LENGTH_MAX;
}

bool LmSvcUtil::checkFileName(const QString& text)
{
    const int len = text.length();
    return len >= limits().FILE_NAME_LENGTH_MIN && len <= limits().FILE_NAME_LENGTH_MAX;
}

bool LmSvcUtil::checkBookAuthors(const QStringList& authors)
{
    // Each author gets the same per-author checks; an empty list passes.
    if (authors.size() > limits().BOOK_AUTHORS_COUNT_MAX)
        return false;
    for (const QString& author : authors) {
        if (!checkString(author, limits().BOOK_AUTHOR_LENGTH_MIN, limits().BOOK_AUTHOR_LENGTH_MAX,
                         limits().BOOK_AUTHOR_PATTERN.c_str()))
            return false;
    }
    return true;
}

bool LmSvcUtil::checkFileHosts(const QStringList& hosts)
{
    if (hosts.size() > limits().FILE_HOSTS_COUNT_MAX)
        return false;
    for (const QString& host : hosts) {
        const int len = host.length();
        // Hosts are only length-checked; no pattern is applied.
        if (len < limits().FILE_HOST_LENGTH_MIN || len > limits().FILE_HOST_LENGTH_MAX)
            return false;
    }
    return true;
}

bool LmSvcUtil::checkMd5Hash(const QString& text)
{
    // The length check alone already requires exactly 32 characters before the pattern is tried.
    return checkString(text, 32, 32, "^[0-9a-f]{32}$");
}

bool LmSvcUtil::checkAppKey(const QString& text)
{
    return text.length() == 36;
}

bool LmSvcUtil::checkAppSign(const QString& text)
{
    // 24 is the length of a Base64 MD5, the form makeAppSign returns.
    return text.length() == 24;
}

// ---------------------------------------------------------------------------
// Value conversions

QDateTime LmSvcUtil::datetimeFromMSecs(qint64 msecs)
{
    // 0 maps to an invalid QDateTime and msecsFromDateTime maps it back to 0, so "no time"
    // survives the round trip.
    if (msecs == 0)
        return QDateTime();
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
}

qint64 LmSvcUtil::msecsFromDateTime(const QDateTime& time)
{
    if (!time.isValid())
        return 0;
    return time.toMSecsSinceEpoch();
}

QDateTime LmSvcUtil::datetimeFromPsql(const QVariant& value)
{
    QDateTime time = value.toDateTime();
    if (!time.isValid())
        return time;
    // A value without zone keeps its fields and is read as UTC; one that
    // names its zone or offset keeps its moment.
    if (time.timeSpec() == Qt::LocalTime)
        time.setTimeSpec(Qt::UTC);
    else
        time = time.toUTC();
    return time;
}

QString LmSvcUtil::parseHostPort(const QString& address, int* port)
{
    if (address.isEmpty())
        return address;
    // The preset of -1 lets the next check tell "no port given" apart from a parsed port.
    int parsedPort = -1;
    const QString host = splitHostPort(address, &parsedPort);
    // A null host from splitHostPort marks a parse failure, as does an empty one such as from
    // ":80".
    if (host.isEmpty()) {
        qWarning() << "invalid service address:" << address;
        return QString();
    }
    if (parsedPort > 0 && port)
        *port = parsedPort;
    return host;
}

QString LmSvcUtil::joinStringList(const QStringList& list, const QString& separator)
{
    if (list.isEmpty())
        return QString();
    return list.join(separator);
}

QStringList LmSvcUtil::splitStringList(const QString& text, const QString& separator)
{
    // QString::split would turn an empty text into one empty entry; here it gives no entries at
    // all.
    if (text.isEmpty())
        return QStringList();
    // For example, "a,,b" split on "," gives "a", "", "b".
    return text.split(separator, Qt::KeepEmptyParts, Qt::CaseSensitive);
}

QStringList LmSvcUtil::stringListFromArray(const QString& text)
{
    return splitStringList(text, QStringLiteral("\n"));
}

QString LmSvcUtil::arrayFromStringList(const QStringList& list)
{
    QString text;
    for (const QString& entry : list) {
        // The separator is added only after non-empty text, so ["", "a"] gives "a" and ["a", "",
        // "b"] gives "a\n\nb".
        if (!text.isEmpty())
            text += QLatin1Char('\n');
        text += entry;
    }
    return text;
}

QStringList LmSvcUtil::stringListFromStd(const std::vector<std::string>& list)
{
    QStringList result;
    result.reserve(int(list.size()));
    for (const std::string& s : list)
        result.append(QString::fromUtf8(s.c_str(), int(std::strlen(s.c_str()))));
    return result;
}

std::vector<std::string> LmSvcUtil::stdFromStringList(const QStringList& list)
{
    std::vector<std::string> result;
    result.reserve(size_t(list.size()));
    for (const QString& entry : list)
        result.push_back(entry.toStdString());
    return result;
}
