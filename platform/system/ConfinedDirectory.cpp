/*
 * Opens a folder below a base one component at a time, refusing links and mount points on the way,
 * then reads files in it, moves it into the base or removes it with its contents. open() keeps
 * descriptors of the base, the parent and the folder, with the folder's name, device and inode.
 * Later calls start from these descriptors instead of resolving the whole path again. A name can
 * come to stand for another folder, so moveIntoBase and removeRecursively compare device and inode
 * before they move or remove the name. Failures give false or nothing, with a reason for a caller
 * that asked for one.
 */
#include "platform/system/ConfinedDirectory.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace platform {

namespace {

// Each level of removeContents keeps a descriptor open and uses stack, so the depth is bounded.
// The top folder is level 0: level 256 is still emptied, level 257 is refused.
constexpr int kMaxRemovalDepth = 256;

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Accepts only what the kernel will take as one entry of a folder. A "/" would make it a path,
// ".." would lead upwards, and a zero character would end the name early: "a", zero, "b" would be
// opened as "a".
bool isPlainName(const QString &component)
{
    return !component.isEmpty() && component != QLatin1String(".") && component != QLatin1String("..") &&
           !component.contains(QLatin1Char('/')) && !component.contains(QChar(0));
}

// Opens the folder `name` in `dirFd` without following a link and without entering a mount (a bind mount of a
// folder of the same file system has the same device number, so only the kernel's own check can tell); -1 with
// the reason otherwise.
int openFolderAt(int dirFd, const QByteArray &name, const QString &shown, QString *reason)
{
    struct stat info {};
    // This look at the entry gives a precise reason. The entry may be exchanged before the open
    // below, so that call refuses links and non-folders again by its own flags.
    if (::fstatat(dirFd, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        *reason = QStringLiteral("%1: %2").arg(shown, errnoText(errno));
        return -1;
    }
    if (S_ISLNK(info.st_mode)) {
        *reason = QStringLiteral("%1 is a symbolic link").arg(shown);
        return -1;
    }
    if (!S_ISDIR(info.st_mode)) {
        *reason = QStringLiteral("%1 is not a folder").arg(shown);
        return -1;
    }
    struct open_how how {};
    // Opened for reading and not just as a place to start from, because namesIn lists the folder
    // through a copy of this descriptor. Each folder on the way must therefore be readable.
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    long fd = -1;
    // With RESOLVE_BENEATH the kernel may answer EAGAIN when a rename or mount elsewhere disturbs
    // the lookup. That and an interrupted call are tried again, eight attempts in all; any other
    // error ends the loop at once.
    for (int attempt = 0; attempt < 8; ++attempt) {
        fd = ::syscall(SYS_openat2, dirFd, name.constData(), &how, sizeof how);
        if (fd >= 0 || (errno != EINTR && errno != EAGAIN))
            break;
    }
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP)
            *reason = QStringLiteral("%1 is a symbolic link").arg(shown);
        else if (error == EXDEV)
            *reason = QStringLiteral("%1 is a mount point").arg(shown);
        else
            *reason = QStringLiteral("%1: %2").arg(shown, errnoText(error));
        return -1;
    }
    return int(fd);
}

// The names in an open folder, read whole before anything in it changes.
bool namesIn(int dirFd, std::vector<QByteArray> &names, QString *reason)
{
    // closedir also closes the descriptor that fdopendir was given, so it gets a copy and dirFd
    // stays open for the caller. Copies share one read position, hence the rewind: without it a
    // second listing would begin where the first one stopped.
    const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        *reason = errnoText(errno);
        return false;
    }
    DIR *dir = ::fdopendir(copy);
    if (!dir) {
        *reason = errnoText(errno);
        ::close(copy);
        return false;
    }
    ::rewinddir(dir);
    // readdir returns null at the end and on failure alike, and only errno tells them apart. It is
    // cleared before the loop and saved before closedir can change it.
    errno = 0;
    while (const dirent *entry = ::readdir(dir)) {
        const char *name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        names.emplace_back(name);
    }
    const int readError = errno;
    ::closedir(dir);
    if (readError != 0) {
        *reason = errnoText(readError);
        return false;
    }
    return true;
}

