#pragma once

#include "Cells/QVApplicationCellView.h"
#include "Entities/App/QVApp.h"
#include "Entities/Document/QVDocument.h"
#include "Entities/Profile/QVProfile.h"
#include "Entities/User/QVCurrentUser.h"
#include "Helpers/QVAlertHelper.h"
#include "Helpers/QVAppHelper.h"
#include "Helpers/QVMediaHelper.h"
#include "Helpers/QVUserDefaultsHelper.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Timer.h"
#include "platform/ui/Box.h"
#include "platform/ui/ProgressIndicator.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/SearchField.h"
#include "platform/ui/TableView.h"
#include "platform/ui/ViewController.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QLabel>
#include <QList>
#include <QPointer>
#include <QStringList>
#include <QToolButton>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace Ui {
class QVContainerViewController;
}

using QVAppList = QList<std::shared_ptr<QVApp>>;
using QVProfileList = QList<std::shared_ptr<QVProfile>>;
using QVDocumentList = QList<std::shared_ptr<QVDocument>>;
// One record of a catalog list; the search results hold the same objects as the lists.
using QVCatalogItem = std::variant<std::shared_ptr<QVApp>, std::shared_ptr<QVProfile>, std::shared_ptr<QVDocument>>;
using QVCatalogItemList = QList<QVCatalogItem>;

