/*
 * Lays out a scrolling grid of tiles and keeps widgets only for the rows near the viewport. A
 * reload takes the counts from the data source, computeLayout turns them into section positions
 * and a scroll range, and layoutItems recycles the tiles that left, asks for the missing ones and
 * places them. Scrolling, resizing and setters that affect geometry end in layoutItems, which
 * defers nested calls to a further pass. Selection and the keyboard position are stored as index
 * paths, so they outlive the tiles that show them. User clicks and keys reach the delegate through
 * click, after the new selection is in place.
 */
#include "platform/ui/CollectionView.h"

#include "platform/ui/Accessibility.h"

#include "platform/foundation/Exception.h"

#include <QMetaObject>
#include <QAccessible>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>
#include <QScrollBar>
#include <algorithm>
#include <cstdlib>

namespace platform {

namespace {
constexpr int PoolSlack = 8; // spare items kept per identifier beyond those in view
// Bounds the repeats in layoutItems, so a data source that asks for a reload on each pass cannot
// keep it looping.
constexpr int MaxLayoutPasses = 16;

// Division rounded down, for a positive b. For -5 and 110 it gives -1 where plain division gives
// 0, so a section starting 5 pixels below the viewport does not count its first row as in view.
int floorDiv(int a, int b)
{
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}
} // namespace

CollectionViewItem::CollectionViewItem() = default;
CollectionViewItem::~CollectionViewItem() = default;

// Null once the grid has been destroyed, because the item holds it through a QPointer; an item
// waiting in a pool still names its grid.
CollectionView *CollectionViewItem::collectionView() const
{
    return m_collectionView;
}

CollectionViewDataSource::~CollectionViewDataSource() = default;
// A data source that does not override this has one section.
int CollectionViewDataSource::numberOfSectionsInCollectionView(CollectionView &) { return 1; }
CollectionViewDelegate::~CollectionViewDelegate() = default;
void CollectionViewDelegate::didSelectItemsAtIndexPaths(CollectionView &, const std::set<IndexPath> &) {}
void CollectionViewDelegate::didDeselectItemsAtIndexPaths(CollectionView &, const std::set<IndexPath> &) {}

CollectionView::CollectionView(QWidget *parent) : QAbstractScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    // The column count is fitted to the viewport's width, so the content scrolls only vertically.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // A step is about a quarter of a tile, 26 pixels for a height of 100. The added 1 keeps it
    // above zero for tiles less than 4 pixels high.
    verticalScrollBar()->setSingleStep(m_itemSize.height() / 4 + 1);
    setFocusPolicy(Qt::StrongFocus);
    installAccessibility();
}

CollectionView::~CollectionView()
{
    // The items' controllers delete their views while the viewport still exists.
    m_live.clear();
    m_pools.clear();
    m_released.clear();
}

// Held weakly, so the caller must keep the data source alive. Setting it loads nothing; reloadData
// has to follow.
void CollectionView::setDataSource(std::weak_ptr<CollectionViewDataSource> dataSource)
{
    m_dataSource = std::move(dataSource);
}

void CollectionView::setDelegate(std::weak_ptr<CollectionViewDelegate> delegate)
{
    m_delegate = std::move(delegate);
}

void CollectionView::setItemSize(const QSize &size)
{
    // At least one pixel each way, which together with spacings that are never negative keeps the
    // divisors in the layout and hit tests above zero.
    m_itemSize = size.expandedTo(QSize(1, 1));
    verticalScrollBar()->setSingleStep(m_itemSize.height() / 4 + 1);
    relayout();
}

void CollectionView::setMinimumInteritemSpacing(int spacing)
{
    m_interitemSpacing = std::max(0, spacing);
    relayout();
}

void CollectionView::setMinimumLineSpacing(int spacing)
{
    m_lineSpacing = std::max(0, spacing);
    relayout();
}

void CollectionView::setSectionInset(const QMargins &inset)
{
    m_sectionInset = inset;
    relayout();
}

