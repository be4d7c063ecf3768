#include "Helpers/QVAppHelper.h"

#include "platform/foundation/Log.h"
#include "platform/system/Applications.h"
#include "platform/system/PropertyList.h"

#include <QFileInfo>
#include <QUrl>
#include <utility>

namespace {

const QString kBundleExtension = QStringLiteral("app");
const QString kFileScheme = QStringLiteral("file://");
const QString kEscapedSpace = QStringLiteral("%20");

// The URL text of an item: its file URL string without "file://" (a folder's ends with "/").
QString urlText(const QString &path, bool isDirectory)
{
    return platform::fileUrlString(path, isDirectory).remove(kFileScheme);
}

// The URL text with only its escaped spaces decoded.
QString withSpaces(QString text)
{
    return text.replace(kEscapedSpace, QStringLiteral(" "));
}

bool isBundle(const QString &text)
{
    return platform::pathExtension(QUrl::fromPercentEncoding(text.toUtf8())) == kBundleExtension;
}

} // namespace

void QVAppHelper::getAllInstalledApps()
{
    AppList scanned;
    const QString folder = platform::applicationsDirectory();
    const std::optional<QStringList> entries = platform::contentsOfDirectory(folder, true);
    if (!entries) {
        setInstalledApps(std::move(scanned));
        return;
    }

    QStringList candidates;
    QStringList nested;
    for (const QString &name : *entries) {
        const QString path = folder + QLatin1Char('/') + name;
        const bool isDirectory = QFileInfo(path).isDir();
        const QString text = urlText(path, isDirectory);
        candidates.append(text);
        if (isBundle(text) || !isDirectory)
            continue;
        platform::enumerateDirectory(path, true, [&nested](const platform::DirectoryItem &item) {
            const QString itemText = urlText(item.path, item.isDirectory);
            if (isBundle(itemText))
                nested.append(itemText);
        });
    }
    candidates.append(nested);

    for (const QString &bundle : std::as_const(candidates)) {
        if (!isBundle(bundle))
            continue;
        const QString plistPath = bundle + QStringLiteral("/Contents/Info.plist");
        const QString testedPath = withSpaces(plistPath);
        if (!platform::itemExistsAtPath(testedPath)) {
            platform::log(QStringLiteral("plist for %1 was not found.").arg(plistPath));
            continue;
        }
        auto app = QVApp::initWithDictionary(platform::PropertyList::dictionaryWithContentsOfFile(testedPath));
        app->setApplicationFilePath(withSpaces(bundle));
        scanned.append(app);
        const QString folderName = platform::lastPathComponent(QUrl::fromPercentEncoding(bundle.toUtf8()));
        app->setApplicationIconPath(QVApp::returnApplicationIcon(folderName, app->applicationIconName()));
    }
    setInstalledApps(std::move(scanned));
}

QVAppHelper::AppList QVAppHelper::installedApps() const
{
    std::lock_guard lock(m_mutex);
    return m_installedApps;
}

void QVAppHelper::setInstalledApps(AppList apps)
{
    std::lock_guard lock(m_mutex);
    std::swap(m_installedApps, apps); // the old list is released after the lock
}
