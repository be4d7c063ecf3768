#include "Controllers/QVContainerViewController.h"

#include "ui_QVContainerViewController.h"

#include "API/Entities/QVJsonConversion.h"
#include "Controllers/QVMediaDetailsViewController.h"
#include "Models/Apps/QVAppModel.h"
#include "Models/Documents/QVDocumentModel.h"
#include "Models/Profiles/QVProfileModel.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/ImageLoader.h"
#include "platform/ui/Storyboard.h"
#include "platform/ui/WindowController.h"

#include <QFont>
#include <QHBoxLayout>
#include <QHash>
#include <QStringMatcher>
#include <QPalette>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>
#include <numeric>

QV_STORYBOARD_SCENE("Main", "containerViewController", QVContainerViewController);

namespace {

const QString kCellIdentifier = QStringLiteral("appCell");
constexpr int kOverlayImageSide = 72;
constexpr int kRowIconSide = 40;

const char *const kStyleSheet = R"(
QLabel#labelTitle { color: #1c1c1e; }
QLabel#labelNoItems { color: #6e6e73; }
platform--SearchField {
    border: 1px solid #d1d1d6;
    border-radius: 7px;
    padding: 4px 6px;
    background: #f2f2f7;
    color: #1c1c1e;
    selection-background-color: rgb(0, 122, 255);
    selection-color: #ffffff;
}
platform--SearchField:focus { border: 1px solid rgb(0, 122, 255); background: #ffffff; }
platform--SearchField:disabled { color: #aeaeb2; background: #f7f7f9; }
QFrame#separatorList { color: #e5e5ea; }
QToolButton#buttonRefresh { border: none; border-radius: 5px; }
QToolButton#buttonRefresh:hover { background: #f2f2f7; }
QToolButton#buttonRefresh:pressed { background: #e5e5ea; }
QLabel#rowName { color: #1c1c1e; }
QLabel#rowDetail { color: #8e8e93; }
QLabel#rowStatus { color: rgb(0, 122, 255); font-weight: 600; }
QLabel#rowStatus[removes="true"] { color: rgb(255, 0, 0); }
)";

QPalette lightPalette(QPalette palette)
{
    const QColor text(0x1c, 0x1c, 0x1e);
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Window, Qt::white);
        palette.setColor(group, QPalette::Base, Qt::white);
        palette.setColor(group, QPalette::WindowText, text);
        palette.setColor(group, QPalette::Text, text);
        palette.setColor(group, QPalette::ButtonText, text);
        palette.setColor(group, QPalette::PlaceholderText, QColor(0x8e, 0x8e, 0x93));
        palette.setColor(group, QPalette::Highlight, QColor(0, 122, 255));
        palette.setColor(group, QPalette::HighlightedText, Qt::white);
    }
    return palette;
}

QString text(const char *key)
{
    return platform::localized(QString::fromLatin1(key));
}

// The row source's names and the search: a record's name as text (a name that is no string has none).
QString nameOf(const QVCatalogItem &item)
{
    const QJsonValue name = std::visit(
        [](const auto &record) -> QJsonValue {
            using Record = std::decay_t<decltype(*record)>;
            if constexpr (std::is_same_v<Record, QVApp>)
                return record->bundleName();
            else if constexpr (std::is_same_v<Record, QVProfile>)
                return record->profileName();
            else
                return record->documentName();
        },
        item);
    return name.isString() ? name.toString() : QString();
}

// "self.<name> contains[c] %@" with the text as the value: case-insensitive, accents not folded. The names
// are those of the list's records, in list order.
template <class Record>
void appendMatches(const QList<std::shared_ptr<Record>> &list, const QStringList &names, const QString &value,
                   QVCatalogItemList &out)
{
    const QStringMatcher matcher(value, Qt::CaseInsensitive);
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (matcher.indexIn(names.at(i)) >= 0)
            out.append(QVCatalogItem(list.at(i)));
    }
}

template <class Record>
QStringList namesOf(const QList<std::shared_ptr<Record>> &list)
{
    QStringList names;
    names.reserve(list.size());
    for (const auto &record : list)
        names.append(nameOf(QVCatalogItem(record)));
    return names;
}

