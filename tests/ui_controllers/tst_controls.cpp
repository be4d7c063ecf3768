// The small controls of the platform layer: the search field's reports, the spinner, the box and the scroll
// view with overlay scroll bars and no background.

#include "platform/ui/Box.h"
#include "platform/ui/ProgressIndicator.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/SearchField.h"
#include "platform/ui/TableView.h"

#include <QAction>
#include <QApplication>
#include <QScrollBar>
#include <QSignalSpy>
#include <QtTest>

namespace {

// Answers for both roles, so one shared pointer can be given to the table twice. The count is read
// when the table asks, so after changing it the test must call reloadData.
class Rows : public platform::TableViewDataSource, public platform::TableViewDelegate {
public:
    int count = 0;
    int numberOfRowsInTableView(platform::TableView &) override { return count; }
    QWidget *viewForRow(platform::TableView &, int row) override
    {
        auto *label = new QLabel(QString::number(row));
        return label;
    }
};

} // namespace

class TestControls : public QObject {
    Q_OBJECT

private slots:
    void searchFieldReportsUserChangesOnly()
    {
        platform::SearchField field;
        field.show();
        QSignalSpy changed(&field, &platform::SearchField::textDidChange);
        QSignalSpy ended(&field, &platform::SearchField::searchDidEnd);
        field.setFocus();
        QTest::keyClicks(&field, QStringLiteral("ab"));
        // One report per key: "a", then "ab".
        QCOMPARE(changed.size(), 2);
        QCOMPARE(changed.last().at(0).toString(), QStringLiteral("ab"));
        QTest::keyClick(&field, Qt::Key_Backspace);
        QCOMPARE(changed.size(), 3);
        // Backspace leaves "a". The search ends only when the field is cleared or Escape is
        // pressed, not on an ordinary edit.
        QCOMPARE(ended.size(), 0);
        // A text set by the program reports nothing.
        field.setText(QStringLiteral("set"));
        field.clear();
        QCOMPARE(changed.size(), 3);
    }

    void searchFieldEndsItsSearch_data()
    {
        QTest::addColumn<bool>("escape");
        QTest::addColumn<QString>("text");
        // Clearing "ab" takes both letters away in one step, hence 1 and not 2. An empty field has
        // no text to change, yet Escape still ends the search there.
        QTest::addColumn<int>("changes"); // reports of the change that ended it
        QTest::newRow("clear button") << false << "ab" << 1;
        QTest::newRow("Escape") << true << "ab" << 1;
        QTest::newRow("Escape in an empty field") << true << "" << 0;
    }

    void searchFieldEndsItsSearch()
    {
        QFETCH(bool, escape);
        QFETCH(QString, text);
        QFETCH(int, changes);
        platform::SearchField field;
        field.show();
        field.setFocus();
        QTest::keyClicks(&field, text);
        // The action is looked up by its object name, so renaming it in the control breaks this
        // test. Its visibility follows whether there is text.
        auto *clear = field.findChild<QAction *>(QStringLiteral("searchFieldClearAction"));
        QVERIFY(clear);
        QCOMPARE(clear->isVisible(), !text.isEmpty());
        // The spies start after the typing, so the reports for the typed letters stay out of the
        // counts.
        QSignalSpy changed(&field, &platform::SearchField::textDidChange);
        QSignalSpy ended(&field, &platform::SearchField::searchDidEnd);
        if (escape)
            QTest::keyClick(&field, Qt::Key_Escape);
        else
            clear->trigger();
        QVERIFY(field.text().isEmpty());
        QCOMPARE(changed.size(), changes);
        QCOMPARE(ended.size(), 1);
        QVERIFY(!clear->isVisible());
    }

