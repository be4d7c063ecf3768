#pragma once

#include "Entities/App/QVApp.h"
#include "Entities/Document/QVDocument.h"
#include "Entities/Profile/QVProfile.h"

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

using QVAppList = QList<std::shared_ptr<QVApp>>;
using QVProfileList = QList<std::shared_ptr<QVProfile>>;
using QVDocumentList = QList<std::shared_ptr<QVDocument>>;
// One record of a catalog list; the search results hold the same objects as the lists.
using QVCatalogItem = std::variant<std::shared_ptr<QVApp>, std::shared_ptr<QVProfile>, std::shared_ptr<QVDocument>>;
using QVCatalogItemList = QList<QVCatalogItem>;

// A record's name as text (a name that is no string has none).
QString QVCatalogItemName(const QVCatalogItem &item);

// The catalog list pane without its widgets: per segment the records, the row source (the selected
// segment's list, or the search results while a search is active), the search, the installed match, the
// busy count that decides a segment's poll timer, and the emptying of the lists.
//
// A segment's list is built by build() from the reply on any thread and handed over whole; from adopt()
// on, only the main thread touches the lists and their records. Lists that are replaced are let go on the
// global queue.
class QVCatalogList {
public:
    enum Segment : int { SegmentApps = 0, SegmentProfiles = 1, SegmentDocuments = 2, SegmentWallpapers = 3 };
    static constexpr int listSegments = 3;
    // The program's own catalog item, never listed.
    static inline const QString ownBundleIdentifier = QStringLiteral("com.quorvane.macos.selfservice");

    // What the pane shows for a segment: its title key and, for a segment with a list, the picture and text
    // key of its empty view.
    struct Description {
        const char *titleKey;
        const char *emptyImage;   // nullptr for a segment without a list
        const char *emptyTextKey;
    };
    // Nothing for a value outside 0 to 3.
    static const Description *describe(qint64 segment);
    static constexpr bool hasList(qint64 segment) { return segment >= SegmentApps && segment <= SegmentDocuments; }

    // The names a list's search compares, with the ASCII ones also lower-cased one after another.
    struct SearchNames {
        QStringList names;
        QByteArray folded;
        std::vector<qsizetype> start; // per name: where it begins in folded, or -1 when it is not ASCII
    };

    // One segment's finished list: the records in list order (applications sorted by name without the
    // program's own; busy profiles and documents already installing), the names its search compares, and
    // the number of busy items.
    struct Fetched {
        int segment = SegmentApps;
        QVAppList apps;
        QVProfileList profiles;
        QVDocumentList documents;
        SearchNames names;
        int busy = 0;
    };
    // Builds the list of a reply, on any thread; nothing for a reply that is no list (or a segment
    // without one). Elements that are no objects are passed over.
    static std::optional<Fetched> build(int segment, const QJsonValue &reply);

    QVCatalogList();
    ~QVCatalogList();
    QVCatalogList(const QVCatalogList &) = delete;
    QVCatalogList &operator=(const QVCatalogList &) = delete;

    // Main thread from here on.

    // Takes a finished list as its segment's list, matching applications with the installed ones first;
    // gives the segment's busy count.
    int adopt(Fetched fetched);
    // The installed match over the applications list as it stands: busy applications become installing,
    // those with an installed bundle of the same identifier (the last in scan order) take its path and
    // become installed; gives the busy count.
    int matchInstalled();
    // Whether a segment with this busy count polls again: while the list is open and something is busy.
    bool pollsAgain(int busy) const { return busy > 0 && m_open; }

    const QVAppList &apps() const { return m_apps; }
    void setApps(QVAppList apps);
    const QVProfileList &profiles() const { return m_profiles; }
    void setProfiles(QVProfileList profiles);
    const QVDocumentList &documents() const { return m_documents; }
    void setDocuments(QVDocumentList documents);
    // The size of a segment's list; 0 for a segment without one.
    qsizetype count(qint64 segment) const;

    // The installed bundles of the latest scan, as the scan gave them; the records are made on first use.
    void setInstalled(QList<QVApp::Fields> installed);
    const QList<QVApp::Fields> &installed() const { return m_installed; }
    const QVAppList &installedApps() const;
    void setInstalledApps(const QVAppList &apps);

    // The row source.
    qint64 selectedSegment() const { return m_selectedSegment; }
    void setSelectedSegment(qint64 segment) { m_selectedSegment = segment; }
    bool searchActive() const { return m_searchActive; }
    void setSearchActive(bool active) { m_searchActive = active; }
    const QVCatalogItemList &searchResults() const { return m_searchResults; }
    void setSearchResults(QVCatalogItemList results) { m_searchResults = std::move(results); }
    int rowCount() const;
    // The record at a row of the row source; nothing for a row outside it.
    std::optional<QVCatalogItem> itemAt(int row) const;

    // The search of the text typed: active while it is not empty; the selected segment's records whose
    // name contains it, case-insensitively (accents not folded), become the search results. A segment
    // without a list leaves the results as they are.
    void filter(const QString &value);

    // Empties the three lists (account reset, wallpapers); the search results stay.
    void emptyLists();
    // The list's pane has gone: every list, the search results and the installed bundles are let go, and
    // nothing polls again until open().
    void close();
    void open();
    bool isOpen() const { return m_open; }

private:
    static SearchNames searchNamesFrom(QStringList names);
    const SearchNames &searchNames(int segment);

    qint64 m_selectedSegment = SegmentApps;
    bool m_searchActive = false;
    bool m_open = true;
    QVAppList m_apps;
    QVProfileList m_profiles;
    QVDocumentList m_documents;
    QVCatalogItemList m_searchResults;
    QList<QVApp::Fields> m_installed;
    mutable std::optional<QVAppList> m_installedApps;
    std::optional<SearchNames> m_searchNames[listSegments];
};
