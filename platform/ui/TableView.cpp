/*
 * Shows a vertical list in a scroll area, with widgets only for the rows in or near view; widgets
 * that leave view are kept for reuse. A reload, resize or scroll ends in layoutRows(), which
 * rereads the data source when a reload is pending, recycles rows outside the range, has realise()
 * fill the missing ones from the delegate, and places them all. Delegate calls can come back into
 * the table, so m_inLayout turns nested layouts into another pass, and a QPointer tells whether
 * the table was deleted meanwhile. Clicks and keys change the selection through setSelection(),
 * which redraws the rows, informs accessibility and then notifies. Main thread only for reloading
 * and selecting.
 */
#include "platform/ui/TableView.h"

#include "platform/ui/Accessibility.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Segue.h"
#include "platform/ui/ViewController.h"

#include <QAccessible>
#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>
#include <QScrollBar>
#include <algorithm>
#include <cstdlib>
#include <utility>

namespace platform {

namespace {
constexpr const char *IdentifierProperty = "_qv_identifier";
constexpr int PoolSlack = 8;   // spare cells kept per identifier beyond the rows in view
// Bounds the loop in layoutRows() when delegate callbacks ask for another layout on each pass. A
// reload still pending after the last pass stays flagged for the next layoutRows().
constexpr int MaxLayoutPasses = 16;
} // namespace

// Gives an empty string for a null view or one without an identifier; recycleView() takes empty to
// mean that the view does not go into a pool.
QString viewIdentifier(const QWidget *view)
{
    return view ? view->property(IdentifierProperty).toString() : QString();
}

void setViewIdentifier(QWidget *view, const QString &identifier)
{
    if (view)
        view->setProperty(IdentifierProperty, identifier);
}

TableCellView::TableCellView(QWidget *parent) : QWidget(parent) {}

TableRowView::TableRowView(QWidget *parent) : QWidget(parent) {}

void TableRowView::setSelected(bool selected)
{
    if (m_selected == selected)
        return;
    m_selected = selected;
    update();
}

void TableRowView::setEmphasized(bool emphasized)
{
    if (m_emphasized == emphasized)
        return;
    m_emphasized = emphasized;
    // Emphasis changes the colours of a selected row only, so an unselected one needs no repaint.
    if (m_selected)
        update();
}

void TableRowView::setShowsFocus(bool shows)
{
    if (m_showsFocus == shows)
        return;
    m_showsFocus = shows;
    update();
}

void TableRowView::paintEvent(QPaintEvent *)
{
    if (!m_selected && !m_showsFocus)
        return;
    QPainter painter(this);
    // Asks for the Active group explicitly, so the highlight keeps its colour while the window is
    // inactive; the grey for a selected row comes from m_emphasized alone.
    const QColor highlight = palette().color(QPalette::Active, QPalette::Highlight);
    if (m_selected)
        painter.fillRect(rect(), m_emphasized ? highlight : QColor(0xdc, 0xdc, 0xdc));
    if (m_showsFocus) {
        // The keyboard's row: a ring inside the row, dark enough on a selected one too.
        painter.setPen(QPen(m_selected && m_emphasized ? QColor(0x00, 0x3d, 0x99) : highlight, 2));
        // The pen is 2 wide and centred on its path, so moving the path in by 1 on each side keeps
        // the whole stroke inside the row.
        painter.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
    }
}

TableViewDataSource::~TableViewDataSource() = default;
TableViewDelegate::~TableViewDelegate() = default;
// The defaults leave a row without a cell, at the table's own row height (any negative height
// means that), on a row view that the table supplies.
QWidget *TableViewDelegate::viewForRow(TableView &, int) { return nullptr; }
int TableViewDelegate::heightOfRow(TableView &, int) { return -1; }
TableRowView *TableViewDelegate::rowViewForRow(TableView &, int) { return nullptr; }
void TableViewDelegate::tableViewSelectionDidChange(TableView &) {}

TableView::TableView(QWidget *parent) : QAbstractScrollArea(parent)
{
    installAccessibility();
    // A control of a row that gets the focus (Tab) brings its row into view.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget *, QWidget *now) {
        // Pooled cells stay children of the viewport too; rowForView() gives -1 for those, and
        // nothing scrolls.
        if (now && now != viewport() && viewport()->isAncestorOf(now)) {
            const int row = rowForView(now);
            if (row >= 0)
                scrollRowToVisible(row);
        }
    });
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFocusPolicy(Qt::StrongFocus);
    verticalScrollBar()->setSingleStep(m_rowHeight);
}