// Empties an open folder depth first: each child folder is opened, emptied by recursion, closed
// and then removed by name. The first failure ends it, and what was removed by then stays removed.
bool removeContents(int dirFd, dev_t device, int depth, QString *reason)
{
    if (depth > kMaxRemovalDepth) {
        *reason = QStringLiteral("folders nested too deeply");
        return false;
    }
    std::vector<QByteArray> names;
    if (!namesIn(dirFd, names, reason))
        return false;
    for (const QByteArray &name : names) {
        struct stat info {};
        if (::fstatat(dirFd, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that is already gone is as good as removed.
            if (errno == ENOENT)
                continue;
            *reason = QStringLiteral("%1: %2").arg(QFile::decodeName(name), errnoText(errno));
            return false;
        }
        if (S_ISDIR(info.st_mode)) {
            // device is that of the top folder at every level. This refuses another file system; a
            // mount of a folder from the same one passes here and is refused by openFolderAt.
            if (info.st_dev != device) {
                *reason = QStringLiteral("%1 is on another file system").arg(QFile::decodeName(name));
                return false;
            }
            const int child = openFolderAt(dirFd, name, QFile::decodeName(name), reason);
            if (child < 0)
                return false;
            const bool emptied = removeContents(child, device, depth + 1, reason);
            ::close(child);
            if (!emptied)
                return false;
            // AT_REMOVEDIR works only on an empty folder, so an entry created there after the
            // listing makes this fail instead of being lost.
            if (::unlinkat(dirFd, name.constData(), AT_REMOVEDIR) != 0) {
                *reason = QStringLiteral("%1: %2").arg(QFile::decodeName(name), errnoText(errno));
                return false;
            }
        } else if (::unlinkat(dirFd, name.constData(), 0) != 0 && errno != ENOENT) {
            *reason = QStringLiteral("%1: %2").arg(QFile::decodeName(name), errnoText(errno));
            return false;
        }
    }
    return true;
}

} // namespace

std::optional<ConfinedDirectory> ConfinedDirectory::open(const QString &base, const QStringList &components, QString *reason)
{
    QString scratch;
    // why is the caller's string or a scratch one, so the code below can write a reason without
    // testing the pointer.
    QString &why = reason ? *reason : scratch;
    if (components.isEmpty()) {
        why = QStringLiteral("no folder below %1").arg(base);
        return std::nullopt;
    }
    // All names are checked before anything is opened.
    for (const QString &component : components) {
        if (!isPlainName(component)) {
            why = QStringLiteral("\"%1\" is not a plain name").arg(component);
            return std::nullopt;
        }
    }
    // The base is taken as given: links in its path are followed, unlike those in the components
    // below it.
    int fd = ::open(QFile::encodeName(base).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        why = QStringLiteral("%1: %2").arg(base, errnoText(errno));
        return std::nullopt;
    }
    ConfinedDirectory folder;
    // The base needs a descriptor of its own, since fd moves down the path and is closed at each
    // step. On an early return the destructor of folder closes what it holds by then.
    folder.m_baseFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (folder.m_baseFd < 0) {
        why = QStringLiteral("%1: %2").arg(base, errnoText(errno));
        ::close(fd);
        return std::nullopt;
    }
    QString shown = base;
    // Leaves out the last component, so that its parent is still open afterwards. For a, b, c it
    // opens a, then b in a, and c is opened below from b. With a single component it does not run,
    // and the parent is the base.
    for (qsizetype i = 0; i + 1 < components.size(); ++i) {
        shown += QLatin1Char('/') + components[i];
        const int next = openFolderAt(fd, QFile::encodeName(components[i]), shown, &why);
        ::close(fd);
        if (next < 0)
            return std::nullopt;
        fd = next;
    }
    // From here folder owns fd, so the returns below must not close it themselves.
    folder.m_parentFd = fd;
    folder.m_name = QFile::encodeName(components.last());
    shown += QLatin1Char('/') + components.last();
    folder.m_fd = openFolderAt(fd, folder.m_name, shown, &why);
    if (folder.m_fd < 0)
        return std::nullopt;
    struct stat info {};
    // Device and inode are read from the open descriptor and not by name, so they belong to the
    // very folder that was opened.
    if (::fstat(folder.m_fd, &info) != 0) {
        why = QStringLiteral("%1: %2").arg(shown, errnoText(errno));
        return std::nullopt;
    }
    folder.m_device = info.st_dev;
    folder.m_inode = info.st_ino;
    return folder;
}

