#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>
#include <functional>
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

// Whether anything (file, folder, a link to an existing item) exists at path.
bool itemExistsAtPath(const QString &path);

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
