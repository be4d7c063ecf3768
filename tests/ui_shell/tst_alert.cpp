// Alerts: return codes by button order, what the message box shows, and the responder hook.
#include "platform/ui/Alert.h"
#include "platform/ui/ImageLoader.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest>

using platform::Alert;

namespace {

// Null when no modal widget is active or the active one is not a message box, so it serves both to
// find the alert and to show that none is open.
QMessageBox *openAlertBox()
{
    return qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
}

// Runs `step` with the alert's message box as soon as it is shown.
void whenAlertShows(std::function<void(QMessageBox *)> step)
{
    // The timer ticks only while an event loop runs, so a test calls this first and runModal
    // afterwards; the step then runs inside the alert's own modal loop.
    auto *timer = new QTimer(qApp);
    // On the heap because the lambda keeps a copy of the pointer and uses it after this function
    // has returned.
    auto *clock = new QElapsedTimer;
    clock->start();
    QObject::connect(timer, &QTimer::timeout, [=] {
        QMessageBox *box = openAlertBox();
        // After five seconds the step runs regardless, with a null box if none is open, which is
        // why each step checks for null first.
        if ((!box || !box->isVisible()) && clock->elapsed() < 5000)
            return;
        // Stopped before the step, since a click in the step may process events and a further tick
        // would run the step again. The timer is deleted later, not here, because this code runs
        // from its own signal.
        timer->stop();
        timer->deleteLater();
        delete clock;
        step(box);
    });
    timer->start(10);
}

// Compares the whole title exactly and gives null when no button carries it.
QPushButton *buttonTitled(QMessageBox *box, const QString &title)
{
    for (QAbstractButton *b : box->buttons())
        if (b->text() == title)
            return qobject_cast<QPushButton *>(b);
    return nullptr;
}

// Samples half way across and a quarter of the way down, not the exact middle: a 32 x 32 picture
// is read at (16, 8). The bundled "icon" is red there and transparent just below its middle.
QColor centreColour(const QPixmap &pixmap)
{
    const QImage image = pixmap.toImage();
    return image.pixelColor(image.width() / 2, image.height() / 4);
}

} // namespace

class TestAlert : public QObject {
    Q_OBJECT
private slots:
    // Runs before each test function and each data row. The responder and the window icon belong
    // to the whole process, and a failed check leaves a test early, so resetting here rather than
    // at a test's end keeps one test from affecting the next.
    void init()
    {
        Alert::setResponder({});
        QApplication::setWindowIcon(QIcon());
    }

    void responderAnswersInsteadOfTheUser()
    {
        // The responder copies what it sees into these, and the checks follow outside it: a failed
        // QCOMPARE does a plain return, which a lambda that returns a value cannot contain.
        QString seenTitle, seenMessage, seenInformative;
        QStringList seenButtons;
        bool seenIcon = false;
        int calls = 0;
        Alert::setResponder([&](const Alert &a) {
            ++calls;
            seenTitle = a.windowTitle();
            seenMessage = a.messageText();
            seenInformative = a.informativeText();
            seenButtons = a.buttonTitles();
            seenIcon = !a.icon().isNull();
            return Alert::SecondButtonReturn;
        });
        QVERIFY(Alert::hasResponder());
        Alert alert;
        alert.setWindowTitle(QStringLiteral("Quorvane"));
        alert.setMessageText(QStringLiteral("Could not install \"Maps\"."));
        alert.setInformativeText(QStringLiteral("Try again later."));
        alert.setIcon(platform::ImageLoader::imageNamed(QStringLiteral("icon")));
        // Adding a button already gives the code that runModal returns for it, so callers can keep
        // it for comparison.
        QCOMPARE(alert.addButtonWithTitle(QStringLiteral("Retry")), Alert::FirstButtonReturn);
        QCOMPARE(alert.addButtonWithTitle(QStringLiteral("Cancel")), Alert::SecondButtonReturn);
        QCOMPARE(alert.runModal(), Alert::SecondButtonReturn);
        QCOMPARE(calls, 1);
        QCOMPARE(seenTitle, QStringLiteral("Quorvane"));
        QCOMPARE(seenMessage, QStringLiteral("Could not install \"Maps\"."));
        QCOMPARE(seenInformative, QStringLiteral("Try again later."));
        QCOMPARE(seenButtons, QStringList({"Retry", "Cancel"}));
        QVERIFY(seenIcon);
        QVERIFY2(!openAlertBox(), "nothing was shown");

        // An empty function takes the responder away again, which init relies on.
        Alert::setResponder({});
        QVERIFY(!Alert::hasResponder());
    }

