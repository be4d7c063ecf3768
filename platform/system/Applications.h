#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <functional>
#include <memory>
#include <optional>

namespace platform {

// The local domain's application folder, where installed application bundles ("Name.app" folders with
// Contents/Info.plist and Contents/Resources) live. A setting on this platform: $QV_APPLICATIONS_DIR when
// set and not empty, else "/Applications"; read at each call, returned without a trailing "/".
QString applicationsDirectory();

// Folder listings in the platform's listing order, which on this platform is by name (Unicode code
// points, case-sensitive), the same on every file system. Hidden items are those whose name starts
// with ".". Names only; "." and ".." are never listed.
//
// The entries of a folder; nothing when it cannot be listed (missing, not a folder, no permission).
std::optional<QStringList> contentsOfDirectory(const QString &path, bool skipHidden);

// One entry of a folder, with whether it is a folder or a link to one.
struct FolderEntry {
    QString name;
    bool isDirectory = false;

    friend bool operator==(const FolderEntry &, const FolderEntry &) = default;
};

// The entries of a folder as contentsOfDirectory lists them, each with its kind.
std::optional<QList<FolderEntry>> entriesOfDirectory(const QString &path, bool skipHidden);

class DirectoryListings;
// The same entries, read again only when the folder is not in previous or its stamp has changed, by the
// rule of the enumerateDirectory below (the kinds of links are looked up every time); the listing is
// recorded in next. An unchanged listing gives a list that shares the earlier one's data.
std::optional<QList<FolderEntry>> entriesOfDirectory(const QString &path, bool skipHidden,
                                                     const DirectoryListings &previous, DirectoryListings &next,
                                                     qint64 settledBeforeNs);

// One item met by enumerateDirectory: its absolute path and whether it is a folder (a link is not).
struct DirectoryItem {
    QString path;
    bool isDirectory = false;
};

// Visits everything below root, depth first: each item, then (for a folder) its contents, before its
// next sibling. Links are reported but not followed; hidden items are skipped with their contents when
// skipHidden is set; a folder that cannot be read is passed over. Package folders (bundles) are entered
// like any other folder.
void enumerateDirectory(const QString &root, bool skipHidden, const std::function<void(const DirectoryItem &)> &visit);

// Folder listings that one walk keeps for the next. Copies are cheap and share the listings, which are
// never changed once made, so several walks on several threads may start from one set.
class DirectoryListings {
public:
    bool isEmpty() const { return m_listings.isEmpty(); }
    qsizetype size() const { return m_listings.size(); }

private:
    friend struct DirectoryWalk;
    friend std::optional<QList<FolderEntry>> entriesOfDirectory(const QString &, bool, const DirectoryListings &,
                                                                DirectoryListings &, qint64);
    struct Listing;
    QHash<QByteArray, std::shared_ptr<const Listing>> m_listings;
};

// The same walk, visiting the same items in the same order, that reads a folder again only when it is
// not in previous or its stamp (see FileStamp) has changed since; the listings of the folders it met
// are recorded in next, so next holds only folders that this walk found. A folder whose modification or
// change time is later than settledBeforeNs (nanoseconds since the epoch) is read but not recorded, since
// a change within the timestamp granularity could leave its stamp as it was.
void enumerateDirectory(const QString &root, bool skipHidden, const std::function<void(const DirectoryItem &)> &visit,
                        const DirectoryListings &previous, DirectoryListings &next, qint64 settledBeforeNs);
// The same walk, visiting only the items whose name ends with nameSuffix (which saves making the paths
// of all the others).
void enumerateDirectory(const QString &root, bool skipHidden, const std::function<void(const DirectoryItem &)> &visit,
                        const DirectoryListings &previous, DirectoryListings &next, qint64 settledBeforeNs,
                        const QString &nameSuffix);

// Whether anything (file, folder, a link to an existing item) exists at path.
bool itemExistsAtPath(const QString &path);

// What identifies one version of the item at a path (links followed): the file it is, its size and the
// times of its last change of contents and of its last change of any kind, in nanoseconds since the
// epoch. Any write, rename over it, or change of owner or mode gives a different stamp; a change made
// within the file system's timestamp granularity of the stamp being taken may not.
struct FileStamp {
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = 0;
    qint64 modifiedNs = 0;
    qint64 changedNs = 0;
    bool isRegularFile = false;

    friend bool operator==(const FileStamp &, const FileStamp &) = default;
};

// The stamp of the item at path; nothing when nothing exists there (as itemExistsAtPath).
std::optional<FileStamp> fileStampAtPath(const QString &path);
// The same for a path already in the file system's encoding (QFile::encodeName).
std::optional<FileStamp> fileStampAtNativePath(const QByteArray &path);

// A folder held open while many items below it are looked up: a path below it is looked up from the
// folder (fewer components to resolve), any other path as it is. Without the folder (missing, not a
// folder) every path is looked up as it is.
class FolderHandle {
public:
    explicit FolderHandle(const QString &folder);
    ~FolderHandle();
    FolderHandle(const FolderHandle &) = delete;
    FolderHandle &operator=(const FolderHandle &) = delete;

    // As fileStampAtNativePath and itemExistsAtPath, for an absolute path in the file system's encoding.
    std::optional<FileStamp> stampAt(const QByteArray &path) const;
    bool existsAt(const QByteArray &path) const;

private:
    int m_fd = -1;
    QByteArray m_prefix; // the folder's path and "/"
};

// Path text rules.
// The last component: the text after the last "/", trailing slashes ignored ("a/b/" gives "b", "/" gives
// "/", "" gives "").
QString lastPathComponent(QStringView path);
// The extension of the last component: the text after its last ".", empty when it has none or when that
// "." is its first character (".icns" has none).
QString pathExtension(QStringView path);
// The absolute URL string of a file URL for an absolute path: "file://", the path percent-encoded as the
// platform writes file URLs (UTF-8; letters, digits and !$&'()*+,-./:;=@_~ kept, everything else escaped),
// and a final "/" for a folder.
QString fileUrlString(const QString &absolutePath, bool isDirectory);

} // namespace platform