TableView::~TableView()
{
    // Cells and row views are children of the viewport and go with it; controllers' views are
    // taken out by their controllers' own guard.
    m_live.clear();
    m_pools.clear();
    m_rowViewPool.clear();
}

void TableView::setDataSource(std::weak_ptr<TableViewDataSource> dataSource)
{
    m_dataSource = std::move(dataSource);
}

void TableView::setDelegate(std::weak_ptr<TableViewDelegate> delegate)
{
    m_delegate = std::move(delegate);
}

void TableView::setRowHeight(int height)
{
    // At least 1, because rowAtContentY() divides by the row height.
    height = std::max(1, height);
    if (height == m_rowHeight)
        return;
    m_rowHeight = height;
    verticalScrollBar()->setSingleStep(height);
    if (m_rowCount > 0)
        reloadData();
}

void TableView::setOverscan(int rows)
{
    m_overscan = std::max(0, rows);
    layoutRows();
}

// --- geometry -----------------------------------------------------------------------------------

int TableView::rowTop(int row) const
{
    // An empty m_offsets means that all rows have m_rowHeight. Otherwise it holds m_rowCount + 1
    // tops, the last being the content height: heights 20, 30, 20 give 0, 20, 50, 70. So `row` may
    // equal m_rowCount here, but not in rowHeightAt().
    return m_offsets.empty() ? row * m_rowHeight : m_offsets[std::size_t(row)];
}

int TableView::rowHeightAt(int row) const
{
    return m_offsets.empty() ? m_rowHeight : m_offsets[std::size_t(row) + 1] - m_offsets[std::size_t(row)];
}

int TableView::contentHeight() const
{
    return rowTop(m_rowCount);
}

int TableView::rowAtContentY(int y) const
{
    if (y < 0 || y >= contentHeight())
        return -1;
    if (m_offsets.empty())
        return y / m_rowHeight;
    // Finds the first top beyond y; the row before it holds y. With tops 0, 20, 50, 70 and y = 20
    // that is the entry 50 at index 2, hence row 1. A row of height 0 shares its top with the next
    // row and is passed over.
    auto it = std::upper_bound(m_offsets.begin(), m_offsets.end(), y);
    return int(it - m_offsets.begin()) - 1;
}

int TableView::rowAtPoint(const QPoint &point) const
{
    if (point.x() < 0 || point.x() >= viewport()->width())
        return -1;
    return rowAtContentY(point.y() + verticalScrollBar()->value());
}

QRect TableView::rectOfRow(int row) const
{
    if (row < 0 || row >= m_rowCount)
        return {};
    return QRect(0, rowTop(row) - verticalScrollBar()->value(), viewport()->width(), rowHeightAt(row));
}

void TableView::updateScrollRange()
{
    QScrollBar *bar = verticalScrollBar();
    const int height = viewport()->height();
    bar->setPageStep(std::max(1, height));
    // The largest value puts the end of the content at the bottom of the viewport; content shorter
    // than the viewport gives the range 0..0.
    bar->setRange(0, std::max(0, contentHeight() - height));
}

// --- loading and layout -------------------------------------------------------------------------

void TableView::reloadData()
{
    detail::requireMainThread("TableView::reloadData");
    // Only marks the reload, so that a call from within a delegate callback, when layoutRows()
    // returns at once, is still carried out by the layout that is running.
    m_reloadPending = true;
    layoutRows();
}