// Lets a replaced list go on the global queue: freeing ten thousand records would hold the main thread up
// longer than building them. Records still held elsewhere (the search results) stay alive.
template <class List>
void releaseOffMainThread(List &&list)
{
    if (list.isEmpty())
        return;
    auto doomed = std::make_shared<std::decay_t<List>>(std::forward<List>(list));
    platform::dispatch::asyncGlobal([doomed] { doomed->clear(); });
}

// The row cell until the catalog's own cell view takes its place: icon, name over a second line, and
// the status text on the right.
platform::TableCellView *makeRowCell()
{
    auto *cell = new platform::TableCellView;
    cell->setIdentifier(kCellIdentifier);
    auto *row = new QHBoxLayout(cell);
    row->setContentsMargins(16, 8, 16, 8);
    row->setSpacing(12);
    auto *icon = new QLabel(cell);
    icon->setObjectName(QStringLiteral("rowIcon"));
    icon->setFixedSize(kRowIconSide, kRowIconSide);
    icon->setAlignment(Qt::AlignCenter);
    row->addWidget(icon);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(1);
    texts->addStretch(1);
    auto *name = new QLabel(cell);
    name->setObjectName(QStringLiteral("rowName"));
    QFont bold = name->font();
    bold.setWeight(QFont::DemiBold);
    name->setFont(bold);
    texts->addWidget(name);
    auto *detail = new QLabel(cell);
    detail->setObjectName(QStringLiteral("rowDetail"));
    QFont small = detail->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    detail->setFont(small);
    texts->addWidget(detail);
    texts->addStretch(1);
    row->addLayout(texts, 1);
    auto *status = new QLabel(cell);
    status->setObjectName(QStringLiteral("rowStatus"));
    status->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(status);
    cell->setTextField(name);
    cell->setImageView(icon);
    return cell;
}

// The icon of a row, drawn once per image and pixel ratio.
QPixmap rowIcon(const QString &name, qreal ratio)
{
    static QHash<QString, QPixmap> cache;
    const QString key = name + QLatin1Char('@') + QString::number(ratio);
    auto it = cache.constFind(key);
    if (it == cache.constEnd()) {
        QImage image = platform::ImageLoader::imageNamed(name, QSize(kRowIconSide, kRowIconSide) * ratio);
        image.setDevicePixelRatio(ratio);
        it = cache.insert(key, QPixmap::fromImage(image));
    }
    return *it;
}

} // namespace

QVContainerViewController::QVContainerViewController() = default;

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
    pane->setPalette(lightPalette(pane->palette()));
    pane->setStyleSheet(QString::fromLatin1(kStyleSheet));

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
    tableView->registerViewFactory(kCellIdentifier, [] { return makeRowCell(); });
}

void QVContainerViewController::viewDidLoad()
{
    ViewController::viewDidLoad();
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
    m_selectedSegment = SegmentApps;
    if (bgSpinner)
        bgSpinner->startAnimation();
    spinIndicator->startAnimation();
    m_allowedApps.clear();
    m_installedApps.clear();
    m_allowedProfiles.clear();
    m_allowedDocuments.clear();
    m_searchResults.clear();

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

void QVContainerViewController::switchItem(qint64 segment)
{
    searchBar->setText(QString());
    m_searchBarActive = false;
    indicatorBox->show();
    m_selectedSegment = segment;
    invalidateOtherTimers();
    changeTitle();
    fetchItems();
    overlayIsHidden(true, false);
    reloadTable();
}

void QVContainerViewController::invalidateOtherTimers()
{
    for (int segment : {SegmentApps, SegmentProfiles, SegmentDocuments}) {
        if (m_selectedSegment != segment)
            stopRefreshTimer(segment);
    }
}

void QVContainerViewController::changeTitle()
{
    QString title;
    switch (m_selectedSegment) {
    case SegmentApps:
        title = text("title.apps");
        break;
    case SegmentProfiles:
        title = text("title.settings");
        break;
    case SegmentDocuments:
        title = text("title.files");
        break;
    case SegmentWallpapers:
        title = text("title.wallpapers");
        break;
    default:
        break;
    }
    if (labelTitle)
        labelTitle->setText(title);
    searchBar->setEnabled(m_selectedSegment != SegmentWallpapers);
}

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
    if (auto window = std::dynamic_pointer_cast<platform::WindowController>(destination))
        destination = window->contentViewController();
    if (auto details = std::dynamic_pointer_cast<QVMediaDetailsViewController>(destination))
        details->setApp(m_selectedApp);
}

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