void CollectionView::setOverscan(int rows)
{
    m_overscan = std::max(0, rows);
    // Overscan changes neither columns nor section positions, so computeLayout is not needed here.
    layoutItems();
}

// Replaces an earlier factory of the same identifier, but items already pooled are still handed
// out before the new factory is called.
void CollectionView::registerItemFactory(const QString &identifier, ItemFactory factory)
{
    m_factories[identifier] = std::move(factory);
}

// Takes the most recently pooled item first and calls the factory only when the pool is empty. A
// reused item keeps whatever content it last showed, so the data source must fill it again. The
// item is not part of the grid until realise stores it in m_live.
std::shared_ptr<CollectionViewItem> CollectionView::makeItemWithIdentifier(const QString &identifier, const IndexPath &)
{
    auto pool = m_pools.find(identifier);
    if (pool != m_pools.end() && !pool->second.empty()) {
        std::shared_ptr<CollectionViewItem> item = std::move(pool->second.back());
        pool->second.pop_back();
        return item;
    }
    auto factory = m_factories.find(identifier);
    if (factory == m_factories.end() || !factory->second)
        throw Exception(InternalInconsistencyException,
                        QStringLiteral("CollectionView: no item registered for identifier '%1'").arg(identifier));
    std::shared_ptr<CollectionViewItem> item = factory->second();
    if (!item)
        throw Exception(InternalInconsistencyException,
                        QStringLiteral("CollectionView: the item factory of '%1' made nothing").arg(identifier));
    // The identifier decides which pool recycle returns the item to.
    item->m_reuseIdentifier = identifier;
    item->m_collectionView = this;
    QWidget *view = item->view();
    if (view->parentWidget() != viewport())
        view->setParent(viewport());
    return item;
}

int CollectionView::numberOfItemsInSection(int section) const
{
    return section >= 0 && section < int(m_sections.size()) ? m_sections[std::size_t(section)].count : 0;
}

// Checks against the counts read at the last reload, not against the data source's present state.
bool CollectionView::validIndexPath(const IndexPath &indexPath) const
{
    return indexPath.section >= 0 && indexPath.section < int(m_sections.size()) && indexPath.item >= 0
           && indexPath.item < m_sections[std::size_t(indexPath.section)].count;
}

// --- geometry -----------------------------------------------------------------------------------

int CollectionView::columnsForWidth(int width) const
{
    const int available = width - m_sectionInset.left() - m_sectionInset.right();
    // The last column needs no spacing after it, so one spacing is added before dividing. With the
    // default sizes a width of 340 leaves 320, and 330 / 110 gives 3 columns; 339 gives 2. A view
    // narrower than one tile still gets one column.
    return std::max(1, (available + m_interitemSpacing) / (m_itemSize.width() + m_interitemSpacing));
}

// Stacks the sections from the top, each with its own insets, even when it is empty. With the
// defaults, 7 items in 3 columns make 3 rows: top is 10, the rows take 3 * 100 + 2 * 10 = 320, and
// the next section's rows start at 350.
void CollectionView::computeLayout()
{
    m_columns = columnsForWidth(viewport()->width());
    int y = 0;
    for (Section &section : m_sections) {
        y += m_sectionInset.top();
        section.top = y;
        section.rows = (section.count + m_columns - 1) / m_columns;
        if (section.rows > 0)
            y += section.rows * m_itemSize.height() + (section.rows - 1) * m_lineSpacing;
        y += m_sectionInset.bottom();
    }
    m_contentHeight = y;
    QScrollBar *bar = verticalScrollBar();
    const int height = viewport()->height();
    bar->setPageStep(std::max(1, height));
    // Changing the range can clamp the value or show the scroll bar, which may come back here
    // through scrollContentsBy or resizeEvent.
    bar->setRange(0, std::max(0, m_contentHeight - height));
}

