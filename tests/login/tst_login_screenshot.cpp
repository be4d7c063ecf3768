// A picture of the login window with a search result, made under the test environment's X display from the
// scene as the program makes it. Saved as <build dir>/screenshots/$QV_SCREENSHOT_NAME.png.

#include "LoginTestEnvironment.h"

#include "API/Entities/QVThrottleManager.h"

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWindow>
#include <QtTest>
#include <cstdio>
#include <set>

using namespace logintest;

// Drives a live login window through a school search and saves what the screen shows as a PNG.
// initTestCase runs first and prepares the process with the temporary directory and server that
// both slots share; if it fails, Qt Test skips the picture slot. That slot types a query, waits
// for the results to settle, grabs the window, checks size and colour variety, and only then
// writes the file.
class TestLoginScreenshot : public QObject {
    Q_OBJECT

    QTemporaryDir m_root;
    // Declared after m_root, so it is destroyed first, while the temporary directory still exists.
    devserver::DevServer m_server;

private slots:
    void initTestCase()
    {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        // The process id keeps service names distinct between test runs going on at the same time.
        const QString service =
            QStringLiteral("com.quorvane.test.loginshot.%1").arg(QCoreApplication::applicationPid());
        const QString error = setUpProcess(m_root, m_server, service);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    void windowWithSearchResult()
    {
        auto window = instantiateLoginWindow();
        window->showWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window->window()));
        QVLoginViewController *form = formOf(window);
        QVERIFY(form);

        form->textfieldSelectSchool->setFocus();
        QTest::keyClicks(form->textfieldSelectSchool, QStringLiteral("School"));
        // has_value() comes first so that size() is never called on an empty optional while the
        // reply is pending.
        QTRY_VERIFY_WITH_TIMEOUT(form->schools().has_value() && form->schools()->size() >= 2, 10000);
        QVERIFY(form->boxTableView->isVisible());
        QTRY_VERIFY(QVThrottleManager::mappingsDictionary().isEmpty());
        QTest::qWait(300); // let the rows and the box settle on screen

        QWidget *shown = window->window();
        QPixmap picture;
        if (QScreen *screen = shown->screen())
            picture = screen->grabWindow(shown->winId());
        // A null screen or a failed grab both end here, where the widget renders itself instead.
        if (picture.isNull())
            picture = shown->grab();
        QVERIFY(!picture.isNull());
        const QImage image = picture.toImage();

        // What the X server shows is the window at its device pixel size.
        const qreal ratio = shown->devicePixelRatioF();
        // One pixel of slack absorbs rounding: 401 wide at ratio 1.5 gives 601.5, rounded to 602,
        // so 601 to 603 pass.
        QVERIFY(qAbs(image.width() - qRound(shown->width() * ratio)) <= 1);
        QVERIFY(qAbs(image.height() - qRound(shown->height() * ratio)) <= 1);
        std::set<QRgb> colours;
        for (int y = 0; y < image.height(); y += 3) {
            for (int x = 0; x < image.width(); x += 3)
                colours.insert(image.pixel(x, y));
        }
        // Sampling every third pixel both ways reads about a ninth of the image; at least 21
        // distinct colours must turn up.
        QVERIFY2(colours.size() > 20, "the picture is nearly blank");

        const QString name = qEnvironmentVariable("QV_SCREENSHOT_NAME", QStringLiteral("login-window"));
        const QString dir = qEnvironmentVariable("QV_BINARY_DIR", QDir::currentPath()) + QStringLiteral("/screenshots");
        QVERIFY(QDir().mkpath(dir));
        const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
        QVERIFY(image.save(path, "PNG"));
        std::printf("screenshot: %s (%dx%d, scale %.2g)\n", qPrintable(path), image.width(), image.height(), ratio);
        std::fflush(stdout);
        window->close();
    }
};

QTEST_MAIN(TestLoginScreenshot)
#include "tst_login_screenshot.moc"
