#pragma once

#include "platform/ui/ViewController.h"

#include <QAbstractScrollArea>
#include <QLabel>
#include <QMargins>
#include <QPointer>
#include <QSize>
#include <compare>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>


namespace platform {

class CollectionView;

struct IndexPath {
    int section = 0;
    int item = 0;
    auto operator<=>(const IndexPath &) const = default;
};

// One item of a grid: a view controller whose view is the item's tile.
class CollectionViewItem : public ViewController {
public:
    CollectionViewItem();
    ~CollectionViewItem() override;

    const QString &identifier() const { return m_reuseIdentifier; }
    CollectionView *collectionView() const;

    bool isSelected() const { return m_selected; }
    virtual void setSelected(bool selected) { m_selected = selected; }

    // Outlets set by the item's form.
    QLabel *imageView() const { return m_imageView; }
    void setImageView(QLabel *label) { m_imageView = label; }
    QLabel *textField() const { return m_textField; }
    void setTextField(QLabel *label) { m_textField = label; }

private:
    friend class CollectionView;
    QString m_reuseIdentifier;
    QPointer<CollectionView> m_collectionView;
    QPointer<QLabel> m_imageView;
    QPointer<QLabel> m_textField;
    bool m_selected = false;
};

class CollectionViewDataSource {
public:
    virtual ~CollectionViewDataSource();
    virtual int numberOfSectionsInCollectionView(CollectionView &collectionView);
    virtual int numberOfItemsInSection(CollectionView &collectionView, int section) = 0;
    // Usually collectionView.makeItemWithIdentifier(identifier, indexPath), filled.
    virtual std::shared_ptr<CollectionViewItem> itemForRepresentedObjectAtIndexPath(CollectionView &collectionView,
                                                                                    const IndexPath &indexPath) = 0;
};

class CollectionViewDelegate {
public:
    virtual ~CollectionViewDelegate();
    // Called for selections made by the user, not for selectItemsAtIndexPaths().
    virtual void didSelectItemsAtIndexPaths(CollectionView &collectionView, const std::set<IndexPath> &indexPaths);
    virtual void didDeselectItemsAtIndexPaths(CollectionView &collectionView, const std::set<IndexPath> &indexPaths);
};

// A grid of fixed-size items in sections, laid out in rows from the left. Virtualised like
// TableView: only the items in view (plus a row above and below) exist; items that leave the view
// go back to per-identifier reuse pools. Single selection. Main thread only.
class CollectionView : public QAbstractScrollArea {
    Q_OBJECT
    Q_PROPERTY(QSize itemSize READ itemSize WRITE setItemSize)
    Q_PROPERTY(int minimumInteritemSpacing READ minimumInteritemSpacing WRITE setMinimumInteritemSpacing)
    Q_PROPERTY(int minimumLineSpacing READ minimumLineSpacing WRITE setMinimumLineSpacing)
    Q_PROPERTY(QMargins sectionInset READ sectionInset WRITE setSectionInset)
    Q_PROPERTY(bool selectable READ isSelectable WRITE setSelectable)
public:
    using ItemFactory = std::function<std::shared_ptr<CollectionViewItem>()>;

    explicit CollectionView(QWidget *parent = nullptr);
    ~CollectionView() override;

    void setDataSource(std::weak_ptr<CollectionViewDataSource> dataSource);
    std::shared_ptr<CollectionViewDataSource> dataSource() const { return m_dataSource.lock(); }
    void setDelegate(std::weak_ptr<CollectionViewDelegate> delegate);
    std::shared_ptr<CollectionViewDelegate> delegate() const { return m_delegate.lock(); }

    QSize itemSize() const { return m_itemSize; }
    void setItemSize(const QSize &size);
    int minimumInteritemSpacing() const { return m_interitemSpacing; }
    void setMinimumInteritemSpacing(int spacing);
    int minimumLineSpacing() const { return m_lineSpacing; }
    void setMinimumLineSpacing(int spacing);
    QMargins sectionInset() const { return m_sectionInset; }
    void setSectionInset(const QMargins &inset);
    // Extra rows of items kept beyond each edge of the view.
    int overscan() const { return m_overscan; }
    void setOverscan(int rows);

