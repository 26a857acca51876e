/*
 * Holds the process-wide application key and secret in one function-local static, and every getter
 * and setter takes its mutex, so any thread may read or set them. The setters check non-empty
 * input first: the key through LmSvcUtil::checkAppKey, the secret by length and hex digits. On
 * rejection they log a warning, keep the stored value and return false. Empty input always passes
 * and clears the value.
 */
#include "lmappkey.h"

#include <lmsvce/lmsvcutil.h>

#include <QDebug>

#include <mutex>

namespace {

struct AppKey
{
    std::mutex mutex;
    QString key;
    QByteArray secret;
};

AppKey& appKeyData()
{
    static AppKey data;
    return data;
}

bool isHex(const QByteArray& text)
{
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

} // namespace

bool LmAppKey::setAppKey(const QString& key)
{
    if (!key.isEmpty() && !LmSvcUtil::checkAppKey(key)) {
        qWarning() << "invalid application key:" << key;
        return false;
    }
    AppKey& data = appKeyData();
    std::lock_guard<std::mutex> lock(data.mutex);
    data.key = key;
    return true;
}

QString LmAppKey::appKey()
{
    AppKey& data = appKeyData();
    std::lock_guard<std::mutex> lock(data.mutex);
    return data.key;
}

bool LmAppKey::setAppSecret(const QByteArray& secret)
{
    // Example: 31 hex digits fail the size check, and 32 characters with one 'g' among them fail
    // isHex; the warning shows only the length.
    if (!secret.isEmpty() && (secret.size() != 32 || !isHex(secret))) {
        qWarning() << "invalid application secret (length" << secret.size() << ")";
        return false;
    }
    AppKey& data = appKeyData();
    std::lock_guard<std::mutex> lock(data.mutex);
    data.secret = secret;
    return true;
}

QByteArray LmAppKey::appSecret()
{
    AppKey& data = appKeyData();
    std::lock_guard<std::mutex> lock(data.mutex);
    return data.secret;
}
