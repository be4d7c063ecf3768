#pragma once

#include <QObject>
#include <QPalette>

class QColor;
class QWidget;

namespace platform {

// The desktop's interface style: light or dark, read from the application palette (a window
// colour darker than middle grey is a dark style). `shared()` reports changes of the palette.
class Appearance : public QObject {
    Q_OBJECT
public:
    enum class Name { Light, Dark };

    // Needs the application object; lives as long as it does.
    static Appearance *shared();

    static bool isDarkMode();
    static Name current() { return isDarkMode() ? Name::Dark : Name::Light; }
    static bool isDark(const QPalette &palette);
    static bool isDark(const QColor &windowColour);

    // The light look, whatever the desktop's style: dark text on white.
    static QPalette lightPalette();
    // The program's one style sheet for the light look (the bundle resource "light.qss"; empty without).
    static QString styleSheet();
    // Gives a window's or a pane's root the light palette and the style sheet.
    static void applyLightLook(QWidget *root);

signals:
    // After every change of the application palette that switches between light and dark.
    void darkModeChanged(bool dark);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit Appearance(QObject *parent);
    bool m_dark = false;
};

} // namespace platform
