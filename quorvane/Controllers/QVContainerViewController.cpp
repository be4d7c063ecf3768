#include "Controllers/QVContainerViewController.h"

#include "ui_QVContainerViewController.h"

#include "API/Entities/QVJsonConversion.h"
#include "API/QVAPI.h"
#include "Controllers/QVMediaDetailsPresenter.h"
#include "Controllers/QVMediaDetailsViewController.h"
#include "Helpers/appquellhelperProtocol.h"
#include "Models/Apps/QVAppModel.h"
#include "Models/Documents/QVDocumentModel.h"
#include "Models/Profiles/QVProfileModel.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/system/Applications.h"
#include "platform/system/Workspace.h"
#include "platform/system/XpcConnection.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Color.h"
#include "platform/ui/FlatButton.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/Appearance.h"
#include "platform/ui/ImageLoader.h"
#include "platform/ui/Storyboard.h"
#include "platform/ui/WindowController.h"

#include <QFont>
#include <QHBoxLayout>
#include <QPalette>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>

// Ties the class to the scene name that the segue below gives as its source; the two texts have to
// stay equal for the list to open the details itself.
QV_STORYBOARD_SCENE("Main", "containerViewController", QVContainerViewController);
// The list's own way to the details of a selected application, where its parent does not present them.
QV_STORYBOARD_SEGUE("Main", {"open-media-details", "containerViewController", "mediaDetailsViewController",
                             platform::SegueKind::Custom, "QVNoWindowSegue"});

namespace {

const QString kCellIdentifier = QVApplicationCellView::identifier;
// The title colour of a command that installs; one that removes is the platform's red.
const QColor kBlue = platform::colorWithRed(0.0, 122.0 / 255.0, 1.0, 1.0);
constexpr int kOverlayImageSide = 72;



QString text(const char *key)
{
    return platform::localized(QString::fromLatin1(key));
}

// The name of a record as the cells show it.
QString displayName(const QJsonValue &name)
{
    return QVJson::displayText(name);
}

// A localised format of one object placeholder ("%@") filled with the item's name. The name is put in as it
// is: a "%@" inside it stays text. A text without the placeholder is used as it stands.
QString formatWithName(const char *key, const QString &name)
{
    QString format = text(key);
    // One position is looked up and replaced once, with no second pass over the result. For the
    // format "%@ failed" and the name "100%@" the position is 0 and the result is "100%@ failed".
    const qsizetype at = format.indexOf(QStringLiteral("%@"));
    if (at >= 0)
        format.replace(at, 2, name);
    return format;
}

// An image from a URL text, loaded synchronously (bounded on the main thread); null when none loads.
// The address of an application's icon; empty when there is none.
QUrl iconUrl(const QJsonValue &urlText)
{
    if (!urlText.isString() || urlText.toString().isEmpty())
        return {};
    return QUrl(urlText.toString());
}

// Holds an object and lets it go on the main thread, whichever thread drops the last copy of the hold. The
// block that lets it go owns it, so that the main queue's end, which drops that block unrun on the main
// thread, lets it go too.
template <class T>
std::shared_ptr<std::shared_ptr<T>> heldUntilMain(std::shared_ptr<T> object)
{
    return std::shared_ptr<std::shared_ptr<T>>(new std::shared_ptr<T>(std::move(object)), [](std::shared_ptr<T> *held) {
        std::unique_ptr<std::shared_ptr<T>> owned(held);
        if (platform::dispatch::isMainThread())
            return;
        // std::function needs a copyable block: the shared owner is the block's only copy.
        platform::dispatch::asyncMain([owned = std::shared_ptr<std::shared_ptr<T>>(std::move(owned))] {});
    });
}

} // namespace

QVContainerViewController::QVContainerViewController() = default;

// Defined here, after the include of the generated form class, because destroying m_ui needs that
// class to be complete.
QVContainerViewController::~QVContainerViewController() = default;