void QVContainerViewController::fetchItems()
{
    if (m_selectedSegment == SegmentWallpapers) {
        if (labelTitle)
            labelTitle->setText(text("title.wallpapers"));
        m_allowedApps.clear();
        m_allowedProfiles.clear();
        m_allowedDocuments.clear();
        reloadTable();
        return;
    }
    auto self = sharedAs<QVContainerViewController>();
    switch (m_selectedSegment) {
    case SegmentApps:
        platform::dispatch::asyncGlobal([self] { self->fetchApps(); });
        break;
    case SegmentProfiles:
        platform::dispatch::asyncGlobal([self] { self->fetchProfiles(); });
        break;
    case SegmentDocuments:
        platform::dispatch::asyncGlobal([self] { self->fetchDocuments(); });
        break;
    default:
        break;
    }
}

// The fetch bodies run on the global queue: they touch no field of the controller but the helper that
// the main thread handed them, and pass what they found to the main queue.
void QVContainerViewController::fetchApps()
{
    std::shared_ptr<QVAppHelper> helper = appHelper();
    if (!helper)
        helper = std::make_shared<QVAppHelper>();
    helper->getAllInstalledApps();
    const QVAppList installed = helper->installedApps();
    const std::shared_ptr<QVCurrentUser> user = QVCurrentUser::init();
    auto self = sharedAs<QVContainerViewController>();
    platform::dispatch::asyncMain([self, installed, user] {
        self->m_installedApps = installed;
        self->m_currentUser = user;
    });
    QVAppModel().fetchAllowedApps(user, [self](bool success, const QJsonValue &reply) { self->appsDidFetch(success, reply); });
}

void QVContainerViewController::fetchProfiles()
{
    const std::shared_ptr<QVCurrentUser> user = QVCurrentUser::init();
    auto self = sharedAs<QVContainerViewController>();
    platform::dispatch::asyncMain([self, user] { self->m_currentUser = user; });
    QVProfileModel().fetchAllowedProfiles(
        user, [self](bool success, const QJsonValue &reply) { self->profilesDidFetch(success, reply); });
}

void QVContainerViewController::fetchDocuments()
{
    const std::shared_ptr<QVCurrentUser> user = QVCurrentUser::init();
    auto self = sharedAs<QVContainerViewController>();
    platform::dispatch::asyncMain([self, user] { self->m_currentUser = user; });
    QVDocumentModel().fetchAllowedDocuments(
        user, [self](bool success, const QJsonValue &reply) { self->documentsDidFetch(success, reply); });
}

std::optional<QJsonArray> QVContainerViewController::replyList(const QJsonValue &reply)
{
    if (!reply.isArray())
        return std::nullopt;
    return reply.toArray();
}

void QVContainerViewController::appsDidFetch(bool success, const QJsonValue &reply)
{
    boxOverlay->hide();
    const std::optional<QJsonArray> list = success ? replyList(reply) : std::nullopt;
    if (!list) {
        // A failed fetch, or a reply that is no list: the error overlay over the list as it was.
        overlayIsHidden(false, true);
        indicatorBox->hide();
        return;
    }
    QVAppList records;
    records.reserve(list->size());
    for (const QJsonValue &element : *list) {
        if (!element.isObject())
            continue;
        auto app = QVApp::initWithCustomDictionary(element.toObject());
        const QJsonValue &identifier = app->bundleIdentifier();
        if (identifier.isString() && identifier.toString() == ownBundleIdentifier)
            continue;
        records.append(std::move(app));
    }

    // Ascending by name, compared without regard to case; names that compare equal keep the server's order.
    std::vector<QString> keys;
    std::vector<QString> plainNames; // what the search compares
    keys.reserve(size_t(records.size()));
    plainNames.reserve(size_t(records.size()));
    for (const auto &app : std::as_const(records)) {
        const QJsonValue &name = app->bundleName();
        plainNames.push_back(name.isString() ? name.toString() : QString());
        keys.push_back((name.isString() ? plainNames.back() : QVJson::displayText(name)).toCaseFolded());
    }
    std::vector<qsizetype> order(size_t(records.size()));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&keys](qsizetype a, qsizetype b) {
        return keys[size_t(a)] < keys[size_t(b)];
    });
    QVAppList sorted;
    QStringList names;
    sorted.reserve(records.size());
    names.reserve(records.size());
    for (qsizetype index : order) {
        sorted.append(records.at(index));
        names.append(std::move(plainNames[size_t(index)]));
    }
    releaseOffMainThread(std::exchange(m_allowedApps, std::move(sorted)));
    m_searchNames[SegmentApps] = std::move(names);
    compareAllowedAndInstalled();

    if (m_searchBarActive)
        filterResultsWithSearchValue();
    else
        reloadTable();
    finishCompletion(m_allowedApps.isEmpty());
}

