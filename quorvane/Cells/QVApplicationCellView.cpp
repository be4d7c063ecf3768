#include "Cells/QVApplicationCellView.h"

#include "platform/foundation/Bundle.h"

#include "ui_QVApplicationCellView.h"

#include "platform/ui/FlatButton.h"
#include "platform/ui/ImageLoader.h"
#include "platform/ui/ProgressIndicator.h"

#include <QPixmap>
#include <QResizeEvent>
#include <algorithm>

namespace {

constexpr int kMargin = 10;
constexpr int kGap = 8;
constexpr int kTitlePadding = 8;
constexpr int kMinButtonWidth = 40;

} // namespace

QVApplicationCellView::QVApplicationCellView(QWidget *parent)
    : platform::TableCellView(parent), m_ui(std::make_unique<Ui::QVApplicationCellView>())
{
    m_ui->setupUi(this);
    setIdentifier(identifier);
    setTextField(m_ui->textField);
    setImageView(m_ui->imageView);
    m_textCategory = m_ui->textCategory;
    m_buttonAction = m_ui->buttonAction;
    m_flatButton = m_ui->buttonAction;
    m_progressIndicator = m_ui->progressIndicator;
    m_formButtonWidth = m_buttonAction->width();
    m_progressIndicator->setAccessibleName(platform::localized(QStringLiteral("busy")));
    // Queued: the action may reload the table (which may recycle or drop this cell) or run a modal alert, so it
    // runs after the button has finished handling the click.
    connect(m_buttonAction, &QPushButton::clicked, this, [this] {
        if (m_action)
            m_action(*m_buttonAction);
    }, Qt::QueuedConnection);
}

int QVApplicationCellView::tag(const QAbstractButton *button)
{
    bool ok = false;
    // A property that was never set converts with ok false, as does a text that is no number, and
    // both give -1. A null button also gives -1, because ok keeps its starting value.
    const int value = button ? button->property("tag").toInt(&ok) : -1;
    return ok ? value : -1;
}

void QVApplicationCellView::setTag(QAbstractButton *button, int tag)
{
    if (button)
        button->setProperty("tag", tag);
}

QVApplicationCellView::~QVApplicationCellView() = default;

void QVApplicationCellView::registerTemplate(platform::TableView &tableView)
{
    tableView.registerViewFactory(identifier, [] { return new QVApplicationCellView; });
}

void QVApplicationCellView::resizeEvent(QResizeEvent *event)
{
    platform::TableCellView::resizeEvent(event);
    layoutContent();
}

bool QVApplicationCellView::event(QEvent *event)
{
    // A new title of the button (or the button shown again) asks its parent for a layout.
    if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show)
        layoutContent();
    return platform::TableCellView::event(event);
}

void QVApplicationCellView::layoutContent()
{
    // The button is as wide as its title (within the form's width), at the right edge; the spinner stands
    // in its middle, and the texts reach up to it.
    m_buttonAction->ensurePolished();
    const int title = m_buttonAction->fontMetrics().horizontalAdvance(m_buttonAction->text()) + 2 * kTitlePadding;
    QRect button = m_buttonAction->geometry();
    button.setWidth(std::clamp(title, kMinButtonWidth, m_formButtonWidth));
    button.moveLeft(width() - kMargin - button.width());
    m_buttonAction->setGeometry(button);
    QRect spinner = m_progressIndicator->geometry();
    spinner.moveCenter(QPoint(button.center().x(), spinner.center().y()));
    m_progressIndicator->setGeometry(spinner);
    for (QLabel *text : {textField(), m_textCategory}) {
        QRect frame = text->geometry();
        frame.setWidth(std::max(0, button.left() - kGap - frame.left()));
        text->setGeometry(frame);
    }
}

void QVApplicationCellView::loadImage(const QUrl &url)
{
    m_imageUrl = url;
    const quint64 load = ++m_imageLoads;
    if (url.isEmpty()) {
        m_shownLoad = load;
        m_shownImageUrl = QUrl();
        imageView()->setPixmap(QPixmap());
        return;
    }
    ++m_pendingLoads;
    platform::ImageLoader::loadImage(
        url,
        [this, url, load](const QImage &image) {
            --m_pendingLoads;
            if (url != m_imageUrl || load < m_shownLoad)
                return; // another row's picture, or older than the one shown
            m_shownLoad = load;
            m_shownImageUrl = url;
            imageView()->setPixmap(image.isNull() ? QPixmap() : QPixmap::fromImage(image));
        },
        this);
}

void QVApplicationCellView::setImage(const QImage &image)
{
    m_imageUrl = QUrl();
    m_shownImageUrl = QUrl();
    m_shownLoad = ++m_imageLoads;
    imageView()->setPixmap(image.isNull() ? QPixmap() : QPixmap::fromImage(image));
}