void QVContainerViewController::loadView()
{
    m_ui = std::make_unique<Ui::QVContainerViewController>();
    loadViewFromForm(*m_ui);

    labelTitle = m_ui->labelTitle;
    searchBar = m_ui->searchBar;
    boxOverlay = m_ui->boxOverlay;
    imageNoItems = m_ui->imageNoItems;
    labelNoItems = m_ui->labelNoItems;
    buttonRefresh = m_ui->buttonRefresh;
    indicatorBox = m_ui->indicatorBox;
    spinIndicator = m_ui->spinIndicator;
    bgSpinner = m_ui->bgSpinner;
    scrollView = m_ui->scrollView;
    tableView = m_ui->tableView;

    QWidget *pane = view();
    pane->setAutoFillBackground(true);
    platform::Appearance::applyLightLook(pane);

    QFont title = labelTitle->font();
    title.setPointSizeF(title.pointSizeF() * 1.35);
    title.setWeight(QFont::Bold);
    labelTitle->setFont(title);
    labelNoItems->setWordWrap(true);
    buttonRefresh->setIcon(platform::ImageLoader::iconNamed(QStringLiteral("refresh")));
    buttonRefresh->setIconSize(QSize(16, 16));
    buttonRefresh->setCursor(Qt::PointingHandCursor);
    scrollView->setDocumentView(tableView);
    // Until the first completion decides, the loading box covers the list.
    boxOverlay->hide();
    QVApplicationCellView::registerTemplate(*tableView);
}

void QVContainerViewController::viewDidLoad()
{
    ViewController::viewDidLoad();
    // The view is the context object of the three connections, so Qt drops them when the view is
    // destroyed. That matters because the lambdas hold a plain this, which does not keep the
    // controller alive.
    QObject::connect(buttonRefresh, &QToolButton::clicked, view(), [this] { buttonRefreshPress(); });
    QObject::connect(searchBar, &platform::SearchField::textDidChange, view(), [this] { controlTextDidChange(); });
    QObject::connect(searchBar, &platform::SearchField::searchDidEnd, view(), [this] { searchFieldDidEndSearching(); });
}

// --- Set-up and segments -------------------------------------------------------------------------

void QVContainerViewController::viewDidAppear()
{
    ViewController::viewDidAppear();
    if (labelTitle)
        labelTitle->setText(text("title.apps"));
    searchBar->setPlaceholderText(text("search"));
    searchBar->setAccessibleName(searchBar->placeholderText());
    searchBar->setIconName(searchBar->placeholderText());
    buttonRefresh->setAccessibleName(text("refresh"));
    buttonRefresh->setToolTip(buttonRefresh->accessibleName());
    for (platform::ProgressIndicator *spinner : {bgSpinner.data(), spinIndicator.data()})
        if (spinner)
            spinner->setAccessibleName(text("busy"));
    if (labelTitle)
        tableView->setAccessibleName(labelTitle->text());
    m_list.open();
    m_list.setSelectedSegment(SegmentApps);
    if (bgSpinner)
        bgSpinner->startAnimation();
    spinIndicator->startAnimation();
    m_list.emptyLists();
    m_list.setInstalled({});
    m_list.setSearchResults({});

    auto self = sharedAs<QVContainerViewController>();
    tableView->setDelegate(self);
    tableView->setDataSource(self);
    tableView->hide();

    setAppHelper(std::make_shared<QVAppHelper>());
    m_mediaHelper = std::make_shared<QVMediaHelper>();
    m_userDefaultsHelper = std::make_shared<QVUserDefaultsHelper>();
    m_alertHelper = std::make_shared<QVAlertHelper>();

    scrollView->setScrollerStyle(platform::ScrollView::ScrollerStyle::Overlay);
    scrollView->setDrawsBackground(false);
    m_secondsTime = initialSecondsTime;

    // Observed for the life of the controller; writes made off the main thread are handled there.
    std::weak_ptr<QVContainerViewController> weak = self;
    m_defaultsObserver = platform::ScopedObserver(
        platform::UserDefaultsDidChangeNotification, [weak](const platform::Notification &notification) {
            if (platform::dispatch::isMainThread()) {
                if (auto pane = weak.lock())
                    pane->appSettingsDidChange(notification);
                return;
            }
            platform::dispatch::asyncMain([weak, notification] {
                if (auto pane = weak.lock())
                    pane->appSettingsDidChange(notification);
            });
        });

    fetchItems();
}

void QVContainerViewController::viewDidDisappear()
{
    ViewController::viewDidDisappear();
    for (int segment : {SegmentApps, SegmentProfiles, SegmentDocuments})
        stopRefreshTimer(segment);
    m_list.close();
    if (tableView)
        tableView->reloadData(); // no row of the lists that went
}

void QVContainerViewController::switchItem(qint64 segment)
{
    searchBar->setText(QString());
    m_list.setSearchActive(false);
    indicatorBox->show();
    m_list.setSelectedSegment(segment);
    invalidateOtherTimers();
    changeTitle();
    fetchItems();
    overlayIsHidden(true, false);
    reloadTable();
}

void QVContainerViewController::invalidateOtherTimers()
{
    for (int segment : {SegmentApps, SegmentProfiles, SegmentDocuments}) {
        if (selectedSegment() != segment)
            stopRefreshTimer(segment);
    }
}

