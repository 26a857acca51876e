#ifndef LMFILELOCK_H
#define LMFILELOCK_H

#include <cerrno>

#include <sys/file.h>
#include <sys/stat.h>

// Takes an exclusive lock on the open file fd without waiting: 0 once held,
// EWOULDBLOCK while another holds it, another error number where the file
// system cannot lock.
inline int lmTryLockFile(int fd)
{
    int result;
    while ((result = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    return result == 0 ? 0 : errno;
}

// The two describe one file.
inline bool lmSameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

#endif // LMFILELOCK_H
