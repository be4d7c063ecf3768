/*
 * Fills a grid with the wallpapers of a fetched list and sets the clicked one as the desktop
 * picture. fetchWallpapers() leads to wallpapersDidLoad(), which replaces allowedWallpapers,
 * raises m_listing and reloads the grid; the grid then asks for each item, and pictureFor() starts
 * that item's picture load. A click marks the wallpaper busy, runs the change on the shared serial
 * queue and comes back to the main thread to clear the mark. Callbacks hold the controller weakly,
 * so a late reply, picture or change finds nothing to update once the grid has gone.
 */
#include "Controllers/QVCollectionViewController.h"

#include "ui_QVCollectionViewController.h"

#include "API/Entities/QVJsonConversion.h"
#include "Cells/QVCollectionViewItem.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/Appearance.h"
#include "platform/ui/ImageLoader.h"
#include "platform/ui/Storyboard.h"

#include <QJsonArray>
#include <QPalette>
#include <QSet>

QV_STORYBOARD_SCENE("Main", "collectionView", QVCollectionViewController);

namespace {


// The localised format with its one "%@" replaced by the argument (once, so that an argument holding
// "%@" stays as it is).
QString formatted(const QString &format, const QString &argument)
{
    QString text = format;
    const qsizetype at = text.indexOf(QStringLiteral("%@"));
    // A format without the placeholder comes back unchanged; the 2 is the length of "%@".
    if (at >= 0)
        text.replace(at, 2, argument);
    return text;
}

} // namespace

// Constructor and destructor are defined here because m_ui is a unique_ptr to a class the header
// only forward-declares; destroying it needs the full type from the ui_ include.
QVCollectionViewController::QVCollectionViewController() = default;

QVCollectionViewController::~QVCollectionViewController() = default;

// The static is local to the function, so the queue is made at the first call and then shared by
// all controllers.
platform::SerialQueue &QVCollectionViewController::wallpaperChangeQueue()
{
    // Never destroyed: a change that is still running when the program ends is simply left.
    static platform::SerialQueue *queue = new platform::SerialQueue("wallpaper");
    return *queue;
}

// The form has to be built before the outlets are copied from it, and the outlets set before
// viewDidLoad() uses them.
void QVCollectionViewController::loadView()
{
    m_ui = std::make_unique<Ui::QVCollectionViewController>();
    loadViewFromForm(*m_ui);

    collectionView = m_ui->collectionView;
    buttonClose = m_ui->buttonClose;
    buttonRefresh = m_ui->buttonRefresh;
    overlayView = m_ui->overlayView;
    spinnerIndicator = m_ui->spinnerIndicator;
    progressIndicatorBox = m_ui->progressIndicatorBox;
    textFieldTitle = m_ui->textFieldTitle;

    QWidget *grid = view();
    platform::Appearance::applyLightLook(grid);
    const QPalette palette = grid->palette();
    // Two columns of pictures with equal margins at both sides of the popover's content area.
    collectionView->setSectionInset(QMargins(12, 6, 12, 12));
    // A scroll area draws its content on the viewport, so background, palette and cursor are set
    // there and not on the grid widget itself.
    collectionView->viewport()->setAutoFillBackground(true);
    collectionView->viewport()->setPalette(palette);
    collectionView->viewport()->setCursor(Qt::PointingHandCursor);
    overlayView->setAttribute(Qt::WA_StyledBackground);
    progressIndicatorBox->setAttribute(Qt::WA_StyledBackground);

    // The heading and the refresh control as the catalog list has them.
    QFont heading = textFieldTitle->font();
    // The size is relative to the form's font: 13 points become 17.55.
    heading.setPointSizeF(heading.pointSizeF() * 1.35);
    heading.setWeight(QFont::Bold);
    textFieldTitle->setFont(heading);
    textFieldTitle->setText(platform::localized(QStringLiteral("wallpapers.title")));
    m_ui->textFieldEmpty->setText(platform::localized(QStringLiteral("wallpapers.empty")));
    m_ui->textFieldLoading->setText(platform::localized(QStringLiteral("wallpapers.loading")));
    const QString refresh = platform::localized(QStringLiteral("wallpapers.refresh"));
    // The button shows only its icon, so the tooltip and the accessible name carry the text.
    buttonRefresh->setText(QString());
    buttonRefresh->setIcon(platform::ImageLoader::iconNamed(QStringLiteral("refresh")));
    buttonRefresh->setIconSize(QSize(16, 16));
    buttonRefresh->setToolTip(refresh);
    buttonRefresh->setAccessibleName(refresh);
    collectionView->setAccessibleName(textFieldTitle->text());
    spinnerIndicator->setAccessibleName(m_ui->textFieldLoading->text());
    overlayView->hide();
    progressIndicatorBox->hide();

    collectionView->registerItemFactory(QVCollectionViewItem::identifier,
                                        [] { return std::make_shared<QVCollectionViewItem>(); });
    // With the view as context object, Qt drops both connections when the view is destroyed.
    QObject::connect(buttonRefresh, &QPushButton::clicked, grid, [this] { buttonRefreshPress(); });
    QObject::connect(buttonClose, &QPushButton::clicked, grid, [this] { closeView(); });
}

