#pragma once

#include <functional>

#include <QList>

class QAbstractButton;
class QKeyEvent;
class QWidget;

namespace platform {

// The accessible interfaces of the platform's own widgets, for assistive technology (AT-SPI on this
// desktop): a table is a list whose rows are list items named after their text and carrying a selected
// state, a grid a list of its items, a spinner a named busy indicator, a label marked as an alert an alert,
// a plain top-level window a frame, and popovers (popup windows, which Qt leaves out) windows of the
// application. Installed once, on the main thread, before the first interface is asked for; the
// application object and every table and grid install it.
void installAccessibility();

// Makes a popup window one of the application's accessible windows while it shows.
void setAccessibleWindow(QWidget *window);

// Makes checkable buttons page tabs (selected while checked) and their container a page tab list.
void setAccessiblePageTabs(QWidget *list, const QList<QAbstractButton *> &tabs);

// Puts the focus chain of the parts' window in reading order: the controls inside each part, in their own order,
// part after part. Controls of the window outside the parts keep their places after them.
void setReadingOrder(const QList<QWidget *> &parts);

// Marks a label whose text is an error: reported as an alert, and its new text announced.
void setAccessibleAlert(QWidget *label);
// Announces a changed text of an alert label (also called for every text the label shows).
void announceAlert(QWidget *label);

// Sees the keys pressed in a widget before the widget does; a handler that returns true has used the key.
// The handler goes with the widget.
void onKeyPress(QWidget *widget, std::function<bool(QKeyEvent &)> handler);

} // namespace platform
