/*
 * Wires the form's outlets into a controller that first decides whether a usable token is stored,
 * then shows either the user's top bar or the loading overlay with the login window. The one-time
 * set-up in viewDidAppear loads the user snapshot, runs the token test, places the teacher bar and
 * subscribes to user-defaults changes, and each such change repeats the test and refills the bar.
 * Tab presses close what covers the catalog list before a new section appears, and views opened by
 * segue are stored in prepareForSegue, on which the code after performSegueWithIdentifier relies.
 * The avatar is drawn from a colour and a photo that may arrive later from another thread, with a
 * generation number deciding which load counts.
 */
#include "Controllers/QVMainViewController.h"

#include "ui_QVMainViewController.h"

#include "API/QVTokenStore.h"
#include "BuildSettings.h"
#include "Controllers/QVCollectionViewController.h"
#include "Controllers/QVContainerViewController.h"
#include "Controllers/QVMediaDetailsViewController.h"
#include "Helpers/QVAvatarBackgroundHelper.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/system/Applications.h"
#include "platform/system/Workspace.h"
#include "platform/ui/Application.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/Appearance.h"
#include "platform/ui/ImageLoader.h"
#include "platform/ui/Storyboard.h"

#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QKeyEvent>

// The scene name here is the source in the segues below, and the segue identifiers must equal the
// constants loginSegue and collectionViewSegue, which the code uses to perform them. The login
// segue also names "QVLogin", because its window scene is registered in that storyboard and not in
// "Main".
QV_STORYBOARD_SCENE("Main", "viewController", QVMainViewController);
QV_STORYBOARD_SEGUE("Main", {"embed-containerViewController", "viewController", "containerViewController",
                             platform::SegueKind::Embed, QString(), "containerView"});
QV_STORYBOARD_SEGUE("Main", {"open-login", "viewController", "loginWindow", platform::SegueKind::Custom,
                             "QVFrontWindowSegue", QString(), "QVLogin"});
QV_STORYBOARD_SEGUE("Main", {"open-collectionView", "viewController", "collectionView",
                             platform::SegueKind::Custom, "QVNoWindowSegue"});

namespace {


constexpr int kTabIconSide = 30;


// Compares just the last path component, so both the bare file name and a full URL match. A path
// of /img/avatar.png with the query ?v=2 counts too, because path() leaves the query out.
bool isPlaceholderPhoto(const QVText &photo)
{
    // A missing photo counts as the placeholder, which is what lets setUserInformation dereference
    // the value without a further test.
    if (!photo)
        return true;
    return platform::lastPathComponent(QUrl(*photo).path(QUrl::FullyDecoded)) == QVMainViewController::placeholderPhoto;
}

} // namespace

QVMainViewController::QVMainViewController() = default;

QVMainViewController::~QVMainViewController() = default;