void QVCollectionViewController::viewDidLoad()
{
    ViewController::viewDidLoad();

    progressIndicatorBox->show();

    auto self = sharedAs<QVCollectionViewController>();
    collectionView->setDelegate(self);
    collectionView->setDataSource(self);

    allowedWallpapers.clear();
    // The helpers are made before the observer and the fetch below: appSettingsDidChange() uses
    // userDefaultsHelper, and a cached reply runs wallpapersDidLoad() before fetchWallpapers()
    // returns.
    wallpaperModel = std::make_shared<QVWallpaperModel>();
    desktopWallpaperHelper = std::make_shared<QVDesktopWallpaperHelper>();
    alertHelper = std::make_shared<QVAlertHelper>();

    spinnerIndicator->startAnimation();

    userDefaultsHelper = std::make_unique<QVUserDefaultsHelper>();

    std::weak_ptr<QVCollectionViewController> weak = self;
    m_defaultsObserver = platform::ScopedObserver(
        platform::UserDefaultsDidChangeNotification, [weak](const platform::Notification &notification) {
            // Writes off the main thread post there; the grid is looked at on the main thread only.
            if (!platform::dispatch::isMainThread()) {
                // The notification is captured by copy, as the reference ends with this call, and
                // the controller is locked again on the main thread because it may go before the
                // posted block runs.
                platform::dispatch::asyncMain([weak, notification] {
                    if (auto grid = weak.lock())
                        grid->appSettingsDidChange(notification);
                });
                return;
            }
            if (auto grid = weak.lock())
                grid->appSettingsDidChange(notification);
        });

    fetchWallpapers();
}

void QVCollectionViewController::appSettingsDidChange(const platform::Notification &)
{
    if (userDefaultsHelper->isSessionValid())
        return;
    allowedWallpapers.clear();
    // A picture load still running finds no entry for its key when it ends, and pictureDidLoad()
    // drops it.
    m_pictures.clear();
    if (collectionView)
        collectionView->reloadData();
}

void QVCollectionViewController::fetchWallpapers()
{
    // The box is shown before the request. In the other order, a cached reply would hide it first
    // and this line would then show it over the finished grid.
    progressIndicatorBox->show();
    spinnerIndicator->startAnimation();
    currentUser = QVCurrentUser::init();
    std::weak_ptr<QVCollectionViewController> weak = sharedAs<QVCollectionViewController>();
    // A cached reply calls back inside this call; others later, on the main queue.
    wallpaperModel->fetchAllowedWallpapers(currentUser, [weak](bool success, const QJsonValue &reply) {
        if (auto grid = weak.lock())
            grid->wallpapersDidLoad(success, reply);
    });
}

