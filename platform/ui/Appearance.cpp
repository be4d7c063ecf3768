/*
 * Tells light from dark by the lightness of the application palette's window colour, and builds a
 * fixed light palette and style sheet that do not depend on the result. One object, created on
 * first request, filters the application's events and compares each new palette with the style it
 * remembers, so a palette change within the same style emits nothing.
 */
#include "platform/ui/Appearance.h"

#include "platform/foundation/Bundle.h"

#include <QApplication>
#include <QFile>
#include <QWidget>
#include <QColor>
#include <QEvent>
#include <QPointer>

namespace platform {

Appearance *Appearance::shared()
{
    // The application owns the object as its parent and deletes it; the pointer then turns null,
    // so a later application object gets a new one.
    static QPointer<Appearance> instance;
    QCoreApplication *app = QCoreApplication::instance();
    if (!instance && app)
        instance = new Appearance(app);
    return instance;
}

Appearance::Appearance(QObject *parent) : QObject(parent), m_dark(isDarkMode())
{
    parent->installEventFilter(this);
}

bool Appearance::eventFilter(QObject *watched, QEvent *event)
{
    // A filter on the application object sees the events of other objects too, hence the check of
    // the receiver.
    if (watched == parent() && event->type() == QEvent::ApplicationPaletteChange) {
        const bool dark = isDarkMode();
        if (dark != m_dark) {
            m_dark = dark;
            emit darkModeChanged(dark);
        }
    }
    return QObject::eventFilter(watched, event);
}

bool Appearance::isDarkMode()
{
    // Without a GUI application there is no palette to judge, and the answer is light.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return false;
    return isDark(QGuiApplication::palette());
}

bool Appearance::isDark(const QPalette &palette)
{
    return isDark(palette.color(QPalette::Active, QPalette::Window));
}

bool Appearance::isDark(const QColor &windowColour)
{
    // Lightness runs from 0 to 255: grey 127 is dark, grey 128 is light.
    return windowColour.lightness() < 128;
}

QPalette Appearance::lightPalette()
{
    const QColor text(0x1c, 0x1c, 0x1e);
    const QColor window(Qt::white);
    const QColor base(Qt::white);
    const QColor button(0xf6, 0xf6, 0xf6);
    const QColor disabledText(0x9a, 0x9a, 0x9a);
    const QColor highlight(0, 122, 255);

    QPalette p(button, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, QColor(0xf4, 0xf5, 0xf5));
    p.setColor(QPalette::ToolTipBase, QColor(0xff, 0xff, 0xdc));
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, QColor(0x6e, 0x6e, 0x73)); // 4.5:1 on white
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Highlight, highlight);
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, highlight);
    p.setColor(QPalette::LinkVisited, QColor(0x55, 0x1a, 0x8b));
    p.setColor(QPalette::Light, Qt::white);
    p.setColor(QPalette::Midlight, QColor(0xe3, 0xe3, 0xe3));
    p.setColor(QPalette::Mid, QColor(0x8a, 0x8a, 0x8e)); // outlines: 3:1 on white
    p.setColor(QPalette::Dark, QColor(0x9f, 0x9f, 0x9f));
    p.setColor(QPalette::Shadow, QColor(0x76, 0x76, 0x76));
    // Must follow the calls above: setColor without a group writes all groups and would overwrite
    // the disabled greys.
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, disabledText);
    return p;
}

QString Appearance::styleSheet()
{
    // Read once per process; a failed open is kept as an empty sheet and not retried.
    static const QString sheet = [] {
        QFile file(Bundle::main().pathForResource(QStringLiteral("light"), QStringLiteral("qss")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }();
    return sheet;
}

void Appearance::applyLightLook(QWidget *root)
{
    if (!root)
        return;
    root->setPalette(lightPalette());
    root->setStyleSheet(styleSheet());
}

} // namespace platform
