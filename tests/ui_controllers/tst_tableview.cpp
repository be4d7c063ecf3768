/*
 * Drives a table view that keeps widgets only for the rows near its viewport, and checks which
 * cells it makes, reuses, fills and announces. One fixture object serves as both data source and
 * delegate: the table asks it for a count and heights, then for a cell per row, which it fills
 * from a string list and counts. Static counters in the cell class show how many widgets live at a
 * time and how many were ever made. Most tests change the string list first and then call
 * reloadData, since the table learns of new rows only then. Teardown destroys the table and checks
 * that no cell is left alive.
 */
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/TableView.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QtTest>

using namespace platform;

namespace {

// Counts the cells alive at any moment.
class CountingCell : public TableCellView {
public:
    // Shared by the cells of all tables in the process. It is not reset between tests, so a cell
    // left over from one test would show up in the check at its end.
    static inline int alive = 0;
    // Goes up only, and is set back to 0 before each test. Compared with the number of cells
    // alive, it tells reuse from a delete followed by a new.
    static inline int made = 0;
    QPushButton *button;

    // The button spans x 220 to 279, so it fits in the 300 pixel wide tables of these tests and
    // leaves the label's 0 to 199 free.
    CountingCell()
    {
        ++alive;
        ++made;
        setTextField(new QLabel(this));
        textField()->setGeometry(0, 0, 200, 20);
        button = new QPushButton(QStringLiteral("Install"), this);
        button->setGeometry(220, 0, 60, 20);
    }
    ~CountingCell() override { --alive; }
};

// The strings in rows are the whole model. The optional functions let one test change a height, an
// identifier or a reaction without a subclass, and the counters record what the table asked for. A
// test that wants a hook to affect the first fill must set it before the first reload.
class Catalog : public TableViewDataSource, public TableViewDelegate {
public:
    QStringList rows;
    std::function<int(int)> height;                   // none: the table's row height
    std::function<QString(int)> identifierOfRow;      // none: "appCell"
    std::function<void(TableView &, int)> onButton;   // a press in a row's cell
    std::function<void(TableView &)> onSelection;
    int reused = 0;
    int fills = 0;
    int selectionCalls = 0;
    bool rowViewPresentAtFill = true;

    int numberOfRowsInTableView(TableView &) override { return int(rows.size()); }

    // Asks the table for a used cell first and builds one only when it gets null. A used cell
    // still carries the text of its earlier row, so the text is set on both paths. The static_cast
    // holds because the cells in these tables are all CountingCell objects.
    QWidget *viewForRow(TableView &table, int row) override
    {
        ++fills;
        const QString identifier = identifierOfRow ? identifierOfRow(row) : QStringLiteral("appCell");
        auto *cell = static_cast<CountingCell *>(table.makeViewWithIdentifier(identifier, this));
        if (cell) {
            ++reused;
        } else {
            cell = new CountingCell;
            // The identifier decides which requests this cell can serve later; a request for
            // "header" must not get an "appCell".
            cell->setIdentifier(identifier);
            // Connected once, when the cell is made, since a reused cell keeps its connection and
            // a second one would report each press twice. The row is looked up at the press and
            // not captured: a cell made for row 4 may show row 24 by then.
            QObject::connect(cell->button, &QPushButton::clicked, cell, [this, &table, cell] {
                if (onButton)
                    onButton(table, table.rowForView(cell));
            });
        }
        cell->textField()->setText(rows.at(row));
        // Passing false asks for an existing row view without making one. One fill without a row
        // view turns the flag false for the rest of the test.
        if (TableRowView *rowView = table.rowViewAtRow(row, false))
            rowView->setEmphasized(false);
        else
            rowViewPresentAtFill = false;
        return cell;
    }

    // The -1 leaves the height to the table's own row height.
    int heightOfRow(TableView &, int row) override { return height ? height(row) : -1; }

    // Counts before calling the hook, so a reload started by the hook cannot hide or reorder the
    // count.
    void tableViewSelectionDidChange(TableView &table) override
    {
        ++selectionCalls;
        if (onSelection)
            onSelection(table);
    }
};

// Numbers start at 0 and match the row index, so the text "App 7" proves that a cell was filled
// for row 7.
QStringList numbered(int count, const QString &prefix = QStringLiteral("App"))
{
    QStringList rows;
    rows.reserve(count);
    for (int i = 0; i < count; ++i)
        rows << QStringLiteral("%1 %2").arg(prefix).arg(i);
    return rows;
}

// Gives a null string for a row without a cell, so a comparison with a real text fails cleanly
// instead of following a null pointer. It never makes a cell, which would disturb the counts.
QString textOfRow(TableView &table, int row)
{
    auto *cell = static_cast<CountingCell *>(table.viewAtColumn(0, row, false));
    return cell ? cell->textField()->text() : QString();
}

constexpr int RowHeight = 40;
constexpr int ViewHeight = 400; // ten rows in view

} // namespace