// The index path must be valid and the layout computed. With the defaults and 3 columns, item 7 of
// the first section is in row 2, column 1, so its corner is at x 10 + 110 = 120 and y 10 + 220 =
// 230.
QRect CollectionView::contentFrame(const IndexPath &indexPath) const
{
    const Section &section = m_sections[std::size_t(indexPath.section)];
    const int row = indexPath.item / m_columns;
    const int column = indexPath.item % m_columns;
    return QRect(m_sectionInset.left() + column * (m_itemSize.width() + m_interitemSpacing),
                 section.top + row * (m_itemSize.height() + m_lineSpacing), m_itemSize.width(), m_itemSize.height());
}

// Works for items that have no tile at the moment too; an invalid index path gives an empty
// rectangle.
QRect CollectionView::frameForItemAtIndexPath(const IndexPath &indexPath) const
{
    if (!validIndexPath(indexPath))
        return {};
    return contentFrame(indexPath).translated(0, -verticalScrollBar()->value());
}

std::optional<IndexPath> CollectionView::indexPathForItemAtPoint(const QPoint &point) const
{
    const int y = point.y() + verticalScrollBar()->value();
    const int x = point.x() - m_sectionInset.left();
    if (x < 0)
        return std::nullopt;
    const int column = x / (m_itemSize.width() + m_interitemSpacing);
    // A point in the spacing between columns hits nothing: with the defaults, an x of 102 past the
    // inset lies in column 0's cell but beyond its 100 pixels.
    if (column >= m_columns || x % (m_itemSize.width() + m_interitemSpacing) >= m_itemSize.width())
        return std::nullopt;
    const int pitch = m_itemSize.height() + m_lineSpacing;
    for (int s = 0; s < int(m_sections.size()); ++s) {
        const Section &section = m_sections[std::size_t(s)];
        if (y < section.top || section.rows == 0)
            continue;
        const int row = (y - section.top) / pitch;
        if (row >= section.rows)
            continue;
        if ((y - section.top) % pitch >= m_itemSize.height())
            return std::nullopt;
        const int item = row * m_columns + column;
        // The last row may be short: with 7 items in 3 columns, row 2 and column 1 give item 7,
        // which does not exist.
        if (item >= section.count)
            return std::nullopt;
        return IndexPath{s, item};
    }
    return std::nullopt;
}

// --- loading and layout -------------------------------------------------------------------------

void CollectionView::reloadData()
{
    detail::requireMainThread("CollectionView::reloadData");
    // Only a flag is set, so a data source that calls this while layoutItems is running does not
    // empty m_live under its loop; the next pass does the reset.
    m_reloadPending = true;
    layoutItems();
}

void CollectionView::relayout()
{
    computeLayout();
    layoutItems();
}

// Recycles every tile, reads the counts again and drops selected index paths that no longer exist,
// without telling the delegate. Selection follows the position, not the content: a path that is
// still valid stays selected whatever item is now there.
void CollectionView::resetItems()
{
    std::map<IndexPath, std::shared_ptr<CollectionViewItem>> live;
    // Emptied before recycling, so a setSelected override that looks up items finds none of the
    // old ones.
    live.swap(m_live);
    for (auto &entry : live)
        recycle(entry.second);

    m_sections.clear();
    if (std::shared_ptr<CollectionViewDataSource> dataSource = m_dataSource.lock()) {
        const int sections = std::max(0, dataSource->numberOfSectionsInCollectionView(*this));
        m_sections.resize(std::size_t(sections));
        for (int s = 0; s < sections; ++s)
            m_sections[std::size_t(s)].count = std::max(0, dataSource->numberOfItemsInSection(*this, s));
    }
    std::set<IndexPath> kept;
    for (const IndexPath &indexPath : m_selection) {
        if (validIndexPath(indexPath))
            kept.insert(indexPath);
    }
    m_selection = std::move(kept);
    computeLayout();
}

