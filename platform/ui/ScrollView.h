#pragma once

#include <QAbstractScrollArea>
#include <QPointer>
#include <QScrollBar>
#include <QTimer>
#include <QWidget>

namespace platform {

// The frame around a scrolling view (a table, a grid): it holds one QAbstractScrollArea, its document
// view, filling it. With overlay scrollers the document's own bars take no room: a thin bar is drawn over
// the content at the right edge while there is something to scroll; it shows for a moment when the document
// appears or becomes longer than the view, while the pointer is over the content or the bar, and while
// scrolling, and fades out shortly after. Without a background the document's viewport is transparent, so what lies behind shows through.
// Main thread only.
class ScrollView : public QWidget {
    Q_OBJECT
public:
    enum class ScrollerStyle { Legacy, Overlay };

    explicit ScrollView(QWidget *parent = nullptr);

    // Takes the area in (reparents it into this view). A document view found among the children when the
    // form is set up is adopted by the first call to documentView().
    void setDocumentView(QAbstractScrollArea *document);
    QAbstractScrollArea *documentView();

    ScrollerStyle scrollerStyle() const { return m_style; }
    void setScrollerStyle(ScrollerStyle style);
    bool drawsBackground() const { return m_drawsBackground; }
    void setDrawsBackground(bool draws);

    // The bar drawn over the content (for tests); shown only while it can scroll and was recently used.
    QScrollBar *overlayScroller() const { return m_overlay; }
    // The timer whose timeout fades the bar unless the pointer is over it (for tests).
    const QTimer &fadeTimer() const { return m_fade; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void childEvent(QChildEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void apply();
    void placeOverlay();
    void syncOverlay();
    void flashOverlay();
    bool pointerIsOver() const;

    QPointer<QAbstractScrollArea> m_document;
    QScrollBar *m_overlay;
    QTimer m_fade;
    ScrollerStyle m_style = ScrollerStyle::Legacy;
    bool m_drawsBackground = true;
    bool m_scrollable = false;
};

} // namespace platform