void QVContainerViewController::changeTitle()
{
    const QVCatalogList::Description *description = QVCatalogList::describe(selectedSegment());
    const QString title = description ? text(description->titleKey) : QString();
    if (labelTitle)
        labelTitle->setText(title);
    tableView->setAccessibleName(title);
    searchBar->setEnabled(selectedSegment() != SegmentWallpapers);
}

// Hides the rows and the overlay before fetching again; finishCompletion shows the table once a
// list with records has come.
void QVContainerViewController::buttonRefreshPress()
{
    tableView->hide();
    overlayIsHidden(true, false);
    fetchItems();
}

void QVContainerViewController::prepareForSegue(platform::Segue &segue, const std::any &sender)
{
    ViewController::prepareForSegue(segue, sender);
    if (segue.identifier() != mediaDetailsSegue)
        return;
    std::shared_ptr<platform::Controller> destination = segue.destinationController();
    // The scene may arrive wrapped in a window controller; the details controller is then its
    // content. Without this step the cast below would fail for the wrapped form and the details
    // would open without their application.
    if (auto window = std::dynamic_pointer_cast<platform::WindowController>(destination))
        destination = window->contentViewController();
    if (auto details = std::dynamic_pointer_cast<QVMediaDetailsViewController>(destination)) {
        details->setApp(m_selectedApp);
        // Opened by the list itself (openMediaDetails), the sender is the application to show.
        if (std::any_cast<std::shared_ptr<QVApp>>(&sender))
            details->setMedia(sender);
    }
}

// Hands out a shared pointer copied under the lock. The fetch that asked keeps its helper alive
// through a long scan even if viewDidAppear installs a new one meanwhile.
std::shared_ptr<QVAppHelper> QVContainerViewController::appHelper() const
{
    std::lock_guard lock(m_appHelperMutex);
    return m_appHelper;
}

void QVContainerViewController::setAppHelper(std::shared_ptr<QVAppHelper> helper)
{
    std::lock_guard lock(m_appHelperMutex);
    std::swap(m_appHelper, helper); // the old one is released after the lock
}

// --- Fetches -------------------------------------------------------------------------------------

bool QVContainerViewController::listWaitsForInstalledScan() const
{
    if (m_pendingFetches.empty())
        return false;
    const PendingFetch &first = *m_pendingFetches.front();
    return first.ready && first.scanned && !*first.scanned;
}

void QVContainerViewController::fetchItems()
{
    if (selectedSegment() == SegmentWallpapers) {
        if (labelTitle)
            labelTitle->setText(text("title.wallpapers"));
        m_list.emptyLists();
        reloadTable();
        return;
    }
    if (!QVCatalogList::hasList(selectedSegment()))
        return;
    auto self = sharedAs<QVContainerViewController>();
    const int segment = int(selectedSegment());
    platform::dispatch::asyncGlobal([self, segment] { self->fetchSegment(segment); });
}

void QVContainerViewController::fetchApps()
{
    fetchSegment(SegmentApps);
}

void QVContainerViewController::fetchProfiles()
{
    fetchSegment(SegmentProfiles);
}

void QVContainerViewController::fetchDocuments()
{
    fetchSegment(SegmentDocuments);
}

// The fetch bodies run on the global queue: they touch no field of the controller but the helper that
// the main thread handed them, and pass what they found to the main queue. The applications' request
// goes out first and the installed scan runs while it is on its way; the list is adopted once both are in.
void QVContainerViewController::fetchSegment(int segment)
{
    auto self = sharedAs<QVContainerViewController>();
    const std::shared_ptr<QVCurrentUser> user = QVCurrentUser::init();
    platform::dispatch::asyncMain([self, user] { self->m_currentUser = user; });
    const auto scanned = segment == SegmentApps ? std::make_shared<bool>(false) : nullptr;
    auto completion = [self, segment, scanned](bool success, const QJsonValue &reply) {
        self->listDidArrive(segment, success, reply, scanned);
    };
    switch (segment) {
    case SegmentApps:
        QVAppModel().fetchAllowedApps(user, completion);
        break;
    case SegmentProfiles:
        QVProfileModel().fetchAllowedProfiles(user, completion);
        break;
    default:
        QVDocumentModel().fetchAllowedDocuments(user, completion);
        break;
    }
    if (!scanned)
        return;
    std::shared_ptr<QVAppHelper> helper = appHelper();
    if (!helper)
        helper = std::make_shared<QVAppHelper>();
    helper->getAllInstalledApps();
    platform::dispatch::asyncMain([self, scanned, installed = helper->installedValues()] {
        self->m_list.setInstalled(installed);
        *scanned = true;
        self->handleReadyFetches();
    });
}

