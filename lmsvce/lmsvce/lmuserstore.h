#ifndef LMUSERSTORE_H
#define LMUSERSTORE_H

#include "lmsvce_global.h"

#include <QString>

#include "Service_types.h"

// One-line English texts of the remote services' error codes and exceptions.
class LMSVCE_EXPORT LmUserStore
{
public:
    // The code's name; "UNKNOWN" for a value outside the enumeration.
    static QString toString(orvane::ovix::ErrorCode::type code);
    // "UserException: <code name>: <detail>"
    static QString toString(const orvane::ovix::UserException& e);
    // "SystemException: <code name>: <detail>"
    static QString toString(const orvane::ovix::SystemException& e);
    // "NotFoundException: <item>: <value>"
    static QString toString(const orvane::ovix::NotFoundException& e);

private:
    LmUserStore() = delete;
};

#endif // LMUSERSTORE_H