// Called from layoutRows() with m_inLayout set. Recycles all rows, reads the count and heights
// anew and drops selected rows that no longer exist. Returns whether the selection shrank; the
// caller notifies once the layout is complete.
bool TableView::resetRows()
{
    // Empties m_live before recycling: recycling may move the focus to the table, whose
    // focusInEvent() walks m_live.
    std::map<int, LiveRow> live;
    live.swap(m_live);
    for (auto &entry : live)
        recycle(entry.second);

    std::shared_ptr<TableViewDataSource> dataSource = m_dataSource.lock();
    m_rowCount = dataSource ? std::max(0, dataSource->numberOfRowsInTableView(*this)) : 0;

    m_offsets.clear();
    if (std::shared_ptr<TableViewDelegate> delegate = m_delegate.lock()) {
        std::vector<int> offsets;
        offsets.reserve(std::size_t(m_rowCount) + 1);
        bool uniform = true;
        int top = 0;
        for (int row = 0; row < m_rowCount; ++row) {
            offsets.push_back(top);
            int height = delegate->heightOfRow(*this, row);
            if (height < 0)
                height = m_rowHeight;
            uniform = uniform && height == m_rowHeight;
            top += height;
        }
        offsets.push_back(top);
        // Stays empty when each height equals m_rowHeight, so that positions are computed by
        // multiplication and division instead of a lookup.
        if (!uniform)
            m_offsets = std::move(offsets);
    }

    std::set<int> kept;
    // With 5 rows left, a selection of {2, 7} becomes {2} and counts as changed. Rows are known by
    // index alone, so index 2 stays selected even if it now shows other data.
    for (int row : m_selection) {
        if (row < m_rowCount)
            kept.insert(row);
    }
    const bool changed = kept != m_selection;
    m_selection = std::move(kept);
    if (m_currentRow >= m_rowCount)
        m_currentRow = -1;
    // Keeps m_lastSelected inside the selection: the highest row left stands in for one that is
    // gone, or -1 when nothing is selected.
    if (!isRowSelected(m_lastSelected))
        m_lastSelected = m_selection.empty() ? -1 : *m_selection.rbegin();
    return changed;
}

void TableView::layoutRows()
{
    // A nested call, from a delegate or from a scroll that the layout causes, only asks for
    // another pass; running it here would change m_live under the loops below.
    if (m_inLayout) {
        m_layoutAgain = true;
        return;
    }
    QPointer<TableView> self(this);
    m_inLayout = true;
    bool selectionChanged = false;
    // A control of a row that has the focus goes back to the focus once its row is filled again; meanwhile
    // the table holds it (recycleView), so that it does not wander out of the list.
    int focusedRow = -1;
    QString focusedControl;
    // Remembers the control by row and object name, not by pointer, since after a reload the row
    // may be filled with a different cell.
    if (QWidget *focused = QApplication::focusWidget(); focused && focused != this && isAncestorOf(focused)) {
        focusedRow = rowForView(focused);
        focusedControl = focused->objectName();
    }
    for (int pass = 0; pass < MaxLayoutPasses; ++pass) {
        m_layoutAgain = false;
        if (m_reloadPending) {
            m_reloadPending = false;
            // resetRows() stands on the left of || so that it runs even when an earlier pass has
            // already changed the selection.
            selectionChanged = resetRows() || selectionChanged;
            // A smaller range can clamp the scroll value, which scrolls and re-enters
            // layoutRows(); that becomes one more pass with the new position.
            updateScrollRange();
        }

        int first = 0;
        int last = -1;
        const int height = viewport()->height();
        const int total = contentHeight();
        if (m_rowCount > 0 && height > 0) {
            // Example: scroll value 250, viewport height 100, rows of 40 and an overscan of 2. The
            // pixels 250..349 lie in rows 6..8, so rows 4..10 get widgets, limited to the rows
            // that exist.
            const int top = std::clamp(verticalScrollBar()->value(), 0, total - 1);
            const int bottom = std::min(top + height - 1, total - 1);
            first = std::max(0, rowAtContentY(top) - m_overscan);
            last = std::min(m_rowCount - 1, rowAtContentY(bottom) + m_overscan);
        }

        for (auto it = m_live.begin(); it != m_live.end();) {
            if (it->first < first || it->first > last) {
                // Copied and erased before recycling, so that a focus change during recycle() does
                // not meet a half-dismantled row in m_live.
                LiveRow live = it->second;
                it = m_live.erase(it);
                recycle(live);
            } else {
                ++it;
            }
        }
        // Stops as soon as a callback has asked for a reload, since the row count and range may be
        // out of date; the next pass starts over.
        for (int row = first; row <= last && !m_reloadPending; ++row) {
            if (!m_live.count(row))
                realise(row);
            // The delegate deleted the table, so no member may be touched any more.
            if (!self)
                return;
        }
        for (auto &entry : m_live)
            place(entry.first, entry.second);
        if (!m_layoutAgain && !m_reloadPending)
            break;
    }
    m_inLayout = false;
    orderFocusChain();
    // True when recycleView() parked the focus on the table. The control is looked for only in a
    // row that still has widgets, and must be visible, enabled, focusable and named.
    if (focusedRow >= 0 && QApplication::focusWidget() == this)
        if (QWidget *cell = viewAtColumn(0, focusedRow, false))
            for (QWidget *control : cell->findChildren<QWidget *>(focusedControl))
                if (!focusedControl.isEmpty() && control->isVisible() && control->isEnabled() &&
                    control->focusPolicy() != Qt::NoFocus) {
                    control->setFocus(Qt::OtherFocusReason);
                    break;
                }
    trimPools();
    // Comes last: a listener may reload or even delete the table, and nothing here uses a member
    // afterwards.
    if (selectionChanged)
        notifySelectionChanged();
}