void QVContainerViewController::listDidArrive(int segment, bool success, const QJsonValue &reply,
                                              std::shared_ptr<bool> scanned)
{
    auto pending = std::make_shared<PendingFetch>();
    pending->segment = segment;
    pending->scanned = std::move(scanned);
    m_pendingFetches.push_back(pending);
    if (!success) {
        pending->ready = true;
        handleReadyFetches();
        return;
    }
    // Built on the global queue and handed back whole; a controller that has gone by then takes nothing.
    std::weak_ptr<QVContainerViewController> weak = sharedAs<QVContainerViewController>();
    platform::dispatch::asyncGlobal([weak, pending, segment, reply] {
        auto list = std::make_shared<std::optional<QVCatalogList::Fetched>>(QVCatalogList::build(segment, reply));
        platform::dispatch::asyncMain([weak, pending, list] {
            pending->list = std::move(*list);
            pending->ready = true;
            if (const auto self = weak.lock())
                self->handleReadyFetches();
        });
    });
}

void QVContainerViewController::handleReadyFetches()
{
    while (!m_pendingFetches.empty() && m_pendingFetches.front()->ready &&
           (!m_pendingFetches.front()->scanned || *m_pendingFetches.front()->scanned)) {
        const std::shared_ptr<PendingFetch> done = std::move(m_pendingFetches.front());
        m_pendingFetches.pop_front();
        listDidFetch(done->segment, std::move(done->list));
    }
}

void QVContainerViewController::segmentDidFetch(int segment, bool success, const QJsonValue &reply)
{
    listDidFetch(segment, success ? QVCatalogList::build(segment, reply) : std::nullopt);
}

void QVContainerViewController::appsDidFetch(bool success, const QJsonValue &reply)
{
    segmentDidFetch(SegmentApps, success, reply);
}

void QVContainerViewController::profilesDidFetch(bool success, const QJsonValue &reply)
{
    segmentDidFetch(SegmentProfiles, success, reply);
}

void QVContainerViewController::documentsDidFetch(bool success, const QJsonValue &reply)
{
    segmentDidFetch(SegmentDocuments, success, reply);
}

void QVContainerViewController::listDidFetch(int segment, std::optional<QVCatalogList::Fetched> list)
{
    boxOverlay->hide();
    if (!list || list->segment != segment) {
        // A failed fetch, or a reply that is no list: the error overlay over the list as it was.
        overlayIsHidden(false, true);
        indicatorBox->hide();
        return;
    }
    decideTimer(segment, m_list.adopt(std::move(*list)));
    if (searchBarActive())
        filterResultsWithSearchValue();
    else
        reloadTable();
    finishCompletion(m_list.count(segment) == 0);
}

QVAppList QVContainerViewController::compareAllowedAndInstalled()
{
    decideTimer(SegmentApps, m_list.matchInstalled());
    return allowedApps();
}

void QVContainerViewController::decideTimer(int segment, int busy)
{
    if (m_list.pollsAgain(busy))
        armRefreshTimer(segment);
    else
        stopRefreshTimer(segment);
}

// Last step of a successful fetch: shows the table or the "no items" overlay and takes the loading
// box away. For an empty list the table is left as it is, under the overlay.
void QVContainerViewController::finishCompletion(bool listIsEmpty)
{
    if (!listIsEmpty) {
        tableView->show();
        overlayIsHidden(true, false);
    } else {
        overlayIsHidden(false, false);
    }
    indicatorBox->hide();
}

// --- Poll timers ---------------------------------------------------------------------------------

std::shared_ptr<platform::Timer> QVContainerViewController::refreshTimer(int segment) const
{
    return QVCatalogList::hasList(segment) ? m_refreshTimers[segment] : nullptr;
}

void QVContainerViewController::armRefreshTimer(int segment)
{
    if (!QVCatalogList::hasList(segment))
        return;
    stopRefreshTimer(segment);
    // The timer holds the controller until it fires or is stopped.
    auto self = sharedAs<QVContainerViewController>();
    m_refreshTimers[segment] = platform::Timer::scheduledTimer(double(m_secondsTime), false, [self, segment](platform::Timer &) {
        self->m_refreshTimers[segment].reset();
        switch (segment) {
        case SegmentApps:
            self->appRefresh();
            break;
        case SegmentProfiles:
            self->profileRefresh();
            break;
        default:
            self->documentRefresh();
            break;
        }
    });
}

void QVContainerViewController::stopRefreshTimer(int segment)
{
    if (!QVCatalogList::hasList(segment))
        return;
    if (auto timer = std::exchange(m_refreshTimers[segment], nullptr))
        timer->invalidate();
}

