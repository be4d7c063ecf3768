/*
 * Tests a scrolling grid that creates item objects for the visible region only and recycles them.
 * Each test calls makeGrid, which connects a fresh grid to a data source that doubles as its
 * delegate; the test then scrolls, clicks, reloads or resizes the grid and compares frames,
 * selection and recorded callbacks with hand-computed values. Static counters in the item class
 * show how many items exist and how many were ever built. The teardown after each test destroys
 * the grid and requires the count of living items to be back at zero.
 */
#include "platform/foundation/Exception.h"
#include "platform/ui/CollectionView.h"

#include <QLabel>
#include <QScrollBar>
#include <QtTest>

using namespace platform;

namespace {

class TileItem : public CollectionViewItem {
public:
    // Living items right now. It is never reset, so an item that outlives its grid fails the check
    // in cleanup().
    static inline int alive = 0;
    // Items constructed since init() last zeroed it. Unlike alive it never drops, so it exposes a
    // grid that builds new items instead of reusing old ones.
    static inline int made = 0;
    int selectedCalls = 0;

    TileItem()
    {
        ++alive;
        ++made;
    }
    ~TileItem() override { --alive; }

    // Supplies the text label that the data source writes to and textAt() reads. Both labels are
    // children of the view, so they are deleted along with it.
    void loadView() override
    {
        auto *view = new QWidget;
        setImageView(new QLabel(view));
        setTextField(new QLabel(view));
        setView(view);
    }
    void setSelected(bool selected) override
    {
        ++selectedCalls;
        CollectionViewItem::setSelected(selected);
    }
};

// One object plays both roles, so a test can change the content and read back the delegate calls
// through the same pointer.
class Wallpapers : public CollectionViewDataSource, public CollectionViewDelegate {
public:
    // Braces make this a list with one element: a single section holding zero items, not an empty
    // vector.
    std::vector<int> sectionCounts{0};
    // Texts that replace the default "section.item" label, so a test can change one item's content
    // between reloads.
    std::map<IndexPath, QString> names;
    // One entry per delegate call, so the size gives the number of calls and each entry the paths
    // reported by it.
    std::vector<std::set<IndexPath>> selected;
    std::vector<std::set<IndexPath>> deselected;
    int asked = 0;

    int numberOfSectionsInCollectionView(CollectionView &) override { return int(sectionCounts.size()); }
    // at() throws for a section outside sectionCounts, so a grid asking for one that doesn't exist
    // fails loudly.
    int numberOfItemsInSection(CollectionView &, int section) override { return sectionCounts.at(std::size_t(section)); }

    std::shared_ptr<CollectionViewItem> itemForRepresentedObjectAtIndexPath(CollectionView &grid,
                                                                            const IndexPath &indexPath) override
    {
        ++asked;
        // The item may be a recycled one that still carries another path's text, so the label is
        // set on every request.
        auto item = grid.makeItemWithIdentifier(QStringLiteral("TileItem"), indexPath);
        auto it = names.find(indexPath);
        item->textField()->setText(it != names.end() ? it->second
                                                      : QStringLiteral("%1.%2").arg(indexPath.section).arg(indexPath.item));
        return item;
    }

    void didSelectItemsAtIndexPaths(CollectionView &, const std::set<IndexPath> &indexPaths) override
    {
        selected.push_back(indexPaths);
    }
    void didDeselectItemsAtIndexPaths(CollectionView &, const std::set<IndexPath> &indexPaths) override
    {
        deselected.push_back(indexPaths);
    }
};

// 100 x 100 items, 10 apart, insets of 10: four columns in 500 points (with or without a scroll
// bar), three and a bit rows in 400.
constexpr int Width = 500;
constexpr int Height = 400;

// Gives a null string when the grid holds no item for the path, as for one scrolled far out of
// view.
QString textAt(CollectionView &grid, const IndexPath &indexPath)
{
    auto item = grid.itemAtIndexPath(indexPath);
    return item ? item->textField()->text() : QString();
}

} // namespace

class TestCollectionView : public QObject {
    Q_OBJECT

    std::unique_ptr<CollectionView> grid;
    std::shared_ptr<Wallpapers> source;