// Each pass does a pending reload, works out the rows wanted, recycles, realises and places. A
// nested call, from a scroll bar change or from the data source, only asks for another pass, so
// m_live is never walked by two passes at once.
void CollectionView::layoutItems()
{
    if (m_inLayout) {
        m_layoutAgain = true;
        return;
    }
    QPointer<CollectionView> self(this);
    m_inLayout = true;
    for (int pass = 0; pass < MaxLayoutPasses; ++pass) {
        m_layoutAgain = false;
        if (m_reloadPending) {
            m_reloadPending = false;
            resetItems();
        }
        // The viewport's width may have changed since the last computeLayout, for instance when
        // the scroll bar appeared.
        if (columnsForWidth(viewport()->width()) != m_columns)
            computeLayout();

        // Index paths in view, by rows of items, with the overscan rows around them.
        std::vector<IndexPath> wanted;
        const int height = viewport()->height();
        // Read after the steps above, since computeLayout may have clamped the scroll position.
        const int top = verticalScrollBar()->value();
        const int pitch = m_itemSize.height() + m_lineSpacing;
        if (height > 0) {
            for (int s = 0; s < int(m_sections.size()); ++s) {
                const Section &section = m_sections[std::size_t(s)];
                if (section.rows == 0)
                    continue;
                // With the defaults, a scroll position of 250, a height of 300 and a section top
                // of 10, the rows in view are 240 / 110 = 2 to 539 / 110 = 4, and overscan widens
                // them to 1 to 5. A section far outside the view gets a first row past its last
                // one, so the loop below does not run.
                const int firstRow = std::max(0, floorDiv(top - section.top, pitch) - m_overscan);
                const int lastRow = std::min(section.rows - 1, floorDiv(top + height - 1 - section.top, pitch) + m_overscan);
                for (int row = firstRow; row <= lastRow; ++row) {
                    for (int c = 0; c < m_columns; ++c) {
                        const int item = row * m_columns + c;
                        if (item < section.count)
                            wanted.push_back({s, item});
                    }
                }
            }
        }
        const std::set<IndexPath> wantedSet(wanted.begin(), wanted.end());

        // Tiles that left are recycled before new ones are made, so makeItemWithIdentifier can
        // reuse them in the same pass.
        for (auto it = m_live.begin(); it != m_live.end();) {
            if (!wantedSet.count(it->first)) {
                std::shared_ptr<CollectionViewItem> item = std::move(it->second);
                it = m_live.erase(it);
                recycle(item);
            } else {
                ++it;
            }
        }
        for (const IndexPath &indexPath : wanted) {
            // The remaining index paths come from counts that the next pass reads again.
            if (m_reloadPending)
                break;
            if (!m_live.count(indexPath))
                realise(indexPath);
            if (!self)
                return;
        }
        // All live tiles are placed, not only the new ones, because scrolling or a new column
        // count moves those that stayed.
        for (auto &entry : m_live)
            place(entry.first, *entry.second);
        if (!m_layoutAgain && !m_reloadPending)
            break;
    }
    m_inLayout = false;
    trimPools();
}

// Callers make sure the index path has no live item first. When the data source is gone or returns
// null nothing is stored, and a later layout asks again.
void CollectionView::realise(const IndexPath &indexPath)
{
    std::shared_ptr<CollectionViewDataSource> dataSource = m_dataSource.lock();
    if (!dataSource)
        return;
    std::shared_ptr<CollectionViewItem> item = dataSource->itemForRepresentedObjectAtIndexPath(*this, indexPath);
    if (!item)
        return;
    // Covers items the data source made itself, without makeItemWithIdentifier.
    item->m_collectionView = this;
    QWidget *view = item->view();
    if (view->parentWidget() != viewport())
        view->setParent(viewport());
    // Recycling cleared the flag, so a tile scrolled back into view gets its selected state from
    // m_selection here.
    item->setSelected(m_selection.count(indexPath) > 0);
    m_live[indexPath] = std::move(item);
}

void CollectionView::place(const IndexPath &indexPath, CollectionViewItem &item)
{
    QWidget *view = item.view();
    const QRect frame = contentFrame(indexPath).translated(0, -verticalScrollBar()->value());
    if (view->geometry() != frame)
        view->setGeometry(frame);
    // Recycling hides a view, and so does setParent. It is shown after the geometry is set, so it
    // does not appear at its old place.
    if (view->isHidden())
        view->show();
}

