#pragma once

#include "Entities/User/QVCurrentUser.h"
#include "Entities/Wallpaper/QVWallpaper.h"
#include "Helpers/QVAlertHelper.h"
#include "Helpers/QVDesktopWallpaperHelper.h"
#include "Helpers/QVUserDefaultsHelper.h"
#include "Models/Wallpapers/QVWallpaperModel.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/CollectionView.h"
#include "platform/ui/ProgressIndicator.h"
#include "platform/ui/ViewController.h"

#include <QFrame>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <memory>
#include <set>
#include <vector>

namespace platform {
class SerialQueue;
}

namespace Ui {
class QVCollectionViewController;
}

// The wallpaper tab (storyboard "Main", scene "collectionView", shown through the segue
// "open-collectionView"): a grid of the pictures the server offers to this device. A click makes the
// picture the desktop picture of every desktop, while the picture shows a busy look.
//
// Interface work runs on the main thread. A change runs off it, on one queue of the whole process, so that
// changes started one after another (also from grids of earlier popovers) run in that order, one at a time,
// on the one wallpaper folder.
class QVCollectionViewController : public platform::ViewController,
                                   public platform::CollectionViewDataSource,
                                   public platform::CollectionViewDelegate {
public:
    static inline const QString sceneIdentifier = QStringLiteral("collectionView");
    static constexpr double busyBorderWidth = 3.0;
    static constexpr double cornerRadius = 8.0;
    static QColor systemBlueColor() { return QColor(0, 122, 255); }

    QVCollectionViewController();
    ~QVCollectionViewController() override;

    void loadView() override;
    void viewDidLoad() override;

    // Every user-defaults change: when the session test fails, the grid empties.
    void appSettingsDidChange(const platform::Notification &notification);
    // Shows the loading box and (re)loads the list, through the 30 s response cache.
    void fetchWallpapers();

    int numberOfItemsInSection(platform::CollectionView &collectionView, int section) override;
    std::shared_ptr<platform::CollectionViewItem>
    itemForRepresentedObjectAtIndexPath(platform::CollectionView &collectionView,
                                        const platform::IndexPath &indexPath) override;
    void didSelectItemsAtIndexPaths(platform::CollectionView &collectionView,
                                    const std::set<platform::IndexPath> &indexPaths) override;

    void buttonRefreshPress();
    // Dismisses the grid from its presenter.
    void closeView();

    // The queue the changes run on, one at a time, in the order they were started.
    static platform::SerialQueue &wallpaperChangeQueue();

    // Fields.
    QPointer<platform::CollectionView> collectionView;
    std::shared_ptr<QVCurrentUser> currentUser;
    std::vector<std::shared_ptr<QVWallpaper>> allowedWallpapers;
    std::shared_ptr<QVWallpaperModel> wallpaperModel;
    std::shared_ptr<QVDesktopWallpaperHelper> desktopWallpaperHelper;
    std::unique_ptr<QVUserDefaultsHelper> userDefaultsHelper;
    std::shared_ptr<QVAlertHelper> alertHelper;

    // Outlets (widgets of the form, owned by the view).
    QPointer<QPushButton> buttonClose;
    QPointer<QPushButton> buttonRefresh;
    QPointer<QFrame> overlayView;
    QPointer<platform::ProgressIndicator> spinnerIndicator;
    QPointer<QFrame> progressIndicatorBox;
    QPointer<QLabel> textFieldTitle;

private:
    void wallpapersDidLoad(bool success, const QJsonValue &reply);
    // The picture for an item: the one kept for its URL, and a load when none was made since the list came.
    QImage pictureFor(const QString &key, const QUrl &url);
    void pictureDidLoad(const QString &key, unsigned listing, const QImage &image);

    // A picture of the grid, by URL text, kept at the size it is drawn.
    struct Picture {
        QImage image;          // null while none has loaded
        unsigned loaded = 0;   // the listing whose load gave `image`; 0 for none
        unsigned requested = 0; // the latest listing a load was started for
    };

    std::unique_ptr<Ui::QVCollectionViewController> m_ui;
    platform::ScopedObserver m_defaultsObserver;
    // Every successful list reply is a new listing: its pictures load again (a failed one is tried again, a
    // changed one shows), the pictures it no longer lists are let go.
    QHash<QString, Picture> m_pictures;
    unsigned m_listing = 0;
};