QVAppList QVContainerViewController::compareAllowedAndInstalled()
{
    // The last installed bundle of an identifier, in scan order, gives the path.
    QHash<QString, std::shared_ptr<QVApp>> installedByIdentifier;
    installedByIdentifier.reserve(m_installedApps.size());
    for (const auto &installed : std::as_const(m_installedApps)) {
        const QJsonValue &identifier = installed->bundleIdentifier();
        if (identifier.isString())
            installedByIdentifier.insert(identifier.toString(), installed);
    }
    int busy = 0;
    for (const auto &app : std::as_const(m_allowedApps)) {
        if (app->isBusy()) {
            app->setStatus(4);
            ++busy;
        }
        const QJsonValue &identifier = app->bundleIdentifier();
        if (!identifier.isString())
            continue;
        const auto match = installedByIdentifier.constFind(identifier.toString());
        if (match == installedByIdentifier.constEnd())
            continue;
        app->setApplicationFilePath((*match)->applicationFilePath());
        app->setStatus(2);
    }
    if (busy == 0)
        stopRefreshTimer(SegmentApps);
    else
        armRefreshTimer(SegmentApps);
    return m_allowedApps;
}

void QVContainerViewController::profilesDidFetch(bool success, const QJsonValue &reply)
{
    boxOverlay->hide();
    const std::optional<QJsonArray> list = success ? replyList(reply) : std::nullopt;
    if (!list) {
        overlayIsHidden(false, true);
        indicatorBox->hide();
        return;
    }
    QVProfileList profiles;
    profiles.reserve(list->size());
    int busy = 0;
    for (const QJsonValue &element : *list) {
        if (!element.isObject())
            continue;
        auto profile = QVProfile::initWithDictionary(element.toObject());
        if (profile->isBusy()) {
            profile->setStatus(4);
            ++busy;
        }
        profiles.append(std::move(profile));
    }
    releaseOffMainThread(std::exchange(m_allowedProfiles, std::move(profiles)));
    m_searchNames[SegmentProfiles].reset();
    if (busy == 0)
        stopRefreshTimer(SegmentProfiles);
    else
        armRefreshTimer(SegmentProfiles);

    if (m_searchBarActive)
        filterResultsWithSearchValue();
    else
        reloadTable();
    finishCompletion(m_allowedProfiles.isEmpty());
}

void QVContainerViewController::documentsDidFetch(bool success, const QJsonValue &reply)
{
    boxOverlay->hide();
    const std::optional<QJsonArray> list = success ? replyList(reply) : std::nullopt;
    if (!list) {
        overlayIsHidden(false, true);
        indicatorBox->hide();
        return;
    }
    QVDocumentList documents;
    documents.reserve(list->size());
    int busy = 0;
    for (const QJsonValue &element : *list) {
        if (!element.isObject())
            continue;
        auto document = QVDocument::initWithDictionary(element.toObject());
        if (document->isBusy()) {
            document->setStatus(4);
            ++busy;
        }
        documents.append(std::move(document));
    }
    releaseOffMainThread(std::exchange(m_allowedDocuments, std::move(documents)));
    m_searchNames[SegmentDocuments].reset();
    if (busy == 0)
        stopRefreshTimer(SegmentDocuments);
    else
        armRefreshTimer(SegmentDocuments);

    if (m_searchBarActive)
        filterResultsWithSearchValue();
    else
        reloadTable();
    finishCompletion(m_allowedDocuments.isEmpty());
}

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

