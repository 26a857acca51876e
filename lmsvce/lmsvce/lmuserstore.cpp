/*
 * Turns the remote services' error codes and exceptions into one-line texts. Each exception's text
 * joins its type name with two parts: the error code's name and its detail, or for
 * NotFoundException its item and value. field reads an unset optional part as empty text, so the
 * separators stay even when nothing follows them.
 */
#include "lmuserstore.h"

namespace {

// An unset optional field reads as empty text.
QString field(bool isSet, const std::string& value)
{
    // For example, a UserException with errorCode INVALID_AUTH and detail unset gives
    // "UserException: INVALID_AUTH: ".
    return isSet ? QString::fromStdString(value) : QString();
}

} // namespace

QString LmUserStore::toString(orvane::ovix::ErrorCode::type code)
{
    using orvane::ovix::ErrorCode;
    switch (code) {
    case ErrorCode::UNKNOWN:
        return QStringLiteral("UNKNOWN");
    case ErrorCode::BAD_DATA_FORMAT:
        return QStringLiteral("BAD_DATA_FORMAT");
    case ErrorCode::PERMISSION_DENIED:
        return QStringLiteral("PERMISSION_DENIED");
    case ErrorCode::DATA_REQUIRED:
        return QStringLiteral("DATA_REQUIRED");
    case ErrorCode::DATA_CONFLICT:
        return QStringLiteral("DATA_CONFLICT");
    case ErrorCode::INVALID_AUTH:
        return QStringLiteral("INVALID_AUTH");
    case ErrorCode::LIMIT_REACHED:
        return QStringLiteral("LIMIT_REACHED");
    case ErrorCode::AUTH_EXPIRED:
        return QStringLiteral("AUTH_EXPIRED");
    case ErrorCode::INTERNAL_ERROR:
        return QStringLiteral("INTERNAL_ERROR");
    }
    // Reached for a value that matches no case, such as an out-of-range integer cast to the
    // enumeration.
    return QStringLiteral("UNKNOWN");
}

QString LmUserStore::toString(const orvane::ovix::UserException& e)
{
    return QStringLiteral("UserException: ") + toString(e.errorCode) + QStringLiteral(": ")
        + field(e.__isset.detail, e.detail);
}

QString LmUserStore::toString(const orvane::ovix::SystemException& e)
{
    return QStringLiteral("SystemException: ") + toString(e.errorCode) + QStringLiteral(": ")
        + field(e.__isset.detail, e.detail);
}

QString LmUserStore::toString(const orvane::ovix::NotFoundException& e)
{
    // Both parts are optional, so one with neither set reads "NotFoundException: : ".
    return QStringLiteral("NotFoundException: ") + field(e.__isset.item, e.item) + QStringLiteral(": ")
        + field(e.__isset.value, e.value);
}