// Builds the form and sets what does not depend on the user. The menu actions are created without
// text here and get it in viewDidAppear.
void QVMainViewController::loadView()
{
    m_ui = std::make_unique<Ui::QVMainViewController>();
    loadViewFromForm(*m_ui);
    QWidget *root = view();
    platform::Appearance::applyLightLook(root);
    root->setAutoFillBackground(true);
    root->setWindowTitle(platform::localized(QStringLiteral("title")));

    // The outlets are QPointers and turn null when their widget is destroyed, hence the null tests
    // in methods that can run late, such as photoDidLoad and drawAvatar.
    viewLoadingOverlay = m_ui->viewLoadingOverlay;
    imageLoading = m_ui->imageLoading;
    box = m_ui->box;
    viewTopBar = m_ui->viewTopBar;
    boxTopBar = m_ui->boxTopBar;
    textUsername = m_ui->textUsername;
    textUserId = m_ui->textUserId;
    textUsernameInitial = m_ui->textUsernameInitial;
    imageUserAvatar = m_ui->imageUserAvatar;
    buttonPopUp = m_ui->buttonPopUp;
    buttonApps = m_ui->buttonApps;
    buttonProfiles = m_ui->buttonProfiles;
    buttonDocuments = m_ui->buttonDocuments;
    buttonWallpapers = m_ui->buttonWallpapers;
    containerView = m_ui->containerView;
    boxTeacherOnline = m_ui->boxTeacherOnline;
    buttonTeacherOnlineOutlet = m_ui->buttonTeacherOnlineOutlet;

    // The look the storyboard gives: light boxes, the overlay and the teacher bar hidden until needed.
    boxTopBar->setFillColor(QColor(0xf7, 0xf7, 0xf9));
    box->setFillColor(QColor(0xf7, 0xf7, 0xf9));
    boxTeacherOnline->setFillColor(Qt::white);
    boxTeacherOnline->hide();
    viewLoadingOverlay->setFillColor(Qt::white);
    viewLoadingOverlay->hide();

    // The button is the menu's parent and so owns it, and the menu owns the two actions.
    auto *menu = new QMenu(buttonPopUp);
    menuItemLogout = menu->addAction(QString());
    menuItemQuit = menu->addAction(QString());
    buttonPopUp->setMenu(menu);
    platform::setAccessibleWindow(menu); // a popup, yet one of the application's windows
    buttonPopUp->setIcon(platform::ImageLoader::iconNamed(QStringLiteral("menu")));

    // Before anything asks for their accessible interfaces, which are made once.
    platform::setAccessiblePageTabs(box, {buttonApps, buttonProfiles, buttonDocuments, buttonWallpapers});
    const struct {
        QToolButton *button;
        const char *image;
        const char *title;
    } tabs[] = {{buttonApps, "apps", "title.apps"},
                {buttonProfiles, "profiles", "title.settings"},
                {buttonDocuments, "documents", "title.files"},
                {buttonWallpapers, "wallpapers", "title.wallpapers"}};
    for (const auto &tab : tabs) {
        tab.button->setIcon(platform::ImageLoader::iconNamed(QString::fromLatin1(tab.image)));
        tab.button->setIconSize(QSize(kTabIconSide, kTabIconSide));
        tab.button->setToolTip(platform::localized(QString::fromLatin1(tab.title)));
        tab.button->setAccessibleName(tab.button->toolTip());
    }
    // The first tab starts selected; viewDidAppear looks for the checked tab to give it the
    // keyboard.
    buttonApps->setChecked(true);
    buttonPopUp->setAccessibleName(platform::localized(QStringLiteral("menu")));
    imageUserAvatar->setAccessibleName(platform::localized(QStringLiteral("avatar")));
    imageLoading->setAccessibleName(platform::localized(QStringLiteral("busy")));


}

void QVMainViewController::viewDidLoad()
{
    // The controller outlives none of its widgets' signals: they go with the view it owns.
    QObject::connect(buttonTeacherOnlineOutlet, &QPushButton::clicked, view(), [this] { buttonTeacherOnline(); });
    QObject::connect(menuItemLogout, &QAction::triggered, view(), [this] { menuItemLogoutPress(); });
    QObject::connect(menuItemQuit, &QAction::triggered, view(), [this] { menuItemQuitPress(); });
    QObject::connect(buttonApps, &QToolButton::clicked, view(), [this] { buttonAppsPress(buttonApps); });
    QObject::connect(buttonProfiles, &QToolButton::clicked, view(), [this] { buttonProfilesPress(buttonProfiles); });
    QObject::connect(buttonDocuments, &QToolButton::clicked, view(), [this] { buttonDocumentsPress(buttonDocuments); });
    QObject::connect(buttonWallpapers, &QToolButton::clicked, view(), [this] { buttonWallpapersPress(buttonWallpapers); });
    // Escape closes what is open over the content area (the details, the grid); only with nothing open
    // does it go on to the popover, which closes.
    platform::onKeyPress(view(), [this](QKeyEvent &event) {
        // Returning false leaves the key unhandled here, returning true ends its journey. A
        // modifier held with Escape also lets it pass.
        if (event.key() != Qt::Key_Escape || event.modifiers() != Qt::NoModifier || (!m_collectionView && !m_mediaDetails))
            return false;
        // The grid is tested first, and buttonAppsPress closes open details as well, so this one
        // branch clears both.
        if (m_collectionView) {
            // The grid is the whole of its section: closing it goes back to the first section.
            buttonAppsPress(buttonApps);
            buttonApps->setFocus(Qt::OtherFocusReason);
            return true;
        }
        closeMediaDetails();
        focusList();
        return true;
    });
}

