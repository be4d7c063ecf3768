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
// A scan reads on its caller's thread and publishes plain values (QVApp::Fields); the records of
// installedApps are made from them on the thread that asks for them, so no record crosses threads.
//
// Every scan walks the folder and tests every Info.plist path again, but reuses what the last scan to
// finish read from an Info.plist or a folder listing whose file or folder is unchanged (same path, file,
// size, modification and change times), so its result is the one a first scan would give. A file whose
// times are within kSettleNs of the clock at the start of a scan is read again next time, since a change
// within the file system's timestamp granularity could leave its stamp as it was.
class QVAppHelper {
public:
    using AppList = QList<std::shared_ptr<QVApp>>;
    // One installed bundle: its record's values, with the bundle path and icon path set by the scan.
    using Installed = QList<QVApp::Fields>;
    // Nanoseconds since the epoch on the clock that the file system stamps files with.
    using Clock = std::function<qint64()>;

    static constexpr qint64 kSettleNs = 2'000'000'000;

    // Scans through the cache that every helper of the process made with this constructor shares, so a
    // new helper's first scan is a rescan of what an earlier one read.
    QVAppHelper();
    // With another clock for the settle rule and a cache of its own (tests).
    explicit QVAppHelper(Clock now);

    // One whole scan on the caller's thread; its list replaces installedApps in one step when it is done.
    // Scans may run on several threads at once: each builds its own list, and the last to finish stays.
    void getAllInstalledApps();

    // The list of the last scan that finished (empty before the first), as new records made on the
    // caller's thread. A list, once published, is never changed; a reader keeps the list it got even
    // while a later scan replaces it.
    AppList installedApps() const;
    void setInstalledApps(const AppList &apps);
    // The same list as plain values, for a scan's caller that hands them to another thread.
    Installed installedValues() const;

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
        bool hasIcon = false;    // whether iconPath holds iconText, found for these fields
        QString iconText;
        QJsonValue iconPath;
        QByteArray namedIcon;    // the icon path in the file system's encoding when it is the named icon
        bool hasInfo = false;    // whether stamp and record are what was read from the Info.plist
        platform::FileStamp stamp;
        QVApp::Fields fields;    // what the Info.plist gave
    };
    using BundleCache = QHash<QString, std::shared_ptr<const Bundle>>;
    // The URL text of an entry of the Applications folder, by name.
    struct TopEntry {
        bool isDirectory = false;
        bool isBundle = false;
        QString text;
    };
    using TopCache = QHash<QString, TopEntry>;
    // What the entries of the Applications folder give, in listing order; made again only when they change.
    struct Top {
        QList<platform::FolderEntry> entries;
        QList<TopEntry> texts;
        TopCache byName;
    };
    // The URL text of a bundle found below a subfolder, by path.
    using NestedCache = TopCache;
    // What the last scan to finish read: bundles by URL text, the Applications folder's entries, and the
    // listings of the folders it walked.
    struct ScanCache {
        BundleCache bundles;
        QString folder; // the Applications folder that top is of
        std::shared_ptr<const Top> top;
        platform::DirectoryListings topListing;
        NestedCache nested;
        platform::DirectoryListings listings;
    };

    // The bundle's paths alone, without what was read from its Info.plist.
    static std::shared_ptr<const Bundle> withoutInfo(const std::shared_ptr<const Bundle> &bundle);
    // What the last scan to finish read, for the next scan of any helper that shares it.
    struct SharedCache {
        std::mutex mutex;
        ScanCache cache;
    };
    static std::shared_ptr<SharedCache> processCache();
    void publish(Installed apps, ScanCache cache);

    Clock m_now;
    std::atomic<qint64> m_reads{0};
    std::shared_ptr<SharedCache> m_cache;
    mutable std::mutex m_mutex;
    Installed m_installedApps;
};
