#include "Helpers/QVAppHelper.h"

#include "platform/foundation/Log.h"
#include "platform/system/Applications.h"
#include "platform/system/PropertyList.h"

#include <QFile>
#include <QSet>
#include <QUrl>
#include <chrono>
#include <utility>

namespace {

const QString kBundleExtension = QStringLiteral("app");
const QString kBundleSuffix = QStringLiteral(".app");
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

QVAppHelper::QVAppHelper() : m_now(wallClockNs), m_cache(processCache()) {}

QVAppHelper::QVAppHelper(Clock now) : m_now(std::move(now)), m_cache(std::make_shared<SharedCache>()) {}

std::shared_ptr<QVAppHelper::SharedCache> QVAppHelper::processCache()
{
    static const std::shared_ptr<SharedCache> cache = std::make_shared<SharedCache>();
    return cache;
}

void QVAppHelper::getAllInstalledApps()
{
    Installed scanned;
    ScanCache previous;
    {
        std::lock_guard lock(m_cache->mutex);
        previous = m_cache->cache;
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
    next.folder = folder;
    next.topEntries.reserve(entries->size());
    const TopCache &knownTop = previous.folder == folder ? previous.topEntries : TopCache();
    for (const platform::FolderEntry &entry : *entries) {
        topNames.insert(entry.name);
        const bool isDirectory = entry.isDirectory;
        TopEntry top = knownTop.value(entry.name);
        if (top.text.isEmpty() || top.isDirectory != isDirectory) {
            top.isDirectory = isDirectory;
            top.text = urlText(folder + QLatin1Char('/') + entry.name, isDirectory);
            top.isBundle = isBundle(top.text);
        }
        next.topEntries.insert(entry.name, top);
        candidates.append(top.text);
        if (top.isBundle || !isDirectory)
            continue;
        const QString path = folder + QLatin1Char('/') + entry.name;
        // The extension of an item's URL text is that of its path, so only bundles need their URL text.
        const auto visit = [&nested](const platform::DirectoryItem &item) {
            if (platform::pathExtension(item.path) == kBundleExtension)
                nested.append(urlText(item.path, item.isDirectory));
        };
        platform::enumerateDirectory(path, true, visit, previous.listings, next.listings, settledBefore,
                                     kBundleSuffix);
    }
    candidates.append(nested);

    next.bundles.reserve(previous.bundles.size());
    for (const QString &text : std::as_const(candidates)) {
        if (!isBundle(text))
            continue;
        std::shared_ptr<const Bundle> bundle = previous.bundles.value(text);
        if (!bundle) {
            auto made = std::make_shared<Bundle>();
            made->plistPath = text + QStringLiteral("/Contents/Info.plist");
            made->testedPath = withSpaces(made->plistPath);
            made->nativePath = QFile::encodeName(made->testedPath);
            made->filePath = withSpaces(text);
            made->folderName = platform::lastPathComponent(QUrl::fromPercentEncoding(text.toUtf8()));
            bundle = std::move(made);
        }
        const std::optional<platform::FileStamp> stamp = platform::fileStampAtNativePath(bundle->nativePath);
        if (!stamp) {
            platform::log(QStringLiteral("plist for %1 was not found.").arg(bundle->plistPath));
            next.bundles.insert(text, withoutInfo(bundle));
            continue;
        }
        if (bundle->hasInfo && bundle->stamp == *stamp) {
            next.bundles.insert(text, bundle);
        } else {
            // The stamp is taken before the read: a change during or after it gives the file another stamp.
            ++m_reads;
            auto updated = std::make_shared<Bundle>(*bundle);
            updated->fields = QVApp::fieldsWithDictionary(
                platform::PropertyList::dictionaryWithContentsOfFile(bundle->testedPath));
            updated->stamp = *stamp;
            const bool settled = stamp->modifiedNs <= settledBefore && stamp->changedNs <= settledBefore;
            updated->hasInfo = stamp->isRegularFile && settled;
            next.bundles.insert(text, updated->hasInfo ? updated : withoutInfo(updated));
            bundle = std::move(updated);
        }
        QVApp::Fields app = bundle->fields;
        app.applicationFilePath = bundle->filePath;
        // The icon is looked for in the bundle of that folder name at the top, so none without one.
        const QString icon = topNames.contains(bundle->folderName)
                                 ? QVApp::returnApplicationIcon(bundle->folderName, app.applicationIconName)
                                 : QString();
        if (!bundle->hasIcon || icon != bundle->iconText) {
            auto updated = std::make_shared<Bundle>(*bundle);
            updated->hasIcon = true;
            updated->iconText = icon;
            updated->iconPath = icon;
            next.bundles.insert(text, updated->hasInfo ? updated : withoutInfo(updated));
            bundle = std::move(updated);
        }
        app.applicationIconPath = bundle->iconPath;
        scanned.append(std::move(app));
    }
    publish(std::move(scanned), std::move(next));
}

std::shared_ptr<const QVAppHelper::Bundle> QVAppHelper::withoutInfo(const std::shared_ptr<const Bundle> &bundle)
{
    if (!bundle->hasInfo)
        return bundle;
    auto paths = std::make_shared<Bundle>(*bundle);
    paths->hasInfo = false;
    paths->stamp = {};
    return paths;
}

void QVAppHelper::publish(Installed apps, ScanCache cache)
{
    {
        std::lock_guard lock(m_mutex);
        std::swap(m_installedApps, apps); // the old list is released after the lock
    }
    std::lock_guard lock(m_cache->mutex);
    std::swap(m_cache->cache, cache);
}

QVAppHelper::AppList QVAppHelper::installedApps() const
{
    const Installed values = installedValues();
    AppList apps;
    apps.reserve(values.size());
    for (const QVApp::Fields &fields : values)
        apps.append(QVApp::initWithFields(fields));
    return apps;
}

void QVAppHelper::setInstalledApps(const AppList &apps)
{
    Installed values;
    values.reserve(apps.size());
    for (const auto &app : apps)
        values.append(app->fields());
    std::lock_guard lock(m_mutex);
    std::swap(m_installedApps, values); // the old list is released after the lock
}

QVAppHelper::Installed QVAppHelper::installedValues() const
{
    std::lock_guard lock(m_mutex);
    return m_installedApps;
}
