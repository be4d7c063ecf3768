#include "Helpers/QVMediaHelper.h"

#include "platform/foundation/Bundle.h"
#include "platform/system/Applications.h"
#include "platform/system/StandardFolders.h"

#include <QFile>
#include <QFileInfo>

namespace {

// Whether the last path component names an item inside a folder rather than the folder itself.
bool namesItem(const QString &component)
{
    return !component.isEmpty() && component != QLatin1String(".") && component != QLatin1String("..") &&
           !component.contains(QLatin1Char('/'));
}

} // namespace

QString QVMediaHelper::getMediaStatusText(qint64 status) const
{
    switch (status) {
    case QVCatalogStatusInstalled:
        return platform::localized(QStringLiteral("status.uninstall"));
    case QVCatalogStatusAvailable:
        return platform::localized(QStringLiteral("status.install"));
    case QVCatalogStatusInstalling:
        return platform::localized(QStringLiteral("status.installing"));
    case QVCatalogStatusRemoving:
        return platform::localized(QStringLiteral("status.removing"));
    default:
        return QStringLiteral("Unknown");
    }
}

qint64 QVMediaHelper::setItemBusy(qint64 status) const
{
    switch (status) {
    case QVCatalogStatusAvailable:
        return QVCatalogStatusInstalling;
    case QVCatalogStatusInstalled:
        return QVCatalogStatusRemoving;
    default:
        return 1;
    }
}

QUrl QVMediaHelper::directoryForType(const QUrl &url) const
{
    // path() leaves out the query, so "a.pdf?v=2" still gives the extension "pdf".
    const QString extension = platform::pathExtension(url.path(QUrl::FullyDecoded));
    return QUrl::fromLocalFile(platform::StandardFolders::downloadFolderForExtension(extension));
}

QUrl QVMediaHelper::directoryForType(const QString &path) const
{
    return QUrl::fromLocalFile(platform::StandardFolders::downloadFolderForExtension(platform::pathExtension(path)));
}

QString QVMediaHelper::formatItemPath(const QString &fileName) const
{
    const QString name = platform::lastPathComponent(fileName);
    // Components such as ".." skip this test and yield a path that names a folder, so itemExists
    // and deleteItem refuse them before calling here.
    if (namesItem(name) && !platform::StandardFolders::isAcceptableFileName(name))
        return QString();
    const QString folder = directoryForType(fileName).toLocalFile();
    if (platform::StandardFolders::isHomeFolder(folder))
        return QString();
    return folder + QLatin1Char('/') + name;
}

bool QVMediaHelper::itemExists(const QString &fileName) const
{
    if (!namesItem(platform::lastPathComponent(fileName)))
        return false;
    const QString path = formatItemPath(fileName);
    return !path.isEmpty() && platform::itemExistsAtPath(path);
}

bool QVMediaHelper::deleteItem(const QString &fileName) const
{
    if (!namesItem(platform::lastPathComponent(fileName)))
        return false;
    const QString path = formatItemPath(fileName);
    if (path.isEmpty())
        return false;
    const QFileInfo info(path);
    // exists() is false for a link whose target is gone; the second test lets such a link still be
    // deleted.
    if (!info.exists() && !info.isSymLink())
        return false;
    if (info.isDir() && !info.isSymLink())
        return false;
    return QFile::remove(info.filePath());
}

void QVMediaHelper::openItem(const QString &fileName) const
{
    Q_UNUSED(fileName);
}