class TestTableView : public QObject {
    Q_OBJECT

    std::unique_ptr<TableView> table;
    // The test keeps the lasting reference to the catalog; letting go of it is how a test takes
    // the data source away from the table.
    std::shared_ptr<Catalog> catalog;

    // Rows in view, the partly visible one, and the overscan on both sides.
    int bound() const { return ViewHeight / RowHeight + 1 + 2 * table->overscan(); }

    // The rows must be in the catalog before reloadData at the end, which is when they are read.
    // The size and row height are set before that as well, because they decide how many rows get
    // cells.
    void makeTable(int rows)
    {
        catalog = std::make_shared<Catalog>();
        catalog->rows = numbered(rows);
        table = std::make_unique<TableView>();
        table->resize(300, ViewHeight);
        table->setRowHeight(RowHeight);
        table->setDataSource(catalog);
        table->setDelegate(catalog);
        table->show();
        table->reloadData();
    }

private slots:
    void init() { CountingCell::made = 0; }
    // The order matters: the table goes first, while the catalog it may still call exists. Cells
    // given to deleteLater are destroyed only when their posted event is handled, so those events
    // are sent before the count is compared.
    void cleanup()
    {
        table.reset();
        catalog.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(CountingCell::alive, 0);
    }

    void tenThousandRowsHaveWidgetsOnlyInView()
    {
        makeTable(10000);
        QCOMPARE(table->numberOfRows(), 10000);
        // The row arithmetic below depends on this: a frame or header taking some of the 400
        // pixels would shift every expected value.
        QCOMPARE(table->viewport()->height(), ViewHeight);
        QVERIFY2(CountingCell::alive <= bound(), qPrintable(QString::number(CountingCell::alive)));
        QCOMPARE(table->rowsWithViews().front(), 0);
        QCOMPARE(textOfRow(*table, 0), QStringLiteral("App 0"));
        // The bar counts in pixels: 10000 rows of 40 make 400000, less the 400 in view, so it ends
        // at 399600.
        QCOMPARE(table->verticalScrollBar()->maximum(), 10000 * RowHeight - ViewHeight);

        // Top to bottom a page at a time: the cells stay few and are used again.
        QScrollBar *bar = table->verticalScrollBar();
        // setValue clamps to the maximum, so the last step lands on it exactly and the loop ends.
        while (bar->value() < bar->maximum()) {
            bar->setValue(bar->value() + bar->pageStep());
            // More cells may be alive than there are rows with views, but by no more than 8; the
            // rows themselves are held to the exact bound.
            QVERIFY2(CountingCell::alive <= bound() + 8, qPrintable(QString::number(CountingCell::alive)));
            QVERIFY(int(table->rowsWithViews().size()) <= bound());
        }
        // Covers the whole way down: a table that made new cells for each page would be far above
        // this after 10000 rows.
        QVERIFY2(CountingCell::made <= bound() + 8, qPrintable(QString::number(CountingCell::made)));
        QCOMPARE(table->rowsWithViews().back(), 9999);
        QCOMPARE(textOfRow(*table, 9999), QStringLiteral("App 9999"));
        // rectOfRow is relative to the viewport, not to the content. Fully scrolled, the last row
        // covers y 360 to 399.
        QVERIFY(table->rectOfRow(9999).bottom() < ViewHeight);
    }

    void cellsAreReusedByIdentifier()
    {
        makeTable(1000);
        // The addresses are kept only to compare them with the cells in use after the scroll.
        std::set<QWidget *> first;
        for (int row : table->rowsWithViews())
            first.insert(table->viewAtColumn(0, row, false));
        const int madeBefore = CountingCell::made;
        catalog->reused = 0;

        // 800 pixels put row 20 at the top.
        table->verticalScrollBar()->setValue(20 * RowHeight); // a page and more: every row is new
        QVERIFY(catalog->reused > 0);
        std::set<QWidget *> now;
        for (int row : table->rowsWithViews()) {
            now.insert(table->viewAtColumn(0, row, false));
            QCOMPARE(textOfRow(*table, row), QStringLiteral("App %1").arg(row));
        }
        // Every earlier cell is in use again; only the rows beyond their number needed new ones.
        for (QWidget *cell : first)
            QVERIFY(now.count(cell));
        // At the top there is overscan only below the view, further down on both sides. With an
        // overscan of 2, for example, 12 rows become 14, and just two cells have to be made.
        QCOMPARE(CountingCell::made - madeBefore, int(now.size() - first.size()));
    }

