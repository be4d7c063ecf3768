#include "Controllers/QVLoginViewController.h"

#include "ui_QVLoginViewController.h"

#include "API/Entities/QVJsonConversion.h"
#include "API/Entities/QVThrottleManager.h"
#include "API/Entities/QVUser.h"
#include "API/Entities/QVUserModel.h"
#include "Cells/QVCompanyCellView.h"
#include "Models/Devices/QVDevicesModel.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/Appearance.h"
#include "platform/ui/Application.h"
#include "platform/ui/Storyboard.h"

#include <QCoreApplication>
#include <QFont>
#include <QKeyEvent>
#include <algorithm>

// The window scene "loginWindow" of the same storyboard names "loginViewController" as its
// content, so the two strings have to stay equal.
QV_STORYBOARD_SCENE("QVLogin", "loginViewController", QVLoginViewController);

namespace {

// Upper limit for the height of the result box, not for the number of results: sizeResultBox uses
// it and the table still holds all rows.
constexpr int kMaxVisibleRows = 5;
constexpr int kBoxPadding = 3;   // inside the box, around the table



} // namespace

QVLoginViewController::QVLoginViewController() = default;

// Defined here and not in the header, because destroying the unique_ptr m_ui needs the complete Ui
// class, which the header only forward-declares.
QVLoginViewController::~QVLoginViewController() = default;

void QVLoginViewController::loadView()
{
    m_ui = std::make_unique<Ui::QVLoginViewController>();
    loadViewFromForm(*m_ui);

    textFieldTitle = m_ui->textFieldTitle;
    textfieldSelectSchool = m_ui->textfieldSelectSchool;
    boxTableView = m_ui->boxTableView;
    tableView = m_ui->tableView;
    textFieldUsername = m_ui->textFieldUsername;
    textFieldPassword = m_ui->textFieldPassword;
    textFieldError = m_ui->textFieldError;
    buttonSignIn = m_ui->buttonSignIn;
    buttonQuit = m_ui->buttonQuit;

    platform::Appearance::applyLightLook(view());

    QFont heading = textFieldTitle->font();
    heading.setPointSizeF(heading.pointSizeF() * 1.6);
    heading.setWeight(QFont::DemiBold);
    textFieldTitle->setFont(heading);
    // One line is always kept for the error, so that the form does not jump when one shows.
    textFieldError->setMinimumHeight(textFieldError->fontMetrics().lineSpacing());

    // The box sits right under the school field and pushes the fields below down while it shows.
    boxTableView->setAttribute(Qt::WA_StyledBackground);
    boxTableView->layout()->setContentsMargins(kBoxPadding, kBoxPadding, kBoxPadding, kBoxPadding);
    boxTableView->hide();
    tableView->viewport()->setCursor(Qt::PointingHandCursor);
    // The arrows move through the results; Return or Space (or a click) chooses one.
    tableView->setSelectsOnMove(false);
    platform::setAccessibleAlert(textFieldError);
    tableView->registerViewFactory(QVCompanyCellView::identifier, [] { return new QVCompanyCellView; });
}

