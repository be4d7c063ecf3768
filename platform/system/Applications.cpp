/*
 * Lists folders, walks folder trees and takes file stamps with plain POSIX calls, and splits or
 * encodes path text. Listings come from readDirectory, which sorts the names, so the order does
 * not depend on the file system. The cached calls stamp a folder first, reuse its listing from
 * previous when stamp and options match, and put what may be kept into next, which the caller
 * hands in as previous the following time. Kept listings are held through pointers to const, so
 * one set can serve several walks. Paths stay in the file system's encoding inside and become
 * QString for the caller.
 */
#include "platform/system/Applications.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace platform {

namespace {

enum class Kind { Directory, Other };

// kind is what the entry itself is, so a link to a folder is Other. mayLink tells
// entriesOfDirectory which entries need a further stat to learn what they lead to.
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
            // Some file systems leave d_type unknown. lstat then decides without following a link,
            // and an entry that is not a folder keeps mayLink set, since it could still be a link
            // to one.
            struct stat info {};
            const QByteArray full = path + '/' + name;
            if (::lstat(full.constData(), &info) == 0 && S_ISDIR(info.st_mode))
                kind = Kind::Directory;
            mayLink = kind != Kind::Directory;
        }
        entries.push_back({QByteArray(name), kind, mayLink});
    }
    ::closedir(dir);
    // readdir gives the entries in no fixed order. The walks and both kinds of listing rely on
    // this sort for theirs.
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.name < b.name; });
    return true;
}

QByteArray joined(const QByteArray &folder, const QByteArray &name)
{
    // Only the root ends in "/" already: "/" and "usr" give "/usr", "/usr" and "lib" give
    // "/usr/lib".
    return folder.endsWith('/') ? folder + name : folder + '/' + name;
}

