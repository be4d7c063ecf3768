/*
 * Fills a pane with one application's icon, title, version and description. The record must be set
 * before the view loads, since viewDidLoad reads it once and then starts an asynchronous icon
 * load. Both the icon at hand and the loaded one go through showIcon, so the later call replaces
 * the earlier picture.
 */
#include "Controllers/QVMediaDetailsViewController.h"

#include "ui_QVMediaDetailsViewController.h"

#include "API/Entities/QVJsonConversion.h"
#include "platform/ui/Appearance.h"
#include "platform/ui/ImageLoader.h"
#include "platform/ui/Storyboard.h"

#include <QFont>
#include <QPixmap>

QV_STORYBOARD_SCENE("Main", "mediaDetailsViewController", QVMediaDetailsViewController);
// Opened by the main view inside the popover, over the catalog list.
QV_STORYBOARD_SEGUE("Main", {"open-media-details", "viewController", "mediaDetailsViewController",
                             platform::SegueKind::Custom, "QVNoWindowSegue"});

namespace {

constexpr int kIconSide = 96;



} // namespace

QVMediaDetailsViewController::QVMediaDetailsViewController() = default;

QVMediaDetailsViewController::~QVMediaDetailsViewController() = default;

void QVMediaDetailsViewController::loadView()
{
    m_ui = std::make_unique<Ui::QVMediaDetailsViewController>();
    loadViewFromForm(*m_ui);
    mediaIcon = m_ui->mediaIcon;
    mediaTitle = m_ui->mediaTitle;
    mediaVersion = m_ui->mediaVersion;
    mediaDescription = m_ui->mediaDescription;

    QWidget *pane = view();
    pane->setAutoFillBackground(true);
    // Applied before the palette is copied to the description below, which would otherwise keep
    // the earlier colours.
    platform::Appearance::applyLightLook(pane);
    QFont title = mediaTitle->font();
    title.setPointSizeF(title.pointSizeF() * 1.45);
    title.setWeight(QFont::Bold);
    mediaTitle->setFont(title);
    mediaIcon->setFixedSize(kIconSide, kIconSide);
    mediaDescription->setReadOnly(true);
    mediaDescription->setFrameShape(QFrame::NoFrame);
    mediaDescription->setPalette(pane->palette());
}

void QVMediaDetailsViewController::viewDidLoad()
{
    ViewController::viewDidLoad();
    // The pointer form of any_cast yields null instead of throwing. An empty value, another type
    // or a null application leaves the form unfilled and starts no load.
    const auto *media = std::any_cast<std::shared_ptr<QVApp>>(&m_media);
    if (!media || !*media)
        return;
    m_app = *media;
    setTitle(QStringLiteral("%1 info").arg(QVJson::debugText(m_app->bundleName())));
    showIcon(m_app->returnApplicationIconImage());
    mediaTitle->setText(QVJson::displayText(m_app->bundleName()));
    // A version that is missing or null shows no number rather than a placeholder word.
    const QJsonValue version = m_app->applicationVersion();
    mediaVersion->setText(version.isUndefined() || version.isNull()
                              ? QString()
                              : QStringLiteral("v%1").arg(QVJson::displayText(version)));
    // This writes to the shared record itself, so other holders of the same application see the
    // empty description too.
    if (m_app->applicationDescription().isNull())
        m_app->setApplicationDescription(QString());
    mediaDescription->setPlainText(QVJson::displayText(m_app->applicationDescription()));
    mediaDescription->setAccessibleName(mediaTitle->text());
    // The icon at the record's URL takes the place of the one above once its load has ended, also when none
    // can be loaded.
    m_loadingIcon = true;
    // Weak, so that a load ending after the details are closed neither keeps the controller alive
    // nor touches its widgets.
    std::weak_ptr<QVMediaDetailsViewController> weak = sharedAs<QVMediaDetailsViewController>();
    platform::ImageLoader::loadImage(
        QVJson::urlValue(m_app->applicationIconPath()),
        [weak](const QImage &image) {
            if (const auto self = weak.lock()) {
                self->m_loadingIcon = false;
                self->showIcon(image);
            }
        },
        view());
}

// A null image empties the label, so a failed load also removes the icon shown before it.
void QVMediaDetailsViewController::showIcon(const QImage &image)
{
    if (image.isNull()) {
        mediaIcon->clear();
        return;
    }
    const qreal ratio = mediaIcon->devicePixelRatioF();
    // Scaled in device pixels, keeping proportions: at ratio 2 the limit is 192 by 192, so a 400
    // by 200 image becomes 192 by 96 and shows as 96 by 48.
    QPixmap pixmap = QPixmap::fromImage(
        image.scaled(QSize(kIconSide, kIconSide) * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    pixmap.setDevicePixelRatio(ratio);
    mediaIcon->setPixmap(pixmap);
}