    void makeGrid(std::vector<int> sections)
    {
        source = std::make_shared<Wallpapers>();
        source->sectionCounts = std::move(sections);
        grid = std::make_unique<CollectionView>();
        // Must come before reloadData(): loading asks the source for items, and an identifier
        // without a factory throws.
        grid->registerItemFactory(QStringLiteral("TileItem"), [] { return std::make_shared<TileItem>(); });
        grid->setItemSize(QSize(100, 100));
        grid->setMinimumInteritemSpacing(10);
        grid->setMinimumLineSpacing(10);
        grid->setSectionInset(QMargins(10, 10, 10, 10));
        grid->resize(Width, Height);
        grid->setDataSource(source);
        grid->setDelegate(source);
        grid->show();
        grid->reloadData();
    }

    // Rows that a 400-point band can touch (five, at a pitch of 110) plus one overscan row on each
    // side, four items a row.
    static int bound() { return (5 + 2) * 4; }

private slots:
    void init() { TileItem::made = 0; }
    void cleanup()
    {
        // The grid goes first, while its data source and delegate still exist; pending events then
        // run before the living items are counted.
        grid.reset();
        source.reset();
        QCoreApplication::processEvents();
        QCOMPARE(TileItem::alive, 0);
    }

    void onlyItemsInViewExist()
    {
        makeGrid({10000});
        QCOMPARE(grid->numberOfItemsInSection(0), 10000);
        QVERIFY2(TileItem::alive <= bound(), qPrintable(QString::number(TileItem::alive)));
        // With four columns, item 5 sits in row 1, column 1, one pitch of 110 past the inset both
        // ways.
        QCOMPARE(grid->frameForItemAtIndexPath({0, 5}), QRect(10 + 110, 10 + 110, 100, 100));
        QCOMPARE(textAt(*grid, {0, 0}), QStringLiteral("0.0"));

        QScrollBar *bar = grid->verticalScrollBar();
        // Content height is the top inset, 2500 rows at a pitch of 110 less the spacing after the
        // last row, and the bottom inset: 275010. The scroll range is that minus the viewport
        // height.
        QCOMPARE(bar->maximum(), 10 + 2500 * 110 - 10 + 10 - grid->viewport()->height());
        while (bar->value() < bar->maximum()) {
            // The scroll bar clamps the value, so the last step lands exactly on the maximum and
            // the loop ends.
            bar->setValue(bar->value() + bar->pageStep());
            QVERIFY(int(grid->visibleItems().size()) <= bound());
        }
        // Scrolling past all 10000 items may build only two rows more than the bound of 28, which
        // requires reuse.
        QVERIFY2(TileItem::made <= bound() + 8, qPrintable(QString::number(TileItem::made)));
        QCOMPARE(textAt(*grid, {0, 9999}), QStringLiteral("0.9999"));
        // Frames are relative to the viewport, not the content: the last item lies inside the 400
        // points only because the grid is scrolled to the end.
        QVERIFY(grid->frameForItemAtIndexPath({0, 9999}).bottom() < Height);
    }

    void clicksSelectOneItem()
    {
        makeGrid({12});
        const QPoint third = grid->frameForItemAtIndexPath({0, 2}).center();
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, third);
        QCOMPARE(grid->selectionIndexPaths(), (std::set<IndexPath>{{0, 2}}));
        QCOMPARE(source->selected.size(), std::size_t(1));
        QCOMPARE(source->selected[0], (std::set<IndexPath>{{0, 2}}));
        QVERIFY(source->deselected.empty());
        QVERIFY(grid->itemAtIndexPath({0, 2})->isSelected());