void QVContainerViewController::refreshSegment(int segment)
{
    m_secondsTime += secondsTimeStep;
    auto self = sharedAs<QVContainerViewController>();
    platform::dispatch::asyncGlobal([self, segment] { self->fetchSegment(segment); });
}

void QVContainerViewController::appRefresh()
{
    refreshSegment(SegmentApps);
}

void QVContainerViewController::profileRefresh()
{
    refreshSegment(SegmentProfiles);
}

void QVContainerViewController::documentRefresh()
{
    refreshSegment(SegmentDocuments);
}

// --- Overlay -------------------------------------------------------------------------------------

void QVContainerViewController::overlayIsHidden(bool hidden, bool error)
{
    auto self = sharedAs<QVContainerViewController>();
    // Queued, so calls take effect in call order, after the running code. Text and picture follow
    // the segment selected when the block runs, not when it was asked for. They are set for a
    // hidden overlay too, so it is ready when shown.
    platform::dispatch::asyncMain([self, hidden, error] {
        if (self->boxOverlay)
            self->boxOverlay->setHidden(hidden);
        if (error)
            self->setErrorView();
        else
            self->setNoItemsView();
    });
}

void QVContainerViewController::showOverlayImage(const QString &name)
{
    if (!imageNoItems)
        return;
    const qreal ratio = imageNoItems->devicePixelRatioF();
    // Asks for the picture in device pixels and then marks it with the ratio. At a ratio of 2 it
    // is loaded at 144 by 144 pixels and drawn 72 units wide; without the mark it would be drawn
    // at double size.
    QImage image = platform::ImageLoader::imageNamed(name, QSize(kOverlayImageSide, kOverlayImageSide) * ratio);
    image.setDevicePixelRatio(ratio);
    imageNoItems->setPixmap(QPixmap::fromImage(image));
}

void QVContainerViewController::setNoItemsView()
{
    const QVCatalogList::Description *description = QVCatalogList::describe(selectedSegment());
    if (!description || !description->emptyImage)
        return;
    showOverlayImage(QString::fromLatin1(description->emptyImage));
    labelNoItems->setText(text(description->emptyTextKey));
}

void QVContainerViewController::setErrorView()
{
    showOverlayImage(QStringLiteral("warning"));
    labelNoItems->setText(text("general.error"));
}

// --- Search --------------------------------------------------------------------------------------

void QVContainerViewController::controlTextDidChange()
{
    filterResultsWithSearchValue();
}

void QVContainerViewController::filterResultsWithSearchValue()
{
    m_list.filter(searchBar->text());
    tableView->reloadData();
}

void QVContainerViewController::searchFieldDidEndSearching()
{
    m_list.setSearchActive(false);
    tableView->reloadData();
}

// --- Account reset -------------------------------------------------------------------------------

void QVContainerViewController::appSettingsDidChange(const platform::Notification &)
{
    if (m_userDefaultsHelper && m_userDefaultsHelper->isSessionValid())
        return;
    m_list.emptyLists();
    reloadTable();
}

// --- Table ---------------------------------------------------------------------------------------

void QVContainerViewController::reloadTable()
{
    // The block holds the table through a QPointer and not the controller, so a waiting reload
    // does not prolong the controller's life and does nothing once the table is gone.
    QPointer<platform::TableView> table = tableView;
    platform::dispatch::asyncMain([table] {
        if (table)
            table->reloadData();
    });
}

int QVContainerViewController::rowSourceCount() const
{
    return m_list.rowCount();
}

std::optional<QVCatalogItem> QVContainerViewController::itemAtRow(int row) const
{
    return m_list.itemAt(row);
}

int QVContainerViewController::numberOfRowsInTableView(platform::TableView &)
{
    if (!searchBarActive() && !QVCatalogList::describe(selectedSegment()))
        platform::log(QStringLiteral("numberOfRowsInTableView error"));
    return rowSourceCount();
}

QWidget *QVContainerViewController::viewForRow(platform::TableView &table, int row)
{
    return tableViewForTableColumn(table, row);
}