    // The item class of an identifier (the class name by custom).
    void registerItemFactory(const QString &identifier, ItemFactory factory);
    // A pooled item of that identifier or a new one; throws platform::Exception
    // ("NSInternalInconsistencyException") when no item is registered for it.
    std::shared_ptr<CollectionViewItem> makeItemWithIdentifier(const QString &identifier, const IndexPath &indexPath);

    void reloadData();
    // Asks the data source again for these items, where they are in view.
    void reloadItemsAtIndexPaths(const std::set<IndexPath> &indexPaths);
    int numberOfSections() const { return int(m_sections.size()); }
    int numberOfItemsInSection(int section) const;

    bool isSelectable() const { return m_selectable; }
    void setSelectable(bool selectable) { m_selectable = selectable; }
    std::set<IndexPath> selectionIndexPaths() const { return m_selection; }
    // Programmatic selection: no delegate call. With single selection the last index path wins.
    void selectItemsAtIndexPaths(const std::set<IndexPath> &indexPaths);
    void deselectAll();

    std::shared_ptr<CollectionViewItem> itemAtIndexPath(const IndexPath &indexPath) const;
    std::optional<IndexPath> indexPathForItem(const CollectionViewItem &item) const;
    std::optional<IndexPath> indexPathForItemAtPoint(const QPoint &viewportPoint) const;
    // In viewport coordinates.
    QRect frameForItemAtIndexPath(const IndexPath &indexPath) const;
    std::vector<std::shared_ptr<CollectionViewItem>> visibleItems() const;
    void scrollToItemAtIndexPath(const IndexPath &indexPath);

    // The item the keyboard is on (the arrows move it; Return or Space acts on it as a click does).
    std::optional<IndexPath> currentIndexPath() const;
    void setCurrentIndexPath(const IndexPath &indexPath);

    int pooledItemCount() const;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    void click(const std::optional<IndexPath> &hit, bool again);
    void updateFocusRing();
    struct Section {
        int count = 0;
        int top = 0; // of the first row of items, in content coordinates
        int rows = 0;
    };

    bool validIndexPath(const IndexPath &indexPath) const;
    int columnsForWidth(int width) const;
    QRect contentFrame(const IndexPath &indexPath) const;
    void computeLayout();
    void relayout();
    void layoutItems();
    void resetItems();
    void realise(const IndexPath &indexPath);
    void place(const IndexPath &indexPath, CollectionViewItem &item);
    void recycle(const std::shared_ptr<CollectionViewItem> &item);
    void trimPools();
    void applySelection(const std::set<IndexPath> &selection);

    std::weak_ptr<CollectionViewDataSource> m_dataSource;
    std::weak_ptr<CollectionViewDelegate> m_delegate;
    QSize m_itemSize{100, 100};
    int m_interitemSpacing = 10;
    int m_lineSpacing = 10;
    QMargins m_sectionInset{10, 10, 10, 10};
    int m_overscan = 1;
    int m_columns = 1;
    int m_contentHeight = 0;
    std::vector<Section> m_sections;
    std::map<IndexPath, std::shared_ptr<CollectionViewItem>> m_live;
    std::unordered_map<QString, std::vector<std::shared_ptr<CollectionViewItem>>> m_pools;
    std::unordered_map<QString, ItemFactory> m_factories;
    std::vector<std::shared_ptr<CollectionViewItem>> m_released; // let go on the next turn of the loop
    std::set<IndexPath> m_selection;
    bool m_selectable = true;
    std::optional<IndexPath> m_current;
    QPointer<QWidget> m_focusRing;
    bool m_inLayout = false;
    bool m_layoutAgain = false;
    bool m_reloadPending = false;
};

} // namespace platform
