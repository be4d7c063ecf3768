#include "Helpers/QVAppHelper.h"

#include "platform/foundation/Log.h"
#include "platform/system/Applications.h"
#include "platform/system/PropertyList.h"

#include <QSet>
#include <QUrl>
#include <chrono>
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

qint64 wallClockNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

QVAppHelper::QVAppHelper() : m_now(wallClockNs) {}

QVAppHelper::QVAppHelper(Clock now) : m_now(std::move(now)) {}

std::optional<QVariantMap> QVAppHelper::readInfo(const QString &path, const platform::FileStamp &stamp,
                                                 qint64 settledBefore, const InfoCache &previous, InfoCache &next)
{
    const auto cached = previous.constFind(path);
    if (cached != previous.constEnd() && cached->stamp == stamp) {
        next.insert(path, *cached);
        return cached->dictionary;
    }
    // The stamp is taken before the read: a change during or after it gives the file another stamp.
    ++m_reads;
    std::optional<QVariantMap> dictionary = platform::PropertyList::dictionaryWithContentsOfFile(path);
    const bool settled = stamp.modifiedNs <= settledBefore && stamp.changedNs <= settledBefore;
    if (stamp.isRegularFile && settled)
        next.insert(path, CachedInfo{stamp, dictionary});
    return dictionary;
}

void QVAppHelper::getAllInstalledApps()
{
    AppList scanned;
    ScanCache previous;
    {
        std::lock_guard lock(m_mutex);
        previous = m_cache;
    }
    ScanCache next;
    // Files stamped after this moment less kSettleNs count as unsettled, which errs on the side of reading
    // them again.
    const qint64 settledBefore = m_now() - kSettleNs;
    const QString folder = platform::applicationsDirectory();
    const std::optional<QList<platform::FolderEntry>> entries = platform::entriesOfDirectory(folder, true);
    if (!entries) {
        publish(std::move(scanned), std::move(next));
        return;
    }

    QStringList candidates;
    QStringList nested;
    QSet<QString> topNames;
    topNames.reserve(entries->size());
    for (const platform::FolderEntry &entry : *entries) {
        topNames.insert(entry.name);
        const QString path = folder + QLatin1Char('/') + entry.name;
        const bool isDirectory = entry.isDirectory;
        const QString text = urlText(path, isDirectory);
        candidates.append(text);
        if (isBundle(text) || !isDirectory)
            continue;
        // The extension of an item's URL text is that of its path, so only bundles need their URL text.
        const auto visit = [&nested](const platform::DirectoryItem &item) {
            if (platform::pathExtension(item.path) == kBundleExtension)
                nested.append(urlText(item.path, item.isDirectory));
        };
        platform::enumerateDirectory(path, true, visit, previous.listings, next.listings, settledBefore);
    }
    candidates.append(nested);

    for (const QString &bundle : std::as_const(candidates)) {
        if (!isBundle(bundle))
            continue;
        const QString plistPath = bundle + QStringLiteral("/Contents/Info.plist");
        const QString testedPath = withSpaces(plistPath);
        const std::optional<platform::FileStamp> stamp = platform::fileStampAtPath(testedPath);
        if (!stamp) {
            platform::log(QStringLiteral("plist for %1 was not found.").arg(plistPath));
            continue;
        }
        // A fresh record every scan, so that no record is shared between two published lists.
        auto app = QVApp::initWithDictionary(readInfo(testedPath, *stamp, settledBefore, previous.infos, next.infos));
        app->setApplicationFilePath(withSpaces(bundle));
        scanned.append(app);
        const QString folderName = platform::lastPathComponent(QUrl::fromPercentEncoding(bundle.toUtf8()));
        // The icon is looked for in the bundle of that folder name at the top, so none without one.
        app->setApplicationIconPath(topNames.contains(folderName)
                                        ? QVApp::returnApplicationIcon(folderName, app->applicationIconName())
                                        : QString());
    }
    publish(std::move(scanned), std::move(next));
}

void QVAppHelper::publish(AppList apps, ScanCache cache)
{
    std::lock_guard lock(m_mutex);
    std::swap(m_installedApps, apps); // the old list and cache are released after the lock
    std::swap(m_cache, cache);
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