// The caller has already taken the item out of m_live. Items with an identifier go to its pool,
// the others are let go.
void CollectionView::recycle(const std::shared_ptr<CollectionViewItem> &item)
{
    if (!item)
        return;
    // Asking for the view only when it is loaded avoids creating one just to hide it.
    if (item->isViewLoaded())
        item->view()->hide();
    item->setSelected(false);
    if (!item->identifier().isEmpty()) {
        m_pools[item->identifier()].push_back(item);
        return;
    }
    // Released later: the item's own view may be handling the event that led here.
    m_released.push_back(item);
    // One queued call clears the whole list, so only the first item added needs to post it.
    if (m_released.size() == 1)
        QMetaObject::invokeMethod(this, [this] { m_released.clear(); }, Qt::QueuedConnection);
}

void CollectionView::trimPools()
{
    // With 20 live items each pool may keep 28, so a pool of 35 lets go of 7. They come from the
    // front, the ones pooled longest ago, as reuse takes from the back.
    const std::size_t keep = m_live.size() + PoolSlack;
    for (auto &entry : m_pools) {
        auto &pool = entry.second;
        if (pool.size() <= keep)
            continue;
        const auto excess = std::ptrdiff_t(pool.size() - keep);
        for (auto it = pool.begin(); it != pool.begin() + excess; ++it)
            m_released.push_back(std::move(*it));
        pool.erase(pool.begin(), pool.begin() + excess);
        QMetaObject::invokeMethod(this, [this] { m_released.clear(); }, Qt::QueuedConnection);
    }
}

void CollectionView::reloadItemsAtIndexPaths(const std::set<IndexPath> &indexPaths)
{
    detail::requireMainThread("CollectionView::reloadItemsAtIndexPaths");
    // During a layout, a request for single items becomes a full reload on the next pass.
    if (m_inLayout) {
        m_reloadPending = true;
        m_layoutAgain = true;
        return;
    }
    QPointer<CollectionView> self(this);
    // Makes layoutItems calls from the data source wait until the loop is done; they are caught up
    // at the end.
    m_inLayout = true;
    for (const IndexPath &indexPath : indexPaths) {
        auto it = m_live.find(indexPath);
        if (it == m_live.end())
            continue;
        std::shared_ptr<CollectionViewItem> item = std::move(it->second);
        m_live.erase(it);
        // Recycled before realise, so a request for the same identifier gets this very item back
        // from the end of its pool.
        recycle(item);
        realise(indexPath);
        if (!self)
            return;
        // Looked up again because realise may have stored nothing.
        auto placed = m_live.find(indexPath);
        if (placed != m_live.end())
            place(indexPath, *placed->second);
    }
    m_inLayout = false;
    if (m_reloadPending || m_layoutAgain)
        layoutItems();
}

// Counts neither live items nor those waiting in m_released.
int CollectionView::pooledItemCount() const
{
    int count = 0;
    for (const auto &entry : m_pools)
        count += int(entry.second.size());
    return count;
}

void CollectionView::resizeEvent(QResizeEvent *)
{
    relayout();
}

void CollectionView::scrollContentsBy(int dx, int dy)
{
    // Within a view's height, moves the item views and the pixels already drawn; a longer jump
    // repaints everything once.
    if (std::abs(dy) < viewport()->height())
        viewport()->scroll(dx, dy);
    else
        viewport()->update();
    // The scroll above has already moved the tiles that stay, so place finds their geometry right
    // and only new tiles need setting.
    layoutItems();
    updateFocusRing();
}

// --- items and selection ------------------------------------------------------------------------

std::shared_ptr<CollectionViewItem> CollectionView::itemAtIndexPath(const IndexPath &indexPath) const
{
    auto it = m_live.find(indexPath);
    return it == m_live.end() ? nullptr : it->second;
}

// Compares by identity among the live items; a pooled item has no index path.
std::optional<IndexPath> CollectionView::indexPathForItem(const CollectionViewItem &item) const
{
    for (const auto &entry : m_live) {
        if (entry.second.get() == &item)
            return entry.first;
    }
    return std::nullopt;
}