// Gives a row its row view and cell and enters it in m_live, without placing it. Outside a layout
// it sets m_inLayout itself, so that reloads requested by the delegate wait until the end. Returns
// null when the table was deleted or the row did not survive such a reload.
TableView::LiveRow *TableView::realise(int row)
{
    const bool outer = !m_inLayout;
    m_inLayout = true;
    QPointer<TableView> self(this);
    std::shared_ptr<TableViewDelegate> delegate = m_delegate.lock();

    TableRowView *rowView = delegate ? delegate->rowViewForRow(*this, row) : nullptr;
    bool defaultRowView = false;
    if (!rowView) {
        // The pooled pointers turn null when their widget is deleted elsewhere, so null ones are
        // skipped.
        while (!rowView && !m_rowViewPool.empty()) {
            rowView = m_rowViewPool.back();
            m_rowViewPool.pop_back();
        }
        if (!rowView)
            rowView = new TableRowView(viewport());
        defaultRowView = true;
        rowView->setEmphasized(true);
    }
    adopt(rowView);
    // Row view and cell are siblings in the viewport; lowering the row view keeps its background
    // beneath the cell.
    rowView->lower();
    // When the arrows move without selecting, the current row is drawn as selected as well;
    // updateRowLook() applies the same rule.
    rowView->setSelected(isRowSelected(row) || (!m_selectsOnMove && row == m_currentRow));
    rowView->setShowsFocus(hasFocus() && row == currentRow());
    // Entered with a null cell before the delegate is asked for one, so that a callback asking for
    // this row finds the entry instead of realising the row a second time.
    LiveRow &entry = m_live[row];
    entry.rowView = rowView;
    entry.defaultRowView = defaultRowView;
    entry.cell = nullptr;

    QWidget *cell = delegate ? delegate->viewForRow(*this, row) : nullptr;
    if (!self)
        return nullptr;
    LiveRow *live = nullptr;
    // Looked up again because the delegate has run in between; a missing entry or another row view
    // means that the row was dropped or refilled.
    auto it = m_live.find(row);
    if (it != m_live.end() && it->second.rowView == rowView) {
        live = &it->second;
        if (cell) {
            const bool elsewhere = std::any_of(m_live.begin(), m_live.end(), [&](const auto &other) {
                return other.first != row && other.second.cell == cell;
            });
            // One widget cannot stand in two places: the row that already has it keeps it, and
            // this row stays without a cell.
            if (elsewhere) {
                log(QStringLiteral("TableView: the delegate returned the cell of another row for row %1").arg(row));
            } else {
                adopt(cell);
                live->cell = cell;
            }
        }
    } else if (cell && cell->parentWidget() == viewport() && !std::any_of(m_live.begin(), m_live.end(), [&](const auto &other) {
                   return other.second.cell == cell;
               })) {
        recycleView(cell); // the row went away while its cell was being made
    }
    if (outer) {
        m_inLayout = false;
        // Carries out what was postponed while the delegate ran. That layout may recycle this very
        // row if it lies outside the range, hence the new lookup and the possible null.
        if (m_reloadPending || m_layoutAgain) {
            layoutRows();
            if (!self)
                return nullptr;
            it = m_live.find(row);
            live = it == m_live.end() ? nullptr : &it->second;
        }
    }
    return live;
}