void QVMainViewController::viewDidAppear()
{
    // The view can appear more than once, but the set-up must run once: setTeacherOnline moves the
    // list's edge relative to where it is, so a second run would shorten the list again.
    if (m_setUp)
        return;
    m_setUp = true;

    buttonTeacherOnlineOutlet->setText(platform::localized(QStringLiteral("button.teacher.online")));
    menuItemLogout->setText(platform::localized(QStringLiteral("logout")));
    menuItemQuit->setText(platform::localized(QStringLiteral("quit.quorvane")));

    // Loaded before the token test, because checkForConfiguration loads a user just when a token
    // is found, while setTeacherOnline dereferences the user in either case.
    m_currentUser = QVCurrentUser::init();
    checkForConfiguration();
    setTeacherOnline();
    m_userDefaultsHelper = std::make_shared<QVUserDefaultsHelper>();
    orderTabChain();
    // The keyboard starts on the selected tab.
    for (QToolButton *tab : {buttonApps.data(), buttonProfiles.data(), buttonDocuments.data(), buttonWallpapers.data()})
        if (tab && tab->isChecked())
            tab->setFocus(Qt::OtherFocusReason);

    // Removed with the controller; a change written on another thread is handled on the main one.
    std::weak_ptr<QVMainViewController> weak = sharedAs<QVMainViewController>();
    // The handler holds a weak pointer, so the subscription does not keep the controller alive,
    // and a notification still queued for the main thread does nothing once the controller is
    // gone.
    m_defaultsObserver = platform::ScopedObserver(
        platform::UserDefaultsDidChangeNotification, [weak](const platform::Notification &notification) {
            if (platform::dispatch::isMainThread()) {
                if (auto self = weak.lock())
                    self->appSettingsDidChange(notification);
                return;
            }
            platform::dispatch::asyncMain([weak, notification] {
                if (auto self = weak.lock())
                    self->appSettingsDidChange(notification);
            });
        });
}

// Can run repeatedly, from the set-up, from logout and from defaults changes, and puts the overlay
// into the right state whatever it was before.
void QVMainViewController::checkForConfiguration()
{
    const QVText token = QVTokenStore::stringForKey(QStringLiteral("token"));
    // The literal word "token" is a placeholder and counts as signed out, just like a missing
    // value.
    if (token && *token != QLatin1String("token")) {
        viewLoadingOverlay->hide();
        imageLoading->setAnimates(false);
        m_currentUser = QVCurrentUser::init();
        setUserInformation();
        // Logout is hidden when the configuration method is "configure". The test is repeated with
        // each new snapshot, so the item can come back.
        menuItemLogout->setVisible(m_currentUser->configurationMethod() != QStringLiteral("configure"));
        return;
    }
    viewLoadingOverlay->show();
    // Raised above its sibling widgets, since showing it alone would not change the stacking
    // order.
    viewLoadingOverlay->raise();
    imageLoading->setImageNamed(QStringLiteral("loader"));
    imageLoading->setAnimates(true);
    performSegueWithIdentifier(loginSegue, sharedController());
}

void QVMainViewController::appSettingsDidChange(const platform::Notification &)
{
    // The token test comes first so that the overlay matches the new settings. The user is then
    // loaded here again, because the test leaves the old snapshot in place when no token is found.
    checkForConfiguration();
    m_currentUser = QVCurrentUser::init();
    setUserInformation();
}

