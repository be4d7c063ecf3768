/*
 * Reads folders, walks folder trees and answers small questions about paths, on plain POSIX calls.
 * Paths come in as QString, are turned into the file system's encoding, and stay bytes until a
 * result is handed back. Listing rests on readDirectory, which gives one sorted order. The
 * enumerateDirectory overloads each set up a DirectoryWalk, which takes a folder's entries from
 * the disk, or from an earlier walk's listings when the folder's stamp is unchanged. The path text
 * functions at the end touch no disk.
 */
#include "platform/system/Applications.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace platform {

namespace {

enum class Kind { Directory, Other };

struct Entry {
    QByteArray name;
    Kind kind;
    bool mayLink = false; // a link, or of a kind the folder did not tell
};

// The entries of a folder sorted by name (bytes of UTF-8, so code-point order); false when it cannot be
// opened.
bool readDirectory(const QByteArray &path, bool skipHidden, std::vector<Entry> &entries)
{
    DIR *dir = ::opendir(path.constData());
    if (!dir)
        return false;
    while (const dirent *item = ::readdir(dir)) {
        const char *name = item->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        if (skipHidden && name[0] == '.')
            continue;
        Kind kind = Kind::Other;
        bool mayLink = item->d_type == DT_LNK;
        if (item->d_type == DT_DIR) {
            kind = Kind::Directory;
        } else if (item->d_type == DT_UNKNOWN) {
            // Some file systems leave the type out of the entry. lstat, unlike stat, does not
            // follow a link, so a link to a folder stays Kind::Other and a walk cannot enter it.
            struct stat info {};
            const QByteArray full = path + '/' + name;
            if (::lstat(full.constData(), &info) == 0 && S_ISDIR(info.st_mode))
                kind = Kind::Directory;
            // Also true when lstat failed: the kind is then still open, and entriesOfDirectory
            // asks again with stat.
            mayLink = kind != Kind::Directory;
        }
        entries.push_back({QByteArray(name), kind, mayLink});
    }
    ::closedir(dir);
    // readdir promises no order. Names compare byte by byte, so "B" (0x42) comes before "a"
    // (0x61).
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.name < b.name; });
    return true;
}

QByteArray joined(const QByteArray &folder, const QByteArray &name)
{
    // Keeps the root from doubling its slash: "/" and "usr" give "/usr", not "//usr".
    return folder.endsWith('/') ? folder + name : folder + '/' + name;
}

std::optional<FileStamp> stampOf(const QByteArray &path)
{
    struct stat info {};
    if (path.isEmpty() || ::stat(path.constData(), &info) != 0)
        return std::nullopt;
    FileStamp stamp;
    stamp.device = quint64(info.st_dev);
    stamp.inode = quint64(info.st_ino);
    stamp.size = qint64(info.st_size);
    // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005. The cast to 64 bits
    // comes before the multiplication so the product has room.
    stamp.modifiedNs = qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    stamp.changedNs = qint64(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    stamp.isRegularFile = S_ISREG(info.st_mode);
    return stamp;
}

} // namespace

// One folder as it was read, with the two things that decide whether it may be used again: the
// stamp of that time and whether hidden names were left out.
struct DirectoryListings::Listing {
    FileStamp stamp;
    bool skipHidden = false;
    std::vector<Entry> entries;
};

// Lists the folders of one walk, through the listings of an earlier one when it is given them.
struct DirectoryWalk {
    bool skipHidden = false;
    const DirectoryListings *previous = nullptr;
    DirectoryListings *next = nullptr;
    qint64 settledBeforeNs = 0;
    QByteArray nameSuffix; // only items whose name ends with it are visited

    using Listing = DirectoryListings::Listing;