void QVCollectionViewController::wallpapersDidLoad(bool success, const QJsonValue &reply)
{
    // A failed fetch changes nothing: the loading box stays until a refresh succeeds.
    if (!success)
        return;
    // Checked before anything is cleared, so a reply of another kind leaves the earlier list and
    // its pictures in place.
    if (!reply.isArray()) {
        platform::log(QStringLiteral("fetchAllowedWallpapers error: the reply is not a list"));
        return;
    }
    allowedWallpapers.clear();
    for (const QJsonValue &element : reply.toArray())
        allowedWallpapers.push_back(QVWallpaper::initWithDictionary(element));
    // Raised before the reload, because pictureFor() starts a load only for entries whose last
    // request is older than this number.
    ++m_listing;
    // The keys must be formed exactly as in itemForRepresentedObjectAtIndexPath(), or pictures
    // still in use would be removed. Entries that stay keep their image, which shows until the new
    // load replaces it.
    QSet<QString> listed;
    for (const std::shared_ptr<QVWallpaper> &wallpaper : allowedWallpapers)
        listed.insert(QVJson::urlValue(wallpaper->icon()).toString(QUrl::FullyEncoded));
    m_pictures.removeIf([&listed](QHash<QString, Picture>::iterator entry) { return !listed.contains(entry.key()); });
    overlayView->setVisible(allowedWallpapers.empty());
    collectionView->reloadData();
    progressIndicatorBox->hide();
    spinnerIndicator->stopAnimation();
}

int QVCollectionViewController::numberOfItemsInSection(platform::CollectionView &, int)
{
    return int(allowedWallpapers.size());
}

std::shared_ptr<platform::CollectionViewItem>
QVCollectionViewController::itemForRepresentedObjectAtIndexPath(platform::CollectionView &grid,
                                                                const platform::IndexPath &indexPath)
{
    auto item = std::dynamic_pointer_cast<QVCollectionViewItem>(
        grid.makeItemWithIdentifier(QVCollectionViewItem::identifier, indexPath));
    // An index outside the list gives the item as it was made, without a wallpaper.
    if (!item || indexPath.item < 0 || std::size_t(indexPath.item) >= allowedWallpapers.size())
        return item;
    const std::shared_ptr<QVWallpaper> &wallpaper = allowedWallpapers[std::size_t(indexPath.item)];
    item->view()->setAccessibleName(QVJson::displayText(wallpaper->name()));
    QVWallpaperImageView *imageView = item->wallpaperImageView();

    // The picture, loaded in the background once per listing: the grid never waits.
    const QUrl url = QVJson::urlValue(wallpaper->icon());
    const QString key = url.isEmpty() ? QString() : url.toString(QUrl::FullyEncoded);
    // Remembered on the item so that pictureDidLoad() can tell which visible items show this URL.
    item->imageUrl = key;
    imageView->setImage(pictureFor(key, url));

    // The whole look is set on each pass: a reload after a change takes the border from
    // busyBorderWidth back to 0.
    imageView->setBorderWidth(0.0);
    imageView->setCornerRadius(cornerRadius);
    imageView->setMasksToBounds(true);
    if (wallpaper->isBusy()) {
        item->progressIndicator->startAnimation();
        item->progressIndicator->show();
        imageView->setBorderWidth(busyBorderWidth);
        imageView->setBorderColor(systemBlueColor());
    } else {
        item->progressIndicator->hide();
        item->progressIndicator->stopAnimation();
    }
    imageView->setToolTip(QVJson::displayText(wallpaper->name()));
    return item;
}

QImage QVCollectionViewController::pictureFor(const QString &key, const QUrl &url)
{
    if (key.isEmpty())
        return {};
    // Creates an empty entry on first use, with requested at 0. In listing 1, 0 < 1 starts a load;
    // further calls in that listing see 1 < 1 and only return the image. Listing 2 starts one new
    // load while the old image is still returned.
    Picture &picture = m_pictures[key];
    if (picture.requested < m_listing) {
        picture.requested = m_listing;
        // Decoded no larger than an item draws it.
        const QSize drawn = collectionView ? collectionView->itemSize() * collectionView->devicePixelRatioF() : QSize();
        std::weak_ptr<QVCollectionViewController> weak = sharedAs<QVCollectionViewController>();
        platform::ImageLoader::loadImage(
            url,
            [weak, key, listing = m_listing](const QImage &image) {
                if (auto self = weak.lock())
                    self->pictureDidLoad(key, listing, image);
            },
            collectionView, platform::ImageLoader::DefaultTimeoutInterval, drawn);
    }
    return picture.image;
}

