#pragma once

#include <QAction>
#include <QLineEdit>

namespace platform {

// A search field: a line edit with a clear button that reports every change of its text made by the
// user (typing, deleting, pasting, the clear button) with textDidChange, and the end of a search with
// searchDidEnd when the user clears it with its clear button or presses Escape. Texts set by the program
// report nothing. Main thread only.
class SearchField : public QLineEdit {
    Q_OBJECT
public:
    explicit SearchField(QWidget *parent = nullptr);

    // The name that assistive technology reads for the field's magnifier icon.
    void setIconName(const QString &name);

signals:
    void textDidChange(const QString &text);
    void searchDidEnd();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void clearByUser();

    QAction *m_searchIcon = nullptr;
};

} // namespace platform