    void poolsAreKeptApartByIdentifier()
    {
        // Built by hand because the identifiers must be in place before the first reload, which
        // makeTable does itself.
        catalog = std::make_shared<Catalog>();
        catalog->rows = numbered(500);
        catalog->identifierOfRow = [](int row) { return row % 3 == 0 ? QStringLiteral("header") : QStringLiteral("appCell"); };
        table = std::make_unique<TableView>();
        table->resize(300, ViewHeight);
        table->setRowHeight(RowHeight);
        table->setDataSource(catalog);
        table->setDelegate(catalog);
        table->show();
        table->reloadData();
        for (int step = 0; step < 30; ++step) {
            // Steps of 7 rows bring rows of both kinds to each position: the top rows 0, 7 and 14
            // leave 0, 1 and 2 when divided by 3. The last step, row 203, is still well inside the
            // 500 rows.
            table->verticalScrollBar()->setValue(step * 7 * RowHeight);
            for (int row : table->rowsWithViews()) {
                const QString expected = row % 3 == 0 ? QStringLiteral("header") : QStringLiteral("appCell");
                QCOMPARE(viewIdentifier(table->viewAtColumn(0, row, false)), expected);
            }
        }
    }

    void reloadFollowsTheRowCount_data()
    {
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("after");
        QTest::newRow("many to few") << 10000 << 3;
        QTest::newRow("many to none") << 10000 << 0;
        QTest::newRow("few to many") << 3 << 10000;
        QTest::newRow("none to few") << 0 << 5;
    }

    void reloadFollowsTheRowCount()
    {
        QFETCH(int, before);
        QFETCH(int, after);
        makeTable(before);
        // Scrolling to the end first leaves the offset far beyond the new content when rows go
        // away: with 10000 rows it is 399600, while 3 rows need no scrolling at all.
        table->verticalScrollBar()->setValue(table->verticalScrollBar()->maximum());
        // The new prefix shows that cells kept through the reload were filled again; an old "App
        // 1" would fail the comparison below.
        catalog->rows = numbered(after, QStringLiteral("New"));
        table->reloadData();
        QCOMPARE(table->numberOfRows(), after);
        // For 3 rows this is 120 - 400, a negative number, which must come out as 0.
        QCOMPARE(table->verticalScrollBar()->maximum(), std::max(0, after * RowHeight - ViewHeight));
        const std::vector<int> rows = table->rowsWithViews();
        QVERIFY(int(rows.size()) <= std::min(after, bound()));
        if (after > 0)
            QVERIFY(!rows.empty());
        for (int row : rows) {
            QVERIFY(row < after);
            QCOMPARE(textOfRow(*table, row), QStringLiteral("New %1").arg(row));
        }
        QVERIFY(CountingCell::alive <= bound() + 8);
    }

    void selectionChangesAreAnnounced()
    {
        makeTable(50);
        int notified = 0;
        // Listens to this table alone, as the sender is given. The observer is declared after the
        // counter it writes to, so it is destroyed first.
        ScopedObserver observer(QString::fromLatin1(TableViewSelectionDidChangeNotification),
                                [&](const Notification &) { ++notified; }, table.get());
        QSignalSpy signal(table.get(), &TableView::selectionDidChange);

        // The event goes straight to the viewport, so the label and button of the cell lying there
        // do not take it. Row 2 covers y 80 to 119.
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->rectOfRow(2).center() + QPoint(0, 0));
        QCOMPARE(table->selectedRow(), 2);
        QCOMPARE(notified, 1);
        QCOMPARE(catalog->selectionCalls, 1);
        QCOMPARE(signal.count(), 1);
        QVERIFY(table->rowViewAtRow(2, false)->isSelected());

