#ifndef LMSVCUTIL_H
#define LMSVCUTIL_H

#include "lmsvce_global.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <string>
#include <vector>

class QAbstractSocket;
namespace google {
namespace protobuf {
class Message;
}
}

// Static helpers of the service client: request and row signs, field
// validators and conversions between service and Qt value forms.
class LMSVCE_EXPORT LmSvcUtil
{
public:
    // --- Frames of the file-transfer and user-session protocols (lmmsgframe.cpp) ---

    // Writes one frame whole; message may be null (empty body). A message
    // with a required field missing, or one whose body does not fit in a
    // frame, is refused: false, nothing written.
    static bool sendMessage(QAbstractSocket* socket, int type,
                            const google::protobuf::Message* message);
    // Reads one frame into buffer (type, then body); returns the frame
    // length, or -1 on failure or when the frame is longer than capacity.
    static int readMessage(QAbstractSocket* socket, char* buffer, int capacity);
    // Writes / reads exactly len bytes, waiting as needed.
    static bool syncWrite(QAbstractSocket* socket, const char* data, int len);
    static bool readData(QAbstractSocket* socket, char* data, int len);

    // --- Signs and digests (MD5; Base64 results are 24 characters, hexadecimal 32) ---

    // Base64 MD5 of data followed by the key's bytes (up to its first NUL).
    static QByteArray makeAppSign(const QByteArray& data, const char* key);
    // Base64 MD5 of the UTF-8 of a, b, c and d back to back, then the key.
    static QByteArray makeAppSign(const char* key, const QString& a, const QString& b,
                                  const QString& c, const QString& d);
    // Row sign: Base64 MD5 of data followed by the salt.
    static QByteArray makeDataSign(const QByteArray& data, const char* salt);

    // Base64 MD5 of the UTF-8 password followed by the password salt.
    static QByteArray encryptedPassword(const QString& password);
    // Hexadecimal MD5 of the UTF-8 password followed by the second password salt.
    static QByteArray saltedPassword(const QString& password);
    // Hexadecimal MD5 of the secret followed by the secret salt.
    static QByteArray saltedAppSecret(const QByteArray& secret);
    // Hexadecimal MD5 of data.
    static QByteArray annotationHash(const QByteArray& data);

    // A new random UUID as 36 lower-case characters (8-4-4-4-12).
    static QByteArray genUuid();
    // Hexadecimal / Base64 MD5 of the braced text of a new random UUID.
    static QByteArray genHexUuid();
    static QByteArray genBase64Uuid();

    // Salts of encryptedPassword, saltedPassword and saltedAppSecret. They are
    // shared with the services that check the results; the defaults are the
    // values the services expect unless configured otherwise. Setting an
    // empty value restores the default.
    static QByteArray passwordSalt();
    static void setPasswordSalt(const QByteArray& salt);
    static QByteArray secondPasswordSalt();
    static void setSecondPasswordSalt(const QByteArray& salt);
    static QByteArray appSecretSalt();
    static void setAppSecretSalt(const QByteArray& salt);

    // --- Field validators (lengths in UTF-16 code units) ---

    // Length within [min, max]; then an empty text passes, a null pattern
    // passes, otherwise the whole text must match the W3C XML Schema 1.1
    // expression.
    static bool checkString(const QString& text, int min, int max, const char* pattern);

    static bool checkUsername(const QString& text);
    static bool checkPassword(const QString& text);
    static bool checkEmail(const QString& text);
    static bool checkAuthToken(const QString& text);
    static bool checkUuid(const QString& text);
    static bool checkHashid(const QString& text);
    static bool checkBookshelfName(const QString& text);
    static bool checkBookTitle(const QString& text);
    static bool checkAnnotationName(const QString& text);
    static bool checkBookFormat(const QString& text);
    static bool checkBookPublisher(const QString& text);
    static bool checkFileFormat(const QString& text);
    static bool checkMd5Hash(const QString& text);

    static bool checkBookDescription(const QString& text);
    static bool checkFileName(const QString& text);
    static bool checkAppKey(const QString& text);
    static bool checkAppSign(const QString& text);

    static bool checkBookAuthors(const QStringList& authors);
    static bool checkFileHosts(const QStringList& hosts);

    // --- Value conversions ---

    // Service times are milliseconds since the epoch (UTC); 0 means no time.
    static QDateTime datetimeFromMSecs(qint64 msecs);
    static qint64 msecsFromDateTime(const QDateTime& time);
    // A database date-time; a value stored without zone is read as UTC.
    static QDateTime datetimeFromPsql(const QVariant& value);

    // Splits "host", "host:port", "[v6addr]" or "[v6addr]:port" (an IPv6
    // address may also be given bare, without a port). The port variable is
    // set only when the address names a port (1 to 65535), so callers preset
    // their default. An address that cannot be parsed (bad or out-of-range
    // port, empty host, unbalanced brackets) gives a null host and leaves the
    // port untouched; an empty address gives an empty host.
    static QString parseHostPort(const QString& address, int* port);

    // An empty list gives a null string.
    static QString joinStringList(const QStringList& list, const QString& separator);
    // An empty text gives an empty list; empty parts are kept.
    static QStringList splitStringList(const QString& text, const QString& separator);
    // Lines of text <-> list (leading empty entries are not kept).
    static QStringList stringListFromArray(const QString& text);
    static QString arrayFromStringList(const QStringList& list);
    // Lists of UTF-8 byte strings as the service structures carry them.
    static QStringList stringListFromStd(const std::vector<std::string>& list);
    static std::vector<std::string> stdFromStringList(const QStringList& list);

private:
    LmSvcUtil() = delete;
};

#endif // LMSVCUTIL_H
