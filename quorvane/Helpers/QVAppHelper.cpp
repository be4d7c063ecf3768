#include "Helpers/QVAppHelper.h"

#include "platform/foundation/Log.h"
#include "platform/system/Applications.h"
#include "platform/system/PropertyList.h"

#include <QFile>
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
    if (previous.folder != folder)
        previous = ScanCache();
    const std::optional<QList<platform::FolderEntry>> entries =
        platform::entriesOfDirectory(folder, true, previous.topListing, next.topListing, settledBefore);
    if (!entries) {
        publish(std::move(scanned), std::move(next));
        return;
    }
    next.folder = folder;

    // The URL texts of the direct entries, made again only for entries that are new or changed kind.
    std::shared_ptr<const Top> top = previous.top;
    if (!top || top->entries != *entries) {
        auto made = std::make_shared<Top>();
        made->entries = *entries;
        made->texts.reserve(entries->size());
        made->byName.reserve(entries->size());
        for (const platform::FolderEntry &entry : *entries) {
            TopEntry known = top ? top->byName.value(entry.name) : TopEntry();
            if (known.text.isEmpty() || known.isDirectory != entry.isDirectory) {
                known.isDirectory = entry.isDirectory;
                known.text = urlText(folder + QLatin1Char('/') + entry.name, entry.isDirectory);
                known.isBundle = isBundle(known.text);
            }
            made->texts.append(known);
            made->byName.insert(entry.name, known);
        }
        top = std::move(made);
    }
    next.top = top;

    // Candidates: the direct entries, then the bundles found deeper.
    struct Candidate {
        QString text;
        bool isBundle = false;
    };
    std::vector<Candidate> candidates;
    std::vector<Candidate> nested;
    candidates.reserve(std::size_t(top->texts.size()));
    nested.reserve(std::size_t(previous.nested.size()));
    next.nested.reserve(previous.nested.size());
    for (qsizetype i = 0; i < top->texts.size(); ++i) {
        const TopEntry &entry = top->texts.at(i);
        candidates.push_back({entry.text, entry.isBundle});
        if (entry.isBundle || !entry.isDirectory)
            continue;
        const QString path = folder + QLatin1Char('/') + top->entries.at(i).name;
        // The extension of an item's URL text is that of its path, so only bundles need their URL text.
        const auto visit = [&](const platform::DirectoryItem &item) {
            TopEntry known = previous.nested.value(item.path);
            if (known.text.isEmpty() || known.isDirectory != item.isDirectory) {
                if (platform::pathExtension(item.path) != kBundleExtension)
                    return;
                known.isDirectory = item.isDirectory;
                known.text = urlText(item.path, item.isDirectory);
                known.isBundle = isBundle(known.text);
            }
            next.nested.insert(item.path, known);
            nested.push_back({known.text, known.isBundle});
        };
        platform::enumerateDirectory(path, true, visit, previous.listings, next.listings, settledBefore,
                                     kBundleSuffix);
    }
    candidates.insert(candidates.end(), std::make_move_iterator(nested.begin()), std::make_move_iterator(nested.end()));

    // Paths below the folder are looked up from it.
    const platform::FolderHandle applications(folder);
    next.bundles.reserve(previous.bundles.size());
    scanned.reserve(previous.bundles.size());
    for (const Candidate &candidate : candidates) {
        if (!candidate.isBundle)
            continue;
        const QString &text = candidate.text;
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
        const std::optional<platform::FileStamp> stamp = applications.stampAt(bundle->nativePath);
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
            updated->hasIcon = false; // the icon name may have changed
            const bool settled = stamp->modifiedNs <= settledBefore && stamp->changedNs <= settledBefore;
            updated->hasInfo = stamp->isRegularFile && settled;
            next.bundles.insert(text, updated->hasInfo ? updated : withoutInfo(updated));
            bundle = std::move(updated);
        }
        QVApp::Fields app = bundle->fields;
        app.applicationFilePath = bundle->filePath;
        // The icon is looked for in the bundle of that folder name at the top, so none without one. The
        // named icon found last time only needs to be there still.
        const bool atTop = top->byName.contains(bundle->folderName);
        const bool iconStands = bundle->hasIcon && (atTop ? !bundle->namedIcon.isEmpty() && applications.existsAt(bundle->namedIcon)
                                                          : bundle->iconText.isEmpty());
        if (!iconStands) {
            const QString icon = atTop ? QVApp::returnApplicationIcon(bundle->folderName, app.applicationIconName) : QString();
            const bool named = atTop && !icon.isEmpty() &&
                               icon == QVApp::namedApplicationIcon(bundle->folderName, app.applicationIconName);
            auto updated = std::make_shared<Bundle>(*bundle);
            updated->hasIcon = true;
            updated->iconText = icon;
            updated->iconPath = icon;
            updated->namedIcon = named ? QFile::encodeName(icon) : QByteArray();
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