        // Clicking the selected row again changes nothing.
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->rectOfRow(2).center());
        QCOMPARE(notified, 1);

        table->selectRowIndexes({5}, false);
        QCOMPARE(table->selectedRow(), 5);
        QCOMPARE(table->selectedRowIndexes(), std::set<int>{5});
        QVERIFY(!table->rowViewAtRow(2, false)->isSelected());
        // Replacing row 2 by row 5 is one change and one announcement, not a deselection followed
        // by a selection.
        QCOMPARE(notified, 2);

        table->selectRowIndexes({70}, false); // no such row: nothing
        QCOMPARE(notified, 2);

        QTest::keyClick(table.get(), Qt::Key_Down);
        QCOMPARE(table->selectedRow(), 6);
        QCOMPARE(notified, 3);

        table->deselectAll();
        QCOMPARE(table->selectedRow(), -1);
        QCOMPARE(notified, 4);
        // Four changes so far: the click, the programmed selection, the arrow key and the
        // deselection. The delegate must have heard of the same ones as the observers.
        QCOMPARE(catalog->selectionCalls, 4);
        // The selection is already empty, so this is not a change.
        table->deselectAll();
        QCOMPARE(notified, 4);
    }

    void clickBelowTheLastRowDeselects()
    {
        makeTable(3);
        table->selectRowIndexes({1}, false);
        // y is 130, below the last row, which ends at 119, yet inside the 400 pixel view.
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, QPoint(10, 3 * RowHeight + 10));
        QCOMPARE(table->selectedRow(), -1);
    }

    void selectionPastTheNewEndIsDropped()
    {
        makeTable(100);
        table->selectRowIndexes({50}, false);
        // Taken after selecting row 50, so that only what the reloads cause is counted.
        const int calls = catalog->selectionCalls;
        catalog->rows = numbered(3);
        table->reloadData();
        QCOMPARE(table->selectedRow(), -1);
        QCOMPARE(catalog->selectionCalls, calls + 1);

        table->selectRowIndexes({1}, false);
        catalog->rows = numbered(2);
        table->reloadData(); // row 1 still exists: kept, nothing announced
        QCOMPARE(table->selectedRow(), 1);
        // One call for dropping row 50 and one for selecting row 1; the second reload adds none.
        QCOMPARE(catalog->selectionCalls, calls + 2);
    }

    void rowForViewFindsTheRowOfAnyWidgetInACell()
    {
        makeTable(100);
        auto *cell = static_cast<CountingCell *>(table->viewAtColumn(0, 3, false));
        QVERIFY(cell);
        QCOMPARE(table->rowForView(cell), 3);
        QCOMPARE(table->rowForView(cell->textField()), 3);
        QCOMPARE(table->rowForView(table->rowViewAtRow(3, false)), 3);
        // Never placed in the table, so the search for its row must end without a match. A null
        // pointer gives the same -1.
        QWidget stranger;
        QCOMPARE(table->rowForView(&stranger), -1);
        QCOMPARE(table->rowForView(nullptr), -1);

        // Scrolled away, the cell shows another row or none.
        table->verticalScrollBar()->setValue(50 * RowHeight);
        const int now = table->rowForView(cell);
        // If the cell was taken for another row, the row reported must be the one whose text it
        // now shows, not the old 3.
        QVERIFY(now == -1 || textOfRow(*table, now) == QStringLiteral("App %1").arg(now));
        QVERIFY(!table->viewAtColumn(0, 3, false));
    }

    void viewsCanBeMadeForRowsOutOfView()
    {
        makeTable(100);
        // The last argument decides between looking up and making: with false a row out of view
        // gives null, with true its cell is made and filled.
        QVERIFY(!table->viewAtColumn(0, 80, false));
        auto *cell = static_cast<CountingCell *>(table->viewAtColumn(0, 80, true));
        QVERIFY(cell);
        QCOMPARE(cell->textField()->text(), QStringLiteral("App 80"));
        // A cell made on request for a row out of view is also known to the reverse lookup.
        QCOMPARE(table->rowForView(cell), 80);
        QVERIFY(!table->viewAtColumn(1, 3, true)); // one column only
        // Valid rows are 0 to 99; asking for a cell to be made does not extend the table.
        QVERIFY(!table->viewAtColumn(0, 100, true));
    }

    void rowViewsExistWhileTheCellIsFilled()
    {
        makeTable(100);
        // The flag starts as true, so this means something only because makeTable has already
        // filled the rows in view.
        QVERIFY(catalog->rowViewPresentAtFill);
        // The delegate cleared the emphasis during the fill; the table must not set it again
        // afterwards.
        QVERIFY(!table->rowViewAtRow(0, false)->isEmphasized());
    }

    void variableHeightsAndScrollingToARow()
    {
        catalog = std::make_shared<Catalog>();
        catalog->rows = numbered(10000);
        // Even rows are 20 high and odd rows 60, so each pair takes 80 pixels and any error in
        // adding up the heights shifts the later rows.
        catalog->height = [](int row) { return row % 2 ? 60 : 20; };
        table = std::make_unique<TableView>();
        table->resize(300, ViewHeight);
        table->setDataSource(catalog);
        table->setDelegate(catalog);
        table->show();
        table->reloadData();
        QCOMPARE(table->verticalScrollBar()->maximum(), 5000 * 80 - ViewHeight);
        // Rows 0, 1 and 2 take 20 + 60 + 20, so row 3 starts at y 100.
        QCOMPARE(table->rectOfRow(3), QRect(0, 20 + 60 + 20, table->viewport()->width(), 60));
        // Row 3 covers y 100 to 159: 159 is its last pixel and 160 the first of row 4.
        QCOMPARE(table->rowAtPoint(QPoint(5, 20 + 60 + 20 + 59)), 3);
        QCOMPARE(table->rowAtPoint(QPoint(5, 20 + 60 + 20 + 60)), 4);

        // In the content, row 7777 starts at 3888 * 80 + 20 = 311060, so reaching it needs the
        // true sum of heights, not a multiple of one height.
        table->scrollRowToVisible(7777);
        const QRect rect = table->rectOfRow(7777);
        QVERIFY(rect.top() >= 0 && rect.bottom() < ViewHeight);
        QCOMPARE(textOfRow(*table, 7777), QStringLiteral("App 7777"));
        QCOMPARE(table->rowAtPoint(rect.center()), 7777);
        // The cell fills its row exactly and is placed in the same viewport coordinates that
        // rectOfRow uses.
        QCOMPARE(table->viewAtColumn(0, 7777, false)->geometry(), rect);
    }

    // A press in a cell that shrinks the list and reloads at once must not pull the cell away
    // from under its own click.
    void reloadFromInsideACellsClick()
    {
        makeTable(20);
        // Runs inside the button's clicked signal, while the button is still handling the mouse
        // release. Deleting its cell here would leave Qt returning into a destroyed widget.
        catalog->onButton = [this](TableView &t, int row) {
            catalog->rows.removeAt(row);
            t.reloadData();
        };
        // Not used after the click, since the reload may have given the cell to another row or let
        // it go.
        auto *cell = static_cast<CountingCell *>(table->viewAtColumn(0, 4, false));
        QTest::mouseClick(cell->button, Qt::LeftButton);
        QCOMPARE(table->numberOfRows(), 19);
        // With "App 4" removed, the rows after it move up by one.
        QCOMPARE(textOfRow(*table, 4), QStringLiteral("App 5"));
    }

    void reloadFromInsideTheSelectionCallback()
    {
        makeTable(20);
        // The reload happens while the table is still announcing the selection. Row 1 exists among
        // the 10 new rows, so it stays selected; the check on selectedRow keeps a deselection from
        // replacing the rows.
        catalog->onSelection = [this](TableView &t) {
            if (t.selectedRow() >= 0) {
                catalog->rows = numbered(10, QStringLiteral("Picked"));
                t.reloadData();
            }
        };
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->rectOfRow(1).center());
        QCOMPARE(table->numberOfRows(), 10);
        QCOMPARE(textOfRow(*table, 1), QStringLiteral("Picked 1"));
        QCOMPARE(table->selectedRow(), 1);
    }

    void aDataSourceThatGoesAwayGivesNoRows()
    {
        makeTable(20);
        // Destroys the catalog unless the table holds it too, in which case the count below would
        // still be 20.
        catalog.reset();
        table->reloadData(); // no data source any more: no rows, no crash
        QCOMPARE(table->numberOfRows(), 0);
        QVERIFY(table->rowsWithViews().empty());
    }

    // The table holds its delegate weakly: once the owner lets go, nothing of it is called. Here the
    // object itself lives on (its owner was a handle that does not delete it), so it can count.
    void aDelegateThatGoesAwayIsNotCalled()
    {
        makeTable(20);
        // A second, independent owner of the same object with a deleter that does nothing: it can
        // expire while the catalog lives on as data source.
        auto delegateHandle = std::shared_ptr<TableViewDelegate>(catalog.get(), [](TableViewDelegate *) {});
        table->setDelegate(delegateHandle);
        table->reloadData();
        QVERIFY(catalog->fills > 0);
        table->selectRowIndexes({1}, false);
        QCOMPARE(catalog->selectionCalls, 1);

        // Drops the last strong reference to the delegate handle; a weak pointer to it no longer
        // locks from here on.
        delegateHandle.reset();
        const int fills = catalog->fills;
        // This call and the four after it each give a reason to ask the delegate for cells or to
        // tell it of a selection, so none of these paths may use a stale pointer.
        table->reloadData();
        table->selectRowIndexes({3}, false);
        QTest::keyClick(table.get(), Qt::Key_Down);
        table->scrollRowToVisible(19);
        table->resize(300, 2 * ViewHeight);
        QCOMPARE(catalog->fills, fills);
        QCOMPARE(catalog->selectionCalls, 1);
        // The data source still answers, and the selection still moves.
        QCOMPARE(table->numberOfRows(), 20);
        // Selected as row 3 and moved by one Down key, without a delegate to hear of it.
        QCOMPARE(table->selectedRow(), 4);
    }

    void multipleSelection()
    {
        makeTable(20);
        table->setAllowsMultipleSelection(true);
        table->selectRowIndexes({1, 3}, false);
        QCOMPARE(table->selectedRowIndexes(), (std::set<int>{1, 3}));
        // Two rows taken in one call make one announcement.
        QCOMPARE(catalog->selectionCalls, 1);
        table->selectRowIndexes({5}, true);
        QCOMPARE(table->selectedRowIndexes(), (std::set<int>{1, 3, 5}));
        // With several rows selected, selectedRow gives the last of them.
        QCOMPARE(table->selectedRow(), 5);
        QVERIFY(table->rowViewAtRow(1, false)->isSelected() && table->rowViewAtRow(3, false)->isSelected());
        QVERIFY(!table->rowViewAtRow(2, false)->isSelected());
        QCOMPARE(catalog->selectionCalls, 2);

        // Control-click toggles a row in and out; a plain click selects that row alone.
        QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::ControlModifier, table->rectOfRow(3).center());
        QCOMPARE(table->selectedRowIndexes(), (std::set<int>{1, 5}));
        QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::ControlModifier, table->rectOfRow(7).center());
        QCOMPARE(table->selectedRowIndexes(), (std::set<int>{1, 5, 7}));
        QCOMPARE(table->selectedRow(), 7);
        // Each control-click is one change: row 3 out, row 7 in.
        QCOMPARE(catalog->selectionCalls, 4);
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->rectOfRow(2).center());
        QCOMPARE(table->selectedRowIndexes(), std::set<int>{2});
        table->deselectRow(2);
        QVERIFY(table->selectedRowIndexes().empty());
        QCOMPARE(table->selectedRow(), -1);
        QCOMPARE(catalog->selectionCalls, 6);

        // Without multiple selection, several rows give the last of them alone, extending or not.
        table->setAllowsMultipleSelection(false);
        // The std::set orders the indexes as 4, 6, 9, so the last is 9 and not the 6 written last.
        table->selectRowIndexes({4, 9, 6}, false);
        QCOMPARE(table->selectedRowIndexes(), std::set<int>{9});
        // Extending cannot add in this mode: row 2 replaces row 9.
        table->selectRowIndexes({2}, true);
        QCOMPARE(table->selectedRowIndexes(), std::set<int>{2});
    }

    // Arrow keys stop at the ends: nothing changes and nothing is announced there.
    void keyboardNavigationAtTheEnds_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("selected");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("expected");
        QTest::addColumn<bool>("announced");
        QTest::newRow("down at the last row") << 20 << 19 << int(Qt::Key_Down) << 19 << false;
        QTest::newRow("up at the first row") << 20 << 0 << int(Qt::Key_Up) << 0 << false;
        // With no current row, Down starts at the first row and Up at the last, and both count as
        // a change.
        QTest::newRow("down with nothing selected") << 20 << -1 << int(Qt::Key_Down) << 0 << true;
        QTest::newRow("up with nothing selected") << 20 << -1 << int(Qt::Key_Up) << 19 << true;
        QTest::newRow("down in a single row") << 1 << 0 << int(Qt::Key_Down) << 0 << false;
        QTest::newRow("down in no rows") << 0 << -1 << int(Qt::Key_Down) << -1 << false;
        QTest::newRow("up in no rows") << 0 << -1 << int(Qt::Key_Up) << -1 << false;
    }

    void keyboardNavigationAtTheEnds()
    {
        QFETCH(int, rows);
        QFETCH(int, selected);
        QFETCH(int, key);
        QFETCH(int, expected);
        QFETCH(bool, announced);
        makeTable(rows);
        if (selected >= 0)
            table->selectRowIndexes({selected}, false);
        // Read after the starting selection, so that only the key press can add to it.
        const int calls = catalog->selectionCalls;
        QTest::keyClick(table.get(), Qt::Key(key));
        QCOMPARE(table->selectedRow(), expected);
        QCOMPARE(catalog->selectionCalls, calls + (announced ? 1 : 0));
        if (expected >= 0) {
            QVERIFY(table->rowViewAtRow(expected, false));
            // The row must be wholly in view. Row 19 starts at 760 in the content, so in a view of
            // 400 the table has to have scrolled to it.
            QVERIFY(table->viewport()->rect().contains(table->rectOfRow(expected).adjusted(0, 0, -1, -1)));
        }
    }

    // The list is one Tab stop: Tab goes from the table to the button of the row the keyboard is on (the
    // first row in view while there is none), then past the list; Shift+Tab comes back the same way. No other
    // row's button is a Tab stop, yet every row's button is reached by moving to its row first.
    void theListIsOneTabStop_data()
    {
        QTest::addColumn<int>("selected"); // -1: none
        QTest::addColumn<int>("scrolledTo");
        QTest::addColumn<int>("arrowsDown");
        QTest::addColumn<int>("expected");
        QTest::newRow("nothing selected") << -1 << 0 << 0 << 0;
        // 200 pixels hide rows 0 to 4 completely, so row 5 is the first in view.
        QTest::newRow("nothing selected, scrolled") << -1 << 5 * RowHeight << 0 << 5;
        QTest::newRow("a selected row") << 3 << 0 << 0 << 3;
        QTest::newRow("moved with the arrows") << 3 << 0 << 2 << 5;
        // Six steps from row 8 end at 14, beyond rows 0 to 9 that fill the view at the start, so
        // the list scrolls along and the button has to follow.
        QTest::newRow("moved past the view") << 8 << 0 << 6 << 14;
        QTest::newRow("the last row") << 29 << 0 << 0 << 29;
    }

    void theListIsOneTabStop()
    {
        QFETCH(int, selected);
        QFETCH(int, scrolledTo);
        QFETCH(int, arrowsDown);
        QFETCH(int, expected);
        catalog = std::make_shared<Catalog>();
        catalog->rows = numbered(30);
        QWidget window;
        // Qt's default Tab order is the order in which the widgets are created, so before, list
        // and after must be made in this sequence.
        auto *before = new QPushButton(QStringLiteral("before"), &window);
        auto *list = new TableView(&window);
        auto *after = new QPushButton(QStringLiteral("after"), &window);
        list->setGeometry(0, 30, 300, ViewHeight);
        after->move(0, ViewHeight + 40);
        list->setRowHeight(RowHeight);
        list->setDataSource(catalog);
        list->setDelegate(catalog);
        window.resize(300, ViewHeight + 80);
        window.show();
        // Focus moves to a widget only in an active window, so the Tab steps depend on this wait.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        list->reloadData();
        QVERIFY(QTest::qWaitFor([&] { return list->viewAtColumn(0, 0, false) != nullptr; }, 5000));
        if (selected >= 0)
            list->selectRowIndexes({selected}, false);
        // Added to the current position and not set outright, because selecting a row such as 29
        // may already have scrolled the list.
        list->verticalScrollBar()->setValue(list->verticalScrollBar()->value() + scrolledTo);
        list->setFocus(Qt::TabFocusReason);
        for (int i = 0; i < arrowsDown; ++i)
            QTest::keyClick(list, Qt::Key_Down);
        QTRY_COMPARE(QApplication::focusWidget(), list);

        auto *cell = static_cast<CountingCell *>(list->viewAtColumn(0, expected, false));
        QVERIFY(cell);
        // Sends each key to whichever widget has the focus at that moment, so that successive
        // calls walk along the chain. QWidget takes Tab with Shift as a step backwards.
        const auto tab = [](Qt::KeyboardModifiers modifiers) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, modifiers);
            return QApplication::focusWidget();
        };
        QCOMPARE(tab(Qt::NoModifier), cell->button);
        QCOMPARE(tab(Qt::NoModifier), after);
        QCOMPARE(tab(Qt::ShiftModifier), cell->button);
        QCOMPARE(tab(Qt::ShiftModifier), list);
        QCOMPARE(tab(Qt::ShiftModifier), before);
        // A whole round of Tab stops: the two buttons, the list, and the one row's button.
        QList<QWidget *> stops;
        // Starts with the focus on before, where the last Shift+Tab left it, and ends on coming
        // back there. The limit of 50 ends the walk if the focus never returns.
        for (QWidget *w = tab(Qt::NoModifier); w != before && stops.size() < 50; w = tab(Qt::NoModifier))
            stops.append(w);
        QCOMPARE(stops, (QList<QWidget *>{list, cell->button, after}));
        // The other rows' buttons still take the focus from a click.
        for (int row : list->rowsWithViews())
            if (row != expected)
                QCOMPARE(static_cast<CountingCell *>(list->viewAtColumn(0, row, false))->button->focusPolicy() & Qt::ClickFocus, Qt::ClickFocus);
    }

    // A row's control with the focus keeps it through a reload of the table (a poll refills every row); when
    // its row leaves the view, the table takes the focus, and the view stays where it was scrolled to.
    void focusedRowControlThroughReloadAndScroll_data()
    {
        QTest::addColumn<bool>("scrollAway");
        QTest::newRow("reload") << false;
        QTest::newRow("scrolled out of view") << true;
    }

    void focusedRowControlThroughReloadAndScroll()
    {
        QFETCH(bool, scrollAway);
        catalog = std::make_shared<Catalog>();
        catalog->rows = numbered(40);
        QWidget window;
        auto *list = new TableView(&window);
        auto *after = new QPushButton(QStringLiteral("after"), &window);
        list->setGeometry(0, 0, 300, ViewHeight);
        after->move(0, ViewHeight + 10);
        list->setRowHeight(RowHeight);
        list->setDataSource(catalog);
        list->setDelegate(catalog);
        window.resize(300, ViewHeight + 50);
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        list->reloadData();
        list->selectRowIndexes({2}, false);
        list->setFocus(Qt::TabFocusReason);
        // Moves the focus from the list to the button of the selected row, as in the Tab stop
        // test.
        QTest::keyClick(list, Qt::Key_Tab);
        auto *cell = static_cast<CountingCell *>(list->viewAtColumn(0, 2, false));
        QVERIFY(cell);
        QTRY_COMPARE(QApplication::focusWidget(), cell->button);
        cell->button->setObjectName(QStringLiteral("command"));
        // Every button in view gets the same object name, so the name alone does not tell the
        // button of row 2 from those of other rows.
        for (int row : list->rowsWithViews())
            static_cast<CountingCell *>(list->viewAtColumn(0, row, false))->button->setObjectName(QStringLiteral("command"));

        if (scrollAway) {
            // 800 pixels take row 2, at 80 to 119 in the content, far out of view.
            list->verticalScrollBar()->setValue(20 * RowHeight);
            QCOMPARE(QApplication::focusWidget(), list);
            // Taking the focus must not make the list scroll back to its selected row 2.
            QCOMPARE(list->verticalScrollBar()->value(), 20 * RowHeight);
            return;
        }
        catalog->rows[2] = QStringLiteral("App 2, refreshed");
        list->reloadData();
        // Looked up again, since the reload may show row 2 in another cell than before.
        auto *refilled = static_cast<CountingCell *>(list->viewAtColumn(0, 2, false));
        QVERIFY(refilled);
        QCOMPARE(refilled->textField()->text(), QStringLiteral("App 2, refreshed"));
        QCOMPARE(QApplication::focusWidget(), refilled->button);
        // The button must also have kept its place in the Tab order: the next stop is the widget
        // after the list.
        QTest::keyClick(refilled->button, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), after);
    }

    // Rows outside the table are dropped from a selection; the rows that exist are taken.
    void partlyInvalidRowIndexes_data()
    {
        QTest::addColumn<bool>("multiple");
        QTest::addColumn<bool>("extending");
        QTest::addColumn<QList<int>>("indexes");
        QTest::addColumn<QList<int>>("expected");
        QTest::newRow("multiple: some past the end") << true << false << QList<int>{2, 20, 4, 99} << QList<int>{2, 4};
        QTest::newRow("multiple: negative ones") << true << false << QList<int>{-1, 3, -100} << QList<int>{3};
        QTest::newRow("multiple: extending") << true << true << QList<int>{6, 25} << QList<int>{1, 6};
        // A request in which no row exists leaves the old selection alone; it does not count as
        // selecting nothing.
        QTest::newRow("multiple: none exists") << true << false << QList<int>{20, -1} << QList<int>{1};
        QTest::newRow("single: the last that exists") << false << false << QList<int>{5, 8, 30} << QList<int>{8};
        QTest::newRow("single: none exists") << false << false << QList<int>{-5, 20} << QList<int>{1};
    }

    void partlyInvalidRowIndexes()
    {
        QFETCH(bool, multiple);
        QFETCH(bool, extending);
        QFETCH(QList<int>, indexes);
        QFETCH(QList<int>, expected);
        makeTable(20);
        table->setAllowsMultipleSelection(multiple);
        // Row 1 is the selection each case starts from; it survives only when extending or when no
        // requested row exists.
        table->selectRowIndexes({1}, false);
        const int calls = catalog->selectionCalls;
        table->selectRowIndexes(std::set<int>(indexes.begin(), indexes.end()), extending);
        const std::set<int> wanted(expected.begin(), expected.end());
        QCOMPARE(table->selectedRowIndexes(), wanted);
        // A result equal to the starting {1} is no change, so nothing may be announced.
        QCOMPARE(catalog->selectionCalls, calls + (wanted == std::set<int>{1} ? 0 : 1));
        // What the row views show must agree with the set, for unselected rows too.
        for (int row : table->rowsWithViews())
            QCOMPARE(table->rowViewAtRow(row, false)->isSelected(), wanted.count(row) > 0);
    }

    void resizingTheViewAddsRows()
    {
        makeTable(1000);
        const std::size_t before = table->rowsWithViews().size();
        table->resize(300, 2 * ViewHeight);
        QVERIFY(table->rowsWithViews().size() > before);
        // 800 / 40 gives 20 rows, 0 to 19, and the overscan comes after row 19. The list is at the
        // top, so no other offset enters.
        QCOMPARE(table->rowsWithViews().back(), 2 * ViewHeight / RowHeight - 1 + table->overscan());
    }

    void factoriesMakeCellsForAnIdentifier()
    {
        // Has neither data source nor delegate: making a cell from a factory needs only the
        // identifier.
        TableView t;
        int made = 0;
        t.registerViewFactory(QStringLiteral("CompanyCell"), [&] {
            ++made;
            return new CountingCell;
        });
        QWidget *cell = t.makeViewWithIdentifier(QStringLiteral("CompanyCell"));
        QVERIFY(cell);
        QCOMPARE(made, 1);
        // The factory does not set an identifier, so the table has put it on the new cell itself.
        QCOMPARE(viewIdentifier(cell), QStringLiteral("CompanyCell"));
        // As a child of the viewport the cell is deleted with the local table, before cleanup
        // counts the cells left.
        QCOMPARE(cell->parentWidget(), t.viewport());
        QVERIFY(!t.makeViewWithIdentifier(QStringLiteral("unknown")));
    }
};

// Widgets need a QApplication; this macro creates it before running the test slots.
QTEST_MAIN(TestTableView)
#include "tst_tableview.moc"