    void spinnerAnimatesUntilStopped()
    {
        platform::ProgressIndicator spinner;
        spinner.resize(20, 20);
        spinner.show();
        QVERIFY(!spinner.isAnimating());
        spinner.startAnimation();
        spinner.startAnimation(); // a second start changes nothing
        QVERIFY(spinner.isAnimating());
        const int phase = spinner.phase();
        QVERIFY(QTest::qWaitFor([&] { return spinner.phase() != phase; }, 5000));
        // One stop ends the animation even after two starts: starts are not counted.
        spinner.stopAnimation();
        QVERIFY(!spinner.isAnimating());
        const int stoppedAt = spinner.phase();
        // Waiting runs the event loop, so a timer still going would move the phase on and fail the
        // comparison.
        QTest::qWait(250);
        QCOMPARE(spinner.phase(), stoppedAt);
    }

    // A spinner in a hidden overlay keeps animating but wakes nothing; shown again, it turns again.
    void spinnerStepsOnlyWhileVisible_data()
    {
        QTest::addColumn<bool>("hideParent");
        QTest::newRow("spinner hidden") << false;
        QTest::newRow("overlay around it hidden") << true;
    }

    void spinnerStepsOnlyWhileVisible()
    {
        QFETCH(bool, hideParent);
        QWidget overlay;
        overlay.resize(40, 40);
        auto *spinner = new platform::ProgressIndicator(&overlay);
        spinner->resize(20, 20);
        overlay.show();
        spinner->startAnimation();
        QVERIFY(spinner->isStepping());
        hideParent ? overlay.hide() : spinner->hide();
        QVERIFY(spinner->isAnimating());
        QVERIFY(!spinner->isStepping());
        spinner->stopAnimation();
        spinner->startAnimation(); // started while hidden: still no timer
        QVERIFY(!spinner->isStepping());
        hideParent ? overlay.show() : spinner->show();
        QVERIFY(spinner->isStepping());
        const int phase = spinner->phase();
        QVERIFY(QTest::qWaitFor([&] { return spinner->phase() != phase; }, 5000));
        spinner->stopAnimation();
        QVERIFY(!spinner->isStepping());
        overlay.hide();
        overlay.show(); // shown again while stopped: no timer
        QVERIFY(!spinner->isStepping());
    }

    void boxCoversWhatLiesBehind()
    {
        QWidget parent;
        parent.resize(100, 100);
        QPalette palette = parent.palette();
        // Black behind the box makes a missing fill show up as a black pixel.
        palette.setColor(QPalette::Window, Qt::black);
        parent.setPalette(palette);
        parent.setAutoFillBackground(true);
        platform::Box box(&parent);
        box.setGeometry(0, 0, 100, 100);
        box.setFillColor(QColor(10, 200, 30));
        parent.show();
        const QImage image = parent.grab().toImage();
        QCOMPARE(QColor(image.pixel(50, 50)), QColor(10, 200, 30));
        // A pixel next to the corner shows that the fill reaches the edges, not just the middle.
        QCOMPARE(QColor(image.pixel(1, 1)), QColor(10, 200, 30));
        box.setBorderColor(Qt::red);
        box.setCornerRadius(-3);
        // A negative radius reads back as 0.
        QCOMPARE(box.cornerRadius(), 0);
    }

