/*
 * Gives the program's own widgets the roles, names, states and children that a screen reader
 * needs, through Qt's accessibility interfaces. installAccessibility registers a factory that
 * chooses an interface from a widget's class name, its place in a list and the marks that the
 * setters leave on it as dynamic properties. Qt keeps an interface once it is made, so a mark that
 * decides the role must be set before that, or the old interface dropped, as setAccessiblePageTabs
 * does. The list and application interfaces keep no children and work them out at each call.
 * Separate helpers handle key presses, tab order and the announcing of errors.
 */
#include "platform/ui/Accessibility.h"

#include "platform/ui/CollectionView.h"
#include "platform/ui/ProgressIndicator.h"
#include "platform/ui/TableView.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QAbstractButton>
#include <QAccessibleWidget>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QWindow>
#include <algorithm>

namespace platform {

namespace {

// Names of the dynamic properties that carry the marks. A widget that was never marked yields an
// invalid QVariant, which reads as false.
constexpr const char *AccessibleWindowProperty = "_qv_accessibleWindow";
constexpr const char *AccessibleAlertProperty = "_qv_accessibleAlert";
constexpr const char *PageTabProperty = "_qv_pageTab";
constexpr const char *PageTabListProperty = "_qv_pageTabList";

// The widgets of the rows in view, top to bottom.
QList<QWidget *> rowWidgets(const TableView &table)
{
    QList<QWidget *> rows;
    const QRect shown = table.viewport()->rect();
    for (int row : table.rowsWithViews()) {
        // The cell in column 0 stands for the whole row. viewAtColumn is not const, hence the
        // cast.
        QWidget *cell = const_cast<TableView &>(table).viewAtColumn(0, row, false);
        // A row that is only partly scrolled into view still counts, since touching the viewport
        // is enough.
        if (cell && !cell->isHidden() && shown.intersects(table.rectOfRow(row)))
            rows.append(cell);
    }
    return rows;
}

// The grid's counterpart of rowWidgets: loaded, unhidden views that touch the viewport, in reading
// order.
QList<QWidget *> itemWidgets(const CollectionView &grid)
{
    QList<QWidget *> items;
    const QRect shown = grid.viewport()->rect();
    for (const auto &item : grid.visibleItems()) {
        // This comes before the call to view(), so only items that already have a view are asked
        // for it.
        if (!item || !item->isViewLoaded())
            continue;
        QWidget *view = item->view();
        if (view && !view->isHidden() && shown.intersects(view->geometry()))
            items.append(view);
    }
    // Top to bottom, then left to right: views at (0,0), (120,0) and (0,90) keep that order. Only
    // an equal y makes two views one line.
    std::sort(items.begin(), items.end(), [](QWidget *a, QWidget *b) {
        return a->y() != b->y() ? a->y() < b->y() : a->x() < b->x();
    });
    return items;
}

// Relies on the nesting of table, viewport and cell, and looks exactly two parents up. A label
// inside a cell finds the viewport there instead of the table and yields null, so it is not
// mistaken for a row.
TableView *tableOfCell(const QWidget *widget)
{
    const QWidget *viewport = widget ? widget->parentWidget() : nullptr;
    return viewport ? qobject_cast<TableView *>(viewport->parentWidget()) : nullptr;
}

// The same two steps up as in tableOfCell, for a grid.
CollectionView *gridOfItem(const QWidget *widget)
{
    const QWidget *viewport = widget ? widget->parentWidget() : nullptr;
    return viewport ? qobject_cast<CollectionView *>(viewport->parentWidget()) : nullptr;
}

// A list: its children are the rows (or items) in view, not the scroll area's parts.
class ListAccessible : public QAccessibleWidget {
public:
    explicit ListAccessible(QWidget *list) : QAccessibleWidget(list, QAccessible::List) {}

    // Worked out anew at each call, so a child index holds only until the list scrolls or changes.
    QList<QWidget *> rows() const
    {
        if (auto *table = qobject_cast<TableView *>(widget()))
            return rowWidgets(*table);
        if (auto *grid = qobject_cast<CollectionView *>(widget()))
            return itemWidgets(*grid);
        return {};
    }
    int childCount() const override { return int(rows().size()); }
    QAccessibleInterface *child(int index) const override
    {
        const QList<QWidget *> list = rows();
        return index >= 0 && index < list.size() ? QAccessible::queryAccessibleInterface(list.at(index)) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        // An interface whose object is no widget casts to null, which is never among the rows, so
        // the answer is -1 for it too.
        return child ? int(rows().indexOf(qobject_cast<QWidget *>(child->object()))) : -1;
    }
    // The table itself holds the keyboard focus, so its current row is reported as the focused
    // child. A grid, or a table with no cell for that row, gets Qt's own answer.
    QAccessibleInterface *focusChild() const override
    {
        if (auto *table = qobject_cast<TableView *>(widget()))
            if (QWidget *cell = table->viewAtColumn(0, table->currentRow(), false))
                return QAccessible::queryAccessibleInterface(cell);
        return QAccessibleWidget::focusChild();
    }
};

// One row of a table or one item of a grid: named after its text, selectable, its controls inside.
class ListItemAccessible : public QAccessibleWidget {
public:
    explicit ListItemAccessible(QWidget *cell) : QAccessibleWidget(cell, QAccessible::ListItem) {}