// The catalog list pane of the main popover (storyboard "Main", scene "containerViewController"): one
// table that shows the applications, profiles or documents of the selected segment, the fetches of those
// lists with the match against the installed applications, the poll timers that fetch again while an item
// is busy, the loading box, the empty and error overlay, and the search filter.
//
// Main thread only, apart from the fetch bodies (scan, snapshot, request), which run on the global queue
// and hand what they found to the main queue. A pending poll timer holds the controller, so a pane whose
// popover has closed keeps polling, with its view detached, until nothing is busy or a fetch fails.
class QVContainerViewController : public platform::ViewController,
                                  public platform::TableViewDataSource,
                                  public platform::TableViewDelegate {
public:
    enum Segment : int { SegmentApps = 0, SegmentProfiles = 1, SegmentDocuments = 2, SegmentWallpapers = 3 };

    static inline const QString sceneIdentifier = QStringLiteral("containerViewController");
    static inline const QString mediaDetailsSegue = QStringLiteral("open-media-details");
    // The program's own catalog item, never listed.
    static inline const QString ownBundleIdentifier = QStringLiteral("com.quorvane.macos.selfservice");
    static constexpr qint64 initialSecondsTime = 7;
    static constexpr qint64 secondsTimeStep = 3;

    QVContainerViewController();
    ~QVContainerViewController() override;

    void loadView() override;
    void viewDidLoad() override;
    // The set-up, each time the view comes on screen.
    void viewDidAppear() override;

    // Interface action of the refresh control; the sender is not looked at.
    void buttonRefreshPress();
    // Starts the fetch of the selected segment on the global queue.
    void fetchItems();
    // Stops the poll timers of every segment other than the selected one.
    void invalidateOtherTimers();
    void setNoItemsView();
    void setErrorView();
    // Queues on the main queue the showing or hiding of the overlay and the filling of its content.
    void overlayIsHidden(bool hidden, bool error);
    // Every user-defaults change: the lists empty themselves when the session test fails.
    void appSettingsDidChange(const platform::Notification &notification);
    // The main view's tabs: 0 applications, 1 profiles, 2 documents, 3 wallpapers.
    void switchItem(qint64 segment);
    void changeTitle();
    void prepareForSegue(platform::Segue &segue, const std::any &sender) override;

    // Search: every change of the field's text, the filter itself, and the end of a search.
    void controlTextDidChange();
    void filterResultsWithSearchValue();
    void searchFieldDidEndSearching();

    // The fetches (bodies for the global queue), the poll ticks and the installed match.
    void fetchApps();
    void appRefresh();
    QVAppList compareAllowedAndInstalled();
    void fetchProfiles();
    void profileRefresh();
    void fetchDocuments();
    void documentRefresh();

    // Queues the table's reload on the main queue, also when called there.
    void reloadTable();

    // The completions of the list fetches, on the main thread.
    void appsDidFetch(bool success, const QJsonValue &reply);
    void profilesDidFetch(bool success, const QJsonValue &reply);
    void documentsDidFetch(bool success, const QJsonValue &reply);

    // Poll timers: arming stops the segment's pending timer first, then schedules a one-shot timer of
    // secondsTime seconds whose tick is the segment's refresh; stopping invalidates it and clears the field.
    void armRefreshTimer(int segment);
    void stopRefreshTimer(int segment);
    std::shared_ptr<platform::Timer> refreshTimer(int segment) const;

    // Table data source and delegate. The row source is searchResults while the search is active, else
    // the list of the selected segment.
    int numberOfRowsInTableView(platform::TableView &tableView) override;
    QWidget *viewForRow(platform::TableView &tableView, int row) override;
    // The cell of a row (the delegate call above), under the name the rows are filled by.
    QWidget *tableViewForTableColumn(platform::TableView &tableView, int row);
    // Documents at status 2 open (books through their link, files from their folder); an application becomes
    // selectedApp and its details open (openMediaDetails); other segments do nothing.
    void tableViewSelectionDidChange(platform::TableView &tableView) override;
    // Through the parent view controller when it presents details, else through the segue "open-media-details".
    void openMediaDetails(const std::shared_ptr<QVApp> &app);
    // The action of every row's command button; the row is the sender's tag (QVApplicationCellView::tag).
    void buttonPressed(QAbstractButton *sender);
    // Asks for confirmation, then has the helper service appquell remove the application's bundle. Returns once
    // the request is sent; the answer arrives on the connection's thread and is handed to the main queue.
    void removeApplication(const std::shared_ptr<QVApp> &app);

    // The record at a row of the row source; nothing for a row outside it.
    std::optional<QVCatalogItem> itemAtRow(int row) const;
    int rowSourceCount() const;

    // Properties.
    qint64 selectedSegment() const { return m_selectedSegment; }
    void setSelectedSegment(qint64 segment) { m_selectedSegment = segment; }
    bool searchBarActive() const { return m_searchBarActive; }
    void setSearchBarActive(bool active) { m_searchBarActive = active; }
    const QVAppList &allowedApps() const { return m_allowedApps; }
    void setAllowedApps(QVAppList apps)
    {
        m_allowedApps = std::move(apps);
        m_searchNames[SegmentApps].reset();
    }
    const QVAppList &installedApps() const { return m_installedApps; }
    void setInstalledApps(QVAppList apps) { m_installedApps = std::move(apps); }
    const QVProfileList &allowedProfiles() const { return m_allowedProfiles; }
    void setAllowedProfiles(QVProfileList profiles)
    {
        m_allowedProfiles = std::move(profiles);
        m_searchNames[SegmentProfiles].reset();
    }
    const QVDocumentList &allowedDocuments() const { return m_allowedDocuments; }
    void setAllowedDocuments(QVDocumentList documents)
    {
        m_allowedDocuments = std::move(documents);
        m_searchNames[SegmentDocuments].reset();
    }
    const QVCatalogItemList &searchResults() const { return m_searchResults; }
    void setSearchResults(QVCatalogItemList results) { m_searchResults = std::move(results); }
    const std::shared_ptr<QVCurrentUser> &currentUser() const { return m_currentUser; }
    void setCurrentUser(std::shared_ptr<QVCurrentUser> user) { m_currentUser = std::move(user); }
    // The scanner is also read by the fetch bodies on the global queue.
    std::shared_ptr<QVAppHelper> appHelper() const;
    void setAppHelper(std::shared_ptr<QVAppHelper> helper);
    const std::shared_ptr<QVMediaHelper> &mediaHelper() const { return m_mediaHelper; }
    void setMediaHelper(std::shared_ptr<QVMediaHelper> helper) { m_mediaHelper = std::move(helper); }
    const std::shared_ptr<QVUserDefaultsHelper> &userDefaultsHelper() const { return m_userDefaultsHelper; }
    void setUserDefaultsHelper(std::shared_ptr<QVUserDefaultsHelper> helper) { m_userDefaultsHelper = std::move(helper); }
    const std::shared_ptr<QVAlertHelper> &alertHelper() const { return m_alertHelper; }
    void setAlertHelper(std::shared_ptr<QVAlertHelper> helper) { m_alertHelper = std::move(helper); }
    const std::shared_ptr<QVApp> &selectedApp() const { return m_selectedApp; }
    void setSelectedApp(std::shared_ptr<QVApp> app) { m_selectedApp = std::move(app); }
    // The poll interval in seconds that the three segments share.
    qint64 secondsTime() const { return m_secondsTime; }
    void setSecondsTime(qint64 seconds) { m_secondsTime = seconds; }

    // Outlets (widgets of the form, owned by the view). labelTitle and bgSpinner are weak references.
    QPointer<QLabel> labelTitle;
    QPointer<platform::SearchField> searchBar;
    QPointer<platform::Box> boxOverlay;
    QPointer<QLabel> imageNoItems;
    QPointer<QLabel> labelNoItems;
    QPointer<QToolButton> buttonRefresh;
    QPointer<platform::Box> indicatorBox;
    QPointer<platform::ProgressIndicator> spinIndicator;
    QPointer<platform::ProgressIndicator> bgSpinner;
    QPointer<platform::ScrollView> scrollView;
    QPointer<platform::TableView> tableView;

private:
    // The installed match with the list's identifiers that are text (empty for the others), in list order.
    void matchInstalled(const std::vector<QString> &identifiers);
    // The button of a row, by the kind of its record and its status.
    void pressed(const std::shared_ptr<QVApp> &app);
    void pressed(const std::shared_ptr<QVProfile> &profile);
    void pressed(const std::shared_ptr<QVDocument> &document);
    // The command results, on the main thread.
    void appInstallDidFinish(const std::shared_ptr<QVApp> &app, bool success);
    void profileCommandDidFinish(const std::shared_ptr<QVProfile> &profile, bool success);
    void bookCommandDidFinish(const std::shared_ptr<QVDocument> &book, bool success);
    void applicationDidRemove(const std::shared_ptr<QVApp> &app);
    void downloadDocument(const std::shared_ptr<QVDocument> &document);
    void showDocumentError(const std::shared_ptr<QVDocument> &document);
    void showAlert(const QString &message, const QImage &image);
    qint64 busyStatus(qint64 status) const;
    static QImage profileImage(const QSize &size);

    std::shared_ptr<platform::Timer> &timerField(int segment);
    void showOverlayImage(const QString &name);
    void finishCompletion(bool listIsEmpty);
    // The records of a reply that is a list; nothing for a reply of another kind.
    static std::optional<QJsonArray> replyList(const QJsonValue &reply);
    // The names the search compares, one per record of a segment's list, in list order.
    // A list's names for the search, with the ASCII ones also lower-cased one after another.
    struct SearchNames {
        QStringList names;
        QByteArray folded;
        std::vector<qsizetype> start; // per name: where it begins in folded, or -1 when it is not ASCII
    };
    static SearchNames searchNamesFrom(QStringList names);
    const SearchNames &searchNames(int segment);

    std::unique_ptr<Ui::QVContainerViewController> m_ui;

    qint64 m_selectedSegment = SegmentApps;
    bool m_searchBarActive = false;
    QVAppList m_allowedApps;
    QVAppList m_installedApps;
    QVProfileList m_allowedProfiles;
    QVDocumentList m_allowedDocuments;
    QVCatalogItemList m_searchResults;
    std::shared_ptr<QVCurrentUser> m_currentUser;
    mutable std::mutex m_appHelperMutex;
    std::shared_ptr<QVAppHelper> m_appHelper;
    std::shared_ptr<QVMediaHelper> m_mediaHelper;
    std::shared_ptr<QVUserDefaultsHelper> m_userDefaultsHelper;
    std::shared_ptr<QVAlertHelper> m_alertHelper;
    std::shared_ptr<QVApp> m_selectedApp;

    std::shared_ptr<platform::Timer> m_refreshTimer;
    std::shared_ptr<platform::Timer> m_profileRefreshTimer;
    std::shared_ptr<platform::Timer> m_documentRefreshTimer;
    qint64 m_secondsTime = initialSecondsTime;

    std::optional<SearchNames> m_searchNames[3];
    platform::ScopedObserver m_defaultsObserver;
};
