#pragma once

#include "Entities/App/QVApp.h"
#include "platform/ui/ViewController.h"

#include <QLabel>
#include <QPointer>
#include <QTextEdit>
#include <any>
#include <memory>

namespace Ui {
class QVMediaDetailsViewController;
}

// The details of one catalog application (storyboard "Main", scene "mediaDetailsViewController", reached
// by the segue "open-media-details"): icon, name, version line and description, and the title "<name>
// info". Filled once when the view loads, from the item set with setMedia() before; anything but an
// application leaves the view as the form made it. Sends no request. Main thread only.
class QVMediaDetailsViewController : public platform::ViewController {
public:
    static inline const QString sceneIdentifier = QStringLiteral("mediaDetailsViewController");

    QVMediaDetailsViewController();
    ~QVMediaDetailsViewController() override;

    void loadView() override;
    void viewDidLoad() override;

    // The item to show: a std::shared_ptr<QVApp> is shown, anything else is not.
    const std::any &media() const { return m_media; }
    void setMedia(const std::any &media) { m_media = media; }
    // Not read when the view loads: only setMedia() decides what is shown.
    const std::shared_ptr<QVApp> &app() const { return m_app; }
    void setApp(std::shared_ptr<QVApp> app) { m_app = std::move(app); }
    // True while the icon at the record's URL is on its way.
    bool isLoadingIcon() const { return m_loadingIcon; }

    // Outlets (widgets of the form, owned by the view).
    QPointer<QLabel> mediaIcon;
    QPointer<QLabel> mediaTitle;
    QPointer<QLabel> mediaVersion;
    QPointer<QTextEdit> mediaDescription;

private:
    void showIcon(const QImage &image);

    std::unique_ptr<Ui::QVMediaDetailsViewController> m_ui;
    std::any m_media;
    std::shared_ptr<QVApp> m_app;
    bool m_loadingIcon = false;
};
