#ifndef LMUPDATELOCK_H
#define LMUPDATELOCK_H

#include <cerrno>

#include <sys/file.h>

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

#endif // LMUPDATELOCK_H
