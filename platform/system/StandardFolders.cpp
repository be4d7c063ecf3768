#include "platform/system/StandardFolders.h"

#include "platform/system/TypeIdentifier.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace platform {

namespace {

QString location(QStandardPaths::StandardLocation which)
{
    // cleanPath() drops a trailing slash, so downloadPath() can add its own and isHomeFolder() can
    // compare text.
    return QDir::cleanPath(QStandardPaths::writableLocation(which));
}

} // namespace

QString StandardFolders::pictures()
{
    return location(QStandardPaths::PicturesLocation);
}

QString StandardFolders::movies()
{
    return location(QStandardPaths::MoviesLocation);
}

QString StandardFolders::music()
{
    return location(QStandardPaths::MusicLocation);
}

QString StandardFolders::documents()
{
    return location(QStandardPaths::DocumentsLocation);
}

QString StandardFolders::applicationSupport()
{
    return location(QStandardPaths::GenericDataLocation);
}

QString StandardFolders::downloadFolderForExtension(const QString &extension)
{
    switch (TypeIdentifier::kindForExtension(extension)) {
    case TypeIdentifier::Kind::Image:
        return pictures();
    case TypeIdentifier::Kind::Movie:
        return movies();
    case TypeIdentifier::Kind::Audio:
        return music();
    case TypeIdentifier::Kind::Other:
        break;
    }
    return documents();
}

bool StandardFolders::isAcceptableFileName(const QString &name)
{
    if (name.isEmpty() || name.startsWith(QLatin1Char('.')) || name.contains(QLatin1Char('/')))
        return false;
    // By code point: control and format characters (bidirectional controls, zero-width characters,
    // the byte-order mark, tags beyond the BMP) and halves of surrogate pairs make a name display as
    // another one.
    for (qsizetype i = 0; i < name.size(); ++i) {
        char32_t c = name.at(i).unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < name.size() && name.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(name.at(i), name.at(i + 1));
            ++i;
        }
        const QChar::Category category = QChar::category(c);
        if (category == QChar::Other_Control || category == QChar::Other_Format || category == QChar::Other_Surrogate)
            return false;
    }
    return true;
}

bool StandardFolders::isHomeFolder(const QString &path)
{
    if (path.isEmpty())
        return false;
    const QString home = QDir::homePath();
    if (QDir::cleanPath(path) == QDir::cleanPath(home))
        return true;
    // Also through links, and "$HOME/." or a link to the home folder.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    // A missing path has an empty canonical form; without the first test, two missing paths would
    // count as the same folder.
    return !canonical.isEmpty() && canonical == QFileInfo(home).canonicalFilePath();
}

QString StandardFolders::downloadPath(const QString &extension, const QString &name)
{
    if (!isAcceptableFileName(name))
        return QString();
    const QString folder = downloadFolderForExtension(extension);
    // With an empty folder the join below would give "/name", a file in the root folder.
    if (folder.isEmpty() || isHomeFolder(folder))
        return QString();
    return folder + QLatin1Char('/') + name;
}

} // namespace platform
