#ifndef LMFILELOCK_H
#define LMFILELOCK_H

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Gives the file or directory open as fd, which this process has just made
// in the directory dir, to dir's owner where that is another user and this
// process runs as root (started with sudo in a user's data location, it
// leaves there only what the user can use as their own): 0, else why not.
inline int lmGiveToDirectoryOwner(int fd, const char* dir)
{
    struct stat st, parent;
    if (::geteuid() != 0)
        return 0;
    if (::fstat(fd, &st) != 0 || ::stat(dir, &parent) != 0)
        return errno;
    return st.st_uid == parent.st_uid || ::fchown(fd, parent.st_uid, parent.st_gid) == 0 ? 0 : errno;
}

// The same for the directory path, just made in dir.
inline int lmGiveDirectoryToOwner(const char* path, const char* dir)
{
    if (::geteuid() != 0)
        return 0;
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int result = lmGiveToDirectoryOwner(fd, dir);
    ::close(fd);
    return result;
}

#endif // LMFILELOCK_H
