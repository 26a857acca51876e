#ifndef LMDATAPROTECT_P_H
#define LMDATAPROTECT_P_H

// Internal: per-user data protection of the remembered passwords.
//
// A 32-byte random key lives in the file "key" of the directory "protect"
// under the application's local data directory (QStandardPaths::
// AppLocalDataLocation); the directory is made with mode 0700, the file with
// 0600. A key file or directory that is not the user's, has group or other
// permission bits, is a symbolic link, or a key file that is not 32 bytes is
// refused with a warning naming the path, and left untouched.
//
// A protected text is Base64 of: version byte 1, a 12-byte random nonce, the
// AES-256-GCM ciphertext of the UTF-8 text and the 16-byte tag, with the
// device id (lmGetDeviceId) as associated data, so that a copy taken to
// another machine or user does not open. An empty text protects to an empty
// text.

#include "lmdata_global.h"

#include <QByteArray>
#include <QString>

class LMDATA_EXPORT LmDataProtect
{
public:
    enum Status {
        Ok,           // done
        NoKey,        // no usable key (missing, refused or unreadable), or no randomness
        NotAuthentic  // the blob is malformed or does not authenticate with this key
    };

    // Protected form of text, or a null string on failure. Creates the key
    // when there is none yet (two processes starting at once get one key).
    static QString protect(const QString& text, Status* status = nullptr);
    // The text again, or a null string on failure. Never creates a key.
    static QString unprotect(const QString& blob, Status* status = nullptr);

    // The same with other associated data in place of the device id.
    static QString protectWith(const QString& text, const QByteArray& associatedData,
                               Status* status = nullptr);
    static QString unprotectWith(const QString& blob, const QByteArray& associatedData,
                                 Status* status = nullptr);

    // Path of the key file (its directory is the one made with mode 0700).
    static QString keyFilePath();

private:
    LmDataProtect() = delete;
};

#endif // LMDATAPROTECT_P_H