// The descriptors left in other become -1, so its destructor closes nothing and each descriptor
// keeps one owner.
ConfinedDirectory::ConfinedDirectory(ConfinedDirectory &&other) noexcept
    : m_baseFd(std::exchange(other.m_baseFd, -1)), m_parentFd(std::exchange(other.m_parentFd, -1)), m_fd(std::exchange(other.m_fd, -1)),
      m_name(std::move(other.m_name)), m_device(other.m_device), m_inode(other.m_inode)
{
}

ConfinedDirectory &ConfinedDirectory::operator=(ConfinedDirectory &&other) noexcept
{
    // Without this test a move onto itself would close the descriptors it is about to take.
    if (this != &other) {
        close();
        m_baseFd = std::exchange(other.m_baseFd, -1);
        m_parentFd = std::exchange(other.m_parentFd, -1);
        m_fd = std::exchange(other.m_fd, -1);
        m_name = std::move(other.m_name);
        m_device = other.m_device;
        m_inode = other.m_inode;
    }
    return *this;
}

ConfinedDirectory::~ConfinedDirectory()
{
    close();
}

void ConfinedDirectory::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_parentFd >= 0)
        ::close(m_parentFd);
    if (m_baseFd >= 0)
        ::close(m_baseFd);
    // Marks all three as closed, so the destructor can run after an earlier close() without
    // closing a number that may by then belong to another file.
    m_fd = m_parentFd = m_baseFd = -1;
}

std::optional<QByteArray> ConfinedDirectory::readFile(const QStringList &components, qint64 maxBytes, QString *reason) const
{
    QString scratch;
    QString &why = reason ? *reason : scratch;
    if (m_fd < 0 || components.isEmpty()) {
        why = QStringLiteral("no file named");
        return std::nullopt;
    }
    for (const QString &component : components) {
        if (!isPlainName(component)) {
            why = QStringLiteral("\"%1\" is not a plain name").arg(component);
            return std::nullopt;
        }
    }
    // The loop closes dirFd at each step, so it starts from a copy and m_fd stays open for later
    // calls.
    int dirFd = ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
    if (dirFd < 0) {
        why = errnoText(errno);
        return std::nullopt;
    }
    QString shown;
    for (qsizetype i = 0; i + 1 < components.size(); ++i) {
        shown += (i ? QStringLiteral("/") : QString()) + components[i];
        const int next = openFolderAt(dirFd, QFile::encodeName(components[i]), shown, &why);
        ::close(dirFd);
        if (next < 0)
            return std::nullopt;
        dirFd = next;
    }
    shown = components.join(QLatin1Char('/'));
    // Neither a link nor a mount point (a file bound there from another folder or file system).
    struct open_how how {};
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO, and O_NOCTTY
    // keeps a terminal from becoming the process's controlling one. The test for a regular file
    // then turns both away.
    how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    const QByteArray last = QFile::encodeName(components.last());
    long opened = -1;
    for (int attempt = 0; attempt < 8; ++attempt) {
        opened = ::syscall(SYS_openat2, dirFd, last.constData(), &how, sizeof how);
        if (opened >= 0 || (errno != EINTR && errno != EAGAIN))
            break;
    }
    const int fd = int(opened);
    // Saved first, as the close below may change errno.
    const int openError = errno;
    ::close(dirFd);
    if (fd < 0) {
        why = QStringLiteral("%1: %2").arg(shown, openError == ELOOP ? QStringLiteral("is a symbolic link")
                                                  : openError == EXDEV ? QStringLiteral("is a mount point")
                                                                       : errnoText(openError));
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        why = QStringLiteral("%1 is not a regular file").arg(shown);
        ::close(fd);
        return std::nullopt;
    }
    // Refuses a large file before reading it. The loop counts again, because the file may grow
    // meanwhile and the size reported for some files is 0.
    if (info.st_size > maxBytes) {
        why = QStringLiteral("%1 is too large").arg(shown);
        ::close(fd);
        return std::nullopt;
    }
    QByteArray data;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            why = QStringLiteral("%1: %2").arg(shown, errnoText(errno));
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0)
            break;
        // Tested before appending, so data never exceeds maxBytes. With a limit of 20000, reads of
        // 16384 and 3616 bytes are accepted, and one byte more is refused.
        if (data.size() + got > maxBytes) {
            why = QStringLiteral("%1 is too large").arg(shown);
            ::close(fd);
            return std::nullopt;
        }
        data.append(buffer, got);
    }
    ::close(fd);
    return data;
}

