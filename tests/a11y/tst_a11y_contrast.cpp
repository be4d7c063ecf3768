// The section tabs' icons as the popover draws them (30 points, on the tab column's grey and on the checked
// tab's blue): their strokes stand out from the background at 3:1 or more; so does the flat buttons' focus
// ring from the white of the list.
#include "platform/ui/FlatButton.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <QtTest>
#include <cmath>

namespace {

double luminance(const QColor &c)
{
    const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

} // namespace

class TestContrast : public QObject {
    Q_OBJECT

private slots:
    void focusRing() { QVERIFY(contrast(platform::FlatButton::focusRingColor(), Qt::white) >= 3.0); }

    void tabIcons_data()
    {
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QColor>("background");
        for (const char *icon : {"apps", "profiles", "documents", "wallpapers"}) {
            QTest::addRow("%s, tab column", icon) << QString::fromLatin1(icon) << QColor(0xf7, 0xf7, 0xf9);
            QTest::addRow("%s, checked tab", icon) << QString::fromLatin1(icon) << QColor(0xdc, 0xe9, 0xfb);
        }
    }

    void tabIcons()
    {
        QFETCH(QString, icon);
        QFETCH(QColor, background);
        QSvgRenderer renderer(QDir(QStringLiteral(QV_IMAGES_DIR)).filePath(icon + QStringLiteral(".svg")));
        QVERIFY(renderer.isValid());
        for (const int side : {30, 60}) { // one and two device pixels per point
            QImage image(side, side, QImage::Format_RGB32);
            image.fill(background);
            QPainter painter(&image);
            renderer.render(&painter);
            painter.end();
            int drawn = 0, strong = 0;
            double best = 1.0;
            for (int y = 0; y < side; ++y)
                for (int x = 0; x < side; ++x) {
                    const double ratio = contrast(image.pixelColor(x, y), background);
                    if (ratio < 1.2) // the background, or a faint fringe of smoothing
                        continue;
                    ++drawn;
                    best = std::max(best, ratio);
                    if (ratio >= 3.0)
                        ++strong;
                }
            QVERIFY2(drawn > side, "the icon draws something");
            // The strokes' own colour, and at least half of what shows of them once smoothed at this size.
            QVERIFY2(best >= 3.0, qPrintable(QStringLiteral("%1 px: best contrast %2").arg(side).arg(best)));
            QVERIFY2(strong * 2 >= drawn, qPrintable(QStringLiteral("%1 px: %2 of %3 drawn pixels at 3:1").arg(side).arg(strong).arg(drawn)));
        }
    }
};

QTEST_MAIN(TestContrast)
#include "tst_a11y_contrast.moc"