double QVMainViewController::avatarCornerRadius() const
{
    // Half the width turns the rounded rectangle in drawAvatar into a circle as long as the label
    // is square: a width of 40 gives a radius of 20.
    return imageUserAvatar ? imageUserAvatar->width() / 2.0 : 0.0;
}

// Needs a loaded m_currentUser, which it dereferences without a test. Missing texts become empty
// labels, so nothing of an earlier user stays in them.
void QVMainViewController::setUserInformation()
{
    const std::shared_ptr<QVCurrentUser> user = m_currentUser;
    textUsername->setText(user->displayName().value_or(QString()));
    textUsernameInitial->setText(user->getCurrentUserInitial().value_or(QString()));
    textUserId->setText(user->email().value_or(QString()));
    m_avatarColor = QVAvatarBackgroundHelper().colorFromId(user->internalUserId());
    // Paints the new colour at once. A photo from the previous refresh stays on top of it until
    // photoDidLoad replaces or removes it.
    drawAvatar();

    // The latest refresh wins: a load that a newer one has overtaken is dropped when it ends.
    const unsigned generation = ++m_photoGeneration;
    const QVText photo = user->photo();
    if (isPlaceholderPhoto(photo)) {
        // Nothing to load: the initial shows at once, and a load still running for an earlier snapshot is
        // dropped when it ends.
        photoDidLoad(generation, true, QImage());
        return;
    }
    // Counted on the main thread before the work is queued, so the number of finished loads cannot
    // run ahead of the number started.
    ++m_photoLoads;
    std::weak_ptr<QVMainViewController> weak = sharedAs<QVMainViewController>();
    // The image is fetched off the main thread so that a slow address does not freeze the
    // interface. The work captures copies and a weak pointer, and touches no member until it is
    // back on the main queue.
    platform::dispatch::asyncGlobal([weak, generation, photo] {
        const QImage image = platform::ImageLoader::imageWithContentsOfURL(QUrl(*photo));
        platform::dispatch::asyncMain([weak, generation, image] {
            if (auto self = weak.lock())
                self->photoDidLoad(generation, false, image);
        });
    });
}

// Ends a refresh, for a loaded photo and for the placeholder alike. If one refresh took generation
// 4 and the next took 5, the result for 4 is counted as finished but leaves the avatar alone, even
// when it arrives last.
void QVMainViewController::photoDidLoad(unsigned generation, bool placeholder, const QImage &image)
{
    // Counted before the generation test, so that overtaken loads are included and the two
    // counters can meet again.
    if (!placeholder)
        ++m_photoLoadsFinished;
    if (generation != m_photoGeneration || !imageUserAvatar)
        return;
    if (placeholder) {
        textUsernameInitial->show();
        m_avatarImage = QImage();
    } else {
        textUsernameInitial->hide();
        // Clearing loses nothing, as setUserInformation writes the initial afresh before each load
        // or placeholder.
        textUsernameInitial->clear();
        m_avatarImage = image;
    }
    drawAvatar();
}

// Repaints the whole avatar from m_avatarColor and m_avatarImage, so it can be called after either
// has changed.
void QVMainViewController::drawAvatar()
{
    if (!imageUserAvatar)
        return;
    const QSize side = imageUserAvatar->size();
    const qreal ratio = imageUserAvatar->devicePixelRatioF();
    // The pixmap has device pixels but is painted in logical units: a 40 by 40 label at ratio 2
    // gets 80 by 80 pixels, while the coordinates below still run from 0 to 40.
    QPixmap pixmap(side * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath circle;
    const double radius = avatarCornerRadius();
    circle.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(side)), radius, radius);
    painter.fillPath(circle, m_avatarColor);
    if (!m_avatarImage.isNull()) {
        // Set after the circle is filled and before the photo is drawn, so the photo's corners are
        // cut off and the colour shows through transparent parts.
        painter.setClipPath(circle);
        // Filled, keeping its proportions: the middle of the photo shows.
        const QSizeF scaled = QSizeF(m_avatarImage.size()).scaled(QSizeF(side), Qt::KeepAspectRatioByExpanding);
        // The offsets are zero or negative, which centres the overhang. A 400 by 300 photo in a 40
        // by 40 label scales to about 53.3 by 40 and starts at about x = -6.7.
        const QRectF target(QPointF((side.width() - scaled.width()) / 2, (side.height() - scaled.height()) / 2), scaled);
        painter.drawImage(target, m_avatarImage);
    }
    // Painting has to end before the pixmap is handed to the label, which takes a copy that shares
    // its data.
    painter.end();
    imageUserAvatar->setPixmap(pixmap);
}