    // Skips the viewport, because ListAccessible hands out the cells as its direct children. Both
    // directions have to agree for a screen reader to walk the tree.
    QAccessibleInterface *parent() const override
    {
        if (QWidget *list = widget()->parentWidget() ? widget()->parentWidget()->parentWidget() : nullptr)
            return QAccessible::queryAccessibleInterface(list);
        return QAccessibleWidget::parent();
    }
    QString text(QAccessible::Text t) const override
    {
        // A name set explicitly wins, then the text of the cell's text field, then whatever Qt
        // finds.
        if (t == QAccessible::Name) {
            if (!widget()->accessibleName().isEmpty())
                return widget()->accessibleName();
            if (auto *cell = qobject_cast<TableCellView *>(widget()))
                if (cell->textField())
                    return cell->textField()->text();
        }
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.selectable = true;
        if (TableView *table = tableOfCell(widget())) {
            const int row = table->rowForView(widget());
            // In a table that does not select on move, the current row counts as selected even
            // when isRowSelected says no.
            s.selected = table->isRowSelected(row) || (row >= 0 && row == table->currentRow() && !table->selectsOnMove());
            s.focusable = true;
            s.focused = table->hasFocus() && row == table->currentRow();
        } else if (CollectionView *grid = gridOfItem(widget())) {
            // The widget does not know its item, so the item is found by comparing views. Without
            // an index path it is neither selected nor focused.
            for (const auto &item : grid->visibleItems())
                if (item && item->isViewLoaded() && item->view() == widget()) {
                    const std::optional<IndexPath> path = grid->indexPathForItem(*item);
                    s.selected = path && grid->selectionIndexPaths().count(*path);
                    s.focusable = true;
                    s.focused = grid->hasFocus() && path && grid->currentIndexPath() == *path;
                }
        }
        return s;
    }
};

// Tells a screen reader whether the spinner is running, through the busy state. The static cast
// below holds because the factory makes this interface only for ProgressIndicator and classes
// derived from it.
class BusyAccessible : public QAccessibleWidget {
public:
    explicit BusyAccessible(QWidget *spinner) : QAccessibleWidget(spinner, QAccessible::ProgressBar) {}
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        auto *spinner = static_cast<ProgressIndicator *>(widget());
        s.busy = spinner->isAnimating();
        // A stopped spinner that draws nothing is not there to see.
        if (!spinner->isAnimating() && !spinner->isDisplayedWhenStopped())
            s.invisible = true;
        return s;
    }
};

// A label marked by setAccessibleAlert. Its text serves as the name unless an accessible name was
// set, and an empty one is reported as invisible.
class AlertLabelAccessible : public QAccessibleWidget {
public:
    explicit AlertLabelAccessible(QWidget *label) : QAccessibleWidget(label, QAccessible::AlertMessage) {}
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            if (auto *label = qobject_cast<QLabel *>(widget()))
                return label->text();
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        if (auto *label = qobject_cast<QLabel *>(widget()); label && label->text().isEmpty())
            s.invisible = true; // the line kept free for an error that is not there
        return s;
    }
};

// A checkable button that selects a page: a page tab, selected while checked; pressing it selects it.
class PageTabAccessible : public QAccessibleWidget {
public:
    explicit PageTabAccessible(QWidget *tab) : QAccessibleWidget(tab, QAccessible::PageTab) {}
    // The cast holds because the factory checks that a marked tab really is a QAbstractButton.
    QAbstractButton *button() const { return static_cast<QAbstractButton *>(widget()); }
    QString text(QAccessible::Text t) const override
    {
        QString value = QAccessibleWidget::text(t);
        // Falls back from the accessible name to the button's text and then to its tooltip, so a
        // tab that shows only an icon still has a name.
        if (t == QAccessible::Name && value.isEmpty())
            value = button()->text().isEmpty() ? button()->toolTip() : button()->text();
        return value;
    }
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.selectable = true;
        s.checkable = true;
        // Checked and selected both follow the button, so readers that look at either one agree.
        s.checked = button()->isChecked();
        s.selected = button()->isChecked();
        return s;
    }
    QStringList actionNames() const override
    {
        return QStringList{pressAction()} + QAccessibleWidget::actionNames();
    }
    void doAction(const QString &name) override
    {
        // click() acts like a press by the user: the button's signals fire, and a disabled button
        // does nothing.
        if (name == pressAction())
            button()->click();
        else
            QAccessibleWidget::doAction(name);
    }
};