void TableView::place(int row, LiveRow &live)
{
    const QRect frame(0, rowTop(row) - verticalScrollBar()->value(), viewport()->width(), rowHeightAt(row));
    for (QWidget *widget : {static_cast<QWidget *>(live.rowView.data()), live.cell.data()}) {
        if (!widget)
            continue;
        // After a scroll that moved the widgets along with the pixels, most frames already match
        // and no geometry change is made.
        if (widget->geometry() != frame)
            widget->setGeometry(frame);
        if (widget->isHidden())
            widget->show();
    }
}

// Takes the widgets away from a row that its caller has already removed from m_live. The table's
// own row views are reset and pooled; those of the delegate are treated like cells.
void TableView::recycle(LiveRow &live)
{
    if (QWidget *cell = live.cell.data())
        recycleView(cell);
    if (TableRowView *rowView = live.rowView.data()) {
        if (live.defaultRowView) {
            rowView->hide();
            rowView->setSelected(false);
            rowView->setShowsFocus(false);
            m_rowViewPool.push_back(rowView);
        } else {
            recycleView(rowView);
        }
    }
    live.cell = nullptr;
    live.rowView = nullptr;
}

void TableView::recycleView(QWidget *view)
{
    // Qt moves the focus on by itself when a focused widget is hidden, so the table takes it
    // first. m_holdingFocus keeps focusInEvent() from scrolling to the current row meanwhile; the
    // old value is put back so that nested calls work.
    if (QWidget *focused = QApplication::focusWidget(); focused && view->isAncestorOf(focused)) {
        const bool holding = std::exchange(m_holdingFocus, true);
        setFocus(Qt::OtherFocusReason);
        m_holdingFocus = holding;
    }
    view->hide();
    const QString identifier = viewIdentifier(view);
    if (!identifier.isEmpty()) {
        m_pools[identifier].push_back(view);
    } else if (ViewController::controllerOfView(view)) {
        view->setParent(nullptr); // its controller owns it
    } else {
        view->deleteLater(); // later: the cell may be the one whose event started this
    }
}

void TableView::adopt(QWidget *view)
{
    if (view->parentWidget() != viewport())
        view->setParent(viewport());
}

// Runs after a layout, when the rows have already taken what they can from the pools. With 12 live
// rows, up to 20 views stay per identifier, and 20 row views. The front holds the oldest; reuse
// takes from the back.
void TableView::trimPools()
{
    const std::size_t keep = m_live.size() + PoolSlack;
    auto discard = [](QWidget *view) {
        if (ViewController::controllerOfView(view))
            view->setParent(nullptr);
        else
            view->deleteLater();
    };
    for (auto &entry : m_pools) {
        auto &pool = entry.second;
        while (pool.size() > keep) {
            if (QWidget *view = pool.front().data())
                discard(view);
            pool.erase(pool.begin());
        }
    }
    while (m_rowViewPool.size() > keep) {
        if (TableRowView *view = m_rowViewPool.front().data())
            view->deleteLater();
        m_rowViewPool.erase(m_rowViewPool.begin());
    }
}

// Hands out the most recently recycled view, or a new one from the factory; null when no factory
// is registered or it makes nothing. A reused view still has its previous content, so the caller
// must fill it completely.
QWidget *TableView::makeViewWithIdentifier(const QString &identifier, const void *)
{
    auto pool = m_pools.find(identifier);
    if (pool != m_pools.end()) {
        while (!pool->second.empty()) {
            QPointer<QWidget> view = pool->second.back();
            pool->second.pop_back();
            if (view)
                return view;
        }
    }
    auto factory = m_factories.find(identifier);
    if (factory == m_factories.end() || !factory->second)
        return nullptr;
    QWidget *view = factory->second();
    if (!view)
        return nullptr;
    // Without this mark recycleView() would not find the pool to which the view belongs.
    setViewIdentifier(view, identifier);
    adopt(view);
    return view;
}

void TableView::registerViewFactory(const QString &identifier, ViewFactory factory)
{
    m_factories[identifier] = std::move(factory);
}

// The pointer leads into m_live and holds only until the row's entry is erased, so don't keep it
// across a layout or a call to the delegate.
TableView::LiveRow *TableView::liveRow(int row, bool makeIfNecessary)
{
    if (row < 0 || row >= m_rowCount)
        return nullptr;
    auto it = m_live.find(row);
    if (it != m_live.end())
        return &it->second;
    if (!makeIfNecessary)
        return nullptr;
    LiveRow *live = realise(row);
    if (live)
        place(row, *live);
    return live;
}