// In index path order, including the overscan rows outside the viewport.
std::vector<std::shared_ptr<CollectionViewItem>> CollectionView::visibleItems() const
{
    std::vector<std::shared_ptr<CollectionViewItem>> items;
    items.reserve(m_live.size());
    for (const auto &entry : m_live)
        items.push_back(entry.second);
    return items;
}

// Scrolls no further than needed. With a height of 300 at position 0, a tile from 230 to 330 moves
// the position to 30. The change runs scrollContentsBy at once, so outside a running layout the
// tile exists on return.
void CollectionView::scrollToItemAtIndexPath(const IndexPath &indexPath)
{
    if (!validIndexPath(indexPath))
        return;
    const QRect frame = contentFrame(indexPath);
    QScrollBar *bar = verticalScrollBar();
    const int height = viewport()->height();
    if (frame.top() < bar->value())
        bar->setValue(frame.top());
    else if (frame.bottom() + 1 > bar->value() + height)
        bar->setValue(frame.bottom() + 1 - height);
}

// Updates live items only; the others get their state in realise. The delegate is not called.
void CollectionView::applySelection(const std::set<IndexPath> &selection)
{
    m_selection = selection;
    for (auto &entry : m_live)
        entry.second->setSelected(m_selection.count(entry.first) > 0);
}

void CollectionView::selectItemsAtIndexPaths(const std::set<IndexPath> &indexPaths)
{
    std::set<IndexPath> valid;
    for (const IndexPath &indexPath : indexPaths) {
        if (validIndexPath(indexPath))
            valid.insert(indexPath);
    }
    // When none of the index paths is valid the present selection stays.
    if (valid.empty())
        return;
    applySelection({*valid.rbegin()});
}

void CollectionView::deselectAll()
{
    applySelection({});
}

void CollectionView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !m_selectable) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    event->accept();
    setFocus(Qt::MouseFocusReason);
    const std::optional<IndexPath> hit = indexPathForItemAtPoint(event->position().toPoint());
    if (hit)
        m_current = hit;
    // Done before click, because click ends in delegate calls that may run any code.
    updateFocusRing();
    click(hit, false);
}

// A click on an item, or on none; `again` lets a click on the selected item act once more.
void CollectionView::click(const std::optional<IndexPath> &hit, bool again)
{
    // A mouse click on the selected item does nothing, while Return on it reports the selection
    // again. Clicking B while A is selected reports A deselected, then B selected; clicking an
    // empty place reports only A deselected.
    if (hit && m_selection.count(*hit) && !again)
        return;
    const std::set<IndexPath> previous = m_selection;
    if (!hit && previous.empty())
        return;
    // Applied before the delegate is told, so its methods already see the new selection.
    applySelection(hit ? std::set<IndexPath>{*hit} : std::set<IndexPath>{});
    QPointer<CollectionView> self(this);
    std::shared_ptr<CollectionViewDelegate> delegate = m_delegate.lock();
    if (!delegate)
        return;
    if (!previous.empty() && !(hit && previous == std::set<IndexPath>{*hit}))
        delegate->didDeselectItemsAtIndexPaths(*this, previous);
    // The first delegate call may have destroyed the grid.
    if (hit && self)
        delegate->didSelectItemsAtIndexPaths(*this, {*hit});
}

// m_current is left alone by a reload and checked on reading, so a position that no longer exists
// counts as none.
std::optional<IndexPath> CollectionView::currentIndexPath() const
{
    if (m_current && validIndexPath(*m_current))
        return m_current;
    return std::nullopt;
}

void CollectionView::setCurrentIndexPath(const IndexPath &indexPath)
{
    if (!validIndexPath(indexPath))
        return;
    m_current = indexPath;
    // Scrolling comes first, so that the item is live for the lookup below.
    scrollToItemAtIndexPath(indexPath);
    updateFocusRing();
    // Keyboard focus stays on the grid itself, so assistive tools are told through an event which
    // tile is current.
    if (QAccessible::isActive())
        if (auto item = itemAtIndexPath(indexPath); item && item->isViewLoaded() && hasFocus()) {
            QAccessibleEvent focus(item->view(), QAccessible::Focus);
            QAccessible::updateAccessibility(&focus);
        }
}

