#pragma once

#include <QAbstractScrollArea>
#include <QLabel>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>


namespace platform {

class TableView;

inline constexpr const char *TableViewSelectionDidChangeNotification = "NSTableViewSelectionDidChangeNotification";

// The reuse identifier of a view (cells, row views). Widgets without one are not reused.
QString viewIdentifier(const QWidget *view);
void setViewIdentifier(QWidget *view, const QString &identifier);

// A convenience cell: an identifier and optional text field and image view outlets.
class TableCellView : public QWidget {
    Q_OBJECT
public:
    explicit TableCellView(QWidget *parent = nullptr);
    QString identifier() const { return viewIdentifier(this); }
    void setIdentifier(const QString &identifier) { setViewIdentifier(this, identifier); }
    QLabel *textField() const { return m_textField; }
    void setTextField(QLabel *label) { m_textField = label; }
    QLabel *imageView() const { return m_imageView; }
    void setImageView(QLabel *label) { m_imageView = label; }

private:
    QPointer<QLabel> m_textField;
    QPointer<QLabel> m_imageView;
};

// The background of one row, behind its cell: draws the selection.
class TableRowView : public QWidget {
    Q_OBJECT
public:
    explicit TableRowView(QWidget *parent = nullptr);
    bool isSelected() const { return m_selected; }
    virtual void setSelected(bool selected);
    // Emphasized selection uses the highlight colour, otherwise a quiet grey.
    bool isEmphasized() const { return m_emphasized; }
    virtual void setEmphasized(bool emphasized);
    // Drawn with a ring while the keyboard is on its row in a table that has the focus.
    bool showsFocus() const { return m_showsFocus; }
    void setShowsFocus(bool shows);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_selected = false;
    bool m_emphasized = true;
    bool m_showsFocus = false;
};

class TableViewDataSource {
public:
    virtual ~TableViewDataSource();
    virtual int numberOfRowsInTableView(TableView &tableView) = 0;
};

class TableViewDelegate {
public:
    virtual ~TableViewDelegate();
    // The cell of a row, usually from tableView.makeViewWithIdentifier(); the table takes it over.
    virtual QWidget *viewForRow(TableView &tableView, int row);
    // A negative height means the table's rowHeight().
    virtual int heightOfRow(TableView &tableView, int row);
    // A row view of the delegate's own, or nullptr for the table's default one.
    virtual TableRowView *rowViewForRow(TableView &tableView, int row);
    virtual void tableViewSelectionDidChange(TableView &tableView);
};

// A view-based table of one column. Virtualised: only the rows in view (plus a few above and
// below) have widgets; rows that leave the view give their cells back to per-identifier reuse
// pools, from which makeViewWithIdentifier() hands them out again. Main thread only.
class TableView : public QAbstractScrollArea {
    Q_OBJECT
    Q_PROPERTY(int rowHeight READ rowHeight WRITE setRowHeight)
    Q_PROPERTY(bool allowsMultipleSelection READ allowsMultipleSelection WRITE setAllowsMultipleSelection)
    Q_PROPERTY(bool allowsEmptySelection READ allowsEmptySelection WRITE setAllowsEmptySelection)
public:
    using ViewFactory = std::function<QWidget *()>;

    explicit TableView(QWidget *parent = nullptr);
    ~TableView() override;

    // Held weakly.
    void setDataSource(std::weak_ptr<TableViewDataSource> dataSource);
    std::shared_ptr<TableViewDataSource> dataSource() const { return m_dataSource.lock(); }
    void setDelegate(std::weak_ptr<TableViewDelegate> delegate);
    std::shared_ptr<TableViewDelegate> delegate() const { return m_delegate.lock(); }

    // The height of rows the delegate gives none for (by default 24).
    int rowHeight() const { return m_rowHeight; }
    void setRowHeight(int height);
    // Rows kept beyond each edge of the view.
    int overscan() const { return m_overscan; }
    void setOverscan(int rows);

    // Asks the data source for the number of rows and the delegate for the heights, and refills
    // the rows in view. Selected rows past the new end are deselected.
    void reloadData();
    int numberOfRows() const { return m_rowCount; }

