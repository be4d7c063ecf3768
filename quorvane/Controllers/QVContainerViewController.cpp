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
#include <QHash>
#include <QStringMatcher>
#include <QPalette>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>
#include <numeric>
#include <string>
#include <string_view>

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

char16_t asciiLower(char16_t c)
{
    return c >= u'A' && c <= u'Z' ? char16_t(c + (u'a' - u'A')) : c;
}

// Appends the lower-cased copy of an ASCII text and gives where it begins; nothing and -1 for other text.
qsizetype appendAsciiLower(const QString &text, QByteArray &out)
{
    const qsizetype start = out.size();
    const QChar *in = text.constData();
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (in[i].unicode() >= 0x80) {
            out.truncate(start);
            return -1;
        }
        out.append(char(asciiLower(in[i].unicode())));
    }
    return start;
}

// "self.<name> contains[c] %@" with the text as the value: case-insensitive, accents not folded. The names
// are those of the list's records, in list order. An ASCII value in an ASCII name is looked for in the
// lower-cased copies (the same matches: no other character folds to ASCII).
template <class Record>
void appendMatches(const QList<std::shared_ptr<Record>> &list, const QStringList &names, const QByteArray &foldedNames,
                   const std::vector<qsizetype> &starts, const QString &value, QVCatalogItemList &out)
{
    const QStringMatcher matcher(value, Qt::CaseInsensitive);
    std::string foldedValue;
    bool asciiValue = true;
    foldedValue.reserve(size_t(value.size()));
    for (const QChar c : value) {
        if (c.unicode() >= 0x80) {
            asciiValue = false;
            break;
        }
        foldedValue.push_back(char(asciiLower(c.unicode())));
    }
    const std::string_view folded(foldedNames.constData(), size_t(foldedNames.size()));
    for (qsizetype i = 0; i < list.size(); ++i) {
        const qsizetype start = starts[size_t(i)];
        const bool matches =
            asciiValue && start >= 0
                ? folded.substr(size_t(start), size_t(names.at(i).size())).find(foldedValue) != std::string_view::npos
                : matcher.indexIn(names.at(i)) >= 0;
        if (matches)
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
    const qsizetype at = format.indexOf(QStringLiteral("%@"));
    if (at >= 0)
        format.replace(at, 2, name);
    return format;
}

// An image from a URL text, loaded synchronously (bounded on the main thread); null when none loads.
QImage imageAtUrl(const QJsonValue &urlText)
{
    if (!urlText.isString() || urlText.toString().isEmpty())
        return {};
    return platform::ImageLoader::imageWithContentsOfURL(QUrl(urlText.toString()));
}

QImage imageAtUrl(const QUrl &url)
{
    if (url.isEmpty())
        return {};
    return platform::ImageLoader::imageWithContentsOfURL(url);
}

QPixmap pixmapFor(const QImage &image)
{
    return image.isNull() ? QPixmap() : QPixmap::fromImage(image);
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
    tableView->setAccessibleName(title);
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
    if (auto details = std::dynamic_pointer_cast<QVMediaDetailsViewController>(destination)) {
        details->setApp(m_selectedApp);
        // Opened by the list itself (openMediaDetails), the sender is the application to show.
        if (std::any_cast<std::shared_ptr<QVApp>>(&sender))
            details->setMedia(sender);
    }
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
    std::vector<QString> identifiers; // the identifiers that are text, for the installed match
    identifiers.reserve(size_t(list->size()));
    const QString applications = platform::applicationsDirectory();
    for (const QJsonValue &element : *list) {
        if (!element.isObject())
            continue;
        auto app = QVApp::initWithCustomDictionary(element.toObject(), applications);
        const QJsonValue &identifier = app->bundleIdentifier();
        QString identifierText = identifier.isString() ? identifier.toString() : QString();
        if (identifier.isString() && identifierText == ownBundleIdentifier)
            continue;
        records.append(std::move(app));
        identifiers.push_back(std::move(identifierText));
    }

    // Ascending by name, compared without regard to case; names that compare equal keep the server's order.
    // The case-folded key of an ASCII name is its lower-cased copy in asciiKeys, the others are folded texts.
    std::vector<QString> keys;
    std::vector<std::pair<qsizetype, qsizetype>> asciiKeySpans; // start and size, start -1 for a folded text
    std::vector<QString> plainNames; // what the search compares
    QByteArray asciiKeys;
    keys.resize(size_t(records.size()));
    asciiKeys.reserve(records.size() * 24);
    asciiKeySpans.reserve(size_t(records.size()));
    plainNames.reserve(size_t(records.size()));
    for (const auto &app : std::as_const(records)) {
        const QJsonValue &name = app->bundleName();
        plainNames.push_back(name.isString() ? name.toString() : QString());
        const qsizetype start = name.isString() ? appendAsciiLower(plainNames.back(), asciiKeys) : -1;
        if (start < 0)
            keys[asciiKeySpans.size()] = (name.isString() ? plainNames.back() : QVJson::displayText(name)).toCaseFolded();
        asciiKeySpans.emplace_back(start, plainNames.back().size());
    }
    const auto keyLess = [&](qsizetype a, qsizetype b) {
        const auto [startA, sizeA] = asciiKeySpans[size_t(a)];
        const auto [startB, sizeB] = asciiKeySpans[size_t(b)];
        if (startA >= 0 && startB >= 0) {
            return std::string_view(asciiKeys.constData() + startA, size_t(sizeA)) <
                   std::string_view(asciiKeys.constData() + startB, size_t(sizeB));
        }
        if (startA >= 0)
            return QStringView(keys[size_t(b)]).compare(QLatin1StringView(asciiKeys.constData() + startA, sizeA)) > 0;
        if (startB >= 0)
            return QStringView(keys[size_t(a)]).compare(QLatin1StringView(asciiKeys.constData() + startB, sizeB)) < 0;
        return keys[size_t(a)] < keys[size_t(b)];
    };
    std::vector<qsizetype> order(size_t(records.size()));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), keyLess);
    QVAppList sorted;
    QStringList names;
    std::vector<QString> sortedIdentifiers;
    sorted.reserve(records.size());
    names.reserve(records.size());
    sortedIdentifiers.reserve(identifiers.size());
    for (qsizetype index : order) {
        sorted.append(records.at(index));
        names.append(std::move(plainNames[size_t(index)]));
        sortedIdentifiers.push_back(std::move(identifiers[size_t(index)]));
    }
    releaseOffMainThread(std::exchange(m_allowedApps, std::move(sorted)));
    if (m_searchNames[SegmentApps])
        releaseOffMainThread(std::move(m_searchNames[SegmentApps]->names));
    m_searchNames[SegmentApps] = searchNamesFrom(std::move(names));
    matchInstalled(sortedIdentifiers);

    if (m_searchBarActive)
        filterResultsWithSearchValue();
    else
        reloadTable();
    finishCompletion(m_allowedApps.isEmpty());
}

