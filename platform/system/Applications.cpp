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
        if (item->d_type == DT_DIR) {
            kind = Kind::Directory;
        } else if (item->d_type == DT_UNKNOWN) {
            struct stat info {};
            const QByteArray full = path + '/' + name;
            if (::lstat(full.constData(), &info) == 0 && S_ISDIR(info.st_mode))
                kind = Kind::Directory;
        }
        entries.push_back({QByteArray(name), kind});
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.name < b.name; });
    return true;
}

QByteArray joined(const QByteArray &folder, const QByteArray &name)
{
    return folder.endsWith('/') ? folder + name : folder + '/' + name;
}

} // namespace

QString applicationsDirectory()
{
    const QString configured = qEnvironmentVariable("QV_APPLICATIONS_DIR");
    if (configured.isEmpty())
        return QStringLiteral("/Applications");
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

void enumerateDirectory(const QString &root, bool skipHidden, const std::function<void(const DirectoryItem &)> &visit)
{
    struct Frame {
        QByteArray path;
        std::vector<Entry> entries;
        std::size_t next = 0;
    };
    std::vector<Frame> stack;
    Frame first{QFile::encodeName(root), {}, 0};
    if (first.path.isEmpty() || !readDirectory(first.path, skipHidden, first.entries))
        return;
    stack.push_back(std::move(first));
    while (!stack.empty()) {
        Frame &top = stack.back();
        if (top.next >= top.entries.size()) {
            stack.pop_back();
            continue;
        }
        const Entry &entry = top.entries[top.next++];
        const QByteArray path = joined(top.path, entry.name);
        const bool isDirectory = entry.kind == Kind::Directory;
        visit(DirectoryItem{QFile::decodeName(path), isDirectory});
        if (isDirectory) {
            Frame child{path, {}, 0};
            if (readDirectory(child.path, skipHidden, child.entries))
                stack.push_back(std::move(child)); // invalidates top, which is not used again
        }
    }
}

bool itemExistsAtPath(const QString &path)
{
    struct stat info {};
    return !path.isEmpty() && ::stat(QFile::encodeName(path).constData(), &info) == 0;
}

QString lastPathComponent(QStringView path)
{
    qsizetype end = path.size();
    while (end > 1 && path[end - 1] == u'/')
        --end;
    const QStringView trimmed = path.left(end);
    if (trimmed == u"/")
        return QStringLiteral("/");
    const qsizetype slash = trimmed.lastIndexOf(u'/');
    return trimmed.mid(slash + 1).toString();
}

QString pathExtension(QStringView path)
{
    const QString last = lastPathComponent(path);
    const qsizetype dot = last.lastIndexOf(u'.');
    if (dot <= 0)
        return QString();
    return last.mid(dot + 1);
}

QString fileUrlString(const QString &absolutePath, bool isDirectory)
{
    static const char kHex[] = "0123456789ABCDEF";
    const QByteArray bytes = QFile::encodeName(absolutePath);
    QByteArray out("file://");
    out.reserve(out.size() + bytes.size() * 3 + 1);
    for (const char c : bytes) {
        const uchar u = uchar(c);
        const bool kept = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                          std::strchr("!$&'()*+,-./:;=@_~", c) != nullptr;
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