void QVLoginViewController::viewDidLoad()
{
    ViewController::viewDidLoad();

    textFieldTitle->setText(platform::localized(QStringLiteral("title")));
    textfieldSelectSchool->setPlaceholderText(platform::localized(QStringLiteral("select.school")));
    textFieldUsername->setPlaceholderText(platform::localized(QStringLiteral("username")));
    textFieldPassword->setPlaceholderText(platform::localized(QStringLiteral("password")));
    buttonSignIn->setText(platform::localized(QStringLiteral("signin")));
    buttonQuit->setText(platform::localized(QStringLiteral("quit")));
    // Fields are named after what their placeholder asks for.
    textfieldSelectSchool->setAccessibleName(textfieldSelectSchool->placeholderText());
    textFieldUsername->setAccessibleName(textFieldUsername->placeholderText());
    textFieldPassword->setAccessibleName(textFieldPassword->placeholderText());
    tableView->setAccessibleName(textfieldSelectSchool->placeholderText());
    view()->window()->setWindowTitle(textFieldTitle->text());

    textfieldSelectSchool->setFocus(Qt::OtherFocusReason);

    // The key-view loop; the results come right after the school field while they show, quit last.
    QWidget::setTabOrder(textfieldSelectSchool, tableView);
    QWidget::setTabOrder(tableView, textFieldUsername);
    QWidget::setTabOrder(textFieldUsername, textFieldPassword);
    QWidget::setTabOrder(textFieldPassword, buttonSignIn);
    QWidget::setTabOrder(buttonSignIn, buttonQuit);

    // Down or Up in the school field goes into the results.
    platform::onKeyPress(textfieldSelectSchool, [this](QKeyEvent &event) {
        if ((event.key() != Qt::Key_Down && event.key() != Qt::Key_Up) || !boxTableView->isVisible() ||
            tableView->numberOfRows() == 0)
            return false;
        tableView->setFocus(Qt::TabFocusReason);
        const int current = tableView->currentRow();
        tableView->moveToRow(current >= 0 ? current : (event.key() == Qt::Key_Down ? 0 : tableView->numberOfRows() - 1));
        return true;
    });
    // Escape in the results goes back to the school field.
    platform::onKeyPress(tableView, [this](QKeyEvent &event) {
        if (event.key() != Qt::Key_Escape)
            return false;
        textfieldSelectSchool->setFocus(Qt::OtherFocusReason);
        return true;
    });

    auto self = sharedAs<QVLoginViewController>();
    tableView->setDelegate(self);
    tableView->setDataSource(self);
    // Only edits by the user count: a text set by the program starts no search.
    QObject::connect(textfieldSelectSchool, &QLineEdit::textEdited, view(), [this] { controlTextDidChange(); });
    QObject::connect(buttonSignIn, &QPushButton::clicked, view(), [this] { buttonSignInPress(); });
    // Return in the password field signs in, as the sign-in button does.
    QObject::connect(textFieldPassword, &QLineEdit::returnPressed, view(), [this] { buttonSignInPress(); });
    QObject::connect(buttonQuit, &QPushButton::clicked, view(), [this] { buttonQuitPress(); });

    std::weak_ptr<QVLoginViewController> weak = self;
    m_defaultsObserver = platform::ScopedObserver(
        platform::UserDefaultsDidChangeNotification, [weak](const platform::Notification &notification) {
            // Writes off the main thread post there; the form is looked at on the main thread only.
            if (!platform::dispatch::isMainThread()) {
                platform::dispatch::asyncMain([weak, notification] {
                    if (auto form = weak.lock())
                        form->configurationDidChange(notification);
                });
                return;
            }
            if (auto form = weak.lock())
                form->configurationDidChange(notification);
        });

    setErrorText(QString(QLatin1String("")));

    m_userDefaultsHelper = std::make_unique<QVUserDefaultsHelper>();
    m_currentDeviceHelper = std::make_unique<QVCurrentDeviceHelper>();
}

// --- School search -------------------------------------------------------------------------------

void QVLoginViewController::controlTextDidChange()
{
    // The block holds a strong reference, so the form stays alive while a search is waiting. The
    // identifier is shared by all forms of the process, so they share one throttle as well.
    auto self = sharedAs<QVLoginViewController>();
    QVThrottleManager::runBlock([self] { self->runSearch(); }, searchIdentifier, searchThrottle);
}

void QVLoginViewController::runSearch()
{
    // The throttled call can come after the view is destroyed; the QPointer is null then and there
    // is no text to search for.
    if (!textfieldSelectSchool)
        return;
    auto self = sharedAs<QVLoginViewController>();
    // The text is read when the search starts and not when the key was pressed, so the search uses
    // what the field holds by then.
    QVCompanyModel::getInstance()->getCompaniesWithFilter(
        textfieldSelectSchool->text(),
        [self](bool success, std::optional<QVCompanyList> companies) { self->searchDidFinish(success, companies); });
}

void QVLoginViewController::searchDidFinish(bool success, const std::optional<QVCompanyList> &companies)
{
    // Keeps two cases apart: a failed search leaves no list, while a success without a list
    // becomes an empty one. Both give the table zero rows and hide the box.
    m_schools = success ? companies : std::nullopt;
    if (success && !m_schools)
        m_schools = QVCompanyList();
    setErrorText(success ? QString(QLatin1String("")) : platform::localized(QStringLiteral("school.no.results")));
    const bool hasResult = m_schools && !m_schools->isEmpty();
    // A row selected in an earlier result would stand for another school now, and could not be chosen
    // again with a click.
    tableView->deselectAll();
    // Has to follow the change of m_schools, as the table takes its row count and names from it.
    // sizeResultBox comes later still, because it asks the table for the number of rows.
    tableView->reloadData();
    tableView->scrollRowToVisible(0);
    if (hasResult)
        sizeResultBox();
    boxTableView->setVisible(hasResult);
}

void QVLoginViewController::sizeResultBox()
{
    // Room for every row up to a few; more scroll.
    boxTableView->ensurePolished();
    tableView->ensurePolished();
    // Style sheet borders take effect at polishing, so frame widths are read only after it. Two
    // schools give two rows and twelve give five. The chrome adds the 3 pixel padding above and
    // below, 6 in all, plus both frames' top and bottom edges.
    const int rows = std::clamp(tableView->numberOfRows(), 1, kMaxVisibleRows);
    const QMargins margins = boxTableView->layout()->contentsMargins();
    const int chrome = 2 * boxTableView->frameWidth() + margins.top() + margins.bottom() + 2 * tableView->frameWidth();
    boxTableView->setFixedHeight(rows * tableView->rowHeight() + chrome);
}

// --- Result table --------------------------------------------------------------------------------

int QVLoginViewController::numberOfRowsInTableView(platform::TableView &)
{
    // The size is narrowed to int, the type the table uses for row numbers.
    return m_schools ? int(m_schools->size()) : 0;
}