QVAppList QVContainerViewController::compareAllowedAndInstalled()
{
    std::vector<QString> identifiers;
    identifiers.reserve(size_t(m_allowedApps.size()));
    for (const auto &app : std::as_const(m_allowedApps)) {
        const QJsonValue &identifier = app->bundleIdentifier();
        identifiers.push_back(identifier.isString() ? identifier.toString() : QString());
    }
    matchInstalled(identifiers);
    return m_allowedApps;
}

void QVContainerViewController::matchInstalled(const std::vector<QString> &identifiers)
{
    // The last installed bundle of an identifier, in scan order, gives the path. The installed list
    // holds the records while this runs.
    QHash<QString, const QVApp *> installedByIdentifier;
    installedByIdentifier.reserve(m_installedApps.size());
    for (const auto &installed : std::as_const(m_installedApps)) {
        const QJsonValue &identifier = installed->bundleIdentifier();
        if (identifier.isString())
            installedByIdentifier.insert(identifier.toString(), installed.get());
    }
    int busy = 0;
    for (qsizetype i = 0; i < m_allowedApps.size(); ++i) {
        const auto &app = m_allowedApps.at(i);
        if (app->isBusy()) {
            app->setStatus(4);
            ++busy;
        }
        if (!app->bundleIdentifier().isString())
            continue;
        const auto match = installedByIdentifier.constFind(identifiers[size_t(i)]);
        if (match == installedByIdentifier.constEnd())
            continue;
        app->setApplicationFilePath((*match)->applicationFilePath());
        app->setStatus(2);
    }
    if (busy == 0)
        stopRefreshTimer(SegmentApps);
    else
        armRefreshTimer(SegmentApps);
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
            {
            const SearchNames &names = searchNames(SegmentApps);
            appendMatches(m_allowedApps, names.names, names.folded, names.start, value, results);
            }
            m_searchResults = std::move(results);
            break;
        case SegmentProfiles:
            {
            const SearchNames &names = searchNames(SegmentProfiles);
            appendMatches(m_allowedProfiles, names.names, names.folded, names.start, value, results);
            }
            m_searchResults = std::move(results);
            break;
        case SegmentDocuments:
            {
            const SearchNames &names = searchNames(SegmentDocuments);
            appendMatches(m_allowedDocuments, names.names, names.folded, names.start, value, results);
            }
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

QVContainerViewController::SearchNames QVContainerViewController::searchNamesFrom(QStringList names)
{
    SearchNames result;
    result.start.reserve(size_t(names.size()));
    qsizetype total = 0;
    for (const QString &name : std::as_const(names))
        total += name.size();
    result.folded.resize(total);
    char *out = result.folded.data();
    qsizetype used = 0;
    for (const QString &name : std::as_const(names)) {
        const QChar *in = name.constData();
        const qsizetype size = name.size();
        qsizetype i = 0;
        for (; i < size && in[i].unicode() < 0x80; ++i)
            out[used + i] = char(asciiLower(in[i].unicode()));
        result.start.push_back(i == size ? used : -1);
        if (i == size)
            used += size;
    }
    result.folded.truncate(used);
    result.names = std::move(names);
    return result;
}

const QVContainerViewController::SearchNames &QVContainerViewController::searchNames(int segment)
{
    std::optional<SearchNames> &names = m_searchNames[segment];
    const qsizetype count = segment == SegmentApps       ? m_allowedApps.size()
                            : segment == SegmentProfiles ? m_allowedProfiles.size()
                                                         : m_allowedDocuments.size();
    // The names of the records as they are now; made again when the list was replaced.
    if (!names || names->names.size() != count) {
        if (segment == SegmentApps)
            names = searchNamesFrom(namesOf(m_allowedApps));
        else if (segment == SegmentProfiles)
            names = searchNamesFrom(namesOf(m_allowedProfiles));
        else
            names = searchNamesFrom(namesOf(m_allowedDocuments));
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
    if (!m_searchBarActive && (m_selectedSegment < SegmentApps || m_selectedSegment > SegmentWallpapers))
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
                // Loaded off the main thread and set on this cell, whatever row it shows by then (nothing when the
                // cell is gone). The loader's own thread waits for the transfer, so a slow icon server holds up no
                // list fetch of the global queue.
                QLabel *imageView = cell->imageView();
                const QJsonValue iconPath = record->applicationIconPath();
                const QUrl iconUrl = iconPath.isString() ? QUrl(iconPath.toString()) : QUrl();
                if (iconUrl.isEmpty()) {
                    imageView->setPixmap(QPixmap());
                } else {
                    platform::ImageLoader::loadImage(
                        iconUrl, [imageView](const QImage &image) { imageView->setPixmap(pixmapFor(image)); }, imageView);
                }
                setCommand(record->status());
            } else if constexpr (std::is_same_v<Record, QVProfile>) {
                cell->textField()->setText(displayName(record->profileName()));
                cell->textCategory()->setText(QVJson::displayText(record->profileDescription()));
                cell->imageView()->setPixmap(pixmapFor(profileImage(cell->imageView()->size())));
                setCommand(record->status());
            } else {
                cell->textField()->setText(displayName(record->documentName()));
                cell->textCategory()->setText(QString());
                cell->imageView()->setPixmap(pixmapFor(imageAtUrl(record->icon())));
                if (m_mediaHelper && m_mediaHelper->itemExists(record->getFileName()))
                    record->setStatus(2);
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
    switch (m_selectedSegment) {
    case SegmentDocuments: {
        const auto *document = std::get_if<std::shared_ptr<QVDocument>>(&*item);
        if (!document || (*document)->status() != 2)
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
    switch (m_selectedSegment) {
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
    if (status == 4 || status == 5)
        return;
    if (status != 3) {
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
    if (status == 4 || status == 5)
        return;
    auto self = sharedAs<QVContainerViewController>();
    QVProfileModel().sendProfileCommand(m_currentUser, status == 3 ? QStringLiteral("install") : QStringLiteral("remove"),
                                        profile, [self, profile](bool success, const QJsonValue &) {
                                            self->profileCommandDidFinish(profile, success);
                                        });
}

void QVContainerViewController::pressed(const std::shared_ptr<QVDocument> &document)
{
    const qint64 status = document->status();
    if (status == 4 || status == 5)
        return;
    auto self = sharedAs<QVContainerViewController>();
    if (document->supportsiBooks()) {
        QVDocumentModel().sendDocumentCommand(m_currentUser, status == 3 ? QStringLiteral("install") : QStringLiteral("remove"),
                                              document, [self, document](bool success, const QJsonValue &) {
                                                  self->bookCommandDidFinish(document, success);
                                              });
        if (status != 3)
            reloadTable();
        return;
    }
    if (status == 3) {
        downloadDocument(document);
        return;
    }
    if (m_mediaHelper && m_mediaHelper->deleteItem(document->getFileName()))
        document->setStatus(3);
    else
        showDocumentError(document);
    reloadTable();
}

void QVContainerViewController::appInstallDidFinish(const std::shared_ptr<QVApp> &app, bool success)
{
    if (!success) {
        showAlert(formatWithName("install.error", displayName(app->bundleName())), imageAtUrl(app->applicationIconPath()));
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
    if (!success) {
        showAlert(formatWithName("install.error", displayName(profile->profileName())), profileImage(QSize(64, 64)));
        return;
    }
    profile->setStatus(busyStatus(profile->status()));
    if (tableView)
        tableView->reloadData();
    armRefreshTimer(SegmentProfiles);
}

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
        [document](float) { platform::dispatch::asyncMain([document] { document->setStatus(4); }); },
        [self, document](const QUrl &) {
            platform::dispatch::asyncMain([self, document] {
                document->setStatus(2);
                self->reloadTable();
            });
        },
        [self, document](const platform::net::Error &) {
            platform::dispatch::asyncMain([self, document] {
                document->setStatus(3);
                self->reloadTable();
                self->showDocumentError(document);
            });
        });
}

void QVContainerViewController::showDocumentError(const std::shared_ptr<QVDocument> &document)
{
    showAlert(formatWithName("download.error", displayName(document->documentName())), imageAtUrl(document->icon()));
}

void QVContainerViewController::showAlert(const QString &message, const QImage &image)
{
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
    const QString name = displayName(app->bundleName());
    platform::Alert confirmation;
    confirmation.setWindowTitle(text("title"));
    confirmation.setIcon(imageAtUrl(app->applicationIconPath())); // null: the default icon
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
    // The reply comes, and is destroyed, on the connection's thread: it holds the controller weakly, so that
    // the controller is only ever used, and destroyed, on the main thread.
    std::weak_ptr<QVContainerViewController> weak = sharedAs<QVContainerViewController>();
    helper.removeApplication(request, [weak, app](bool removed) {
        if (!removed) {
            platform::log(QStringLiteral("Remove Application Failed"));
            return;
        }
        platform::dispatch::asyncMain([weak, app] {
            if (const auto self = weak.lock())
                self->applicationDidRemove(app);
        });
    });
}

void QVContainerViewController::applicationDidRemove(const std::shared_ptr<QVApp> &app)
{
    app->setStatus(3);
    showAlert(formatWithName("alert.successfully.removed", displayName(app->bundleName())),
              imageAtUrl(app->applicationIconPath()));
    QVAppModel().performAction(QStringLiteral("remove"), m_currentUser, app, [](bool, const QVText &) {});
}