void QVMainViewController::setTeacherOnline()
{
    if (!m_currentUser->isTeacher()) {
        boxTeacherOnline->hide();
        return;
    }
    // A teacher without a token has nothing to open, so the bar stays hidden as loadView left it.
    if (m_currentUser->teacherToken().value_or(QString()).isEmpty())
        return;
    boxTeacherOnline->show();
    // The list ends above the bar: its bottom edge rises by the bar's height, its top stays.
    QRect frame = platform::unflippedFrame(containerView);
    // In unflipped coordinates y is the bottom edge and grows upwards. With y 0, height 400 and a
    // bar of 40, the move gives y 40 and the new height is 360, so the upper edge remains at 400.
    const int barHeight = boxTeacherOnline->height();
    frame.translate(0, barHeight);
    frame.setHeight(frame.height() - barHeight);
    platform::setUnflippedFrame(containerView, frame);
}

// A token of a&b=c becomes a%26b%3Dc and stays one value. The question mark is added here, so the
// configured address must not carry a query of its own. Strict parsing makes a malformed address
// an invalid URL instead of a silently corrected one.
QUrl QVMainViewController::teacherLink(const QString &teacherToken)
{
    const QByteArray encoded = QUrl::toPercentEncoding(teacherToken);
    return QUrl(QString::fromUtf8(buildsettings::teacherUrl) + QStringLiteral("?authtoken=") +
                    QString::fromLatin1(encoded),
                QUrl::StrictMode);
}

void QVMainViewController::buttonTeacherOnline()
{
    // Through a private page: the token is in no process's arguments.
    platform::Workspace::shared().openUrlPrivately(teacherLink(m_currentUser->teacherToken().value_or(QString())));
}

void QVMainViewController::menuItemLogoutPress()
{
    m_userDefaultsHelper->resetUserDefaults();
    // Run directly, so that the overlay and login window follow at once if the reset has removed
    // the token.
    checkForConfiguration();
}

void QVMainViewController::menuItemQuitPress()
{
    if (platform::Application *application = platform::Application::shared())
        application->terminate();
}

// Unchecks all four before checking the sender, so the pressed tab ends up selected even if the
// click itself had toggled it off. A null sender checks none.
void QVMainViewController::toggleButtons(QToolButton *sender)
{
    for (QToolButton *button : {buttonApps.data(), buttonProfiles.data(), buttonDocuments.data(), buttonWallpapers.data()})
        if (button)
            button->setChecked(false);
    if (sender)
        sender->setChecked(true);
}

// Expects the embedded list as the first child. With no child, or one of another type, the call
// does nothing.
void QVMainViewController::switchList(qint64 segment)
{
    if (childViewControllers().empty())
        return;
    if (auto list = std::dynamic_pointer_cast<QVContainerViewController>(childViewControllers().front()))
        list->switchItem(segment);
}

// Closes the details and the grid before switching, so that the list is uncovered when its new
// segment shows. The same order holds for the profiles and documents tabs.
void QVMainViewController::buttonAppsPress(QToolButton *sender)
{
    toggleButtons(sender);
    closeMediaDetails();
    closeCollectionView();
    switchList(QVContainerViewController::SegmentApps);
}

void QVMainViewController::buttonProfilesPress(QToolButton *sender)
{
    toggleButtons(sender);
    closeMediaDetails();
    closeCollectionView();
    switchList(QVContainerViewController::SegmentProfiles);
}