std::shared_ptr<platform::Timer> &QVContainerViewController::timerField(int segment)
{
    switch (segment) {
    case SegmentProfiles:
        return m_profileRefreshTimer;
    case SegmentDocuments:
        return m_documentRefreshTimer;
    default:
        return m_refreshTimer;
    }
}

std::shared_ptr<platform::Timer> QVContainerViewController::refreshTimer(int segment) const
{
    switch (segment) {
    case SegmentApps:
        return m_refreshTimer;
    case SegmentProfiles:
        return m_profileRefreshTimer;
    case SegmentDocuments:
        return m_documentRefreshTimer;
    default:
        return nullptr;
    }
}

void QVContainerViewController::armRefreshTimer(int segment)
{
    if (segment < SegmentApps || segment > SegmentDocuments)
        return;
    stopRefreshTimer(segment);
    // The timer holds the controller until it fires or is stopped.
    auto self = sharedAs<QVContainerViewController>();
    timerField(segment) = platform::Timer::scheduledTimer(double(m_secondsTime), false, [self, segment](platform::Timer &) {
        self->timerField(segment).reset();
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
    if (segment < SegmentApps || segment > SegmentDocuments)
        return;
    std::shared_ptr<platform::Timer> &field = timerField(segment);
    if (auto timer = std::exchange(field, nullptr))
        timer->invalidate();
}

void QVContainerViewController::appRefresh()
{
    m_secondsTime += secondsTimeStep;
    auto self = sharedAs<QVContainerViewController>();
    platform::dispatch::asyncGlobal([self] { self->fetchApps(); });
}

void QVContainerViewController::profileRefresh()
{
    m_secondsTime += secondsTimeStep;
    auto self = sharedAs<QVContainerViewController>();
    platform::dispatch::asyncGlobal([self] { self->fetchProfiles(); });
}

void QVContainerViewController::documentRefresh()
{
    m_secondsTime += secondsTimeStep;
    auto self = sharedAs<QVContainerViewController>();
    platform::dispatch::asyncGlobal([self] { self->fetchDocuments(); });
}

// --- Overlay -------------------------------------------------------------------------------------

void QVContainerViewController::overlayIsHidden(bool hidden, bool error)
{
    auto self = sharedAs<QVContainerViewController>();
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
    QImage image = platform::ImageLoader::imageNamed(name, QSize(kOverlayImageSide, kOverlayImageSide) * ratio);
    image.setDevicePixelRatio(ratio);
    imageNoItems->setPixmap(QPixmap::fromImage(image));
}

void QVContainerViewController::setNoItemsView()
{
    switch (m_selectedSegment) {
    case SegmentApps:
        showOverlayImage(QStringLiteral("apps"));
        labelNoItems->setText(text("apps.empty.info"));
        break;
    case SegmentProfiles:
        showOverlayImage(QStringLiteral("profiles"));
        labelNoItems->setText(text("profiles.empty.info"));
        break;
    case SegmentDocuments:
        showOverlayImage(QStringLiteral("documents"));
        labelNoItems->setText(text("documents.empty.info"));
        break;
    default:
        break;
    }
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
    m_searchBarActive = true;
    const QString value = searchBar->text();
    if (!value.isEmpty()) {
        QVCatalogItemList results;
        switch (m_selectedSegment) {
        case SegmentApps:
            appendMatches(m_allowedApps, searchNames(SegmentApps), value, results);
            m_searchResults = std::move(results);
            break;
        case SegmentProfiles:
            appendMatches(m_allowedProfiles, searchNames(SegmentProfiles), value, results);
            m_searchResults = std::move(results);
            break;
        case SegmentDocuments:
            appendMatches(m_allowedDocuments, searchNames(SegmentDocuments), value, results);
            m_searchResults = std::move(results);
            break;
        default:
            break;
        }
    } else {
        m_searchBarActive = false;
    }
    tableView->reloadData();
}

const QStringList &QVContainerViewController::searchNames(int segment)
{
    std::optional<QStringList> &names = m_searchNames[segment];
    const qsizetype count = segment == SegmentApps       ? m_allowedApps.size()
                            : segment == SegmentProfiles ? m_allowedProfiles.size()
                                                         : m_allowedDocuments.size();
    // The names of the records as they are now; made again when the list was replaced.
    if (!names || names->size() != count) {
        if (segment == SegmentApps)
            names = namesOf(m_allowedApps);
        else if (segment == SegmentProfiles)
            names = namesOf(m_allowedProfiles);
        else
            names = namesOf(m_allowedDocuments);
    }
    return *names;
}

void QVContainerViewController::searchFieldDidEndSearching()
{
    m_searchBarActive = false;
    tableView->reloadData();
}

// --- Account reset -------------------------------------------------------------------------------

void QVContainerViewController::appSettingsDidChange(const platform::Notification &)
{
    if (m_userDefaultsHelper && m_userDefaultsHelper->isSessionValid())
        return;
    m_allowedApps.clear();
    m_allowedProfiles.clear();
    m_allowedDocuments.clear();
    reloadTable();
}

// --- Table ---------------------------------------------------------------------------------------

void QVContainerViewController::reloadTable()
{
    QPointer<platform::TableView> table = tableView;
    platform::dispatch::asyncMain([table] {
        if (table)
            table->reloadData();
    });
}

int QVContainerViewController::rowSourceCount() const
{
    if (m_searchBarActive)
        return int(m_searchResults.size());
    switch (m_selectedSegment) {
    case SegmentApps:
        return int(m_allowedApps.size());
    case SegmentProfiles:
        return int(m_allowedProfiles.size());
    case SegmentDocuments:
        return int(m_allowedDocuments.size());
    default:
        return 0;
    }
}

std::optional<QVCatalogItem> QVContainerViewController::itemAtRow(int row) const
{
    if (row < 0 || row >= rowSourceCount())
        return std::nullopt;
    if (m_searchBarActive)
        return m_searchResults.at(row);
    switch (m_selectedSegment) {
    case SegmentApps:
        return QVCatalogItem(m_allowedApps.at(row));
    case SegmentProfiles:
        return QVCatalogItem(m_allowedProfiles.at(row));
    case SegmentDocuments:
        return QVCatalogItem(m_allowedDocuments.at(row));
    default:
        return std::nullopt;
    }
}

int QVContainerViewController::numberOfRowsInTableView(platform::TableView &)
{
    return rowSourceCount();
}

QWidget *QVContainerViewController::viewForRow(platform::TableView &table, int row)
{
    return tableViewForTableColumn(table, row);
}

QWidget *QVContainerViewController::tableViewForTableColumn(platform::TableView &table, int row)
{
    QWidget *view = table.makeViewWithIdentifier(kCellIdentifier, this);
    auto *cell = qobject_cast<platform::TableCellView *>(view);
    if (!cell) {
        delete view;
        cell = makeRowCell();
    }
    const std::optional<QVCatalogItem> item = itemAtRow(row);
    if (!item)
        return cell;
    auto *detail = cell->findChild<QLabel *>(QStringLiteral("rowDetail"));
    auto *status = cell->findChild<QLabel *>(QStringLiteral("rowStatus"));
    QString detailText;
    QString imageName = QStringLiteral("app-placeholder");
    qint64 itemStatus = 3;
    std::visit(
        [&](const auto &record) {
            using Record = std::decay_t<decltype(*record)>;
            if constexpr (std::is_same_v<Record, QVApp>) {
                detailText = QVApp::returnHumanReadableCategory(record->applicationCategoryType());
            } else if constexpr (std::is_same_v<Record, QVProfile>) {
                detailText = QVJson::displayText(record->profileDescription());
                imageName = QStringLiteral("profile");
            } else {
                imageName = QStringLiteral("documents");
            }
            itemStatus = record->status();
        },
        *item);
    cell->textField()->setText(nameOf(*item));
    if (detail) {
        detail->setText(detailText);
        detail->setVisible(!detailText.isEmpty());
    }
    if (status) {
        status->setText(m_mediaHelper ? m_mediaHelper->getMediaStatusText(itemStatus) : QString());
        // Blue, or red for the states whose command removes.
        const bool removes = itemStatus == 2 || itemStatus == 5;
        if (status->property("removes").toBool() != removes) {
            status->setProperty("removes", removes);
            status->style()->unpolish(status);
            status->style()->polish(status);
        }
    }
    if (QLabel *icon = cell->imageView())
        icon->setPixmap(rowIcon(imageName, icon->devicePixelRatioF()));
    return cell;
}