// A window without a more particular role (a plain widget made a window, a popover's popup) is a frame.
class WindowAccessible : public QAccessibleWidget {
public:
    explicit WindowAccessible(QWidget *window) : QAccessibleWidget(window, QAccessible::Window) {}
    QString text(QAccessible::Text t) const override
    {
        QString value = QAccessibleWidget::text(t);
        // A window without a title would otherwise be announced without a name.
        if (t == QAccessible::Name && value.isEmpty())
            value = QGuiApplication::applicationDisplayName();
        return value;
    }
};

// The application: Qt's windows plus the popovers that are showing.
class ApplicationAccessible : public QAccessibleApplication {
public:
    // Looks through the top-level windows at each call, so a popover appears and disappears here
    // together with its visibility.
    static QList<QWidget *> popovers()
    {
        QList<QWidget *> shown;
        for (QWidget *window : QApplication::topLevelWidgets())
            if (window->property(AccessibleWindowProperty).toBool() && window->isVisible())
                shown.append(window);
        return shown;
    }
    int childCount() const override { return QAccessibleApplication::childCount() + int(popovers().size()); }
    QAccessibleInterface *child(int index) const override
    {
        // Qt's own children come first and the popovers are numbered after them: with 2 windows
        // and 1 popover, index 2 is popover 0. indexOfChild has to use the same numbering.
        const int own = QAccessibleApplication::childCount();
        if (index < own)
            return QAccessibleApplication::child(index);
        const QList<QWidget *> list = popovers();
        return index - own < list.size() ? QAccessible::queryAccessibleInterface(list.at(index - own)) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        const int own = QAccessibleApplication::indexOfChild(child);
        if (own >= 0 || !child)
            return own;
        const int popover = int(popovers().indexOf(qobject_cast<QWidget *>(child->object())));
        return popover < 0 ? -1 : QAccessibleApplication::childCount() + popover;
    }
    QAccessibleInterface *focusChild() const override
    {
        // An open popover takes precedence over the window that Qt would name as focused.
        if (QWidget *popup = QApplication::activePopupWidget(); popup && popup->property(AccessibleWindowProperty).toBool())
            return QAccessible::queryAccessibleInterface(popup);
        return QAccessibleApplication::focusChild();
    }
};

// Qt calls this with the widget's own class name first and then with those of its base classes,
// until an interface is returned. Null therefore means "no answer for this name", not "no
// interface". Qt takes over the object returned.
QAccessibleInterface *factory(const QString &className, QObject *object)
{
    if (object == qApp && className == QLatin1String("QApplication"))
        return new ApplicationAccessible;
    auto *widget = qobject_cast<QWidget *>(object);
    if (!widget)
        return nullptr;
    // Stands before the test for cells, so one of these lists placed inside another list stays a
    // list. A class derived from them arrives here under the base name.
    if (className == QLatin1String("platform::TableView") || className == QLatin1String("platform::CollectionView"))
        return new ListAccessible(widget);
    if (className == QLatin1String("platform::ProgressIndicator"))
        return new BusyAccessible(widget);
    if (className == QLatin1String("QLabel") && widget->property(AccessibleAlertProperty).toBool())
        return new AlertLabelAccessible(widget);
    // The marks are looked at on the first call only, under the widget's own class name, so they
    // win over the interface that Qt has for a base class such as a button.
    if (className == QLatin1String(widget->metaObject()->className())) {
        if (widget->property(PageTabProperty).toBool() && qobject_cast<QAbstractButton *>(widget))
            return new PageTabAccessible(widget);
        if (widget->property(PageTabListProperty).toBool())
            return new QAccessibleWidget(widget, QAccessible::PageTabList);
    }
    // The most particular class name comes first: a cell of any class is a list item.
    if (className == QLatin1String(widget->metaObject()->className()) && (tableOfCell(widget) || gridOfItem(widget)))
        return new ListItemAccessible(widget);
    // QWidget is the last widget class in the chain, so a window whose more particular class
    // already got an interface does not come this far.
    if (className == QLatin1String("QWidget") && widget->isWindow())
        return new WindowAccessible(widget);
    return nullptr;
}