QWidget *TableView::viewAtColumn(int column, int row, bool makeIfNecessary)
{
    // There is one column; any other index gives null.
    LiveRow *live = column == 0 ? liveRow(row, makeIfNecessary) : nullptr;
    return live ? live->cell : nullptr;
}

TableRowView *TableView::rowViewAtRow(int row, bool makeIfNecessary)
{
    LiveRow *live = liveRow(row, makeIfNecessary);
    return live ? live->rowView : nullptr;
}

int TableView::rowForView(const QWidget *view) const
{
    for (const QWidget *widget = view; widget; widget = widget->parentWidget()) {
        // Climbs to the direct child of the viewport that contains the view, since cells and row
        // views sit at that level.
        if (widget->parentWidget() != viewport())
            continue;
        for (const auto &entry : m_live) {
            if (entry.second.cell == widget || entry.second.rowView == widget)
                return entry.first;
        }
        return -1;
    }
    return -1;
}

std::vector<int> TableView::rowsWithViews() const
{
    std::vector<int> rows;
    rows.reserve(m_live.size());
    for (const auto &entry : m_live)
        rows.push_back(entry.first);
    return rows;
}

int TableView::pooledViewCount() const
{
    int count = 0;
    for (const auto &entry : m_pools)
        count += int(entry.second.size());
    return count;
}

void TableView::resizeEvent(QResizeEvent *)
{
    updateScrollRange();
    layoutRows();
}

void TableView::scrollContentsBy(int dx, int dy)
{
    // Within a view's height, moves the row widgets and the pixels already drawn, so that only
    // the strip that comes into view is painted anew; a longer jump repaints everything once.
    if (std::abs(dy) < viewport()->height())
        viewport()->scroll(dx, dy);
    else
        viewport()->update();
    // Follows the scroll: it fills the rows that came into range and corrects any widget that the
    // scroll did not move.
    layoutRows();
}

// --- selection ----------------------------------------------------------------------------------

int TableView::selectedRow() const
{
    // The row selected most recently, which need not be the highest one in a multiple selection.
    if (isRowSelected(m_lastSelected))
        return m_lastSelected;
    return m_selection.empty() ? -1 : *m_selection.rbegin();
}

// Rows out of range are ignored; if none is left, the selection stays. With single selection the
// highest index wins, so {1, 4} selects 4. An empty request clears the selection unless it
// extends, when it changes nothing.
void TableView::selectRowIndexes(const std::set<int> &indexes, bool byExtendingSelection)
{
    std::set<int> valid;
    for (int row : indexes) {
        if (row >= 0 && row < m_rowCount)
            valid.insert(row);
    }
    if (valid.size() != indexes.size()) {
        log(QStringLiteral("TableView: selectRowIndexes ignores rows outside 0..%1").arg(m_rowCount - 1));
        if (valid.empty())
            return;
    }
    std::set<int> next;
    if (!m_allowsMultipleSelection) {
        if (!valid.empty())
            next = {*valid.rbegin()};
        else if (byExtendingSelection)
            next = m_selection;
    } else {
        next = byExtendingSelection ? m_selection : std::set<int>{};
        next.insert(valid.begin(), valid.end());
    }
    // Set before setSelection(), which reads it through selectedRow() to move the current row.
    if (!valid.empty())
        m_lastSelected = *valid.rbegin();
    setSelection(std::move(next));
}

void TableView::deselectRow(int row)
{
    if (!isRowSelected(row))
        return;
    std::set<int> next = m_selection;
    next.erase(row);
    setSelection(std::move(next));
}

void TableView::deselectAll()
{
    setSelection({});
}

// Selection changes made by clicks, keys or calls go through here; an equal set returns at once
// without notifying. Going from {1, 2} to {2, 3} announces row 1 as changed, then row 3, but not
// row 2.
void TableView::setSelection(std::set<int> selection)
{
    detail::requireMainThread("TableView selection");
    if (selection == m_selection)
        return;
    const std::set<int> before = std::exchange(m_selection, std::move(selection));
    // The current row follows the selection when arrows select; otherwise it moves only if it is
    // not itself selected.
    if (!m_selection.empty() && (m_selectsOnMove || !isRowSelected(m_currentRow)))
        m_currentRow = selectedRow();
    for (auto &entry : m_live)
        updateRowLook(entry.first);
    for (int row : before)
        if (!isRowSelected(row))
            announceRow(row, false);
    for (int row : m_selection)
        if (!before.count(row))
            announceRow(row, hasFocus());
    // During a layout this is left to layoutRows(), which orders the chain when its passes are
    // done.
    if (!m_inLayout)
        orderFocusChain();
    notifySelectionChanged();
}