void QVMainViewController::buttonDocumentsPress(QToolButton *sender)
{
    toggleButtons(sender);
    closeMediaDetails();
    closeCollectionView();
    switchList(QVContainerViewController::SegmentDocuments);
}

// Pressing this tab while the grid is open replaces it with a fresh one. The old grid must be
// closed before the segue, because prepareForSegue overwrites m_collectionView and the old view
// could then no longer be dismissed from here.
void QVMainViewController::buttonWallpapersPress(QToolButton *sender)
{
    toggleButtons(sender);
    closeMediaDetails();
    switchList(QVContainerViewController::SegmentWallpapers);
    closeCollectionView();
    performSegueWithIdentifier(collectionViewSegue, sharedController());
    // Run after the segue, when m_collectionView refers to the new grid, so that its widgets enter
    // the tab chain.
    orderTabChain();
}

void QVMainViewController::closeCollectionView()
{
    if (!m_collectionView)
        return;
    // Moved to a local first: the member already reads as closed while the dismissal runs, and the
    // local keeps the controller alive until it returns.
    std::shared_ptr<QVCollectionViewController> grid = std::move(m_collectionView);
    m_collectionView.reset();
    grid->dismissViewController(grid);
}

// Forgets the details in any case, but dismisses them just when their view is loaded and visible.
// With nothing open it does nothing.
void QVMainViewController::closeMediaDetails()
{
    std::shared_ptr<QVMediaDetailsViewController> details = std::move(m_mediaDetails);
    m_mediaDetails.reset();
    if (details && details->isViewLoaded() && details->view()->isVisible())
        details->dismissViewController(details);
}

void QVMainViewController::focusList()
{
    // The list, which the dismissal has shown again, takes the keyboard before the details go.
    if (childViewControllers().empty())
        return;
    if (auto list = std::dynamic_pointer_cast<QVContainerViewController>(childViewControllers().front()))
        if (list->tableView)
            list->tableView->setFocus(Qt::OtherFocusReason);
}

// The chain is not kept up to date by itself, so this has to run again after a view is opened over
// the list. Views not yet loaded are left out, as asking for them here could load them early.
void QVMainViewController::orderTabChain()
{
    // Reading order: the top bar, the tabs, what the content area shows (the details or the grid over the
    // list), the teacher bar.
    QList<QWidget *> parts{viewTopBar, box};
    if (m_mediaDetails && m_mediaDetails->isViewLoaded())
        parts.append(m_mediaDetails->view());
    if (m_collectionView && m_collectionView->isViewLoaded())
        parts.append(m_collectionView->view());
    parts << containerView << boxTeacherOnline;
    platform::setReadingOrder(parts);
}

void QVMainViewController::openMediaDetails(const std::shared_ptr<QVApp> &app)
{
    // The application travels as the sender to prepareForSegue, which stores the details
    // controller. The lines below depend on that having happened when this returns.
    performSegueWithIdentifier(mediaDetailsSegue, app);
    orderTabChain();
    // The keyboard goes into the details, which cover the list.
    if (m_mediaDetails && m_mediaDetails->mediaDescription)
        m_mediaDetails->mediaDescription->setFocus(Qt::OtherFocusReason);
}

void QVMainViewController::prepareForSegue(platform::Segue &segue, const std::any &sender)
{
    ViewController::prepareForSegue(segue, sender);
    if (segue.identifier() == collectionViewSegue) {
        m_collectionView = segue.destination<QVCollectionViewController>();
    } else if (segue.identifier() == mediaDetailsSegue) {
        // Details already open are dismissed before the member is overwritten, since they could
        // not be reached through it afterwards.
        closeMediaDetails();
        if (auto details = segue.destination<QVMediaDetailsViewController>()) {
            // The record has to be in place before the details' view loads, because their
            // viewDidLoad reads it once.
            details->setMedia(sender);
            m_mediaDetails = details;
        }
    }
}