    void scrollViewOverlayScrollers()
    {
        auto rows = std::make_shared<Rows>();
        rows->count = 100;
        platform::ScrollView scroll;
        scroll.resize(200, 150);
        auto *table = new platform::TableView(&scroll);
        table->setDataSource(rows);
        table->setDelegate(rows);
        QCOMPARE(scroll.documentView(), table); // adopted from the children, as a form leaves it
        scroll.setScrollerStyle(platform::ScrollView::ScrollerStyle::Overlay);
        scroll.setDrawsBackground(false);
        scroll.move(QCursor::pos() + QPoint(100, 100)); // the pointer is not over the list
        scroll.show();
        table->reloadData();
        QVERIFY(QTest::qWaitForWindowExposed(&scroll));
        // The document fills the view; its own bars take no room.
        QCOMPARE(table->geometry(), scroll.rect());
        QCOMPARE(table->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(table->viewport()->width(), scroll.width());
        QVERIFY(!scroll.autoFillBackground());
        QCOMPARE(table->frameShape(), QFrame::NoFrame);
        // The overlay bar shows while scrolling, over the content at the right edge, and moves the document.
        QScrollBar *overlay = scroll.overlayScroller();
        QVERIFY(QTest::qWaitFor([&] { return !overlay->isVisible(); }, 5000)); // shown, if at all, for a moment

        table->verticalScrollBar()->setValue(240);
        QVERIFY(overlay->isVisible());
        QCOMPARE(overlay->value(), 240);
        QCOMPARE(overlay->geometry().right(), scroll.rect().right());
        overlay->setValue(480);
        QCOMPARE(table->verticalScrollBar()->value(), 480);
        QVERIFY(QTest::qWaitFor([&] { return !overlay->isVisible(); }, 5000)); // it fades out again
        // Nothing to scroll: no bar.
        rows->count = 2;
        table->reloadData();
        QVERIFY(QTest::qWaitFor([&] { return table->verticalScrollBar()->maximum() == 0; }, 5000));
        table->verticalScrollBar()->setValue(0);
        QVERIFY(!overlay->isVisible());
        // The legacy style gives the document its own bars back.
        scroll.setScrollerStyle(platform::ScrollView::ScrollerStyle::Legacy);
        QCOMPARE(table->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    }

    // The overlay bar tells that the list scrolls: for a moment when the list appears, and for as long as the
    // pointer stays over it; it fades once the pointer has left.
    void scrollViewOverlayShowsWhenTheListAppearsAndUnderThePointer()
    {
        auto rows = std::make_shared<Rows>();
        rows->count = 100;
        QWidget window;
        window.resize(300, 200);
        window.move(QCursor::pos() + QPoint(100, 100)); // the pointer is not over the list
        auto *scroll = new platform::ScrollView(&window);
        scroll->setGeometry(0, 0, 200, 150);
        auto *table = new platform::TableView(scroll);
        table->setDataSource(rows);
        table->setDelegate(rows);
        scroll->setScrollerStyle(platform::ScrollView::ScrollerStyle::Overlay);
        table->hide();
        table->reloadData();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QScrollBar *overlay = scroll->overlayScroller();
        QVERIFY(!overlay->isVisible());

        // The list appears: the bar shows, then fades.
        table->show();
        QVERIFY(overlay->isVisible());
        QVERIFY(QTest::qWaitFor([&] { return !overlay->isVisible(); }, 5000));

        // A list that grows past its view while showing says so as well.
        rows->count = 2;
        table->reloadData();
        QVERIFY(QTest::qWaitFor([&] { return table->verticalScrollBar()->maximum() == 0; }, 5000));
        rows->count = 100;
        table->reloadData();
        QVERIFY(QTest::qWaitFor([&] { return overlay->isVisible(); }, 5000));
        QVERIFY(QTest::qWaitFor([&] { return !overlay->isVisible(); }, 5000));

        // The pointer over the list: the bar shows and outlasts the fade timer.
        QSignalSpy faded(&scroll->fadeTimer(), &QTimer::timeout);
        QTest::mouseMove(table->viewport(), QPoint(50, 50));
        QVERIFY(QTest::qWaitFor([&] { return overlay->isVisible(); }, 5000));
        QVERIFY(QTest::qWaitFor([&] { return faded.count() >= 1; }, 5000));
        QVERIFY2(overlay->isVisible(), "the bar stays while the pointer is over the list");
        // The pointer leaves: the bar fades.
        QTest::mouseMove(&window, QPoint(260, 180));
        QVERIFY(QTest::qWaitFor([&] { return !overlay->isVisible(); }, 5000));
    }
};

// The moc include that follows is needed because a Q_OBJECT class is declared in a source file.
QTEST_MAIN(TestControls)
#include "tst_controls.moc"
