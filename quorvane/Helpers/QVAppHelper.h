#pragma once

#include "Entities/App/QVApp.h"
#include "platform/system/Applications.h"

#include <QByteArray>
#include <QHash>
#include <QJsonValue>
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
    // What a bundle's URL text gives, and what was last read from its Info.plist; never changed once made,
    // so that scans on several threads may share it.
    struct Bundle {
        QString plistPath;       // "<URL text>/Contents/Info.plist", as logged
        QString testedPath;      // with "%20" decoded: the path tested and read
        QByteArray nativePath;   // the same, in the file system's encoding
        QJsonValue filePath;     // the URL text with "%20" decoded
        QString folderName;      // the last component, decoded
        bool hasIcon = false;    // whether iconPath holds iconText
        QString iconText;
        QJsonValue iconPath;
        bool hasInfo = false;    // whether stamp and record are what was read from the Info.plist
        platform::FileStamp stamp;
        std::shared_ptr<const QVApp> record; // made from the Info.plist, copied for every scan
    };
    using BundleCache = QHash<QString, std::shared_ptr<const Bundle>>;
    // The URL text of an entry of the Applications folder, by name.
    struct TopEntry {
        bool isDirectory = false;
        bool isBundle = false;
        QString text;
    };
    using TopCache = QHash<QString, TopEntry>;
    // What the last scan to finish read: bundles by URL text, and the listings of the folders it walked.
    struct ScanCache {
        BundleCache bundles;
        QString folder; // the Applications folder that topEntries are in
        TopCache topEntries;
        platform::DirectoryListings listings;
    };

    // The bundle's paths alone, without what was read from its Info.plist.
    static std::shared_ptr<const Bundle> withoutInfo(const std::shared_ptr<const Bundle> &bundle);
    void publish(AppList apps, ScanCache cache);

    Clock m_now;
    std::atomic<qint64> m_reads{0};
    mutable std::mutex m_mutex;
    AppList m_installedApps;
    ScanCache m_cache;
};