QWidget *QVContainerViewController::tableViewForTableColumn(platform::TableView &table, int row)
{
    QWidget *view = table.makeViewWithIdentifier(kCellIdentifier, this);
    auto *cell = qobject_cast<QVApplicationCellView *>(view);
    if (!cell) {
        delete view;
        cell = new QVApplicationCellView;
    }
    const std::optional<QVCatalogItem> item = itemAtRow(row);
    if (!item)
        return cell;

    QAbstractButton *button = cell->buttonAction();
    const auto setCommand = [&](qint64 status) {
        QVApplicationCellView::setTag(button, row);
        std::weak_ptr<QVContainerViewController> weak = sharedAs<QVContainerViewController>();
        cell->setButtonAction([weak](QAbstractButton &sender) {
            if (auto self = weak.lock())
                self->buttonPressed(&sender);
        });
        button->setText(m_mediaHelper ? m_mediaHelper->getMediaStatusText(status) : QString());
    };

    std::visit(
        [&](const auto &record) {
            using Record = std::decay_t<decltype(*record)>;
            if constexpr (std::is_same_v<Record, QVApp>) {
                cell->textField()->setText(displayName(record->bundleName()));
                cell->textCategory()->setText(QVApp::returnHumanReadableCategory(record->applicationCategoryType()));
                cell->loadImage(QVJson::urlValue(record->applicationIconPath()));
                setCommand(record->status());
            } else if constexpr (std::is_same_v<Record, QVProfile>) {
                cell->textField()->setText(displayName(record->profileName()));
                cell->textCategory()->setText(QVJson::displayText(record->profileDescription()));
                cell->setImage(profileImage(cell->imageView()->size()));
                setCommand(record->status());
            } else {
                cell->textField()->setText(displayName(record->documentName()));
                cell->textCategory()->setText(QString());
                cell->loadImage(record->icon());
                if (m_mediaHelper && m_mediaHelper->itemExists(record->getFileName()))
                    record->setStatus(QVCatalogStatusInstalled);
                setCommand(record->status());
                if (button->text() == text("status.install"))
                    button->setText(text("status.download"));
            }
        },
        *item);

    cell->textField()->setToolTip(cell->textField()->text());
    cell->textCategory()->setToolTip(cell->textCategory()->text());
    // The row is a list item named after its item; the command says which item it acts on.
    button->setAccessibleDescription(cell->textField()->text());

    const QString title = button->text();
    const bool removes = title == text("status.uninstall") || title == text("status.removing");
    cell->flatButton()->setNormalTitleColor(removes ? platform::redColor() : kBlue);

    const bool busy = title == text("status.removing") || title == text("status.installing");
    if (busy) {
        cell->progressIndicator()->startAnimation();
        button->hide();
    } else {
        cell->progressIndicator()->stopAnimation();
        button->show();
    }

    // The name's origin, from the cell's bottom: 29 with a second line under it, 21 (centred) without.
    QLabel *name = cell->textField();
    QRect frame = name->geometry();
    const int originY = cell->textCategory()->text().isEmpty() ? 21 : 29;
    frame.moveTop(cell->height() - originY - frame.height());
    name->setGeometry(frame);

    if (platform::TableRowView *rowView = table.rowViewAtRow(row, false))
        rowView->setEmphasized(false);
    return cell;
}

// --- Selection -----------------------------------------------------------------------------------

void QVContainerViewController::tableViewSelectionDidChange(platform::TableView &table)
{
    const int row = table.selectedRow();
    if (row < 0)
        return;
    const std::optional<QVCatalogItem> item = itemAtRow(row);
    if (!item)
        return;
    switch (selectedSegment()) {
    case SegmentDocuments: {
        const auto *document = std::get_if<std::shared_ptr<QVDocument>>(&*item);
        if (!document || (*document)->status() != QVCatalogStatusInstalled)
            return;
        if ((*document)->supportsiBooks())
            platform::Workspace::shared().openUrl((*document)->getiBooksUrl());
        else if (const QString path = m_mediaHelper ? m_mediaHelper->formatItemPath((*document)->getFileName()) : QString();
                 !path.isEmpty())
            platform::Workspace::shared().openFile(path); // a name that no download saves has no path
        return;
    }
    case SegmentApps: {
        const auto *app = std::get_if<std::shared_ptr<QVApp>>(&*item);
        if (!app)
            return;
        m_selectedApp = *app;
        openMediaDetails(m_selectedApp);
        return;
    }
    default:
        return;
    }
}

// Lets the parent show the details if it can. Otherwise the list runs its own segue and sends the
// application as the sender, which prepareForSegue recognises by its exact type, a shared pointer
// to QVApp.
void QVContainerViewController::openMediaDetails(const std::shared_ptr<QVApp> &app)
{
    if (auto presenter = std::dynamic_pointer_cast<QVMediaDetailsPresenter>(parentViewController())) {
        presenter->openMediaDetails(app);
        return;
    }
    performSegueWithIdentifier(mediaDetailsSegue, app);
}

// --- Commands ------------------------------------------------------------------------------------

