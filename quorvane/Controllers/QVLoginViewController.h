#pragma once

#include "API/Entities/QVCompanyModel.h"
#include "API/Entities/QVDevice.h"
#include "API/Entities/QVSession.h"
#include "Helpers/QVCurrentDeviceHelper.h"
#include "Helpers/QVUserDefaultsHelper.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/TableView.h"
#include "platform/ui/ViewController.h"

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVariantMap>
#include <memory>
#include <optional>

namespace Ui {
class QVLoginViewController;
}

// The sign-in form, content of the login window (storyboard "QVLogin"): the school search with its result
// table, user name, password, one error line, sign-in and quit. It closes its window as soon as the session
// test passes. Main thread only.
class QVLoginViewController : public platform::ViewController,
                              public platform::TableViewDataSource,
                              public platform::TableViewDelegate {
public:
    // The debounce of the school search; one identifier for the whole process, shared by every form.
    static inline const QString searchIdentifier = QStringLiteral("com.quorvane.login");
    static constexpr double searchThrottle = 0.3;

    QVLoginViewController();
    ~QVLoginViewController() override;

    void loadView() override;
    void viewDidLoad() override;

    // Each user edit of the school field: the search runs once the field has been quiet for the delay.
    void controlTextDidChange();

    int numberOfRowsInTableView(platform::TableView &tableView) override;
    QWidget *viewForRow(platform::TableView &tableView, int row) override;
    void tableViewSelectionDidChange(platform::TableView &tableView) override;

    void buttonSignInPress();
    void buttonQuitPress();

    // Every user-defaults change: the window closes when the session test passes.
    void configurationDidChange(const platform::Notification &notification);

    // The result of the latest search reply, in reply order; nothing after a failed search.
    const std::optional<QVCompanyList> &schools() const { return m_schools; }

    // Outlets (widgets of the form, owned by the view).
    QPointer<QLabel> textFieldTitle;
    QPointer<QLineEdit> textfieldSelectSchool;
    QPointer<QFrame> boxTableView;
    QPointer<platform::TableView> tableView;
    QPointer<QLineEdit> textFieldUsername;
    QPointer<QLineEdit> textFieldPassword;
    QPointer<QLabel> textFieldError;
    QPointer<QPushButton> buttonSignIn;
    QPointer<QPushButton> buttonQuit;

private:
    void runSearch();
    void searchDidFinish(bool success, const std::optional<QVCompanyList> &companies);
    void signInDidFinish(const std::optional<QVariantMap> &response, const std::shared_ptr<QVSession> &session);
    void devicesDidFinish(bool success, const std::optional<QVDeviceList> &devices);
    void setErrorText(const QString &text);
    void closeWindow();
    void sizeResultBox();

    std::unique_ptr<Ui::QVLoginViewController> m_ui;
    std::optional<QVCompanyList> m_schools;
    std::shared_ptr<QVCompany> m_selectedCompany;
    std::unique_ptr<QVUserDefaultsHelper> m_userDefaultsHelper;
    std::unique_ptr<QVCurrentDeviceHelper> m_currentDeviceHelper;
    platform::ScopedObserver m_defaultsObserver;
};
