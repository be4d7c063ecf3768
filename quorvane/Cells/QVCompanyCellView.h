#pragma once

#include "platform/ui/TableView.h"

#include <QLabel>

// A label that keeps its whole text but draws it cut short with an ellipsis when it does not fit.
class QVElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit QVElidedLabel(QWidget *parent = nullptr);

    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
};

// The cell "CompanyCell" of the login form's result table: one school's name on one line.
class QVCompanyCellView : public platform::TableCellView {
    Q_OBJECT
public:
    static inline const QString identifier = QStringLiteral("CompanyCell");

    explicit QVCompanyCellView(QWidget *parent = nullptr);
};