    // Codes count up from 1000 by position and do not depend on the title: "Cancel" is 1001 as the
    // second button and 1002 as the third.
    void returnCodesFollowTheButtonOrder_data()
    {
        QTest::addColumn<QStringList>("titles");
        QTest::addColumn<QString>("press");
        QTest::addColumn<int>("expected");
        QTest::newRow("one button") << QStringList{"OK"} << "OK" << 1000;
        QTest::newRow("first of two") << QStringList{"Delete", "Cancel"} << "Delete" << 1000;
        QTest::newRow("second of two") << QStringList{"Delete", "Cancel"} << "Cancel" << 1001;
        QTest::newRow("third of three") << QStringList{"Save", "Don't Save", "Cancel"} << "Cancel" << 1002;
        QTest::newRow("no buttons: one OK") << QStringList{} << "OK" << 1000;
    }

    void returnCodesFollowTheButtonOrder()
    {
        QFETCH(QStringList, titles);
        QFETCH(QString, press);
        QFETCH(int, expected);
        Alert alert;
        alert.setMessageText(QStringLiteral("Message"));
        for (const QString &t : titles)
            alert.addButtonWithTitle(t);
        // Filled by the step while the alert is up and compared after runModal has returned.
        QStringList shown;
        whenAlertShows([&](QMessageBox *box) {
            if (!box)
                return;
            for (QAbstractButton *b : box->buttons())
                shown << b->text();
            if (QPushButton *b = buttonTitled(box, press))
                QTest::mouseClick(b, Qt::LeftButton);
        });
        QCOMPARE(alert.runModal(), expected);
        // An alert without titles still shows one button, so the expected count is never below 1:
        // for an empty list it is qMax(1, 0) = 1.
        QCOMPARE(shown.size(), qMax<qsizetype>(1, titles.size()));
    }

    // The texts hold markup and an ampersand on purpose: they must come out literally, which the
    // plain text format of both labels ensures.
    void showsItsTextsInFrontAndModal()
    {
        Alert alert;
        alert.setWindowTitle(QStringLiteral("Title"));
        alert.setMessageText(QStringLiteral("<b>Maps</b> & co"));
        alert.setInformativeText(QStringLiteral("<i>details</i>"));
        alert.addButtonWithTitle(QStringLiteral("OK"));
        // A failed check inside the step leaves only the lambda, so this turns true only when all
        // of them have passed.
        bool checked = false;
        whenAlertShows([&](QMessageBox *box) {
            if (!box)
                return;
            QCOMPARE(box->windowTitle(), QStringLiteral("Title"));
            QCOMPARE(box->text(), QStringLiteral("<b>Maps</b> & co"));
            QCOMPARE(box->textFormat(), Qt::PlainText);
            // QMessageBox has no accessor for this label's text format, so the label is looked up
            // by the object name that Qt gives it.
            auto *informative = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"));
            QVERIFY(informative);
            QCOMPARE(informative->text(), QStringLiteral("<i>details</i>"));
            QCOMPARE(informative->textFormat(), Qt::PlainText);
            QCOMPARE(box->windowModality(), Qt::ApplicationModal);
            QVERIFY(box->windowFlags() & Qt::WindowStaysOnTopHint);
            QCOMPARE(box->defaultButton(), buttonTitled(box, QStringLiteral("OK")));
            checked = true;
            box->defaultButton()->click();
        });
        QCOMPARE(alert.runModal(), 1000);
        QVERIFY(checked);
    }