FileStamp stampFrom(const struct stat &info)
{
    FileStamp stamp;
    stamp.device = quint64(info.st_dev);
    stamp.inode = quint64(info.st_ino);
    stamp.size = qint64(info.st_size);
    // One count of nanoseconds: 2 s and 5 ns give 2000000005. The seconds are widened before the
    // multiplication, so that it is done in 64 bits.
    stamp.modifiedNs = qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    stamp.changedNs = qint64(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    stamp.isRegularFile = S_ISREG(info.st_mode);
    return stamp;
}

std::optional<FileStamp> stampOf(const QByteArray &path)
{
    struct stat info {};
    // stat follows links, so a link has the stamp of what it leads to, and a link that leads
    // nowhere has none.
    if (path.isEmpty() || ::stat(path.constData(), &info) != 0)
        return std::nullopt;
    return stampFrom(info);
}

// Whether the item at path is a folder, links followed.
bool linksToFolder(const QByteArray &path)
{
    struct stat info {};
    return ::stat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Both times must be at or before the limit: with a limit of 100, times 90 and 100 are settled, 90
// and 101 are not. The change time counts too because a program can set the modification time
// back, but not the change time.
bool isSettled(const FileStamp &stamp, qint64 settledBeforeNs)
{
    return stamp.modifiedNs <= settledBeforeNs && stamp.changedNs <= settledBeforeNs;
}

} // namespace

FolderHandle::FolderHandle(const QString &folder)
{
    const QByteArray path = QFile::encodeName(folder);
    if (path.isEmpty())
        return;
    // O_PATH: looking up below the folder needs no right to read it.
    m_fd = ::open(path.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // m_prefix is filled only when the folder was opened. "/Applications" gives "/Applications/",
    // and "/" stays as it is.
    if (m_fd >= 0)
        m_prefix = path.endsWith('/') ? path : path + '/';
}

FolderHandle::~FolderHandle()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::optional<FileStamp> FolderHandle::stampAt(const QByteArray &path) const
{
    // The path must be longer than the prefix, as the folder itself leaves no name to look up
    // below it. With the prefix "/a/", "/a/b/c" is looked up as "b/c", while "/a/" and "/ab/c" go
    // through stampOf.
    if (m_fd < 0 || path.size() <= m_prefix.size() || !path.startsWith(m_prefix))
        return stampOf(path);
    struct stat info {};
    // The flags 0 follow links, as stat does in stampOf. The lookup starts at the folder that the
    // constructor opened, even if that folder was renamed since.
    if (::fstatat(m_fd, path.constData() + m_prefix.size(), &info, 0) != 0)
        return std::nullopt;
    return stampFrom(info);
}

bool FolderHandle::existsAt(const QByteArray &path) const
{
    return stampAt(path).has_value();
}

// One folder as it was read, with the options that must match before it is used again. In a walk's
// listing entries, paths and items run in parallel by index. entriesOfDirectory leaves paths and
// items empty and fills folderEntries and links instead, so forEntries keeps each use from taking
// the other's listing.
struct DirectoryListings::Listing {
    FileStamp stamp;
    bool skipHidden = false;
    QByteArray nameSuffix;
    std::vector<Entry> entries;
    // Per entry, made once: the path of a folder or of an item the walk visits, and the item it visits
    // (an empty path for one it does not).
    std::vector<QByteArray> paths;
    std::vector<DirectoryItem> items;
    // For entriesOfDirectory: the entries with their kinds, and which of them may be links.
    bool forEntries = false;
    QList<FolderEntry> folderEntries;
    // Indexes that hold for entries and folderEntries alike, since both are in the same order.
    std::vector<qsizetype> links;
};

// Lists the folders of one walk, through the listings of an earlier one when it is given them.
struct DirectoryWalk {
    bool skipHidden = false;
    // previous and next are both null for a plain walk and both set for a cached one: list() tests
    // only previous before it writes through next.
    const DirectoryListings *previous = nullptr;
    DirectoryListings *next = nullptr;
    qint64 settledBeforeNs = 0;
    QByteArray nameSuffix; // only items whose name ends with it are visited

    using Listing = DirectoryListings::Listing;

    // The listing of the folder at path, read into listing; false when it cannot be read.
    bool read(const QByteArray &path, Listing &listing) const
    {
        listing.skipHidden = skipHidden;
        listing.nameSuffix = nameSuffix;
        if (!readDirectory(path, skipHidden, listing.entries))
            return false;
        listing.paths.resize(listing.entries.size());
        listing.items.resize(listing.entries.size());
        for (std::size_t i = 0; i < listing.entries.size(); ++i) {
            const Entry &entry = listing.entries[i];
            const bool isDirectory = entry.kind == Kind::Directory;
            // An empty suffix matches every name. With ".app", a folder "Name.app" gets a path and
            // an item, a folder "src" only a path, since the walk must still enter it, and a file
            // "a.txt" neither.
            const bool visited = entry.name.endsWith(nameSuffix);
            if (isDirectory || visited)
                listing.paths[i] = joined(path, entry.name);
            if (visited)
                listing.items[i] = DirectoryItem{QFile::decodeName(listing.paths[i]), isDirectory};
        }
        return true;
    }

    // The listing of the folder at path; nothing when it cannot be read.
    std::shared_ptr<const Listing> list(const QByteArray &path, const FolderHandle &handle) const
    {
        // A plain walk needs no stamps, and its listing lives only as long as the frame that holds
        // it.
        if (!previous) {
            auto listing = std::make_shared<Listing>();
            if (!read(path, *listing))
                return nullptr;
            return listing;
        }
        // A change deeper down does not alter the stamp of the folders above it, so each folder is
        // stamped by itself, even below an unchanged parent.
        const std::optional<FileStamp> stamp = handle.stampAt(path);
        if (!stamp)
            return nullptr;
        const auto known = previous->m_listings.constFind(path);
        // A path has one place in a set: where walks and entriesOfDirectory record the same folder
        // into one set, the later listing replaces the earlier one, and the other use reads the
        // folder again.
        if (known != previous->m_listings.constEnd() && (*known)->stamp == *stamp && !(*known)->forEntries &&
            (*known)->skipHidden == skipHidden && (*known)->nameSuffix == nameSuffix) {
            // No isSettled test here: a walk's listing passed it when it was first recorded, and
            // the stamp is still the same.
            next->m_listings.insert(path, *known);
            return *known;
        }
        // The stamp is taken before the read: a change during or after it gives the folder another stamp.
        auto listing = std::make_shared<Listing>();
        listing->stamp = *stamp;
        if (!read(path, *listing))
            return nullptr;
        if (isSettled(*stamp, settledBeforeNs))
            next->m_listings.insert(path, listing);
        return listing;
    }

    // Walks with a stack of its own instead of recursion; each frame holds a listing and the index
    // of its next entry. A folder's frame goes on top right after the folder is visited: for a
    // root with a (holding x) and b, the order is a, a/x, b.
    void enumerate(const QString &root, const std::function<void(const DirectoryItem &)> &visit) const
    {
        struct Frame {
            QByteArray path;
            std::shared_ptr<const Listing> listing;
            std::size_t next = 0;
        };
        std::vector<Frame> stack;
        const QByteArray rootPath = QFile::encodeName(root);
        if (rootPath.isEmpty())
            return;
        // An empty name opens nothing, which suits a plain walk, as it never asks for stamps.
        const FolderHandle handle(previous ? root : QString());
        std::shared_ptr<const Listing> first = list(rootPath, handle);
        if (!first)
            return;
        stack.push_back(Frame{rootPath, std::move(first), 0});
        while (!stack.empty()) {
            Frame &top = stack.back();
            if (top.next >= top.listing->entries.size()) {
                stack.pop_back();
                continue;
            }
            // The index moves on before a child is pushed, so the walk resumes at the next sibling
            // once the child's frame is popped.
            const std::size_t index = top.next++;
            const Listing &listing = *top.listing;
            const bool isDirectory = listing.entries[index].kind == Kind::Directory;
            const QByteArray &path = listing.paths[index];
            if (path.isEmpty())
                continue;
            if (!listing.items[index].path.isEmpty())
                visit(listing.items[index]);
            // Links have the kind Other and are not entered, so a link back to a parent folder
            // cannot send the walk round in circles.
            if (isDirectory) {
                if (std::shared_ptr<const Listing> child = list(path, handle))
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
    // cleanPath also folds doubled slashes and "..": "/srv//apps/" becomes "/srv/apps".
    return QDir::cleanPath(configured);
}

std::optional<QStringList> contentsOfDirectory(const QString &path, bool skipHidden)
{
    std::vector<Entry> entries;
    // An empty folder gives an empty list, which differs from the nothing returned here.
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
        // Only entries that may be links cost a further stat. A link that leads nowhere counts as
        // no folder.
        if (!isDirectory && entry.mayLink)
            isDirectory = linksToFolder(joined(folder, entry.name));
        out.append(FolderEntry{QFile::decodeName(entry.name), isDirectory});
    }
    return out;
}

// Gets the listing first, from previous or by reading, and then corrects the kinds of the links in
// the list it returns; the recorded listing itself is not changed. The key is the path as given,
// so "/a" and "/a/" are kept apart.
std::optional<QList<FolderEntry>> entriesOfDirectory(const QString &path, bool skipHidden,
                                                     const DirectoryListings &previous, DirectoryListings &next,
                                                     qint64 settledBeforeNs)
{
    using Listing = DirectoryListings::Listing;
    const QByteArray folder = QFile::encodeName(path);
    const std::optional<FileStamp> stamp = stampOf(folder);
    if (!stamp)
        return std::nullopt;
    std::shared_ptr<const Listing> listing;
    const auto known = previous.m_listings.constFind(folder);
    if (known != previous.m_listings.constEnd() && (*known)->stamp == *stamp && (*known)->forEntries &&
        (*known)->skipHidden == skipHidden) {
        listing = *known;
    } else {
        // The stamp is taken before the read: a change during or after it gives the folder another stamp.
        auto made = std::make_shared<Listing>();
        made->stamp = *stamp;
        made->skipHidden = skipHidden;
        made->forEntries = true;
        if (!readDirectory(folder, skipHidden, made->entries))
            return std::nullopt;
        made->folderEntries.reserve(qsizetype(made->entries.size()));
        for (const Entry &entry : made->entries) {
            bool isDirectory = entry.kind == Kind::Directory;
            if (!isDirectory && entry.mayLink) {
                // The entry is appended just below, so the present size is the index it will have.
                made->links.push_back(made->folderEntries.size());
                isDirectory = linksToFolder(joined(folder, entry.name));
            }
            made->folderEntries.append(FolderEntry{QFile::decodeName(entry.name), isDirectory});
        }
        listing = std::move(made);
    }
    // Tested for a reused listing too: one with a time later than this call's limit is returned
    // but not carried over.
    if (isSettled(*stamp, settledBeforeNs))
        next.m_listings.insert(folder, listing);
    // What a link leads to may change without its folder changing, so links are looked up at every call.
    QList<FolderEntry> out = listing->folderEntries;
    for (const qsizetype index : listing->links) {
        const bool isDirectory = linksToFolder(joined(folder, listing->entries[std::size_t(index)].name));
        // at() reads without detaching the shared list, where [] on a non-const list would already
        // copy it.
        if (out.at(index).isDirectory != isDirectory) // copies the list only then
            out[index].isDirectory = isDirectory;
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
    // Stops at one character, so "/" and "//" both end as "/".
    while (end > 1 && path[end - 1] == u'/')
        --end;
    const QStringView trimmed = path.left(end);
    if (trimmed == u"/")
        return QStringLiteral("/");
    // For "a/b/" the trimmed text is "a/b", the slash is at 1 and mid(2) gives "b". Without a
    // slash the index is -1, and mid(0) takes the whole text.
    const qsizetype slash = trimmed.lastIndexOf(u'/');
    return trimmed.mid(slash + 1).toString();
}

QString pathExtension(QStringView path)
{
    const QString last = lastPathComponent(path);
    const qsizetype dot = last.lastIndexOf(u'.');
    // Covers both no dot (-1) and a leading one (0). "a.tar.gz" gives "gz", and "name." gives an
    // empty text, since nothing follows its dot.
    if (dot <= 0)
        return QString();
    return last.mid(dot + 1);
}

QString fileUrlString(const QString &absolutePath, bool isDirectory)
{
    static const char kHex[] = "0123456789ABCDEF";
    const QByteArray bytes = QFile::encodeName(absolutePath);
    QByteArray out("file://");
    // Room for the worst case, three characters for each byte, and the final "/".
    out.reserve(out.size() + bytes.size() * 3 + 1);
    for (const char c : bytes) {
        // Unsigned, so that a byte above 127 gives table indexes from 0 to 15: 0xC3 has the halves
        // 12 and 3 and becomes "%C3".
        const uchar u = uchar(c);
        const bool kept = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                          std::strchr("!$&'()*+,-./:;=@_~", c) != nullptr;
        // strchr also finds the zero that ends its text, so a zero byte would count as kept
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
