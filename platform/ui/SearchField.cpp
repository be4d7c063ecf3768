#include "platform/ui/SearchField.h"

#include <QAction>
#include <QIcon>
#include <QKeyEvent>
#include <QPainter>
#include <QPixmap>
#include <QStyle>

namespace platform {

namespace {

// A small grey circle with a cross, the look of a search field's cancel control.
QIcon clearIcon()
{
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xa3, 0xa8, 0xb0));
    painter.drawEllipse(QRectF(3, 3, 26, 26));
    painter.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(11, 11), QPointF(21, 21));
    painter.drawLine(QPointF(21, 11), QPointF(11, 21));
    return QIcon(pixmap);
}

// A magnifying glass drawn in front of the text.
QIcon searchIcon()
{
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0x8e, 0x8e, 0x93), 3, Qt::SolidLine, Qt::RoundCap));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(QRectF(6, 6, 15, 15));
    painter.drawLine(QPointF(19, 19), QPointF(26, 26));
    return QIcon(pixmap);
}

} // namespace

SearchField::SearchField(QWidget *parent)
    : QLineEdit(parent)
{
    m_searchIcon = addAction(searchIcon(), QLineEdit::LeadingPosition);
    // Our own clear action rather than Qt's, so that its press is told apart from typing.
    auto *clear = addAction(clearIcon(), QLineEdit::TrailingPosition);
    clear->setObjectName(QStringLiteral("searchFieldClearAction"));
    clear->setToolTip(tr("Clear"));
    clear->setVisible(false);
    connect(clear, &QAction::triggered, this, &SearchField::clearByUser);
    connect(this, &QLineEdit::textChanged, clear, [clear](const QString &text) { clear->setVisible(!text.isEmpty()); });
    connect(this, &QLineEdit::textEdited, this, &SearchField::textDidChange);
}

void SearchField::setIconName(const QString &name)
{
    m_searchIcon->setText(name);
}

void SearchField::clearByUser()
{
    if (!text().isEmpty()) {
        clear();
        emit textDidChange(text());
    }
    emit searchDidEnd();
}

void SearchField::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        clearByUser();
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

} // namespace platform
