#pragma once

#include "Entities/App/QVApp.h"
#include "platform/system/Applications.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QVariantMap>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// The application bundles installed in the Applications folder, as QVApp records made from their
// Info.plists: first the bundles directly in the folder, then those found deeper, folder after folder.
//
// Every scan walks the folder and tests every Info.plist path again, but reuses what the last scan to
// finish read from an Info.plist or a folder listing whose file or folder is unchanged (same path, file,
// size, modification and change times), so its result is the one a first scan would give. A file whose
// times are within kSettleNs of the clock at the start of a scan is read again next time, since a change
// within the file system's timestamp granularity could leave its stamp as it was.
class QVAppHelper {
public:
    using AppList = QList<std::shared_ptr<QVApp>>;
    // Nanoseconds since the epoch on the clock that the file system stamps files with.
    using Clock = std::function<qint64()>;

    static constexpr qint64 kSettleNs = 2'000'000'000;

    QVAppHelper();
    // With another clock for the settle rule (tests).
    explicit QVAppHelper(Clock now);

    // One whole scan on the caller's thread; its list replaces installedApps in one step when it is done.
    // Scans may run on several threads at once: each builds its own list, and the last to finish stays.
    void getAllInstalledApps();

    // The list of the last scan that finished (empty before the first). A list, once published, is never
    // changed, and no record is in two lists; a reader keeps the list it got even while a later scan
    // replaces it.
    AppList installedApps() const;
    void setInstalledApps(AppList apps);

    // How many Info.plist files this helper has read so far (tests and benchmarks).
    qint64 infoPlistReads() const { return m_reads.load(); }

private:
    struct CachedInfo {
        platform::FileStamp stamp;
        std::optional<QVariantMap> dictionary;
    };
    using InfoCache = QHash<QString, CachedInfo>;
    // What the last scan to finish read: Info.plists by path, and the listings of the folders it walked.
    struct ScanCache {
        InfoCache infos;
        platform::DirectoryListings listings;
    };

    std::optional<QVariantMap> readInfo(const QString &path, const platform::FileStamp &stamp, qint64 settledBefore,
                                        const InfoCache &previous, InfoCache &next);
    void publish(AppList apps, ScanCache cache);

    Clock m_now;
    std::atomic<qint64> m_reads{0};
    mutable std::mutex m_mutex;
    AppList m_installedApps;
    ScanCache m_cache;
};