    // A cell from the reuse pool of that identifier, else one made by the factory registered for
    // it, else nullptr (the delegate then makes one and sets its identifier). The owner is the
    // caller; it is not used by the table.
    QWidget *makeViewWithIdentifier(const QString &identifier, const void *owner = nullptr);
    void registerViewFactory(const QString &identifier, ViewFactory factory);

    // The cell of a row that has widgets; with makeIfNecessary, a row outside the view gets its
    // widgets made until the next layout pass.
    QWidget *viewAtColumn(int column, int row, bool makeIfNecessary);
    TableRowView *rowViewAtRow(int row, bool makeIfNecessary);
    // The row whose cell or row view holds the widget, or -1.
    int rowForView(const QWidget *view) const;
    // In viewport coordinates.
    int rowAtPoint(const QPoint &point) const;
    QRect rectOfRow(int row) const;

    // Selection (single unless multiple selection is allowed). Every change posts
    // TableViewSelectionDidChangeNotification (object: this table) and tells the delegate.
    int selectedRow() const;
    std::set<int> selectedRowIndexes() const { return m_selection; }
    bool isRowSelected(int row) const { return m_selection.count(row) > 0; }
    void selectRowIndexes(const std::set<int> &indexes, bool byExtendingSelection);
    void deselectRow(int row);
    void deselectAll();
    bool allowsMultipleSelection() const { return m_allowsMultipleSelection; }
    void setAllowsMultipleSelection(bool allows) { m_allowsMultipleSelection = allows; }
    bool allowsEmptySelection() const { return m_allowsEmptySelection; }
    void setAllowsEmptySelection(bool allows) { m_allowsEmptySelection = allows; }

    void scrollRowToVisible(int row);

    // The row the keyboard is on: the selected row, or, where moving does not select, the row that the
    // arrows have reached (Return or Space then selects it). -1 for none.
    int currentRow() const;
    // By default the arrows select the row they reach; without, they only move to it.
    bool selectsOnMove() const { return m_selectsOnMove; }
    void setSelectsOnMove(bool selects);
    // Moves the keyboard to a row (as the arrows do) and scrolls it into view.
    void moveToRow(int row);

    // Rows that currently have widgets, and the number of cells made or pooled (for tests).
    std::vector<int> rowsWithViews() const;
    int pooledViewCount() const;

signals:
    void selectionDidChange();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    struct LiveRow {
        QPointer<TableRowView> rowView;
        QPointer<QWidget> cell;
        bool defaultRowView = true;
    };

    int rowTop(int row) const;
    int rowHeightAt(int row) const;
    int rowAtContentY(int y) const;
    int contentHeight() const;
    void updateScrollRange();
    void layoutRows();
    bool resetRows(); // true when the selection had to shrink
    LiveRow *realise(int row);
    // The live row, realised and placed when asked to; nothing for a row out of range.
    LiveRow *liveRow(int row, bool makeIfNecessary);
    void place(int row, LiveRow &live);
    void recycle(LiveRow &live);
    void recycleView(QWidget *view);
    void adopt(QWidget *view);
    void trimPools();
    void setSelection(std::set<int> selection);
    void notifySelectionChanged();
    void updateRowLook(int row);
    void orderFocusChain();
    int keyboardRow() const;
    void announceRow(int row, bool focus);

    std::weak_ptr<TableViewDataSource> m_dataSource;
    std::weak_ptr<TableViewDelegate> m_delegate;
    int m_rowHeight = 24;
    int m_overscan = 2;
    int m_rowCount = 0;
    std::vector<int> m_offsets; // row tops and the end; empty while every row has the default height
    std::map<int, LiveRow> m_live;
    std::unordered_map<QString, std::vector<QPointer<QWidget>>> m_pools;
    std::vector<QPointer<TableRowView>> m_rowViewPool;
    std::unordered_map<QString, ViewFactory> m_factories;
    std::set<int> m_selection;
    int m_lastSelected = -1;
    bool m_allowsMultipleSelection = false;
    bool m_allowsEmptySelection = true;
    bool m_selectsOnMove = true;
    int m_currentRow = -1;
    bool m_inLayout = false;
    bool m_layoutAgain = false;
    bool m_reloadPending = false;
    bool m_holdingFocus = false;
};

} // namespace platform