void TableView::notifySelectionChanged()
{
    QPointer<TableView> self(this);
    // The locked pointer keeps the delegate alive during its own callback. Each listener may
    // delete the table, so `self` is checked before the next one is told.
    if (std::shared_ptr<TableViewDelegate> delegate = m_delegate.lock())
        delegate->tableViewSelectionDidChange(*this);
    if (!self)
        return;
    NotificationCenter::defaultCenter().post(QString::fromLatin1(TableViewSelectionDidChangeNotification), this);
    if (self)
        emit selectionDidChange();
}

void TableView::scrollRowToVisible(int row)
{
    if (row < 0 || row >= m_rowCount)
        return;
    QScrollBar *bar = verticalScrollBar();
    const int top = rowTop(row);
    const int bottom = top + rowHeightAt(row);
    const int height = viewport()->height();
    // Scrolls as little as needed. At value 0 with a viewport height of 100, a row at 120..160
    // gives the value 60, its bottom at the lower edge; a row above the view goes to the top edge.
    if (top < bar->value())
        bar->setValue(top);
    else if (bottom > bar->value() + height)
        bar->setValue(bottom - height);
}

void TableView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    setFocus(Qt::MouseFocusReason);
    const int row = rowAtPoint(event->position().toPoint());
    const bool toggle = event->modifiers() & Qt::ControlModifier;
    if (row < 0) {
        if (m_allowsEmptySelection)
            deselectAll();
    } else if (toggle && isRowSelected(row)) {
        // Ctrl-click does not remove the last selected row when an empty selection is not allowed.
        if (m_allowsEmptySelection || m_selection.size() > 1)
            deselectRow(row);
    } else {
        selectRowIndexes({row}, toggle && m_allowsMultipleSelection);
    }
    event->accept();
}

int TableView::currentRow() const
{
    return m_currentRow >= 0 && m_currentRow < m_rowCount ? m_currentRow : -1;
}

void TableView::setSelectsOnMove(bool selects)
{
    m_selectsOnMove = selects;
}

// In selecting mode the current row changes through setSelection(); otherwise only m_currentRow
// moves and the selection stays. m_currentRow must be set before updateRowLook(), which reads it;
// a previous row of -1 has no widgets and is ignored.
void TableView::moveToRow(int row)
{
    if (row < 0 || row >= m_rowCount)
        return;
    if (m_selectsOnMove) {
        selectRowIndexes({row}, false);
    } else {
        const int previous = std::exchange(m_currentRow, row);
        updateRowLook(previous);
        updateRowLook(row);
        announceRow(row, hasFocus());
    }
    scrollRowToVisible(row);
    orderFocusChain();
}

void TableView::updateRowLook(int row)
{
    auto it = m_live.find(row);
    if (it == m_live.end() || !it->second.rowView)
        return;
    it->second.rowView->setSelected(isRowSelected(row) || (!m_selectsOnMove && row == m_currentRow));
    it->second.rowView->setShowsFocus(hasFocus() && row == currentRow());
}

void TableView::announceRow(int row, bool focus)
{
    if (!QAccessible::isActive())
        return;
    QWidget *cell = viewAtColumn(0, row, false);
    if (!cell)
        return;
    QAccessible::State changed;
    // Names the state that changed, not its new value, so it is true for deselection as well.
    changed.selected = true;
    QAccessibleStateChangeEvent state(cell, changed);
    QAccessible::updateAccessibility(&state);
    if (focus) {
        QAccessibleEvent event(cell, QAccessible::Focus);
        QAccessible::updateAccessibility(&event);
    }
}

// The list is one Tab stop: Tab goes from the table to the controls of the row the keyboard is on (the
// first row in view while there is none), which come right after the table in the focus chain, and then
// on past the list; the other rows' controls take the focus from a click only, and the arrows move
// between the rows.
int TableView::keyboardRow() const
{
    const int current = currentRow();
    if (auto it = m_live.find(current); it != m_live.end() && it->second.cell)
        return current;
    const int top = verticalScrollBar()->value();
    // Passes over overscan rows above the view: at scroll value 50 with rows of 20, rows 0 and 1
    // end at 20 and 40, so row 2, ending at 60, is taken.
    for (const auto &entry : m_live)
        if (entry.second.cell && rowTop(entry.first) + rowHeightAt(entry.first) > top)
            return entry.first;
    return -1;
}

