/*
 * Shows one name on one line in a table cell, shortening it on screen while text() still returns
 * it whole.
 */
#include "Cells/QVCompanyCellView.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>

QVElidedLabel::QVElidedLabel(QWidget *parent) : QLabel(parent)
{
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // A name that happens to contain markup is taken as plain characters.
    setTextFormat(Qt::PlainText);
}

QSize QVElidedLabel::minimumSizeHint() const
{
    // A minimum width of 0 lets the layout make the label narrower than its text, which is when
    // the ellipsis is needed.
    return {0, QLabel::minimumSizeHint().height()};
}

void QVElidedLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QRect area = contentsRect();
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, area.width());
    style()->drawItemText(&painter, area, int(alignment()), palette(), isEnabled(), shown, foregroundRole());
}

QVCompanyCellView::QVCompanyCellView(QWidget *parent) : platform::TableCellView(parent)
{
    setIdentifier(identifier);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 0, 10, 0);
    auto *name = new QVElidedLabel(this);
    name->setObjectName(QStringLiteral("textField"));
    name->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    layout->addWidget(name);
    setTextField(name);
}