    void iconShown_data()
    {
        QTest::addColumn<bool>("image");
        QTest::addColumn<bool>("appIcon");
        QTest::addColumn<QColor>("colour"); // at the icon's upper middle; invalid: the standard icon
        QTest::newRow("given image") << true << false << QColor(255, 0, 0);
        QTest::newRow("no image: the application's icon") << false << true << QColor(0, 0, 255);
        // The invalid colour marks the row that is checked by icon kind instead of by pixel.
        QTest::newRow("no image, no application icon: the standard icon") << false << false << QColor();
    }

    void iconShown()
    {
        QFETCH(bool, image);
        QFETCH(bool, appIcon);
        QFETCH(QColor, colour);
        // As init has cleared the application's icon, only the rows that ask for one have it.
        if (appIcon)
            QApplication::setWindowIcon(platform::ImageLoader::iconNamed(QStringLiteral("wide")));
        Alert alert;
        alert.setMessageText(QStringLiteral("Message"));
        if (image)
            alert.setIcon(platform::ImageLoader::imageNamed(QStringLiteral("icon")));
        QPixmap shown;
        QMessageBox::Icon standard = QMessageBox::NoIcon;
        whenAlertShows([&](QMessageBox *box) {
            if (!box)
                return;
            shown = box->iconPixmap();
            standard = box->icon();
            box->buttons().first()->click();
        });
        QCOMPARE(alert.runModal(), 1000);
        // A standard icon also gives a pixmap, so this holds for all three rows.
        QVERIFY(!shown.isNull());
        // The look of the standard icon depends on the style, so its kind is compared and not its
        // colour.
        if (colour.isValid())
            QCOMPARE(centreColour(shown), colour);
        else
            QCOMPARE(standard, QMessageBox::Information);
    }

    // Escape and the window's close button answer as the cancel button: the only one, or the last of
    // several; the alert is gone at once.
    void escapeAndCloseAnswerAsTheCancelButton_data()
    {
        QTest::addColumn<int>("buttons");
        QTest::addColumn<bool>("byClose");
        QTest::addColumn<int>("answer");
        QTest::newRow("one button, Escape") << 1 << false << 1000;
        // The answer is 1000 + buttons - 1, the code of the last button; two buttons give 1001.
        QTest::newRow("two buttons, Escape") << 2 << false << 1001;
        QTest::newRow("two buttons, closed by the window manager") << 2 << true << 1001;
        QTest::newRow("three buttons, Escape") << 3 << false << 1002;
    }

    void escapeAndCloseAnswerAsTheCancelButton()
    {
        QFETCH(int, buttons);
        QFETCH(bool, byClose);
        QFETCH(int, answer);
        Alert alert;
        alert.setMessageText(QStringLiteral("Message"));
        for (int i = 0; i < buttons; ++i)
            alert.addButtonWithTitle(QStringLiteral("Button %1").arg(i + 1));
        // Starts as true, so a step that finds no box cannot pass for an alert that closed.
        bool stillOpen = true;
        whenAlertShows([&](QMessageBox *box) {
            if (!box)
                return;
            // Both ways act before they return, so the visibility read next tells whether the
            // alert went at once.
            if (byClose)
                box->close();
            else
                QTest::keyClick(box, Qt::Key_Escape);
            stillOpen = box->isVisible();
            if (stillOpen) // never left hanging: the test ends either way
                buttonTitled(box, QStringLiteral("Button 1"))->click();
        });
        QCOMPARE(alert.runModal(), answer);
        QVERIFY(!stillOpen);
    }
};

QTEST_MAIN(TestAlert)
#include "tst_alert.moc"
