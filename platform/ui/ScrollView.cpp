#include "platform/ui/ScrollView.h"

#include <QChildEvent>
#include <QEvent>
#include <QPalette>
#include <QResizeEvent>
#include <utility>

namespace platform {

namespace {
// Has to agree with the width given in the style sheet below.
constexpr int kOverlayWidth = 8;
constexpr int kFadeMs = 1200;

const char *const kOverlayStyle = R"(
QScrollBar:vertical { background: transparent; width: 8px; margin: 2px 1px 2px 1px; }
QScrollBar::handle:vertical { background: rgba(0, 0, 0, 90); border-radius: 3px; min-height: 24px; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }
)";
} // namespace

ScrollView::ScrollView(QWidget *parent)
    : QWidget(parent), m_overlay(new QScrollBar(Qt::Vertical, this))
{
    m_overlay->setObjectName(QStringLiteral("overlayScroller"));
    m_overlay->setStyleSheet(QString::fromLatin1(kOverlayStyle));
    m_overlay->hide();
    m_fade.setSingleShot(true);
    m_fade.setInterval(kFadeMs);
    connect(&m_fade, &QTimer::timeout, this, [this] {
        if (!pointerIsOver() && !m_overlay->isSliderDown())
            m_overlay->hide();
    });
    m_overlay->installEventFilter(this);
    connect(m_overlay, &QScrollBar::valueChanged, this, [this](int value) {
        if (m_document)
            m_document->verticalScrollBar()->setValue(value);
    });
}

void ScrollView::setDocumentView(QAbstractScrollArea *document)
{
    if (m_document == document)
        return;
    if (m_document)
        m_document->removeEventFilter(this);
    m_document = document;
    if (!document)
        return;
    if (document->parentWidget() != this)
        document->setParent(this);
    document->installEventFilter(this);
    document->viewport()->installEventFilter(this);
    QScrollBar *bar = document->verticalScrollBar();
    connect(bar, &QScrollBar::rangeChanged, this, [this] { syncOverlay(); });
    connect(bar, &QScrollBar::valueChanged, this, [this] {
        syncOverlay();
        flashOverlay();
    });
    document->setGeometry(rect());
    document->show();
    // A newly parented document is stacked above its siblings and would cover the overlay.
    m_overlay->raise();
    apply();
}

QAbstractScrollArea *ScrollView::documentView()
{
    if (!m_document) {
        // The overlay is a child too, but a QScrollBar is no QAbstractScrollArea, so the cast
        // passes over it. The first match is taken.
        for (QObject *child : children()) {
            if (auto *area = qobject_cast<QAbstractScrollArea *>(child)) {
                setDocumentView(area);
                break;
            }
        }
    }
    return m_document;
}

void ScrollView::setScrollerStyle(ScrollerStyle style)
{
    m_style = style;
    documentView();
    apply();
}

void ScrollView::setDrawsBackground(bool draws)
{
    m_drawsBackground = draws;
    documentView();
    apply();
}

void ScrollView::apply()
{
    if (!m_document)
        return;
    const bool overlay = m_style == ScrollerStyle::Overlay;
    // A bar switched off by policy still keeps its range and value, which is what lets the overlay
    // mirror it.
    m_document->setVerticalScrollBarPolicy(overlay ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
    m_document->setHorizontalScrollBarPolicy(overlay ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
    // The document draws its own rows and background; the frame around it draws none.
    setAutoFillBackground(m_drawsBackground);
    if (!m_drawsBackground)
        m_document->setFrameShape(QFrame::NoFrame);
    syncOverlay();
}

void ScrollView::syncOverlay()
{
    if (!m_document || m_style != ScrollerStyle::Overlay) {
        m_overlay->hide();
        return;
    }
    const QScrollBar *bar = m_document->verticalScrollBar();
    const QSignalBlocker blocker(m_overlay);
    m_overlay->setRange(bar->minimum(), bar->maximum());
    m_overlay->setPageStep(bar->pageStep());
    m_overlay->setSingleStep(bar->singleStep());
    m_overlay->setValue(bar->value());
    const bool scrollable = bar->maximum() > bar->minimum();
    if (!scrollable)
        m_overlay->hide();
    placeOverlay();
    // A list that has just become longer than its view says so for a moment.
    if (scrollable && !std::exchange(m_scrollable, true) && m_document->isVisible())
        flashOverlay();
    m_scrollable = scrollable;
}

bool ScrollView::pointerIsOver() const
{
    return m_overlay->underMouse() || (m_document && m_document->viewport()->underMouse());
}

void ScrollView::flashOverlay()
{
    if (!m_document || m_style != ScrollerStyle::Overlay)
        return;
    const QScrollBar *bar = m_document->verticalScrollBar();
    if (bar->maximum() <= bar->minimum())
        return;
    m_overlay->show();
    m_overlay->raise();
    m_fade.start();
}

void ScrollView::placeOverlay()
{
    m_overlay->setGeometry(width() - kOverlayWidth, 0, kOverlayWidth, height());
}

void ScrollView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (documentView())
        m_document->setGeometry(rect());
    placeOverlay();
}

void ScrollView::childEvent(QChildEvent *event)
{
    QWidget::childEvent(event);
    // A child moved to another parent is still alive, so the QPointer would not clear by itself.
    // Once it is null, documentView() can adopt another child.
    if (event->type() == QEvent::ChildRemoved && event->child() == m_document)
        m_document = nullptr;
}

bool ScrollView::eventFilter(QObject *watched, QEvent *event)
{
    // As overlay bars do: the bar shows for a moment when the list appears, and stays while the pointer is
    // over the content or the bar; it fades once the pointer has left.
    const bool content = m_document && watched == m_document->viewport();
    switch (event->type()) {
    case QEvent::Show:
        if (m_document && watched == m_document)
            flashOverlay();
        break;
    case QEvent::Enter:
    case QEvent::Wheel:
        if (content)
            flashOverlay();
        break;
    case QEvent::Leave:
        if ((content || watched == m_overlay) && m_overlay->isVisible())
            m_fade.start();
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace platform