bool ConfinedDirectory::moveIntoBase(const QString &name, QString *reason)
{
    QString scratch;
    QString &why = reason ? *reason : scratch;
    if (m_fd < 0 || m_baseFd < 0) {
        why = QStringLiteral("no folder");
        return false;
    }
    if (!isPlainName(name)) {
        why = QStringLiteral("\"%1\" is not a plain name").arg(name);
        return false;
    }
    // Whether the entry is still the folder that open() found. A link in its place is not followed
    // and so does not match.
    const auto isOurs = [this](int dirFd, const QByteArray &entry) {
        struct stat info {};
        return ::fstatat(dirFd, entry.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode) &&
               quint64(info.st_dev) == m_device && quint64(info.st_ino) == m_inode;
    };
    if (!isOurs(m_parentFd, m_name)) {
        why = QStringLiteral("%1 was replaced before it could be moved").arg(QFile::decodeName(m_name));
        return false;
    }
    const QByteArray target = QFile::encodeName(name);
    // RENAME_NOREPLACE makes the move fail when the target name is taken, where a plain rename
    // would replace an empty folder of that name.
    if (::renameat2(m_parentFd, m_name.constData(), m_baseFd, target.constData(), RENAME_NOREPLACE) != 0) {
        why = QStringLiteral("%1: %2").arg(QFile::decodeName(m_name), errnoText(errno));
        return false;
    }
    if (!isOurs(m_baseFd, target)) {
        // Something took the folder's place between the check and the move: put it back.
        ::renameat2(m_baseFd, target.constData(), m_parentFd, m_name.constData(), RENAME_NOREPLACE);
        why = QStringLiteral("%1 was replaced while it was being moved").arg(QFile::decodeName(m_name));
        return false;
    }
    // The base is now the parent too. It gets a second descriptor, because close() closes
    // m_parentFd and m_baseFd separately.
    const int parent = ::fcntl(m_baseFd, F_DUPFD_CLOEXEC, 0);
    if (parent < 0) {
        why = errnoText(errno);
        return false;
    }
    ::close(m_parentFd);
    m_parentFd = parent;
    // Changes together with m_parentFd, so that a later removeRecursively finds the folder at its
    // new place. m_fd needs no change: a descriptor stays with its folder through a rename.
    m_name = target;
    return true;
}

bool ConfinedDirectory::removeRecursively(QString *reason)
{
    QString scratch;
    QString &why = reason ? *reason : scratch;
    if (m_fd < 0) {
        why = QStringLiteral("no folder");
        return false;
    }
    // The contents go through m_fd, which is sure to be the opened folder. Only the last step,
    // removing the folder itself, has to use its name.
    if (!removeContents(m_fd, dev_t(m_device), 0, &why))
        return false;
    struct stat info {};
    // removeContents may take long, so the name is compared with the opened folder only now, just
    // before it is removed.
    if (::fstatat(m_parentFd, m_name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode) ||
        quint64(info.st_dev) != m_device || quint64(info.st_ino) != m_inode) {
        why = QStringLiteral("%1 was replaced while it was being removed").arg(QFile::decodeName(m_name));
        return false;
    }
    if (::unlinkat(m_parentFd, m_name.constData(), AT_REMOVEDIR) != 0) {
        why = QStringLiteral("%1: %2").arg(QFile::decodeName(m_name), errnoText(errno));
        return false;
    }
    // The object then holds no folder: a further move or removal reports "no folder", and readFile
    // returns nothing.
    close();
    return true;
}

} // namespace platform