void QVContainerViewController::buttonPressed(QAbstractButton *sender)
{
    switch (selectedSegment()) {
    case SegmentWallpapers:
        platform::log(QStringLiteral("Warning: buttonPressed was triggered but the selectedSegment was set to SegmentWallpaper"));
        return;
    case SegmentApps:
    case SegmentProfiles:
    case SegmentDocuments:
        break;
    default:
        platform::log(QStringLiteral("Warning: Button pressed but the selectedSegment was unknown"));
        return;
    }
    const std::optional<QVCatalogItem> item = itemAtRow(QVApplicationCellView::tag(sender));
    if (!item)
        return;
    std::visit([this](const auto &record) { pressed(record); }, *item);
}

void QVContainerViewController::pressed(const std::shared_ptr<QVApp> &app)
{
    const qint64 status = app->status();
    if (QVCatalogStatusIsBusy(status))
        return;
    if (status != QVCatalogStatusAvailable) {
        removeApplication(app);
        return;
    }
    auto self = sharedAs<QVContainerViewController>();
    QVAppModel().performAction(QStringLiteral("install"), m_currentUser, app,
                               [self, app](bool success, const QVText &) { self->appInstallDidFinish(app, success); });
}

void QVContainerViewController::pressed(const std::shared_ptr<QVProfile> &profile)
{
    const qint64 status = profile->status();
    if (QVCatalogStatusIsBusy(status))
        return;
    auto self = sharedAs<QVContainerViewController>();
    QVProfileModel().sendProfileCommand(m_currentUser, status == QVCatalogStatusAvailable ? QStringLiteral("install") : QStringLiteral("remove"),
                                        profile, [self, profile](bool success, const QJsonValue &) {
                                            self->profileCommandDidFinish(profile, success);
                                        });
}

void QVContainerViewController::pressed(const std::shared_ptr<QVDocument> &document)
{
    const qint64 status = document->status();
    if (QVCatalogStatusIsBusy(status))
        return;
    auto self = sharedAs<QVContainerViewController>();
    if (document->supportsiBooks()) {
        QVDocumentModel().sendDocumentCommand(m_currentUser, status == QVCatalogStatusAvailable ? QStringLiteral("install") : QStringLiteral("remove"),
                                              document, [self, document](bool success, const QJsonValue &) {
                                                  self->bookCommandDidFinish(document, success);
                                              });
        if (status != QVCatalogStatusAvailable)
            reloadTable();
        return;
    }
    if (status == QVCatalogStatusAvailable) {
        downloadDocument(document);
        return;
    }
    if (m_mediaHelper && m_mediaHelper->deleteItem(document->getFileName()))
        document->setStatus(QVCatalogStatusAvailable);
    else
        showDocumentError(document);
    reloadTable();
}

void QVContainerViewController::appInstallDidFinish(const std::shared_ptr<QVApp> &app, bool success)
{
    if (!success) {
        const QString message = formatWithName("install.error", displayName(app->bundleName()));
        QVAlertHelper::withPicture(iconUrl(app->applicationIconPath()),
                                   [alerts = m_alertHelper, message](const QImage &image) {
                                       (alerts ? *alerts : QVAlertHelper()).runMessageAlert(message, image);
                                   });
        return;
    }
    m_secondsTime = initialSecondsTime;
    armRefreshTimer(SegmentApps);
    app->setStatus(busyStatus(app->status()));
    if (tableView)
        tableView->reloadData();
}

void QVContainerViewController::profileCommandDidFinish(const std::shared_ptr<QVProfile> &profile, bool success)
{
    // On failure the status is untouched, so the same button can be pressed again.
    if (!success) {
        showAlert(formatWithName("install.error", displayName(profile->profileName())), profileImage(QSize(64, 64)));
        return;
    }
    profile->setStatus(busyStatus(profile->status()));
    if (tableView)
        tableView->reloadData();
    armRefreshTimer(SegmentProfiles);
}

// Reports a failure; a success leaves the record's status alone.
void QVContainerViewController::bookCommandDidFinish(const std::shared_ptr<QVDocument> &book, bool success)
{
    if (!success)
        showDocumentError(book);
}

void QVContainerViewController::downloadDocument(const std::shared_ptr<QVDocument> &document)
{
    auto self = sharedAs<QVContainerViewController>();
    const QJsonValue url = document->documentUrl();
    // Every status change goes through the main queue, in the order the download reports.
    QVAPI().downloadFileFromUrl(
        url.isString() ? url.toString() : QString(), document->getFileName(),
        [document](float) { platform::dispatch::asyncMain([document] { document->setStatus(QVCatalogStatusInstalling); }); },
        [self, document](const QUrl &) {
            platform::dispatch::asyncMain([self, document] {
                document->setStatus(QVCatalogStatusInstalled);
                self->reloadTable();
            });
        },
        [self, document](const platform::net::Error &) {
            platform::dispatch::asyncMain([self, document] {
                document->setStatus(QVCatalogStatusAvailable);
                self->reloadTable();
                self->showDocumentError(document);
            });
        });
}