    // The listing of the folder at path; nothing when it cannot be read.
    std::shared_ptr<const Listing> list(const QByteArray &path) const
    {
        // Without earlier listings nothing is stamped or recorded; the folder is simply read.
        if (!previous) {
            auto listing = std::make_shared<Listing>();
            if (!readDirectory(path, skipHidden, listing->entries))
                return nullptr;
            return listing;
        }
        const std::optional<FileStamp> stamp = stampOf(path);
        if (!stamp)
            return nullptr;
        const auto known = previous->m_listings.constFind(path);
        // skipHidden has to match as well, since a listing made without hidden names cannot serve
        // a walk that wants them.
        if (known != previous->m_listings.constEnd() && (*known)->stamp == *stamp && (*known)->skipHidden == skipHidden) {
            // Carried over by sharing the same listing. Without this, next would lack the folder
            // and the walk after this one would read it again.
            next->m_listings.insert(path, *known);
            return *known;
        }
        // The stamp is taken before the read: a change during or after it gives the folder another stamp.
        auto listing = std::make_shared<Listing>();
        listing->stamp = *stamp;
        listing->skipHidden = skipHidden;
        if (!readDirectory(path, skipHidden, listing->entries))
            return nullptr;
        // With settledBeforeNs at 5000, a folder changed at 5001 is still returned to this walk
        // but left out of next, so the next walk reads it afresh.
        if (stamp->modifiedNs <= settledBeforeNs && stamp->changedNs <= settledBeforeNs)
            next->m_listings.insert(path, listing);
        return listing;
    }

    void enumerate(const QString &root, const std::function<void(const DirectoryItem &)> &visit) const
    {
        // One open folder of the walk and the position in it. Keeping these on a vector instead of
        // recursing means deep trees use heap, not call stack, and the shared pointer keeps the
        // entries alive while they are being visited.
        struct Frame {
            QByteArray path;
            std::shared_ptr<const Listing> listing;
            std::size_t next = 0;
        };
        std::vector<Frame> stack;
        const QByteArray rootPath = QFile::encodeName(root);
        if (rootPath.isEmpty())
            return;
        std::shared_ptr<const Listing> first = list(rootPath);
        if (!first)
            return;
        stack.push_back(Frame{rootPath, std::move(first), 0});
        while (!stack.empty()) {
            Frame &top = stack.back();
            if (top.next >= top.listing->entries.size()) {
                stack.pop_back();
                continue;
            }
            // The position moves on before a child is pushed, so the walk resumes at the next
            // sibling once the child's frame is popped. The entry lives in the shared listing, not
            // in the frame.
            const Entry &entry = top.listing->entries[top.next++];
            const bool isDirectory = entry.kind == Kind::Directory;
            // Folders pass even when their name does not match, because matches may lie below
            // them. With ".png", "icons" is entered without a visit, while "a.txt" is dropped
            // before its path is built. An empty suffix matches every name.
            if (!isDirectory && !entry.name.endsWith(nameSuffix))
                continue;
            const QByteArray path = joined(top.path, entry.name);
            if (entry.name.endsWith(nameSuffix))
                visit(DirectoryItem{QFile::decodeName(path), isDirectory});
            if (isDirectory) {
                if (std::shared_ptr<const Listing> child = list(path))
                    stack.push_back(Frame{path, std::move(child), 0}); // invalidates top, which is not used again
            }
        }
    }
};

QString applicationsDirectory()
{
    const QString configured = qEnvironmentVariable("QV_APPLICATIONS_DIR");
    if (configured.isEmpty())
        return QStringLiteral("/Applications");
    // Trailing and doubled slashes go here: "/opt//apps/" becomes "/opt/apps".
    return QDir::cleanPath(configured);
}

std::optional<QStringList> contentsOfDirectory(const QString &path, bool skipHidden)
{
    std::vector<Entry> entries;
    if (path.isEmpty() || !readDirectory(QFile::encodeName(path), skipHidden, entries))
        return std::nullopt;
    QStringList names;
    names.reserve(qsizetype(entries.size()));
    for (const Entry &entry : entries)
        names.append(QFile::decodeName(entry.name));
    return names;
}