void CollectionView::keyPressEvent(QKeyEvent *event)
{
    std::vector<IndexPath> all; // every item, in order
    for (int section = 0; section < numberOfSections(); ++section)
        for (int item = 0; item < numberOfItemsInSection(section); ++item)
            all.push_back({section, item});
    // Arrow keys may carry the keypad modifier, so it is ignored; other modifiers leave the key to
    // the base class.
    if (all.empty() || event->modifiers() & ~Qt::KeypadModifier) {
        QAbstractScrollArea::keyPressEvent(event);
        return;
    }
    const std::optional<IndexPath> current = currentIndexPath();
    // Positions count through all sections, so the arrows cross from one section to the next.
    // Without a current item this is -1, and an arrow goes to the first item.
    const int at = current ? int(std::find(all.begin(), all.end(), *current) - all.begin()) : -1;
    const int last = int(all.size()) - 1;
    const int columns = std::max(1, m_columns);
    int next = -1;
    switch (event->key()) {
    case Qt::Key_Right:
        next = at < 0 ? 0 : std::min(at + 1, last);
        break;
    case Qt::Key_Left:
        next = at < 0 ? 0 : std::max(at - 1, 0);
        break;
    case Qt::Key_Down:
        // Stays put when there is no item a full row ahead: with 7 items in 3 columns, Down goes
        // from 2 to 5, but from 5 it would need 8.
        next = at < 0 ? 0 : (at + columns <= last ? at + columns : at);
        break;
    case Qt::Key_Up:
        next = at < 0 ? 0 : (at - columns >= 0 ? at - columns : at);
        break;
    case Qt::Key_Home:
        next = 0;
        break;
    case Qt::Key_End:
        next = last;
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        if (current && m_selectable) {
            event->accept();
            click(current, true);
            return;
        }
        QAbstractScrollArea::keyPressEvent(event);
        return;
    default:
        QAbstractScrollArea::keyPressEvent(event);
        return;
    }
    event->accept();
    setCurrentIndexPath(all[std::size_t(next)]);
}

void CollectionView::focusInEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusInEvent(event);
    // Gives the ring a place when the grid first gets the focus; an earlier valid position is
    // kept.
    if (!currentIndexPath() && numberOfSections() > 0 && numberOfItemsInSection(0) > 0)
        m_current = IndexPath{0, 0};
    updateFocusRing();
}

void CollectionView::focusOutEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusOutEvent(event);
    // Hides the ring but keeps m_current, so the ring returns to the same item.
    updateFocusRing();
}

namespace {
// The ring around the keyboard's item while the grid has the focus; it lets clicks through.
class FocusRing : public QWidget {
public:
    explicit FocusRing(QWidget *parent) : QWidget(parent)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(palette().color(QPalette::Active, QPalette::Highlight), 3));
        // The 3 pixel pen is centred on its path, so an inset of 1.5 keeps the whole stroke inside
        // the widget.
        painter.drawRoundedRect(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5), 9, 9);
    }
};
} // namespace

// Creates the ring on first use as a child of the viewport, which owns it, and afterwards only
// moves, shows or hides it.
void CollectionView::updateFocusRing()
{
    const std::optional<IndexPath> current = currentIndexPath();
    if (!hasFocus() || !current) {
        if (m_focusRing)
            m_focusRing->hide();
        return;
    }
    if (!m_focusRing) {
        m_focusRing = new FocusRing(viewport());
        m_focusRing->setAccessibleName(QString());
    }
    // Four pixels larger on each side, so the 3 pixel stroke leaves one pixel free around the
    // tile.
    m_focusRing->setGeometry(frameForItemAtIndexPath(*current).adjusted(-4, -4, 4, 4));
    m_focusRing->show();
    // Tiles added to the viewport after the ring would otherwise lie above it.
    m_focusRing->raise();
}

} // namespace platform
