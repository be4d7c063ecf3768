#pragma once

#include "Cells/QVApplicationCellView.h"
#include "Controllers/QVCatalogList.h"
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

#include <QJsonValue>
#include <QLabel>
#include <QList>
#include <QPointer>
#include <QStringList>
#include <QToolButton>
#include <deque>
#include <set>
#include <memory>
#include <mutex>
#include <optional>

namespace Ui {
class QVContainerViewController;
}

// The catalog list pane of the main popover (storyboard "Main", scene "containerViewController"): one
// table that shows the applications, profiles or documents of the selected segment, the fetches of those
// lists with the match against the installed applications, the poll timers that fetch again while an item
// is busy, the loading box, the empty and error overlay, and the search filter. What needs no widget (the
// lists, the row source, the search, the installed match, the busy count) is its QVCatalogList; the
// controller wires the outlets, the cells, the commands, the alerts and the timers.
//
// Main thread only, apart from the fetch bodies (scan, snapshot, request) and the building of a fetched
// list, which run on the global queue and hand what they made to the main queue whole. A pending poll
// timer holds the controller; when its view disappears (the popover closes) the timers stop and the lists
// go, so the controller goes once the fetches and the removal in flight have been answered.
class QVContainerViewController : public platform::ViewController,
                                  public platform::TableViewDataSource,
                                  public platform::TableViewDelegate {
public:
    enum Segment : int {
        SegmentApps = QVCatalogList::SegmentApps,
        SegmentProfiles = QVCatalogList::SegmentProfiles,
        SegmentDocuments = QVCatalogList::SegmentDocuments,
        SegmentWallpapers = QVCatalogList::SegmentWallpapers
    };

    static inline const QString sceneIdentifier = QStringLiteral("containerViewController");
    static inline const QString mediaDetailsSegue = QStringLiteral("open-media-details");
    static inline const QString &ownBundleIdentifier = QVCatalogList::ownBundleIdentifier;
    static constexpr qint64 initialSecondsTime = 7;
    static constexpr qint64 secondsTimeStep = 3;

    QVContainerViewController();
    ~QVContainerViewController() override;

    void loadView() override;
    void viewDidLoad() override;
    // The set-up, each time the view comes on screen.
    void viewDidAppear() override;
    // The popover has closed: the timers stop and the lists go.
    void viewDidDisappear() override;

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

    // The completions of the list fetches, on the main thread, with the list built there.
    void appsDidFetch(bool success, const QJsonValue &reply);
    void profilesDidFetch(bool success, const QJsonValue &reply);
    void documentsDidFetch(bool success, const QJsonValue &reply);
    // The completion of a segment's fetch with its list already built (nothing after a failure).
    void listDidFetch(int segment, std::optional<QVCatalogList::Fetched> list);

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

    // Properties. The lists and the row source are the model's.
    qint64 selectedSegment() const { return m_list.selectedSegment(); }
    void setSelectedSegment(qint64 segment) { m_list.setSelectedSegment(segment); }
    bool searchBarActive() const { return m_list.searchActive(); }
    void setSearchBarActive(bool active) { m_list.setSearchActive(active); }
    const QVAppList &allowedApps() const { return m_list.apps(); }
    void setAllowedApps(QVAppList apps) { m_list.setApps(std::move(apps)); }
    const QVAppList &installedApps() const { return m_list.installedApps(); }
    void setInstalledApps(const QVAppList &apps) { m_list.setInstalledApps(apps); }
    const QVProfileList &allowedProfiles() const { return m_list.profiles(); }
    void setAllowedProfiles(QVProfileList profiles) { m_list.setProfiles(std::move(profiles)); }
    const QVDocumentList &allowedDocuments() const { return m_list.documents(); }
    void setAllowedDocuments(QVDocumentList documents) { m_list.setDocuments(std::move(documents)); }
    const QVCatalogItemList &searchResults() const { return m_list.searchResults(); }
    void setSearchResults(QVCatalogItemList results) { m_list.setSearchResults(std::move(results)); }
    const QVCatalogList &catalogList() const { return m_list; }
    const std::shared_ptr<QVCurrentUser> &currentUser() const { return m_currentUser; }
    void setCurrentUser(std::shared_ptr<QVCurrentUser> user) { m_currentUser = std::move(user); }
    // The scanner is also read by the fetch bodies on the global queue.
    std::shared_ptr<QVAppHelper> appHelper() const;
    void setAppHelper(std::shared_ptr<QVAppHelper> helper);
    // True while the list that arrived first waits only for the installed scan run beside its request.
    bool listWaitsForInstalledScan() const;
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
    // One list fetch's completion, answered in the order the fetches completed.
    struct PendingFetch {
        int segment = SegmentApps;
        bool ready = false;
        std::optional<QVCatalogList::Fetched> list;
        // The installed scan that runs beside an application fetch; its list is adopted once that scan's
        // result is in (null: no scan to wait for). Main thread only.
        std::shared_ptr<bool> scanned;
    };
    // The fetch body of a segment, on the global queue.
    void fetchSegment(int segment);
    // A segment's tick: raises secondsTime and fetches that segment.
    void refreshSegment(int segment);
    // A reply has arrived (main thread): its list is built on the global queue, then handled in turn.
    void listDidArrive(int segment, bool success, const QJsonValue &reply, std::shared_ptr<bool> scanned);
    void handleReadyFetches();
    void segmentDidFetch(int segment, bool success, const QJsonValue &reply);
    void decideTimer(int segment, int busy);
    // The button of a row, by the kind of its record and its status.
    void pressed(const std::shared_ptr<QVApp> &app);
    void pressed(const std::shared_ptr<QVProfile> &profile);
    void pressed(const std::shared_ptr<QVDocument> &document);
    // The command results, on the main thread.
    void appInstallDidFinish(const std::shared_ptr<QVApp> &app, bool success);
    void profileCommandDidFinish(const std::shared_ptr<QVProfile> &profile, bool success);
    void bookCommandDidFinish(const std::shared_ptr<QVDocument> &book, bool success);
    void askToRemove(const std::shared_ptr<QVApp> &app, const QImage &icon);
    void applicationDidRemove(const std::shared_ptr<QVApp> &app);
    void downloadDocument(const std::shared_ptr<QVDocument> &document);
    void showDocumentError(const std::shared_ptr<QVDocument> &document);
    void showAlert(const QString &message, const QImage &image);
    qint64 busyStatus(qint64 status) const;
    static QImage profileImage(const QSize &size);

    void showOverlayImage(const QString &name);
    void finishCompletion(bool listIsEmpty);

    std::unique_ptr<Ui::QVContainerViewController> m_ui;

    QVCatalogList m_list;
    std::deque<std::shared_ptr<PendingFetch>> m_pendingFetches;
    std::shared_ptr<QVCurrentUser> m_currentUser;
    mutable std::mutex m_appHelperMutex;
    std::shared_ptr<QVAppHelper> m_appHelper;
    std::shared_ptr<QVMediaHelper> m_mediaHelper;
    std::shared_ptr<QVUserDefaultsHelper> m_userDefaultsHelper;
    std::shared_ptr<QVAlertHelper> m_alertHelper;
    std::set<const QVApp *> m_removalQuestions; // applications whose removal question waits for its icon
    std::shared_ptr<QVApp> m_selectedApp;

    // The pending poll timer of each segment with a list (refreshTimer, profileRefreshTimer,
    // documentRefreshTimer).
    std::shared_ptr<platform::Timer> m_refreshTimers[QVCatalogList::listSegments];
    qint64 m_secondsTime = initialSecondsTime;
    platform::ScopedObserver m_defaultsObserver;
};