QWidget *QVLoginViewController::viewForRow(platform::TableView &table, int row)
{
    QWidget *view = table.makeViewWithIdentifier(QVCompanyCellView::identifier, this);
    auto *cell = qobject_cast<platform::TableCellView *>(view);
    // The cast gives null both for a missing view and for one of another type. Deleting null does
    // nothing, so both cases end with a new cell.
    if (!cell) {
        delete view;
        cell = new QVCompanyCellView;
    }
    // The row is checked against the current list before it is used as an index; a row outside it
    // gets a cell whose text is not set here.
    if (m_schools && row >= 0 && row < m_schools->size() && cell->textField())
        cell->textField()->setText(QVJson::displayText(m_schools->at(row)->name()));
    return cell;
}

void QVLoginViewController::tableViewSelectionDidChange(platform::TableView &table)
{
    const int row = table.selectedRow();
    if (row < 0 || !m_schools || row >= m_schools->size())
        return;
    m_selectedCompany = m_schools->at(row);
    textfieldSelectSchool->setText(QVJson::displayText(m_selectedCompany->name()));
    const bool fromResults = table.hasFocus();
    boxTableView->hide();
    if (fromResults) // chosen with the keyboard: on to the next field
        textFieldUsername->setFocus(Qt::TabFocusReason);
}

// --- Sign-in -------------------------------------------------------------------------------------

void QVLoginViewController::buttonSignInPress()
{
    // The checks stop at the first empty field, so one message shows at a time: with all three
    // empty it is the one about the school.
    if (textfieldSelectSchool->text().isEmpty()) {
        setErrorText(platform::localized(QStringLiteral("error.select.school")));
        return;
    }
    if (textFieldUsername->text().isEmpty()) {
        setErrorText(platform::localized(QStringLiteral("error.enter.username")));
        return;
    }
    if (textFieldPassword->text().isEmpty()) {
        setErrorText(platform::localized(QStringLiteral("error.enter.password")));
        return;
    }
    // The reply holds a strong reference, so the form lives at least until signInDidFinish has
    // run.
    auto self = sharedAs<QVLoginViewController>();
    QVUserModel().authenticateWithCompany(
        m_selectedCompany, textFieldUsername->text(), textFieldPassword->text(),
        [self](std::optional<QVariantMap> response, std::shared_ptr<QVSession> session) {
            self->signInDidFinish(response, session);
        });
}

void QVLoginViewController::signInDidFinish(const std::optional<QVariantMap> &response,
                                            const std::shared_ptr<QVSession> &session)
{
    // A missing response gives the general error, while a response without a session gives the
    // login error.
    if (!response) {
        setErrorText(platform::localized(QStringLiteral("error.general")));
        return;
    }
    if (!session) {
        setErrorText(platform::localized(QStringLiteral("error.login")));
        return;
    }
    // Stored before the device check has passed; devicesDidFinish resets the defaults when this
    // device is not in the list.
    m_userDefaultsHelper->setDefaultsWithDict(*response);
    // A session without a user is stored as not being a teacher.
    m_userDefaultsHelper->setIsTeacher(session->user() && session->user()->isTeacher());
    auto self = sharedAs<QVLoginViewController>();
    QVDevicesModel().getDevicesWithBlock([self](bool success, const std::optional<QVDeviceList> &devices) {
        self->devicesDidFinish(success, devices);
    });
}

void QVLoginViewController::devicesDidFinish(bool success, const std::optional<QVDeviceList> &devices)
{
    if (!success) {
        setErrorText(platform::localized(QStringLiteral("error.general")));
        return;
    }
    // A successful reply without a list is treated as an empty list.
    if (m_currentDeviceHelper->isDeviceEnrolled(devices.value_or(QVDeviceList()))) {
        closeWindow();
        return;
    }
    setErrorText(platform::localized(QStringLiteral("error.not.owned")));
    // Undoes what signInDidFinish stored, so a refused device does not keep the account's
    // settings.
    m_userDefaultsHelper->resetUserDefaults();
}

void QVLoginViewController::configurationDidChange(const platform::Notification &)
{
    if (m_userDefaultsHelper && m_userDefaultsHelper->isSessionValid())
        closeWindow();
}

void QVLoginViewController::buttonQuitPress()
{
    // Falls back to Qt's own quit when there is no platform application object.
    if (platform::Application *application = platform::Application::shared())
        application->terminate();
    else
        QCoreApplication::quit();
}

void QVLoginViewController::setErrorText(const QString &text)
{
    if (!textFieldError)
        return;
    const bool changed = textFieldError->text() != text;
    textFieldError->setText(text);
    if (changed)
        platform::announceAlert(textFieldError);
}

void QVLoginViewController::closeWindow()
{
    if (!isViewLoaded())
        return;
    // Both devicesDidFinish and configurationDidChange can ask for the close, so a window already
    // closed is left alone.
    if (QWidget *window = view()->window(); window && window->isVisible())
        window->close();
}