std::optional<QList<FolderEntry>> entriesOfDirectory(const QString &path, bool skipHidden)
{
    std::vector<Entry> entries;
    const QByteArray folder = QFile::encodeName(path);
    if (folder.isEmpty() || !readDirectory(folder, skipHidden, entries))
        return std::nullopt;
    QList<FolderEntry> out;
    out.reserve(qsizetype(entries.size()));
    for (const Entry &entry : entries) {
        bool isDirectory = entry.kind == Kind::Directory;
        if (!isDirectory && entry.mayLink) {
            struct stat info {};
            // stat follows the link, so a link to a folder counts as one, and a link whose target
            // is gone does not. Plain files skip this extra call.
            isDirectory = ::stat(joined(folder, entry.name).constData(), &info) == 0 && S_ISDIR(info.st_mode);
        }
        out.append(FolderEntry{QFile::decodeName(entry.name), isDirectory});
    }
    return out;
}

void enumerateDirectory(const QString &root, bool skipHidden, const std::function<void(const DirectoryItem &)> &visit)
{
    DirectoryWalk{skipHidden, nullptr, nullptr, 0, {}}.enumerate(root, visit);
}

void enumerateDirectory(const QString &root, bool skipHidden, const std::function<void(const DirectoryItem &)> &visit,
                        const DirectoryListings &previous, DirectoryListings &next, qint64 settledBeforeNs)
{
    DirectoryWalk{skipHidden, &previous, &next, settledBeforeNs, {}}.enumerate(root, visit);
}

void enumerateDirectory(const QString &root, bool skipHidden, const std::function<void(const DirectoryItem &)> &visit,
                        const DirectoryListings &previous, DirectoryListings &next, qint64 settledBeforeNs,
                        const QString &nameSuffix)
{
    // Listings hold names in the file system's encoding, so the suffix is compared in it too.
    DirectoryWalk{skipHidden, &previous, &next, settledBeforeNs, QFile::encodeName(nameSuffix)}.enumerate(root, visit);
}

bool itemExistsAtPath(const QString &path)
{
    struct stat info {};
    // Because links are followed, a link with a missing target counts as not existing, as does a
    // path that may not be searched.
    return !path.isEmpty() && ::stat(QFile::encodeName(path).constData(), &info) == 0;
}

std::optional<FileStamp> fileStampAtPath(const QString &path)
{
    return stampOf(QFile::encodeName(path));
}

std::optional<FileStamp> fileStampAtNativePath(const QByteArray &path)
{
    return stampOf(path);
}

QString lastPathComponent(QStringView path)
{
    qsizetype end = path.size();
    // Stops at one character so that the root survives: "//" shrinks to "/", and "a/b//" to "a/b".
    while (end > 1 && path[end - 1] == u'/')
        --end;
    const QStringView trimmed = path.left(end);
    if (trimmed == u"/")
        return QStringLiteral("/");
    // Without a slash the index is -1, and mid(0) returns the whole text.
    const qsizetype slash = trimmed.lastIndexOf(u'/');
    return trimmed.mid(slash + 1).toString();
}

QString pathExtension(QStringView path)
{
    const QString last = lastPathComponent(path);
    const qsizetype dot = last.lastIndexOf(u'.');
    // Covers both no dot (-1) and a leading one (0). "a.tar.gz" gives "gz", and "name." gives an
    // empty extension.
    if (dot <= 0)
        return QString();
    return last.mid(dot + 1);
}

QString fileUrlString(const QString &absolutePath, bool isDirectory)
{
    static const char kHex[] = "0123456789ABCDEF";
    const QByteArray bytes = QFile::encodeName(absolutePath);
    QByteArray out("file://");
    // The worst case is three characters for each byte, plus the final slash.
    out.reserve(out.size() + bytes.size() * 3 + 1);
    for (const char c : bytes) {
        // Unsigned, so that bytes from 0x80 up index kHex correctly: "é" is C3 A9 in UTF-8 and
        // becomes "%C3%A9".
        const uchar u = uchar(c);
        const bool kept = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                          std::strchr("!$&'()*+,-./:;=@_~", c) != nullptr;
        // strchr also finds the terminating zero of its list, so a zero byte would count as kept
        // without the second test.
        if (kept && u != 0) {
            out.append(c);
        } else {
            out.append('%');
            out.append(kHex[u >> 4]);
            out.append(kHex[u & 0x0F]);
        }
    }
    if (isDirectory && !out.endsWith('/'))
        out.append('/');
    return QString::fromLatin1(out);
}

} // namespace platform
