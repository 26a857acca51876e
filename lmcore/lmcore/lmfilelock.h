#ifndef LMFILELOCK_H
#define LMFILELOCK_H

#include <cerrno>
#include <cstring>
#include <string>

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
// at path, to the owner of the directory that holds it where that is another
// user and this process runs as root (started with sudo in a user's data
// location, it leaves there only what the user can use as their own): 0,
// else why not. The owner is that of the directory the file is found in now
// under its name, not of whatever the path's directories lead to since: a
// link swapped in between does not give root's file elsewhere away, nor a
// file with another name (a hard link).
inline int lmGiveToDirectoryOwner(int fd, const char* path)
{
    if (::geteuid() != 0)
        return 0;
    const char* slash = std::strrchr(path, '/');
    if (!slash || !slash[1])
        return EINVAL;
    const std::string dir = slash == path ? std::string("/") : std::string(path, slash);
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return errno;
    struct stat st, entry, parent;
    int result = 0;
    if (::fstat(fd, &st) != 0 || ::fstat(dirFd, &parent) != 0 || ::fstatat(dirFd, slash + 1, &entry, AT_SYMLINK_NOFOLLOW) != 0)
        result = errno;
    else if (!lmSameFile(st, entry) || (!S_ISDIR(st.st_mode) && st.st_nlink != 1))
        result = EXDEV;
    else if (st.st_uid != parent.st_uid && ::fchown(fd, parent.st_uid, parent.st_gid) != 0)
        result = errno;
    ::close(dirFd);
    return result;
}

// The same for the directory at path, just made.
inline int lmGiveDirectoryToOwner(const char* path)
{
    if (::geteuid() != 0)
        return 0;
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int result = lmGiveToDirectoryOwner(fd, path);
    ::close(fd);
    return result;
}

#endif // LMFILELOCK_H