        // The selected item again: nothing.
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, third);
        QCOMPARE(source->selected.size(), std::size_t(1));

        // Another item: the old one is deselected first.
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->frameForItemAtIndexPath({0, 7}).center());
        QCOMPARE(source->deselected.size(), std::size_t(1));
        QCOMPARE(source->deselected[0], (std::set<IndexPath>{{0, 2}}));
        QCOMPARE(source->selected.back(), (std::set<IndexPath>{{0, 7}}));
        QVERIFY(!grid->itemAtIndexPath({0, 2})->isSelected());
        QVERIFY(grid->itemAtIndexPath({0, 7})->isSelected());

        // The gap between two items: nothing is hit, the selection goes.
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, QPoint(10 + 100 + 5, 50));
        QVERIFY(grid->selectionIndexPaths().empty());
        QCOMPARE(source->deselected.size(), std::size_t(2));
        QCOMPARE(source->selected.size(), std::size_t(2));
    }

    void programmaticSelectionCallsNoDelegate()
    {
        makeGrid({12});
        grid->selectItemsAtIndexPaths({{0, 1}, {0, 4}});
        // Two paths go in but one stays selected: programmatic selection keeps to a single item as
        // well.
        QCOMPARE(grid->selectionIndexPaths(), (std::set<IndexPath>{{0, 4}}));
        QVERIFY(grid->itemAtIndexPath({0, 4})->isSelected());
        grid->deselectAll();
        QVERIFY(!grid->itemAtIndexPath({0, 4})->isSelected());
        QVERIFY(source->selected.empty() && source->deselected.empty());
    }

    void reloadKeepsTheSelectionThatStillExists()
    {
        makeGrid({12});
        grid->selectItemsAtIndexPaths({{0, 10}});
        // Index 10 is the last one valid with 11 items, so the selection just survives; with 3
        // items it has to go.
        source->sectionCounts = {11};
        grid->reloadData();
        QCOMPARE(grid->selectionIndexPaths(), (std::set<IndexPath>{{0, 10}}));
        QVERIFY(grid->itemAtIndexPath({0, 10})->isSelected());
        source->sectionCounts = {3};
        grid->reloadData();
        QVERIFY(grid->selectionIndexPaths().empty());
        QVERIFY(!grid->itemAtIndexPath({0, 10}));
    }

    void reloadingSomeItemsAsksForThoseOnly()
    {
        makeGrid({12});
        auto before = grid->itemAtIndexPath({0, 3});
        source->asked = 0;
        source->names[{0, 3}] = QStringLiteral("Beach");
        // {0, 500} is beyond the 12 items and must be skipped without asking the source, hence a
        // single request.
        grid->reloadItemsAtIndexPaths({{0, 3}, {0, 500}});
        QCOMPARE(source->asked, 1);
        QCOMPARE(textAt(*grid, {0, 3}), QStringLiteral("Beach"));
        QCOMPARE(grid->itemAtIndexPath({0, 3}), before); // the same item, used again
        QCOMPARE(textAt(*grid, {0, 2}), QStringLiteral("0.2"));
    }

    void sectionsFollowEachOther()
    {
        makeGrid({5, 3});
        QCOMPARE(grid->numberOfSections(), 2);
        // Section 0: two rows (4 + 1), inset 10 on top and bottom; section 1 starts below that.
        const int sectionOneTop = 10 + 100 + 10 + 100 + 10 + 10;
        QCOMPARE(grid->frameForItemAtIndexPath({1, 0}), QRect(10, sectionOneTop, 100, 100));
        QCOMPARE(grid->indexPathForItemAtPoint(QPoint(15, sectionOneTop + 5)), std::optional<IndexPath>({1, 0}));
        QCOMPARE(textAt(*grid, {1, 2}), QStringLiteral("1.2"));
        QCOMPARE(grid->indexPathForItem(*grid->itemAtIndexPath({1, 2})), std::optional<IndexPath>({1, 2}));
        // The point (125, 125) is in row 1, column 1 of section 0, but that row holds only item 4,
        // in column 0.
        QVERIFY(!grid->indexPathForItemAtPoint(QPoint(15 + 110, 10 + 110 + 5))); // after the last item of section 0
    }

    void narrowingTheGridReflowsTheItems()
    {
        makeGrid({12});
        grid->resize(260, Height); // two columns
        // Two columns need 210 points between the insets and three need 320, while 260 leaves at
        // most 240. Item 2 therefore wraps to the start of row 1, at y = 10 + 110.
        QCOMPARE(grid->frameForItemAtIndexPath({0, 2}).topLeft(), QPoint(10, 120));
        // Checks that the existing widget was moved too, not just the computed frame.
        QCOMPARE(grid->itemAtIndexPath({0, 2})->view()->geometry(), grid->frameForItemAtIndexPath({0, 2}));
    }

    void unknownItemIdentifierFailsClearly()
    {
        // No factory is registered on this grid, so any identifier is unknown; the exception's
        // reason has to name the one requested.
        CollectionView empty;
        try {
            empty.makeItemWithIdentifier(QStringLiteral("QVCollectionViewItem"), {0, 0});
            QFAIL("no exception");
        } catch (const Exception &e) {
            QCOMPARE(e.name(), QString::fromLatin1(InternalInconsistencyException));
            QVERIFY(e.reason().contains(QStringLiteral("QVCollectionViewItem")));
        }
    }
};

QTEST_MAIN(TestCollectionView)
#include "tst_collectionview.moc"