// Belongs to the widget as a child object and is deleted with it. Whatever the handler captures
// must therefore stay valid as long as the widget lives.
class KeyPressFilter : public QObject {
public:
    KeyPressFilter(QWidget *widget, std::function<bool(QKeyEvent &)> handler)
        : QObject(widget), m_handler(std::move(handler))
    {
        widget->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The handler's result decides: true ends the event here, false passes it on to the
        // widget.
        if (watched == parent() && event->type() == QEvent::KeyPress && m_handler)
            return m_handler(*static_cast<QKeyEvent *>(event));
        return false;
    }

private:
    std::function<bool(QKeyEvent &)> m_handler;
};

} // namespace

// Of several handlers on one widget, the one added last is asked first, as Qt runs the newest
// event filter first. A null widget is ignored.
void onKeyPress(QWidget *widget, std::function<bool(QKeyEvent &)> handler)
{
    if (widget)
        new KeyPressFilter(widget, std::move(handler));
}

// Later calls do nothing. Interfaces that Qt made before the first call stay as they are, so this
// belongs early in the program's start.
void installAccessibility()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    QAccessible::installFactory(factory);
}

// The application interface reads this mark at each query, so it can be set at any time and no
// interface has to be dropped.
void setAccessibleWindow(QWidget *window)
{
    if (window)
        window->setProperty(AccessibleWindowProperty, true);
}

// Drops an interface made before the widget got its role, so that the next one asked for has it.
static void forgetInterface(QWidget *widget, QAccessible::Role role)
{
    if (!QAccessible::isActive())
        return;
    // The query makes an interface if there is none yet. The mark must be set by then, so that a
    // new one already has the right role and only an older one is removed.
    if (QAccessibleInterface *made = QAccessible::queryAccessibleInterface(widget); made && made->role() != role)
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
}

// Call this once for each tab: every call adds another connection, and each of them reports the
// same change.
void setAccessiblePageTabs(QWidget *list, const QList<QAbstractButton *> &tabs)
{
    if (list) {
        list->setProperty(PageTabListProperty, true);
        forgetInterface(list, QAccessible::PageTabList);
    }
    for (QAbstractButton *tab : tabs) {
        if (!tab)
            continue;
        tab->setProperty(PageTabProperty, true);
        forgetInterface(tab, QAccessible::PageTab);
        // A checked tab's new state reaches the screen reader.
        QObject::connect(tab, &QAbstractButton::toggled, tab, [tab] {
            // Asked at each toggle and not at the connection, since a screen reader can start
            // while the program runs.
            if (!QAccessible::isActive())
                return;
            // The flags say which states changed, not their new values, so they are true for a tab
            // that was just unchecked as well. The reader gets the new values from state().
            QAccessible::State changed;
            changed.checked = true;
            changed.selected = true;
            QAccessibleStateChangeEvent event(tab, changed);
            QAccessible::updateAccessibility(&event);
        });
    }
}

// Makes the Tab key visit the parts in the order given, while the widgets inside one part keep
// their order among themselves. The parts must already be in their window.
void setReadingOrder(const QList<QWidget *> &parts)
{
    QWidget *window = nullptr;
    // The window of the last part that is not null decides; parts in other windows are skipped
    // below.
    for (QWidget *part : parts)
        if (part)
            window = part->window();
    if (!window)
        return;
    // The chain is copied first, because setTabOrder relinks the very chain that this loop walks.
    // It is a ring, so the walk ends on coming back to the window.
    QList<QWidget *> chain;
    for (QWidget *w = window->nextInFocusChain(); w && w != window; w = w->nextInFocusChain())
        if (w->focusPolicy() != Qt::NoFocus)
            chain.append(w);
    QWidget *previous = nullptr;
    for (QWidget *part : parts) {
        if (!part || part->window() != window)
            continue;
        for (QWidget *w : std::as_const(chain)) {
            if (w != part && !part->isAncestorOf(w))
                continue;
            // previous carries over from one part to the next, which joins them. With parts A and
            // B and the chain b1, a1, a2, the calls are (a1, a2) and (a2, b1), giving a1, a2, b1.
            if (previous)
                QWidget::setTabOrder(previous, w);
            previous = w;
        }
    }
}

// Mark the label before its interface is first asked for, because an interface made earlier is not
// dropped here.
void setAccessibleAlert(QWidget *label)
{
    if (label)
        label->setProperty(AccessibleAlertProperty, true);
}

// Call this after the label's text has changed, since the text is read here. Nothing is sent while
// no screen reader is active.
void announceAlert(QWidget *label)
{
    if (!label || !QAccessible::isActive())
        return;
    // Sent for an empty text too, so that a reader learns that the error is gone. The alert itself
    // follows only when there is something to say.
    QAccessibleEvent changed(label, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&changed);
    if (auto *text = qobject_cast<QLabel *>(label); text && !text->text().isEmpty()) {
        QAccessibleEvent alert(label, QAccessible::Alert);
        QAccessible::updateAccessibility(&alert);
    }
}

} // namespace platform