void QVContainerViewController::showDocumentError(const std::shared_ptr<QVDocument> &document)
{
    QVAlertHelper().showMessageAlert(formatWithName("download.error", displayName(document->documentName())),
                                     document->icon());
}

void QVContainerViewController::showAlert(const QString &message, const QImage &image)
{
    // The fallback covers calls made before viewDidAppear has created the helper; busyStatus does
    // the same for its own helper.
    if (m_alertHelper)
        m_alertHelper->runMessageAlert(message, image);
    else
        QVAlertHelper().runMessageAlert(message, image);
}

qint64 QVContainerViewController::busyStatus(qint64 status) const
{
    return m_mediaHelper ? m_mediaHelper->setItemBusy(status) : QVMediaHelper().setItemBusy(status);
}

QImage QVContainerViewController::profileImage(const QSize &size)
{
    return platform::ImageLoader::imageNamed(QStringLiteral("profile"), size);
}

// --- Removal through the helper service ------------------------------------------------------------

void QVContainerViewController::removeApplication(const std::shared_ptr<QVApp> &app)
{
    // The question waits for the application's icon for a short while; a second press meanwhile asks nothing.
    if (!m_removalQuestions.insert(app.get()).second)
        return;
    // Let go on the main thread, also when the picture's load is what drops the last copy.
    const auto hold = heldUntilMain(sharedAs<QVContainerViewController>());
    QVAlertHelper::withPicture(iconUrl(app->applicationIconPath()), [hold, app](const QImage &image) {
        (*hold)->m_removalQuestions.erase(app.get());
        (*hold)->askToRemove(app, image);
    });
}

void QVContainerViewController::askToRemove(const std::shared_ptr<QVApp> &app, const QImage &icon)
{
    const QString name = displayName(app->bundleName());
    platform::Alert confirmation;
    confirmation.setWindowTitle(text("title"));
    confirmation.setIcon(icon); // null: the default icon
    confirmation.setMessageText(formatWithName("remove.item", name));
    confirmation.setInformativeText(text("reinstall.app.later"));
    confirmation.addButtonWithTitle(text("ok"));
    confirmation.addButtonWithTitle(text("cancel"));
    if (confirmation.runModal() != platform::Alert::FirstButtonReturn)
        return;

    auto connection = platform::XpcConnection::initWithMachServiceName(appquellhelperProtocol::serviceName,
                                                                        platform::XpcConnection::Privileged);
    connection->resume();
    const auto helper = connection->remoteObjectProxyWithErrorHandler<appquellhelperProtocol>(
        [](const platform::XpcError &error) {
            platform::log(QStringLiteral("Error connecting to appQuell: %1").arg(error.description()));
        });
    const QJsonValue identifier = app->bundleIdentifier();
    const QJsonValue filePath = app->applicationFilePath();
    const QVariantMap request{{appquell::kBundleIdentifierKey, identifier.isString() ? identifier.toString() : QString()},
                              {appquell::kFilePathKey, filePath.isString() ? filePath.toString() : QString()}};
    // The reply comes, and is destroyed, on the connection's thread. It holds the controller until the answer
    // has been handled, also when the popover has closed meanwhile, and lets it go on the main thread only.
    const auto hold = heldUntilMain(sharedAs<QVContainerViewController>());
    helper.removeApplication(request, [hold, app](bool removed) {
        if (!removed) {
            platform::log(QStringLiteral("Remove Application Failed"));
            return;
        }
        platform::dispatch::asyncMain([hold, app] { (*hold)->applicationDidRemove(app); });
    });
}

void QVContainerViewController::applicationDidRemove(const std::shared_ptr<QVApp> &app)
{
    app->setStatus(QVCatalogStatusAvailable);
    // The server hears of it once the alert has been answered; neither needs the controller any more.
    const QString message = formatWithName("alert.successfully.removed", displayName(app->bundleName()));
    QVAlertHelper::withPicture(iconUrl(app->applicationIconPath()),
                               [alerts = m_alertHelper, message, user = m_currentUser, app](const QImage &image) {
                                   (alerts ? *alerts : QVAlertHelper()).runMessageAlert(message, image);
                                   QVAppModel().performAction(QStringLiteral("remove"), user, app, [](bool, const QVText &) {});
                               });
}
