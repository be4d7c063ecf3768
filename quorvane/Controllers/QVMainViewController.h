#pragma once

#include "Entities/App/QVApp.h"
#include "Controllers/QVMediaDetailsPresenter.h"
#include "Entities/User/QVCurrentUser.h"
#include "Helpers/QVUserDefaultsHelper.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Box.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/ViewController.h"

#include <QAction>
#include <QColor>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QUrl>
#include <memory>

namespace Ui {
class QVMainViewController;
}

class QVCollectionViewController;
class QVMediaDetailsViewController;

// The content of the status item's popover (storyboard "Main", scene "viewController"; a new one for every
// popover): the signed-in user's top bar with the menu of Logout and Quit, the four tabs, the catalog list
// embedded as child view controller 0, the teacher bar, and the loading overlay with the login window while
// no account token is stored. The wallpaper grid and the application details open inside it, over the
// content area.
//
// Main thread only, apart from the photo load of the top bar, which runs on the global queue and hands the
// image back to the main queue.
class QVMainViewController : public platform::ViewController, public QVMediaDetailsPresenter {
public:
    static inline const QString sceneIdentifier = QStringLiteral("viewController");
    static inline const QString loginSegue = QStringLiteral("open-login");
    static inline const QString collectionViewSegue = QStringLiteral("open-collectionView");
    static inline const QString mediaDetailsSegue = QStringLiteral("open-media-details");
    // The photo value that stands for no picture (as the last path component of a URL, too).
    static inline const QString placeholderPhoto = QStringLiteral("avatar.png");
    static constexpr int topBarHeight = 89;
    static constexpr int tabColumnWidth = 65;

    QVMainViewController();
    ~QVMainViewController() override;

    void loadView() override;
    void viewDidLoad() override;
    // The set-up, the first time the view comes on screen.
    void viewDidAppear() override;

    // Token test: with a stored token (not the placeholder) the overlay goes and the top bar is filled;
    // without, the overlay shows with its animated loader and the login window opens.
    void checkForConfiguration();
    // Fills the top bar from currentUser.
    void setUserInformation();
    // Every user-defaults change: the token test again, then the top bar from a new snapshot.
    void appSettingsDidChange(const platform::Notification &notification);
    // Shows the teacher bar for a teacher with a teacher token; the catalog list then ends above it.
    void setTeacherOnline();
    // Opens the teacher web application, signed in with the teacher token.
    void buttonTeacherOnline();
    // The menu items' actions (the outlets hold their names).
    void menuItemLogoutPress();
    void menuItemQuitPress();

    // Tabs.
    void toggleButtons(QToolButton *sender);
    void buttonAppsPress(QToolButton *sender);
    void buttonProfilesPress(QToolButton *sender);
    void buttonDocumentsPress(QToolButton *sender);
    void buttonWallpapersPress(QToolButton *sender);
    void closeCollectionView();
    // Dismisses the application details while they are open.
    void closeMediaDetails();

    // Opens the details of an application over the content area (the catalog list asks for it).
    void openMediaDetails(const std::shared_ptr<QVApp> &app) override;
    void prepareForSegue(platform::Segue &segue, const std::any &sender) override;

    // The teacher link for a token: the build's teacher web address, "?authtoken=" and the token
    // percent-encoded as one query value, so that no token can add parameters or change the address.
    static QUrl teacherLink(const QString &teacherToken);

    // State.
    const std::shared_ptr<QVCurrentUser> &currentUser() const { return m_currentUser; }
    const std::shared_ptr<QVUserDefaultsHelper> &userDefaultsHelper() const { return m_userDefaultsHelper; }
    std::shared_ptr<QVCollectionViewController> collectionView() const { return m_collectionView; }
    // What the avatar shows: the circle's colour and the photo (null while there is none).
    QColor avatarBackgroundColor() const { return m_avatarColor; }
    QImage avatarImage() const { return m_avatarImage; }
    double avatarCornerRadius() const;
    // Photo loads started (each refresh with a photo URL starts one; the placeholder none).
    int photoLoadsStarted() const { return m_photoLoads; }
    // Photo loads whose result has been applied (or dropped for a newer one).
    int photoLoadsFinished() const { return m_photoLoadsFinished; }

    // Outlets (widgets of the form, owned by the view).
    QPointer<platform::Box> viewLoadingOverlay;
    QPointer<platform::ImageView> imageLoading;
    QPointer<platform::Box> box;
    QPointer<QWidget> viewTopBar;
    QPointer<platform::Box> boxTopBar;
    QPointer<QLabel> textUsername;
    QPointer<QLabel> textUserId;
    QPointer<QLabel> textUsernameInitial;
    QPointer<QLabel> imageUserAvatar;
    QPointer<QToolButton> buttonPopUp;
    QPointer<QAction> menuItemLogout;
    QPointer<QAction> menuItemQuit;
    QPointer<QToolButton> buttonApps;
    QPointer<QToolButton> buttonProfiles;
    QPointer<QToolButton> buttonDocuments;
    QPointer<QToolButton> buttonWallpapers;
    QPointer<QWidget> containerView;
    QPointer<platform::Box> boxTeacherOnline;
    QPointer<QPushButton> buttonTeacherOnlineOutlet;

private:
    void drawAvatar();
    void photoDidLoad(unsigned generation, bool placeholder, const QImage &image);
    void switchList(qint64 segment);
    void focusList();
    void orderTabChain();

    std::unique_ptr<Ui::QVMainViewController> m_ui;
    std::shared_ptr<QVCurrentUser> m_currentUser;
    std::shared_ptr<QVUserDefaultsHelper> m_userDefaultsHelper;
    std::shared_ptr<QVCollectionViewController> m_collectionView;
    std::shared_ptr<QVMediaDetailsViewController> m_mediaDetails;
    platform::ScopedObserver m_defaultsObserver;
    bool m_setUp = false;
    QColor m_avatarColor;
    QImage m_avatarImage;
    unsigned m_photoGeneration = 0;
    int m_photoLoads = 0;
    int m_photoLoadsFinished = 0;
};