void QVCollectionViewController::pictureDidLoad(const QString &key, unsigned listing, const QImage &image)
{
    // Loads can end out of order: once listing 2 has delivered, loaded is 2 and a late picture
    // from listing 1 is dropped. If listing 1 arrives first, it shows until listing 2 replaces it.
    const auto found = m_pictures.find(key);
    // Let go meanwhile, or older than the one kept; a failed load leaves the earlier picture.
    if (found == m_pictures.end() || listing < found->loaded || image.isNull())
        return;
    found->image = image;
    found->loaded = listing;
    if (!collectionView)
        return;
    // The loop goes on after a match, since several wallpapers may share one picture URL.
    for (const std::shared_ptr<platform::CollectionViewItem> &shown : collectionView->visibleItems()) {
        auto item = std::dynamic_pointer_cast<QVCollectionViewItem>(shown);
        if (item && item->imageUrl == key && item->wallpaperImageView())
            item->wallpaperImageView()->setImage(image);
    }
}

void QVCollectionViewController::didSelectItemsAtIndexPaths(platform::CollectionView &grid,
                                                            const std::set<platform::IndexPath> &indexPaths)
{
    if (indexPaths.empty()) {
        platform::log(QStringLiteral(
            "Warning: didSelectItemsAtIndexPaths was triggered, but no selected items where found."));
        return;
    }
    // Only the first path in the set's order is applied, even when several are selected.
    const platform::IndexPath chosen = *indexPaths.begin();
    if (chosen.item < 0 || std::size_t(chosen.item) >= allowedWallpapers.size())
        return;
    // A copy of the pointer, not a reference into the list: a refresh may replace
    // allowedWallpapers while the change is still running.
    const std::shared_ptr<QVWallpaper> wallpaper = allowedWallpapers[std::size_t(chosen.item)];
    // Set before the reload, which reads isBusy() to choose the look.
    wallpaper->setIsBusy(true);
    grid.reloadItemsAtIndexPaths(indexPaths);

    std::weak_ptr<QVCollectionViewController> weak = sharedAs<QVCollectionViewController>();
    // The helper and the alerts are held strongly, unlike the controller, so the change and its
    // error message complete without the grid.
    std::shared_ptr<QVDesktopWallpaperHelper> helper = desktopWallpaperHelper;
    std::shared_ptr<QVAlertHelper> alerts = alertHelper;
    wallpaperChangeQueue().async([weak, helper, alerts, wallpaper, indexPaths] {
        const std::optional<QVDesktopWallpaperHelper::Error> error = helper->setDesktopWallpaper(wallpaper);
        QImage image;
        if (error) {
            platform::log(QStringLiteral("Error: An error occured when trying to set the wallpaper."));
            // Loaded here, on the queue and only after a failure, so that the main thread does not
            // wait for the alert's picture.
            image = platform::ImageLoader::imageWithContentsOfURL(QVJson::urlValue(wallpaper->url()));
        }
        const bool failed = error.has_value();
        platform::dispatch::asyncMain([weak, alerts, wallpaper, indexPaths, failed, image] {
            // The alert is shown even when the grid has gone meanwhile: the user asked for the change.
            if (failed)
                alerts->runMessageAlert(
                    formatted(platform::localized(QStringLiteral("alert.error.setWallpaper")), wallpaper->getFileName()),
                    image);
            // Cleared on the main thread whether the change worked or not, and before the reload
            // that draws the item without its border and spinner.
            wallpaper->setIsBusy(false);
            if (auto self = weak.lock(); self && self->collectionView)
                self->collectionView->reloadItemsAtIndexPaths(indexPaths);
        });
    });
}

void QVCollectionViewController::buttonRefreshPress()
{
    // Goes the same way as the first load, so a press may be answered from the cache; the current
    // grid stays until a list arrives.
    fetchWallpapers();
}

void QVCollectionViewController::closeView()
{
    dismissViewController(sharedAs<platform::ViewController>());
}