// Stores each control's own focus policy in a property the first time, then removes the Tab part
// in all rows but the keyboard row. The property stays with a recycled cell, so the full policy
// returns when its row becomes the keyboard row. A policy set on the control later is overwritten
// from the stored one.
void TableView::orderFocusChain()
{
    static const char *const kOwnPolicy = "_qv_ownFocusPolicy";
    const int keyRow = keyboardRow();
    QWidget *previous = this;
    for (const auto &entry : m_live) {
        QWidget *cell = entry.second.cell;
        if (!cell)
            continue;
        QList<QWidget *> controls;
        for (QWidget *w = cell->nextInFocusChain(); w && w != cell; w = w->nextInFocusChain()) {
            if (!cell->isAncestorOf(w))
                break;
            controls.append(w);
        }
        // Controls that an earlier order moved away from the cell follow, as laid out.
        for (QWidget *child : cell->findChildren<QWidget *>())
            if (!controls.contains(child))
                controls.append(child);
        for (QWidget *control : std::as_const(controls)) {
            if (!cell->isAncestorOf(control))
                continue;
            QVariant own = control->property(kOwnPolicy);
            if (!own.isValid()) {
                // Controls that do not accept Tab are left alone and get no stored policy.
                if (!(control->focusPolicy() & Qt::TabFocus))
                    continue;
                own = int(control->focusPolicy());
                control->setProperty(kOwnPolicy, own);
            }
            const auto policy = Qt::FocusPolicy(own.toInt());
            if (entry.first != keyRow) {
                control->setFocusPolicy(Qt::FocusPolicy(policy & ~Qt::TabFocus));
                continue;
            }
            control->setFocusPolicy(policy);
            // Links each control behind the previous one, starting from the table itself; a link
            // that is already right is not set again.
            if (previous->nextInFocusChain() != control)
                QWidget::setTabOrder(previous, control);
            previous = control;
        }
    }
}

void TableView::focusInEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusInEvent(event);
    if (currentRow() >= 0 && !m_holdingFocus) { // a row scrolled out of view is not brought back
        scrollRowToVisible(currentRow());
        announceRow(currentRow(), true);
    }
    // The ring depends on hasFocus(), so the live rows are refreshed both here and when the focus
    // leaves.
    for (auto &entry : m_live)
        updateRowLook(entry.first);
}

void TableView::focusOutEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusOutEvent(event);
    for (auto &entry : m_live)
        updateRowLook(entry.first);
}

void TableView::keyPressEvent(QKeyEvent *event)
{
    const int key = event->key();
    // Keypad keys carry KeypadModifier and are accepted; with Shift, Ctrl or another modifier the
    // key goes to the base class.
    if (m_rowCount == 0 || event->modifiers() & ~Qt::KeypadModifier) {
        QAbstractScrollArea::keyPressEvent(event);
        return;
    }
    const int current = currentRow();
    int next = -1;
    switch (key) {
    case Qt::Key_Down:
        // Without a current row, Down starts at the first row and Up at the last; at either end
        // the row stays where it is, with no wrapping.
        next = current < 0 ? 0 : std::min(current + 1, m_rowCount - 1);
        break;
    case Qt::Key_Up:
        next = current < 0 ? m_rowCount - 1 : std::max(current - 1, 0);
        break;
    case Qt::Key_Home:
        next = 0;
        break;
    case Qt::Key_End:
        next = m_rowCount - 1;
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        // As a click on the row: it selects the row, and a row already selected acts again.
        if (current >= 0) {
            // Notifies directly, because selecting the same row again would end in setSelection()
            // without a notification.
            if (isRowSelected(current))
                notifySelectionChanged();
            else
                selectRowIndexes({current}, false);
            event->accept();
            return;
        }
        QAbstractScrollArea::keyPressEvent(event);
        return;
    default:
        QAbstractScrollArea::keyPressEvent(event);
        return;
    }
    moveToRow(next);
    event->accept();
}

} // namespace platform
