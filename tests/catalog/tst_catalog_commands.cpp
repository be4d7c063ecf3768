// The catalog list's rows and commands, embedded as the main view embeds it, against the stand-in server in this
// process, a fixture Applications folder and the helper service appquell on the private system-like bus: how
// each row is filled and drawn, the row button for every segment, status and kind, the command results, the
// download and deletion of documents, the selection, and the removal of an application through the helper.
// Alerts are answered through the alert responder; the poll timers run on the manual timer clock.

#include "CatalogTestEnvironment.h"

#include "Controllers/QVMediaDetailsPresenter.h"
#include "Controllers/QVMediaDetailsViewController.h"
#include "Helpers/QVAlertHelper.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Timer.h"
#include "platform/system/Workspace.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Color.h"
#include "platform/ui/FlatButton.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

using devserver::DevServer;
using devserver::Fault;
using platform::Timer;
using namespace catalogtest;

namespace {

// Expected texts are looked up by key through platform::localized instead of being spelled out, so
// a check compares which key the list shows and not one particular wording.
QString text(const char *key)
{
    return platform::localized(QString::fromLatin1(key));
}

// Every "%@" in the looked-up text becomes the name. With "remove.item" and "Calculator Pro" this
// gives the question the removal alert must show. If a text has no "%@", the name is dropped
// silently and a comparison no longer proves which item was meant.
QString formatted(const char *key, const QString &name)
{
    return text(key).replace(QStringLiteral("%@"), name);
}

// The title colour expected of a button that is not red. The divisions are in floating point on
// purpose, as 122 / 255 in integers would be 0. The tests compare it for equality with the
// button's colour, so a slightly different blue fails.
const QColor kBlue = platform::colorWithRed(0.0, 122.0 / 255.0, 1.0, 1.0);
const QString kAppsPath = QStringLiteral("selfservice/catalog/*/apps");
const QString kProfilesPath = QStringLiteral("selfservice/profile/*");
const QString kDocumentsPath = QStringLiteral("selfservice/catalog/*/documents");

// Segments 0, 1 and 2 are the applications, profiles and documents. Every other number would fall
// through to the documents path, so callers must keep to 0..2; the numbers 3 and 5 used further
// down never come here.
QString pathOf(int segment)
{
    return segment == 0 ? kAppsPath : segment == 1 ? kProfilesPath : kDocumentsPath;
}

// An alert as the responder saw it, with the state of the world at that moment.
struct SeenAlert {
    // The responder fills the fields from here to hasIcon by position, so their order must match
    // its initialiser; two swapped strings would still compile.
    QString windowTitle;
    QString message;
    QString informative;
    QStringList buttons;
    bool hasIcon = false;
    // Stays -1 when the test watches no record, which cannot be mistaken for one of the statuses 0
    // to 5 that the tests use.
    qint64 statusThen = -1;
    // The number of commands the server held when the alert came up. A 0 here with a command
    // arriving later proves that the alert came first.
    int commandsThen = 0;
};

// The demo catalog's items that the tests use.
constexpr qint64 kCalculator = 42; // "Calculator Pro", com.quorvane.demo.calculator, education
constexpr qint64 kAtlas = 43;      // "World Atlas", com.quorvane.demo.atlas
constexpr qint64 kWifi = 7;        // "School Wi-Fi", installed
constexpr qint64 kWebFilter = 8;   // "Web Filter"
constexpr qint64 kPrinters = 9;    // "Printer Setup"
constexpr qint64 kYearPlan = 301;  // "Year Plan 2024", documents/year-plan.pdf
// The name under which the year plan is saved: its title with underscores for the spaces, and the
// extension of the served file. Tests that need the document to be present create a file of this
// name, so it must follow the naming used by the download.
const QString kYearPlanFile = QStringLiteral("Year_Plan_2024.pdf");

// A host that presents the details itself, as the main view does.
class PresentingHost : public SceneHost, public QVMediaDetailsPresenter {
public:
    // Each call is appended, repeats included, so a test can tell that a second selection of the
    // same row opened nothing, and in which order the details were opened.
    void openMediaDetails(const std::shared_ptr<QVApp> &app) override { opened.push_back(app); }
    std::vector<std::shared_ptr<QVApp>> opened;
};

// Serves one file over loopback in two halves: the headers and the first half at once, the rest when released,
// so that a download is seen between its first progress report and its end.
class HalfwayServer {
public:
    // Made for a single download: the request buffer and the sent flag are shared by all
    // connections, so after the first answer a further connection is counted but gets no reply.
    // The handlers capture this, so the object has to stay in place while events are processed.
    explicit HalfwayServer(QByteArray body) : m_body(std::move(body))
    {
        // Port 0 lets the system choose a free port. url() asks the server for the chosen one, so
        // nothing is hard-coded and test processes can run side by side.
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            // One newConnection signal may stand for several waiting connections, so the queue is
            // emptied here.
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                ++m_connections;
                m_socket = socket;
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    m_request += socket->readAll();
                    // The request can arrive in pieces. Nothing is answered until the blank line
                    // that ends the headers is in, and the flag keeps later data from sending the
                    // head a second time.
                    if (!m_request.contains("\r\n\r\n") || m_sentHead)
                        return;
                    m_sentHead = true;
                    // The length announced is that of the whole body, so after the first half the
                    // client knows that more is to come and keeps the download open. For the
                    // 262144 bytes of the download test, 131072 follow at once and 131072 on
                    // release().
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\nContent-Length: " +
                                  QByteArray::number(m_body.size()) + "\r\nConnection: close\r\n\r\n");
                    socket->write(m_body.left(m_body.size() / 2));
                    socket->flush();
                });
            }
        });
    }
    // The last part of the path is chosen by the test because its extension matters: it decides
    // the folder and the extension of the saved file.
    QUrl url(const QString &name) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1/files/%2").arg(m_server.serverPort()).arg(name));
    }
    int connections() const { return m_connections; }
    // Sends what the first half left out. Both cuts use size / 2, so an odd body is still
    // complete: of 5 bytes, 2 go first and 3 here. disconnectFromHost lets the pending bytes go
    // out before it closes.
    void release()
    {
        // Does nothing when no client has connected yet, or when the socket has been deleted
        // since, which turns the QPointer null.
        if (!m_socket)
            return;
        m_socket->write(m_body.mid(m_body.size() / 2));
        m_socket->flush();
        m_socket->disconnectFromHost();
    }

private:
    QTcpServer m_server;
    QByteArray m_body;
    QByteArray m_request;
    QPointer<QTcpSocket> m_socket;
    bool m_sentHead = false;
    int m_connections = 0;
};

// What a press should lead to.
enum class Effect {
    Nothing,           // no command, no alert, no change
    Command,           // a server command (kind, action) for the item
    RemovalQuestion,   // the confirmation of the removal through the helper service
    Download,          // the document's file is fetched
    DeleteFailed,      // no local file to delete: "download.error"
    LogLine,           // one warning line, nothing else
};

struct PressRow {
    int segment = 0;
    qint64 itemId = 0;     // the item whose row is pressed
    qint64 status = 3;     // set on the record before the press
    bool book = false;     // for documents: made a book that the book reader takes
    QString search;        // typed into the search field first
    // Taken as given after a search and for the tags -1 and 99. Otherwise buttonTable replaces it
    // with the row where itemId is found, so that the table does not depend on the order of the
    // catalog.
    int row = 0;           // the row pressed (after the search)
    Effect effect = Effect::Nothing;
    QString kind;          // of the command
    QString action;
    QString logLine;
};

} // namespace

// Needed for PressRow to be the type of a data column and to be fetched with QFETCH. The macro has
// to stand outside of any namespace, hence after the anonymous one is closed.
Q_DECLARE_METATYPE(PressRow)
Q_DECLARE_METATYPE(SeenAlert)

class TestCatalogCommands : public QObject {
    Q_OBJECT

    QTemporaryDir m_root;
    // One server lives through the whole run. init() clears its faults, requests and commands, so
    // the counts taken by a test do not include those of the test before it.
    DevServer m_server;
    std::shared_ptr<SceneHost> m_host;
    // -1 while no helper is running. The helper is started by the first removal test that needs it
    // and kept for the following ones; stopAppquell() sets this back.
    pid_t m_appquellPid = -1;
    QString m_appquellLogPath;
    std::unique_ptr<platform::LogCapture> m_log;
    QList<SeenAlert> m_alerts;
    QList<int> m_answers; // the answers to the next alerts; 1000 when none is left
    // Weak, so that watching the list does not keep it alive. cleanup() waits for it to expire,
    // which makes every test that opens a list a check that the list is released.
    std::weak_ptr<QVContainerViewController> m_pane;
    // The record whose status the responder notes when an alert appears. The tests set either this
    // or the document below; were both set, the document's status would win.
    std::shared_ptr<QVApp> m_watchedApp;
    std::shared_ptr<QVDocument> m_watchedDocument;
    // One line for each launch, the program and its arguments joined by spaces, for example
    // "xdg-open" followed by a path. Nothing is really started.
    QStringList m_launched;

    QString home() const { return m_root.path() + QStringLiteral("/home"); }
    QString documentsFolder() const { return home() + QStringLiteral("/Documents"); }

    // Counts the requests recorded since the last clearing, whatever their answer. Loading and
    // signing in make requests too, so callers take a count first and then wait for a higher one
    // instead of expecting a fixed number.
    int requestsTo(const QString &pattern, const QByteArray &method = "GET") const
    {
        const QRegularExpression re(QRegularExpression::wildcardToRegularExpression(DevServer::apiBasePath() + pattern));
        int count = 0;
        for (const auto &request : m_server.requests()) {
            if (request.method == method && re.match(request.path).hasMatch())
                ++count;
        }
        return count;
    }

    // Counts the POST requests that reached the server, refused ones included, whereas
    // m_server.commands() stays empty when a fault answers with 500. The two together tell "sent
    // and refused" from "never sent".
    int commandRequests() const
    {
        int count = 0;
        for (const auto &request : m_server.requests())
            count += (request.method == "POST" && request.path.startsWith(DevServer::apiBasePath() + QStringLiteral("selfservice/"))) ? 1 : 0;
        return count;
    }

    // All three parts must match. Callers compare the result with 1 and not with "at least 1", so
    // a command sent twice is noticed if the second has arrived by then.
    int commandCount(const QString &kind, const QString &action, qint64 itemId) const
    {
        int count = 0;
        for (const auto &command : m_server.commands())
            count += (command.kind == kind && command.action == action && command.itemId == itemId) ? 1 : 0;
        return count;
    }

    // Handles what is already queued. Several rounds are made because handling one event may post
    // the next. No time passes here, so anything that depends on the network or on another process
    // needs qWaitFor instead.
    static void settle()
    {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents();
        }
    }

    // Opens the list in a new host and returns once the applications are loaded and shown, or null
    // after a timeout, which each test checks first. The host type is a parameter so that a test
    // can use one that presents the details itself.
    template <class Host = SceneHost> std::shared_ptr<QVContainerViewController> openAndLoad()
    {
        // Counted before the list exists, so that its first fetch is surely above this number.
        const int before = requestsTo(kAppsPath);
        m_host = std::make_shared<Host>();
        auto pane = m_host->embed();
        m_host->view()->resize(kContentSize);
        m_host->view()->show();
        m_pane = pane;
        // The request has to be seen before the indicator is looked at. An indicator still hidden
        // because the load has not begun would otherwise pass for a finished load, and the test
        // would go on with an empty list.
        if (!QTest::qWaitFor([&] { return requestsTo(kAppsPath) > before; }, 10000))
            return nullptr;
        if (!QTest::qWaitFor([&] { return pane->indicatorBox->isHidden(); }, 10000))
            return nullptr;
        settle();
        return pane;
    }

    // Expects a list fresh from openAndLoad, which has loaded segment 0 already; that is why 0
    // returns at once without a request. For the others it waits as openAndLoad does: first for
    // the new request, then for the indicator to go.
    bool switchAndLoad(QVContainerViewController &pane, int segment)
    {
        if (segment == 0)
            return true;
        const int before = requestsTo(pathOf(segment));
        pane.switchItem(segment);
        if (!QTest::qWaitFor([&] { return requestsTo(pathOf(segment)) > before; }, 10000))
            return false;
        if (!QTest::qWaitFor([&] { return pane.indicatorBox->isHidden(); }, 10000))
            return false;
        settle();
        return true;
    }

    // The filled cell of a row, as the table shows it after a reload.
    static QVApplicationCellView *cellAt(QVContainerViewController &pane, int row)
    {
        // The reload makes the cell reflect the record's present values. It would also hide
        // whether the list redrew the row by itself, so tests that check this call viewAtColumn
        // directly and leave this helper out.
        pane.tableView->reloadData();
        settle();
        return qobject_cast<QVApplicationCellView *>(pane.tableView->viewAtColumn(0, row, true));
    }

    // Presses the row's button as a click on it reaches the list: the action with the button as sender.
    static void press(QVContainerViewController &pane, int row)
    {
        // The cell comes from a fresh reload, so the tag of its button is the present row. The
        // status should therefore be set on the record before the press.
        QVApplicationCellView *cell = cellAt(pane, row);
        QVERIFY(cell);
        pane.buttonPressed(cell->buttonAction());
    }

    // Looks through the rows as the table counts them now, so during a search the result is a row
    // of the search results and not of the full list. Returns -1 when no row has the id.
    static int rowOf(QVContainerViewController &pane, qint64 id)
    {
        const int rows = pane.numberOfRowsInTableView(*pane.tableView);
        for (int row = 0; row < rows; ++row) {
            const auto item = pane.itemAtRow(row);
            const bool match = std::visit(
                [id](const auto &record) {
                    using Record = std::decay_t<decltype(*record)>;
                    // The three kinds of record keep their id under different names, and an
                    // application's is a value that must first be converted to a number. The
                    // choice is made at compile time, since each branch calls a method that the
                    // other types need not have.
                    if constexpr (std::is_same_v<Record, QVApp>)
                        return record->appInternalId().toVariant().toLongLong() == id;
                    else if constexpr (std::is_same_v<Record, QVProfile>)
                        return record->profileId() == id;
                    else
                        return record->documentId() == id;
                },
                *item);
            if (match)
                return row;
        }
        return -1;
    }

    // The item is used unchecked, so the row must exist. The visit works without a case for each
    // kind because all three records offer status().
    static qint64 statusAt(QVContainerViewController &pane, int row)
    {
        return std::visit([](const auto &record) { return record->status(); }, *pane.itemAtRow(row));
    }

    // Changes the record and nothing on the screen; the cell follows at the next reload, for
    // example the one in cellAt. The server is not told, so this is how a test picks a starting
    // status.
    static void setStatusAt(QVContainerViewController &pane, int row, qint64 status)
    {
        std::visit([status](const auto &record) { record->setStatus(status); }, *pane.itemAtRow(row));
    }

    // The service is spawned (not forked: the test has threads, and a fork of a threaded process is what a
    // thread checker refuses), with its log lines in a file of the test's folder.
    bool startAppquell()
    {
        // Starts the helper and returns true once its name is on the bus and the process is alive.
        // The caller must make sure that none is running, as the log file is begun anew and the
        // stored process id is replaced.
        m_appquellLogPath = m_root.path() + QStringLiteral("/appquell.log");
        QFile::remove(m_appquellLogPath);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Points the helper at the fixture's Applications folder, the same one in which the tests
        // write and look for bundles.
        env.insert(QStringLiteral("QV_APPLICATIONS_DIR"), applicationsFolder(m_root));
        // Makes Qt write its log lines to standard error although that is a file here and not a
        // terminal. appquellRequests() depends on these lines.
        env.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
        std::vector<std::string> envText;
        for (const QString &entry : env.toStringList())
            envText.push_back(entry.toStdString());
        // The pointers are taken in a second pass, after envText is complete. Adding a string may
        // move the earlier ones in memory, and pointers taken before that would dangle.
        std::vector<char *> envp;
        for (std::string &entry : envText)
            envp.push_back(entry.data());
        // posix_spawn finds the end of the environment by this null pointer, as it does for argv.
        envp.push_back(nullptr);
        // Not const, because argv needs a writable char pointer; the string has to live until the
        // spawn call has returned.
        std::string program = qEnvironmentVariable("APPQUELL").toStdString();
        const std::string logPath = m_appquellLogPath.toStdString();
        char *argv[] = {program.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // Descriptor 2 goes to the log file, emptied on opening. Standard output is not redirected
        // and stays that of the test.
        posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0)
            return false;
        m_appquellPid = pid;
        QDBusConnectionInterface *bus = QDBusConnection::systemBus().interface();
        // The wait ends when the name is registered or when the process has exited, so a helper
        // that fails at the start does not cost the full 20 seconds. waitpid with WNOHANG also
        // reaps an exited child, after which kill with signal 0 fails and the result is false.
        return QTest::qWaitFor([&] {
            return bus->isServiceRegistered(QStringLiteral("com.quorvane.appquell")).value() || ::waitpid(pid, nullptr, WNOHANG) == pid;
        }, 20000) && ::kill(pid, 0) == 0 && bus->isServiceRegistered(QStringLiteral("com.quorvane.appquell")).value();
    }

    // Ends the helper and returns when its name has left the bus. Without a running helper it does
    // nothing, so it can be called at the end of the run whatever the tests before have done.
    void stopAppquell()
    {
        if (m_appquellPid <= 0)
            return;
        // The member is set to -1 before the process is signalled, so a repeated call cannot
        // signal an id that the system may have given to another process meanwhile.
        const pid_t pid = std::exchange(m_appquellPid, -1);
        ::kill(pid, SIGTERM);
        // Ten seconds for an orderly end, then SIGKILL and a blocking wait. The child is reaped
        // either way and leaves no zombie behind.
        if (!QTest::qWaitFor([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 10000)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        QDBusConnectionInterface *bus = QDBusConnection::systemBus().interface();
        // The bus drops a name when it notices the closed connection, which may be a little after
        // the process is gone. The test without a service needs the name to be really free.
        QVERIFY(QTest::qWaitFor([&] { return !bus->isServiceRegistered(QStringLiteral("com.quorvane.appquell")).value(); }, 20000));
    }

    // Reads the whole log afresh on each call. The log grows as long as the same helper runs and
    // init() does not empty it, so tests compare with a count taken before the press. The list is
    // empty if no helper was ever started.
    QStringList appquellRequests() const
    {
        QFile log(m_appquellLogPath);
        QStringList lines;
        if (m_appquellLogPath.isEmpty() || !log.open(QIODevice::ReadOnly))
            return lines;
        for (const QByteArray &line : log.readAll().split('\n')) {
            if (line.contains("appquell: removeApplication"))
                lines << QString::fromUtf8(line);
        }
        return lines;
    }

    // The lines the list logged (the facade's call log left out).
    QStringList listLines() const
    {
        // Picks lines by their beginnings, or by " error: " with its leading space as in
        // "performAction error: ". A new kind of message from the list must be added here, or the
        // checks that expect no line will not notice it.
        QStringList lines;
        for (const QString &line : m_log->lines()) {
            if (line.startsWith(QStringLiteral("Error connecting")) || line.startsWith(QStringLiteral("Remove Application")) ||
                line.startsWith(QStringLiteral("Warning:")) || line.contains(QStringLiteral(" error: ")))
                lines << line;
        }
        return lines;
    }

private slots:
    void initTestCase()
    {
        // From here on poll timers fire when a test advances the clock and not by themselves, so a
        // slow machine causes no extra fetches. The qWaitFor calls still run on real time.
        Timer::setManualClock(true);
        QVERIFY2(!qEnvironmentVariableIsEmpty("DBUS_SYSTEM_BUS_ADDRESS"), "the private system bus did not start");
        QVERIFY2(QFileInfo(qEnvironmentVariable("APPQUELL")).isExecutable(), "APPQUELL does not name the program");
        // The process id keeps the name apart from that of another run of this test at the same
        // time.
        const QString service = QStringLiteral("com.quorvane.test.commands.%1").arg(QCoreApplication::applicationPid());
        const QString error = setUpProcess(m_root, m_server, service);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY2(signIn(m_server), "no unlocked keyring: run inside scripts/testenv.sh");
        // The download test saves by kind of file into Documents, Pictures and Music, so the
        // folders must exist in the fixture's home.
        for (const char *folder : {"Documents", "Pictures", "Videos", "Music"})
            QVERIFY(QDir(home()).mkpath(QString::fromLatin1(folder)));
        // A command's item is busy at the server only for a moment, so that every test may command it again; the
        // tests set the statuses they start from on the records.
        m_server.setBusyDuration(std::chrono::milliseconds(1));
        // Alerts wait for their pictures as long as a loaded machine may take to serve them.
        QVAlertHelper::setImageWait(30);

        // Runs in place of a person at each alert: it notes the texts together with the state at
        // that moment and returns the chosen button. Status and command count have to be read
        // here, since they may change as soon as the alert is answered.
        platform::Alert::setResponder([this](const platform::Alert &alert) {
            SeenAlert seen{alert.windowTitle(), alert.messageText(), alert.informativeText(), alert.buttonTitles(),
                           !alert.icon().isNull()};
            if (m_watchedApp)
                seen.statusThen = m_watchedApp->status();
            if (m_watchedDocument)
                seen.statusThen = m_watchedDocument->status();
            seen.commandsThen = int(m_server.commands().size());
            m_alerts.append(seen);
            // Without a prepared answer the first button is pressed, which in the removal question
            // is "ok". A test that presses an installed application and wants it to stay must put
            // SecondButtonReturn in m_answers.
            return m_answers.isEmpty() ? platform::Alert::FirstButtonReturn : m_answers.takeFirst();
        });
        // Records the launch and reports success, so selecting a document never opens a program on
        // the machine that runs the tests.
        platform::Workspace::setLauncher([this](const QString &program, const QStringList &arguments) {
            m_launched.append(program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')));
            return true;
        });
    }

    void cleanupTestCase()
    {
        // Both callbacks capture this object, so they are taken back before it is destroyed.
        platform::Alert::setResponder({});
        platform::Workspace::setLauncher({});
        stopAppquell();
    }

    void init()
    {
        // The faults go first, as one left behind could also answer the sign-in below.
        m_server.clearFaults();
        m_server.clearRequests();
        m_server.clearCommands();
        clearApplications(m_root);
        // A year plan left in Documents would be found while loading and turn the document from
        // available (3) into installed (2), so the folder starts empty for every test.
        QDir(documentsFolder()).removeRecursively();
        QDir().mkpath(documentsFolder());
        QVERIFY(signIn(m_server));
        m_alerts.clear();
        m_answers.clear();
        m_launched.clear();
        m_watchedApp.reset();
        m_watchedDocument.reset();
        // Begun last, so the lines logged while preparing the test are not among those it
        // examines.
        m_log = std::make_unique<platform::LogCapture>();
    }

    // Closes the list and waits until it is destroyed and no timer is scheduled. A test whose list
    // is kept alive by a forgotten reference, or which leaves a timer running, fails here even if
    // its own checks passed.
    void cleanup()
    {
        if (m_host) {
            m_host->view()->close();
            m_host.reset();
        }
        m_watchedApp.reset();
        m_watchedDocument.reset();
        m_server.clearFaults();
        // Repeated rather than done once, because a reply still on its way may arm a timer again
        // or hold the list a little longer.
        QVERIFY(QTest::qWaitFor([&] {
            QCoreApplication::processEvents();
            // The strong reference lives within this block alone. If it reached down to the check
            // of expired(), that check could never succeed.
            if (auto alive = m_pane.lock()) {
                for (int segment : {0, 1, 2})
                    alive->stopRefreshTimer(segment);
            }
            // Objects given to deleteLater are not certain to be deleted by processEvents, so
            // their delete events are sent explicitly.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return m_pane.expired() && Timer::scheduledCount() == 0;
        }, 20000));
        m_log.reset();
    }

    // --- Rows and cells --------------------------------------------------------------------------

    void cellLooks_data()
    {
        QTest::addColumn<int>("segment");
        QTest::addColumn<qint64>("itemId");
        QTest::addColumn<qint64>("status");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("red");
        QTest::addColumn<bool>("busy");
        // The distance from the lower edge of the cell to that of the name. It is 29 when a second
        // line stands below the name and 21 when there is none, as for documents.
        QTest::addColumn<int>("nameOriginY");

        // The rows together fix the rule: the title is red for installed (2) and removing (5), the
        // cell is busy for installing (4) and removing (5), and the statuses 0 and 1 show
        // "Unknown".
        QTest::newRow("installed app") << 0 << kCalculator << qint64(2) << text("status.uninstall") << true << false << 29;
        QTest::newRow("available app") << 0 << kCalculator << qint64(3) << text("status.install") << false << false << 29;
        QTest::newRow("installing app") << 0 << kCalculator << qint64(4) << text("status.installing") << false << true << 29;
        QTest::newRow("removing app") << 0 << kCalculator << qint64(5) << text("status.removing") << true << true << 29;
        QTest::newRow("status 0") << 0 << kCalculator << qint64(0) << QStringLiteral("Unknown") << false << false << 29;
        QTest::newRow("status 1") << 1 << kWebFilter << qint64(1) << QStringLiteral("Unknown") << false << false << 29;
        QTest::newRow("installed profile") << 1 << kWifi << qint64(2) << text("status.uninstall") << true << false << 29;
        QTest::newRow("available document says download")
            << 2 << kYearPlan << qint64(3) << text("status.download") << false << false << 21;
        QTest::newRow("installing document") << 2 << kYearPlan << qint64(4) << text("status.installing") << false << true << 21;
    }

    void cellLooks()
    {
        QFETCH(int, segment);
        QFETCH(qint64, itemId);
        QFETCH(qint64, status);
        QFETCH(QString, title);
        QFETCH(bool, red);
        QFETCH(bool, busy);
        QFETCH(int, nameOriginY);
        auto pane = openAndLoad();
        QVERIFY(pane);
        QVERIFY(switchAndLoad(*pane, segment));
        const int row = rowOf(*pane, itemId);
        QVERIFY(row >= 0);
        // The status is set after loading, which assigns its own, and before cellAt, whose reload
        // brings it to the cell.
        setStatusAt(*pane, row, status);
        QVApplicationCellView *cell = cellAt(*pane, row);
        QVERIFY(cell);
        QCOMPARE(cell->buttonAction()->text(), title);
        // The tag is how the list learns which row a button belongs to: buttonPressed gets the
        // button alone and reads the row from it.
        QCOMPARE(QVApplicationCellView::tag(cell->buttonAction()), row);
        QCOMPARE(cell->flatButton()->normalTitleColor(), red ? platform::redColor() : kBlue);
        QCOMPARE(cell->progressIndicator()->isAnimating(), busy);
        // The button and the running indicator replace each other, so a busy row offers nothing to
        // press.
        QCOMPARE(cell->buttonAction()->isHidden(), busy);
        const QRect name = cell->textField()->geometry();
        // Widget coordinates run downwards, so the distance from below is the height minus the
        // lower edge. In a cell 60 high, a name at 14 with height 17 gives 60 - 31 = 29. top() +
        // height() is used because QRect::bottom() is one less than that.
        QCOMPARE(cell->height() - (name.top() + name.height()), nameOriginY);
        QCOMPARE(cell->textField()->toolTip(), cell->textField()->text());
        QCOMPARE(cell->textCategory()->toolTip(), cell->textCategory()->text());
        QVERIFY(!cell->textField()->text().isEmpty());
        // The row's background draws its selection quietly.
        pane->tableView->selectRowIndexes({row}, false);
        cellAt(*pane, row);
        platform::TableRowView *rowView = pane->tableView->rowViewAtRow(row, false);
        QVERIFY(rowView);
        QVERIFY(!rowView->isEmphasized());
    }

    void secondLines_data()
    {
        QTest::addColumn<QJsonArray>("apps");
        QTest::addColumn<QString>("category");
        QTest::addColumn<int>("nameOriginY");
        // Builds a list with a single application. An undefined category leaves the key out of the
        // object altogether, which is a different answer from a key with an empty or null value.
        const auto app = [](const QJsonValue &category) {
            QJsonObject item{{QStringLiteral("bundle"), QStringLiteral("com.example.one")},
                             {QStringLiteral("media"), QJsonObject{{QStringLiteral("id"), 1}, {QStringLiteral("name"), QStringLiteral("One")}}}};
            if (!category.isUndefined())
                item.insert(QStringLiteral("LSApplicationCategoryType"), category);
            return QJsonArray{item};
        };
        QTest::newRow("known category") << app(QStringLiteral("public.app-category.games")) << QStringLiteral("Games") << 29;
        // A category that is not known must look like none at all: empty text and the name at 21,
        // with no gap left for a second line.
        QTest::newRow("unknown category") << app(QStringLiteral("public.app-category.nonsense")) << QString() << 21;
        QTest::newRow("no category") << app(QJsonValue::Undefined) << QString() << 21;
    }

    void secondLines()
    {
        QFETCH(QJsonArray, apps);
        QFETCH(QString, category);
        QFETCH(int, nameOriginY);
        // The fault is used here to replace the content of the applications answer, not to make it
        // fail. It must be in place before the list is opened, as opening sends the request.
        Fault fault;
        fault.pathPattern = kAppsPath;
        fault.method = QStringLiteral("GET");
        fault.body = QJsonDocument(apps).toJson(QJsonDocument::Compact);
        m_server.addFault(fault);
        auto pane = openAndLoad();
        QVERIFY(pane);
        QVApplicationCellView *cell = cellAt(*pane, 0);
        QVERIFY(cell);
        QCOMPARE(cell->textField()->text(), QStringLiteral("One"));
        QCOMPARE(cell->textCategory()->text(), category);
        const QRect name = cell->textField()->geometry();
        QCOMPARE(cell->height() - (name.top() + name.height()), nameOriginY);
    }

    void applicationIconLoadedInTheBackground()
    {
        auto pane = openAndLoad();
        QVERIFY(pane);
        const int row = rowOf(*pane, kCalculator);
        QVApplicationCellView *cell = cellAt(*pane, row);
        QVERIFY(cell);
        // Anchored at the start but open at the end, so that something after the file name does
        // not matter.
        const QRegularExpression icon(QStringLiteral("^/files/icons/calculator\\.png"));
        // Loaded from the server and set on the cell once the load has ended.
        QVERIFY(QTest::qWaitFor([&] {
            return !cell->imageView()->pixmap().isNull();
        }, 10000));
        // A picture in the cell does not tell where it came from, so the recorded requests must
        // also show that the icon was asked for.
        bool fetched = false;
        for (const auto &request : m_server.requests())
            fetched = fetched || icon.match(request.path).hasMatch();
        QVERIFY(fetched);
    }

    void documentFoundLocallyIsInstalled()
    {
        // Creates an empty file; its presence is enough. This must happen before the documents are
        // loaded, because loading is when the list compares them with the folder and sets status
        // 2.
        QVERIFY(QFile(documentsFolder() + QLatin1Char('/') + kYearPlanFile).open(QIODevice::WriteOnly));
        auto pane = openAndLoad();
        QVERIFY(pane);
        QVERIFY(switchAndLoad(*pane, 2));
        const int row = rowOf(*pane, kYearPlan);
        QVApplicationCellView *cell = cellAt(*pane, row);
        QCOMPARE(statusAt(*pane, row), qint64(2));
        QCOMPARE(cell->buttonAction()->text(), text("status.uninstall"));
        QCOMPARE(cell->flatButton()->normalTitleColor(), platform::redColor());
        QVERIFY(cell->textCategory()->text().isEmpty());
        // The document's own icon, loaded in the background.
        const QUrl icon = std::get<std::shared_ptr<QVDocument>>(*pane->itemAtRow(row))->icon();
        // The address of the shown image is compared too, so that a general picture or one left
        // from another item does not count as the document's icon.
        QVERIFY(QTest::qWaitFor([&] { return !cell->imageView()->pixmap().isNull() && cell->shownImageUrl() == icon; }, 10000));
    }

    // Segment 5 is unknown and logs one line at each count of the rows, so two calls give two
    // lines. Segment 3 is known and has 0 rows without a line, so the total stays at 2.
    void rowCountOfAnUnknownSegment()
    {
        auto pane = openAndLoad();
        QVERIFY(pane);
        pane->setSelectedSegment(5);
        m_log->clear();
        QCOMPARE(pane->numberOfRowsInTableView(*pane->tableView), 0);
        QCOMPARE(pane->numberOfRowsInTableView(*pane->tableView), 0);
        QCOMPARE(m_log->count(QStringLiteral("numberOfRowsInTableView error")), 2);
        pane->setSelectedSegment(3);
        QCOMPARE(pane->numberOfRowsInTableView(*pane->tableView), 0);
        QCOMPARE(m_log->count(QStringLiteral("numberOfRowsInTableView error")), 2);
        pane->setSelectedSegment(0);
    }

    // --- The row button --------------------------------------------------------------------------

    void buttonTable_data()
    {
        QTest::addColumn<PressRow>("press");
        // Builds a row that must end in exactly one server command of this kind and action for the
        // item. Any alert makes it fail.
        const auto command = [](int segment, qint64 id, qint64 status, const char *kind, const char *action, bool book = false) {
            PressRow row;
            row.segment = segment;
            row.itemId = id;
            row.status = status;
            row.book = book;
            row.effect = Effect::Command;
            row.kind = QString::fromLatin1(kind);
            row.action = QString::fromLatin1(action);
            return row;
        };
        // Builds a row whose press must send no command to the server, whatever else it does.
        const auto effect = [](int segment, qint64 id, qint64 status, Effect what, bool book = false) {
            PressRow row;
            row.segment = segment;
            row.itemId = id;
            row.status = status;
            row.book = book;
            row.effect = what;
            return row;
        };
        // While an item is being installed (4) or removed (5), a press must have no effect for any
        // kind, or an impatient second click would start the same work twice.
        for (qint64 busy : {4, 5}) {
            for (int segment : {0, 1}) {
                const qint64 id = segment == 0 ? kCalculator : kWebFilter;
                QTest::addRow("segment %d, status %lld: nothing", segment, busy) << effect(segment, id, busy, Effect::Nothing);
            }
            QTest::addRow("file, status %lld: nothing", busy) << effect(2, kYearPlan, busy, Effect::Nothing);
            QTest::addRow("book, status %lld: nothing", busy) << effect(2, kYearPlan, busy, Effect::Nothing, true);
        }
        QTest::newRow("app, status 3: install") << command(0, kCalculator, 3, "app", "install");
        // Each status other than 3, 4 and 5 is treated as installed, 0 and 1 included. For an
        // application that means a question and the helper, whereas profiles and books send
        // "remove" to the server.
        for (qint64 status : {0, 1, 2})
            QTest::addRow("app, status %lld: removal", status) << effect(0, kCalculator, status, Effect::RemovalQuestion);
        QTest::newRow("profile, status 3: install") << command(1, kWebFilter, 3, "profile", "install");
        for (qint64 status : {0, 1, 2})
            QTest::addRow("profile, status %lld: remove", status) << command(1, kWifi, status, "profile", "remove");
        QTest::newRow("book, status 3: install") << command(2, kYearPlan, 3, "document", "install", true);
        for (qint64 status : {0, 1, 2})
            QTest::addRow("book, status %lld: remove", status) << command(2, kYearPlan, status, "document", "remove", true);
        QTest::newRow("file, status 3: download") << effect(2, kYearPlan, 3, Effect::Download);
        // init() has emptied the Documents folder, so there is no file to delete and the press
        // must end in the error alert.
        for (qint64 status : {0, 1, 2})
            QTest::addRow("file, status %lld: delete", status) << effect(2, kYearPlan, status, Effect::DeleteFailed);

        // Web Filter is the first match for "filter" but not the first profile. A list that looked
        // up the pressed row in the full list would install the wrong profile.
        PressRow search = command(1, kWebFilter, 3, "profile", "install");
        search.search = QStringLiteral("filter");
        QTest::newRow("search: row 0 is the first match") << search;
        PressRow wallpapers = effect(3, 0, 3, Effect::LogLine);
        wallpapers.logLine = QStringLiteral("Warning: buttonPressed was triggered but the selectedSegment was set to SegmentWallpaper");
        QTest::newRow("wallpapers") << wallpapers;
        PressRow unknown = effect(5, 0, 3, Effect::LogLine);
        unknown.logLine = QStringLiteral("Warning: Button pressed but the selectedSegment was unknown");
        QTest::newRow("unknown segment") << unknown;
        // Tags that name no row, one beyond the end and one negative. They must be ignored without
        // a warning line and without touching an item.
        PressRow outside = effect(1, kWebFilter, 3, Effect::Nothing);
        outside.row = 99;
        QTest::newRow("tag past the rows") << outside;
        outside.row = -1;
        QTest::newRow("negative tag") << outside;
    }

    void buttonTable()
    {
        QFETCH(PressRow, press);
        // The removal itself is tested further down; here it is enough that the question appears.
        m_answers = {platform::Alert::SecondButtonReturn}; // a removal question is cancelled
        auto pane = openAndLoad();
        QVERIFY(pane);
        // A bare button with a tag is enough as the sender and can carry rows for which no cell
        // exists, such as 99 and -1.
        QPushButton sender;
        std::shared_ptr<QVDocument> document;
        int row = press.row;
        if (press.segment <= 2) {
            QVERIFY(switchAndLoad(*pane, press.segment));
            if (!press.search.isEmpty()) {
                pane->searchBar->setFocus();
                QTest::keyClicks(pane->searchBar, press.search);
                QVERIFY(pane->searchBarActive());
                // Row 0 of the results is not row 0 of the list.
                QVERIFY(rowOf(*pane, press.itemId) == 0);
                // Guards the test itself: if the catalog ever began with this profile, row 0 would
                // be right with and without the search and the case would prove nothing.
                QVERIFY(pane->allowedProfiles().first()->profileId() != press.itemId);
                QCOMPARE(pane->numberOfRowsInTableView(*pane->tableView), int(pane->searchResults().size()));
            } else if (row >= 0 && row < 99) {
                row = rowOf(*pane, press.itemId);
            }
            // The tags outside the list have no record to prepare, so status and book flag are set
            // only for a row that exists.
            if (row >= 0 && row < pane->numberOfRowsInTableView(*pane->tableView)) {
                setStatusAt(*pane, row, press.status);
                if (press.segment == 2) {
                    document = std::get<std::shared_ptr<QVDocument>>(*pane->itemAtRow(row));
                    document->setSupportsiBooks(press.book);
                }
            }
        } else {
            // Segments 3 and 5 are set directly, as there is no fetch to wait for in
            // switchAndLoad.
            pane->setSelectedSegment(press.segment);
        }
        QVApplicationCellView::setTag(&sender, row);
        // Collects the statuses of all three lists, not just of the pressed item, so that a press
        // that changes the wrong record is found as well.
        const auto statuses = [&] {
            QList<qint64> all;
            for (const auto &app : pane->allowedApps())
                all << app->status();
            for (const auto &profile : pane->allowedProfiles())
                all << profile->status();
            for (const auto &doc : pane->allowedDocuments())
                all << doc->status();
            return all;
        };
        const QList<qint64> before = statuses();
        // Counted before the press, so that file requests from loading are not blamed on it.
        const int filesBefore = [&] {
            int count = 0;
            for (const auto &request : m_server.requests())
                count += request.path.startsWith(QStringLiteral("/files/documents/")) ? 1 : 0;
            return count;
        }();
        m_log->clear();

        pane->buttonPressed(&sender);

        switch (press.effect) {
        case Effect::Command:
            QVERIFY(QTest::qWaitFor([&] { return commandCount(press.kind, press.action, press.itemId) == 1; }, 10000));
            QCOMPARE(int(m_server.commands().size()), 1);
            QVERIFY(m_alerts.isEmpty());
            break;
        case Effect::RemovalQuestion:
            QVERIFY(QTest::qWaitFor([&] { return !m_alerts.isEmpty(); }, 10000)); // once its icon is in
            QCOMPARE(m_alerts.size(), 1);
            QCOMPARE(m_alerts.first().message, formatted("remove.item", QStringLiteral("Calculator Pro")));
            break;
        case Effect::Download:
            QVERIFY(QTest::qWaitFor([&] { return QFile::exists(documentsFolder() + QLatin1Char('/') + kYearPlanFile); }, 10000));
            // The file may be there before the status is updated, so the two are awaited one after
            // the other.
            QVERIFY(QTest::qWaitFor([&] { QCoreApplication::processEvents(); return document->status() == 2; }, 10000));
            QVERIFY(m_alerts.isEmpty());
            break;
        case Effect::DeleteFailed:
            // Shown once its picture has arrived.
            QVERIFY(QTest::qWaitFor([&] { return !m_alerts.isEmpty(); }, 10000));
            QCOMPARE(m_alerts.size(), 1);
            QCOMPARE(m_alerts.first().message, formatted("download.error", QStringLiteral("Year Plan 2024")));
            // A failed deletion must leave the status as it was; with 3 the row would offer a
            // download although nothing was deleted.
            QCOMPARE(document->status(), press.status);
            break;
        case Effect::LogLine:
            QCOMPARE(m_log->lines().filter(QStringLiteral("Warning")), QStringList{press.logLine});
            break;
        case Effect::Nothing:
            break;
        }
        if (press.effect != Effect::Command) {
            // The absence of a command cannot be awaited, so a fixed time is given in which a
            // wrong one would arrive.
            QTest::qWait(300); // a command would have gone out at once
            settle();
            QCOMPARE(int(m_server.commands().size()), 0);
        }
        if (press.effect == Effect::Nothing) {
            QVERIFY(m_alerts.isEmpty());
            QCOMPARE(statuses(), before);
            QVERIFY(m_log->lines().filter(QStringLiteral("Warning")).isEmpty());
        }
        if (press.effect != Effect::Download) {
            int files = 0;
            for (const auto &request : m_server.requests())
                files += request.path.startsWith(QStringLiteral("/files/documents/")) ? 1 : 0;
            QCOMPARE(files, filesBefore);
        }
        // This relies on the order of the tests: they run as declared, and the helper is first
        // started by the removal tests below, so its log does not exist yet. A test that starts it
        // earlier would need a count taken before the press here.
        QVERIFY(appquellRequests().isEmpty());
    }

    void clickOnTheRowButtonReachesTheList()
    {
        auto pane = openAndLoad();
        QVERIFY(pane);
        // init() has removed the bundles, so the atlas is available and its button says install.
        // Unlike press(), this sends a real mouse click and so checks that the cell's button is
        // connected to the list.
        const int row = rowOf(*pane, kAtlas);
        QVApplicationCellView *cell = cellAt(*pane, row);
        QVERIFY(cell && cell->buttonAction()->isVisible());
        QTest::mouseClick(cell->buttonAction(), Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return commandCount(QStringLiteral("app"), QStringLiteral("install"), kAtlas) == 1; }, 10000));
    }

    // --- Command results -------------------------------------------------------------------------

    void resultHandlers_data()
    {
        QTest::addColumn<int>("segment");
        QTest::addColumn<qint64>("itemId");
        QTest::addColumn<qint64>("status");
        QTest::addColumn<bool>("book");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<qint64>("after");     // the status once the reply is handled
        QTest::addColumn<QString>("alert");    // empty: none
        QTest::addColumn<int>("timerSegment"); // the segment whose poll timer the reply arms; -1 none

        const QString appError = formatted("install.error", QStringLiteral("Calculator Pro"));
        QTest::newRow("app install accepted") << 0 << kCalculator << qint64(3) << false << false << qint64(4) << QString() << 0;
        QTest::newRow("app install refused") << 0 << kCalculator << qint64(3) << false << true << qint64(3) << appError << -1;
        QTest::newRow("profile install accepted") << 1 << kWebFilter << qint64(3) << false << false << qint64(4) << QString() << 1;
        QTest::newRow("profile install refused") << 1 << kWebFilter << qint64(3) << false << true << qint64(3)
                                                 << formatted("install.error", QStringLiteral("Web Filter")) << -1;
        QTest::newRow("profile remove accepted") << 1 << kWifi << qint64(2) << false << false << qint64(5) << QString() << 1;
        QTest::newRow("profile remove refused says install.error")
            << 1 << kWifi << qint64(2) << false << true << qint64(2) << formatted("install.error", QStringLiteral("School Wi-Fi")) << -1;
        // At status 1 the press sends "remove" and the accepted reply arms the poll timer, yet the
        // status stays 1: the step to 5 is made from 2, and that to 4 from 3.
        QTest::newRow("profile at status 1 accepted") << 1 << kPrinters << qint64(1) << false << false << qint64(1) << QString() << 1;
        const QString bookError = formatted("download.error", QStringLiteral("Year Plan 2024"));
        // For books the reply changes neither the status nor a timer; just a refusal is visible,
        // through the alert.
        QTest::newRow("book install accepted") << 2 << kYearPlan << qint64(3) << true << false << qint64(3) << QString() << -1;
        QTest::newRow("book install refused") << 2 << kYearPlan << qint64(3) << true << true << qint64(3) << bookError << -1;
        QTest::newRow("book remove accepted") << 2 << kYearPlan << qint64(2) << true << false << qint64(2) << QString() << -1;
        QTest::newRow("book remove refused") << 2 << kYearPlan << qint64(2) << true << true << qint64(2) << bookError << -1;
    }

    void resultHandlers()
    {
        QFETCH(int, segment);
        QFETCH(qint64, itemId);
        QFETCH(qint64, status);
        QFETCH(bool, book);
        QFETCH(bool, fails);
        QFETCH(qint64, after);
        QFETCH(QString, alert);
        QFETCH(int, timerSegment);
        if (fails) {
            // Limited to POST, so the lists still load by GET and the command alone is refused.
            Fault fault = Fault::statusCode(QStringLiteral("selfservice/*"), 500);
            fault.method = QStringLiteral("POST");
            m_server.addFault(fault);
        }
        auto pane = openAndLoad();
        QVERIFY(pane);
        QVERIFY(switchAndLoad(*pane, segment));
        const int row = rowOf(*pane, itemId);
        setStatusAt(*pane, row, status);
        if (segment == 2)
            std::get<std::shared_ptr<QVDocument>>(*pane->itemAtRow(row))->setSupportsiBooks(book);
        // A recognisable value to see what the reply does to the interval: an accepted application
        // install must put it back to 7, while profiles and books must leave 13 untouched.
        pane->setSecondsTime(13);
        // Loading may have armed timers of its own. With all three stopped, a timer found after
        // the press can only come from the reply.
        for (int s : {0, 1, 2})
            pane->stopRefreshTimer(s);
        const QString failureLine = segment == 0 ? QStringLiteral("performAction error:")
                                    : segment == 1 ? QStringLiteral("sendProfileCommand error:")
                                                   : QStringLiteral("sendDocumentCommand error:");
        press(*pane, row);
        QVERIFY(QTest::qWaitFor([&] { return commandRequests() == 1; }, 10000));
        if (fails) {
            QVERIFY(QTest::qWaitFor([&] { return !m_alerts.isEmpty(); }, 10000));
            QCOMPARE(m_alerts.size(), 1);
            QCOMPARE(m_alerts.first().message, alert);
            QCOMPARE(m_alerts.first().windowTitle, text("title"));
            QCOMPARE(m_alerts.first().buttons, QStringList{text("ok")});
            QVERIFY(m_alerts.first().hasIcon);
            QCOMPARE(m_log->linesStartingWith(failureLine).size(), 1);
        } else if (after != status) {
            QVERIFY(QTest::qWaitFor([&] { return statusAt(*pane, row) == after; }, 10000));
            // Reloaded at once: the cell already shows the new look.
            QVApplicationCellView *cell = qobject_cast<QVApplicationCellView *>(pane->tableView->viewAtColumn(0, row, false));
            QVERIFY(cell);
            QCOMPARE(cell->buttonAction()->text(), QVMediaHelper().getMediaStatusText(after));
        } else if (timerSegment >= 0) {
            QVERIFY(QTest::qWaitFor([&] { return bool(pane->refreshTimer(timerSegment)); }, 10000));
        } else {
            // Nothing is to change: give the reply the time it takes.
            QVERIFY(QTest::qWaitFor([&] {
                // A recorded request has status 0 until it is answered, so this waits for the
                // reply and not just for the arrival of the command.
                for (const auto &request : m_server.requests()) {
                    if (request.method == "POST" && request.status != 0)
                        return true;
                }
                return false;
            }, 10000));
            QTest::qWait(300);
            settle();
        }
        QCOMPARE(statusAt(*pane, row), after);
        if (!fails)
            QVERIFY(m_alerts.isEmpty());
        // All three segments are looked at, so a reply that arms the timer of the wrong segment is
        // noticed, too.
        for (int s : {0, 1, 2}) {
            const auto timer = pane->refreshTimer(s);
            QCOMPARE(bool(timer), s == timerSegment);
            if (timer)
                QCOMPARE(timer->timeInterval(), segment == 0 ? 7.0 : 13.0);
        }
        QCOMPARE(pane->secondsTime(), timerSegment == 0 ? qint64(7) : qint64(13));
        // A refused command was received, as checked above, but the server must not have carried
        // it out.
        QCOMPARE(int(m_server.commands().size()), fails ? 0 : 1);
    }

    void twoInstallsLeaveOneTimer()
    {
        auto pane = openAndLoad();
        QVERIFY(pane);
        // Different from 7, so the interval checked below can come only from the installs.
        pane->setSecondsTime(19);
        const int first = rowOf(*pane, kCalculator);
        const int second = rowOf(*pane, kAtlas);
        press(*pane, first);
        QVERIFY(QTest::qWaitFor([&] { return statusAt(*pane, first) == 4; }, 10000));
        // Keeps the first timer alive beyond its replacement, so that the test can ask whether it
        // was really stopped and not merely forgotten.
        const std::shared_ptr<Timer> earlier = pane->refreshTimer(0);
        QVERIFY(earlier);
        pane->setSecondsTime(22); // as if a tick had lengthened it in between
        press(*pane, second);
        QVERIFY(QTest::qWaitFor([&] { return statusAt(*pane, second) == 4; }, 10000));
        // A second install must invalidate the first timer before arming its own. If both ran, the
        // applications would be fetched twice as often; the count of 1 below confirms it.
        QVERIFY(!earlier->isValid());
        QVERIFY(pane->refreshTimer(0) != earlier);
        // The interval starts anew at 7 and does not carry on from the 22 set above.
        QCOMPARE(pane->refreshTimer(0)->timeInterval(), 7.0);
        QCOMPARE(pane->secondsTime(), qint64(7));
        QCOMPARE(Timer::scheduledCount(), 1);
        // Its tick fetches the applications again.
        const int fetches = requestsTo(kAppsPath);
        // Moves the manual clock by exactly one interval, so the timer fires once and one more
        // fetch is expected.
        Timer::advanceClock(7.0);
        QVERIFY(QTest::qWaitFor([&] { return requestsTo(kAppsPath) == fetches + 1; }, 10000));
        // After the fetch either no timer is left, or the interval has grown by 3, from 7 to 10.
        QVERIFY(QTest::qWaitFor([&] { QCoreApplication::processEvents(); return !pane->refreshTimer(0) || pane->secondsTime() == 10; }, 10000));
    }

    // --- Documents -------------------------------------------------------------------------------

    void downloadGoesThroughInstallingToInstalled_data()
    {
        QTest::addColumn<QString>("served"); // the file name in the document's URL
        QTest::addColumn<QString>("folder"); // below the home folder
        QTest::addColumn<QString>("saved");
        QTest::newRow("pdf into Documents") << QStringLiteral("plan.pdf") << QStringLiteral("Documents") << kYearPlanFile;
        QTest::newRow("picture into Pictures") << QStringLiteral("plan.png") << QStringLiteral("Pictures")
                                               << QStringLiteral("Year_Plan_2024.png");
        QTest::newRow("sound into Music") << QStringLiteral("plan.mp3") << QStringLiteral("Music") << QStringLiteral("Year_Plan_2024.mp3");
    }

    void downloadGoesThroughInstallingToInstalled()
    {
        QFETCH(QString, served);
        QFETCH(QString, folder);
        QFETCH(QString, saved);
        // Large enough to be sent in two noticeable halves. The content is no real PDF, picture or
        // sound; the folder follows from the extension in the address.
        QByteArray body(256 * 1024, 'p');
        HalfwayServer server(body);
        auto pane = openAndLoad();
        QVERIFY(pane);
        QVERIFY(switchAndLoad(*pane, 2));
        const int row = rowOf(*pane, kYearPlan);
        auto document = std::get<std::shared_ptr<QVDocument>>(*pane->itemAtRow(row));
        // The record is pointed at the two-part server after loading, so the catalog's own address
        // is not used for this download.
        document->setDocumentUrl(server.url(served).toString());
        document->setStatus(3);
        press(*pane, row);
        // The first progress report marks it busy; the row is not redrawn for that.
        QVERIFY(QTest::qWaitFor([&] { return document->status() == 4; }, 10000));
        auto *cell = qobject_cast<QVApplicationCellView *>(pane->tableView->viewAtColumn(0, row, false));
        QVERIFY(cell);
        QCOMPARE(cell->buttonAction()->text(), text("status.download"));
        // Presses are ignored from then on.
        QPushButton again;
        // A separate button with the same tag presses the row again while the first download is
        // held at half. Were the press not ignored, the server would count a second connection.
        QVApplicationCellView::setTag(&again, row);
        pane->buttonPressed(&again);
        // Released only after the second press, so that press surely falls into the busy time.
        server.release();
        QVERIFY(QTest::qWaitFor([&] { return document->status() == 2; }, 10000));
        settle();
        QCOMPARE(document->status(), qint64(2));
        QCOMPARE(server.connections(), 1);
        QFile file(home() + QLatin1Char('/') + folder + QLatin1Char('/') + saved);
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
        QCOMPARE(file.readAll(), body);
        // init() empties Documents but not Pictures or Music, so a file left there could make the
        // document look installed in a later test.
        file.remove();
        // The file is already gone, yet the row says uninstall: a reload of the table follows the
        // status in the record and does not look at the disk again.
        QCOMPARE(cellAt(*pane, row)->buttonAction()->text(), text("status.uninstall"));
        QVERIFY(m_alerts.isEmpty());
    }

    void downloadFailures_data()
    {
        QTest::addColumn<QString>("url"); // empty: the document's own, answered with 404
        QTest::newRow("server answers 404") << QString();
        // A connection that cannot be made, in contrast to a server that answers with an error.
        // Both must end in the same alert.
        QTest::newRow("nothing listens") << QStringLiteral("http://127.0.0.1:1/plan.pdf");
        // An address that names a local file must be refused with the download error and not be
        // copied into the user's folder.
        QTest::newRow("not a URL of the web") << QStringLiteral("file:///etc/passwd");
    }

    void downloadFailures()
    {
        QFETCH(QString, url);
        if (url.isEmpty())
            m_server.addFault(Fault::statusCode(QStringLiteral("files/documents/*"), 404));
        auto pane = openAndLoad();
        QVERIFY(pane);
        QVERIFY(switchAndLoad(*pane, 2));
        const int row = rowOf(*pane, kYearPlan);
        auto document = std::get<std::shared_ptr<QVDocument>>(*pane->itemAtRow(row));
        if (!url.isEmpty())
            document->setDocumentUrl(url);
        document->setStatus(3);
        // Lets the responder note the document's status at the moment of the alert. The final
        // status alone would not show whether it was set back before or after.
        m_watchedDocument = document;
        press(*pane, row);
        QVERIFY(QTest::qWaitFor([&] { return !m_alerts.isEmpty(); }, 15000));
        QCOMPARE(m_alerts.size(), 1);
        QCOMPARE(m_alerts.first().message, formatted("download.error", QStringLiteral("Year Plan 2024")));
        QCOMPARE(m_alerts.first().statusThen, qint64(3)); // set back before the alert
        QVERIFY(m_alerts.first().hasIcon);
        settle();
        QCOMPARE(document->status(), qint64(3));
        QCOMPARE(cellAt(*pane, row)->buttonAction()->text(), text("status.download"));
    }

    void deletingTheDownloadedFile()
    {
        const QString path = documentsFolder() + QLatin1Char('/') + kYearPlanFile;
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        // A second file in the same folder shows that the deletion takes the document's own file
        // and nothing beside it.
        QVERIFY(QFile(documentsFolder() + QStringLiteral("/other.pdf")).open(QIODevice::WriteOnly));
        auto pane = openAndLoad();
        QVERIFY(pane);
        QVERIFY(switchAndLoad(*pane, 2));
        const int row = rowOf(*pane, kYearPlan);
        QCOMPARE(cellAt(*pane, row)->buttonAction()->text(), text("status.uninstall"));
        auto document = std::get<std::shared_ptr<QVDocument>>(*pane->itemAtRow(row));
        QCOMPARE(document->status(), qint64(2));
        pane->buttonPressed(cellAt(*pane, row)->buttonAction());
        // Checked without waiting, since the deletion and the change to status 3 happen within the
        // press itself.
        QVERIFY(!QFile::exists(path));
        QVERIFY(QFile::exists(documentsFolder() + QStringLiteral("/other.pdf")));
        QCOMPARE(document->status(), qint64(3));
        settle();
        // Read without a reload, to prove that the list redraws the row after deleting. The
        // download's first progress report, by contrast, leaves the row as it is.
        QVApplicationCellView *cell = qobject_cast<QVApplicationCellView *>(pane->tableView->viewAtColumn(0, row, false));
        QVERIFY(cell);
        QCOMPARE(cell->buttonAction()->text(), text("status.download"));
        QCOMPARE(cell->flatButton()->normalTitleColor(), kBlue);
        QVERIFY(m_alerts.isEmpty());
        QCOMPARE(int(m_server.commands().size()), 0);
    }

    // --- Selection -------------------------------------------------------------------------------

    void selection_data()
    {
        QTest::addColumn<int>("segment");
        QTest::addColumn<qint64>("status");
        QTest::addColumn<bool>("book");
        QTest::addColumn<bool>("fileThere");
        QTest::addColumn<QString>("opened"); // what the workspace starts; "@FILE@" is the local file

        QTest::newRow("downloaded file opens") << 2 << qint64(2) << false << true << QStringLiteral("xdg-open @FILE@");
        // Just the beginning of the link is compared; what follows depends on the book. No local
        // file is needed, as a book is opened by its link.
        QTest::newRow("book opens through its link") << 2 << qint64(2) << true << false << QStringLiteral("xdg-open ibooks://assetid/");
        QTest::newRow("available document: nothing") << 2 << qint64(3) << false << false << QString();
        QTest::newRow("file missing: nothing") << 2 << qint64(2) << false << false << QString();
        QTest::newRow("profile: nothing") << 1 << qint64(2) << false << false << QString();
    }

    void selection()
    {
        QFETCH(int, segment);
        QFETCH(qint64, status);
        QFETCH(bool, book);
        QFETCH(bool, fileThere);
        QFETCH(QString, opened);
        const QString path = documentsFolder() + QLatin1Char('/') + kYearPlanFile;
        auto pane = openAndLoad();
        QVERIFY(pane);
        QVERIFY(switchAndLoad(*pane, segment));
        const int row = segment == 2 ? rowOf(*pane, kYearPlan) : rowOf(*pane, kWifi);
        setStatusAt(*pane, row, status);
        if (segment == 2) {
            auto document = std::get<std::shared_ptr<QVDocument>>(*pane->itemAtRow(row));
            document->setSupportsiBooks(book);
        }
        // Created after loading, so the list did not set the status by it. Together with the case
        // of the missing file this shows that the selection looks at the disk itself and does not
        // rely on status 2 alone.
        if (fileThere)
            QVERIFY(QFile(path).open(QIODevice::WriteOnly));
        pane->tableView->selectRowIndexes({row}, false);
        settle();
        if (opened.isEmpty()) {
            QVERIFY2(m_launched.isEmpty(), qPrintable(m_launched.join(QLatin1Char('\n'))));
        } else {
            QCOMPARE(m_launched.size(), 1);
            QVERIFY2(m_launched.first().startsWith(QString(opened).replace(QStringLiteral("@FILE@"), path)),
                     qPrintable(m_launched.first()));
        }
        QVERIFY(m_alerts.isEmpty());
        QCOMPARE(pane->tableView->selectedRow(), row);
    }

    void selectingAnApplicationOpensItsDetails()
    {
        auto pane = openAndLoad<PresentingHost>();
        QVERIFY(pane);
        auto host = std::dynamic_pointer_cast<PresentingHost>(m_host);
        const int calculator = rowOf(*pane, kCalculator);
        const int atlas = rowOf(*pane, kAtlas);
        pane->tableView->selectRowIndexes({calculator}, false);
        QCOMPARE(host->opened.size(), size_t(1));
        // Compares pointers: the host must receive the very record that the list holds, so that
        // later status changes reach the details as well. A row can serve as an index here because
        // no search is active.
        QCOMPARE(host->opened.back(), pane->allowedApps().at(calculator));
        QCOMPARE(pane->selectedApp(), pane->allowedApps().at(calculator));
        // The selected row again: no change of the selection, nothing opens.
        pane->tableView->selectRowIndexes({calculator}, false);
        QCOMPARE(host->opened.size(), size_t(1));
        pane->tableView->selectRowIndexes({atlas}, false);
        pane->tableView->selectRowIndexes({calculator}, false);
        // One call from before, one for the atlas and one for the return to the calculator.
        // Selecting an application opens its details each time the selection changes, even for one
        // opened before.
        QCOMPARE(host->opened.size(), size_t(3));
        QCOMPARE(host->opened.at(1), pane->allowedApps().at(atlas));
        QCOMPARE(pane->selectedApp(), pane->allowedApps().at(calculator));
        // No selection: nothing.
        pane->tableView->deselectAll();
        QCOMPARE(host->opened.size(), size_t(3));
        QVERIFY(m_launched.isEmpty());
    }

    // The plain host does not implement the presenter interface, so the list must fall back to
    // presenting the details itself.
    void withoutAPresentingParentTheListOpensTheDetails()
    {
        auto pane = openAndLoad();
        QVERIFY(pane);
        const int calculator = rowOf(*pane, kCalculator);
        pane->tableView->selectRowIndexes({calculator}, false);
        const auto presented = pane->presentedViewControllers();
        QCOMPARE(presented.size(), size_t(1));
        auto details = std::dynamic_pointer_cast<QVMediaDetailsViewController>(presented.front());
        QVERIFY(details);
        QCOMPARE(details->mediaTitle->text(), QStringLiteral("Calculator Pro"));
        // Taken down again before the test ends, so that the presented details are not left for
        // cleanup(), which expects the list to go away.
        pane->dismissViewController(details);
        settle();
    }

    // --- Removal through the helper service ------------------------------------------------------

    void removal_data()
    {
        QTest::addColumn<QStringList>("bundles");   // relative paths of bundles of the calculator's identifier
        QTest::addColumn<bool>("service");          // appquell on the bus
        QTest::addColumn<bool>("confirm");
        QTest::addColumn<bool>("bundleGoneFirst");  // removed by someone else before the request
        QTest::addColumn<QString>("removed");       // the bundle the service removes; empty: none
        QTest::addColumn<QString>("logLine");       // the one line the list logs; empty: none

        const QStringList one{QStringLiteral("Calculator Pro.app")};
        QTest::newRow("cancelled") << one << true << false << false << QString() << QString();
        QTest::newRow("confirmed and removed") << one << true << true << false << one.first() << QString();
        // The refusal is brought about by deleting the bundle after the list has read it: the
        // record still names a path at which the helper finds nothing.
        QTest::newRow("confirmed, the service refuses") << one << true << true << true << QString()
                                                        << QStringLiteral("Remove Application Failed");
        // Only the beginning is fixed. The rest is the error text of the bus, which must not be
        // empty; that is checked separately.
        QTest::newRow("no service on the bus") << one << false << true << false << QString()
                                               << QStringLiteral("Error connecting to appQuell: ");
        // With two copies of the same identifier, the record keeps the path found last. That one
        // is removed and the other must remain, so the order of the bundles in this list has to
        // follow the scan.
        QTest::newRow("two bundles: the later in scan order goes")
            << QStringList{QStringLiteral("Calculator Pro.app"), QStringLiteral("School/Calculator Copy.app")} << true << true
            << false << QStringLiteral("School/Calculator Copy.app") << QString();
    }

    void removal()
    {
        QFETCH(QStringList, bundles);
        QFETCH(bool, service);
        QFETCH(bool, confirm);
        QFETCH(bool, bundleGoneFirst);
        QFETCH(QString, removed);
        QFETCH(QString, logLine);
        for (const QString &bundle : bundles)
            QVERIFY(writeBundle(m_root, bundle, QStringLiteral("com.quorvane.demo.calculator"), bundle.section(QLatin1Char('/'), -1)));
        // The helper is started when first needed and stays for the following rows. A row without
        // a service stops it, and the next row that wants one starts it again.
        if (service && m_appquellPid <= 0)
            QVERIFY(startAppquell());
        if (!service)
            stopAppquell();
        auto pane = openAndLoad();
        QVERIFY(pane);
        const int row = rowOf(*pane, kCalculator);
        auto app = pane->allowedApps().at(row);
        QCOMPARE(app->status(), qint64(2));
        // The path kept in the record ends in a slash, as for a folder, and must lie in the
        // fixture's folder before anything is removed.
        QCOMPARE(app->applicationFilePath().toString(), applicationsFolder(m_root) + QLatin1Char('/') + bundles.last() + QLatin1Char('/'));
        // After loading, on purpose: had the bundle been gone before, the application would be at
        // status 3 and the press would install it.
        if (bundleGoneFirst)
            QVERIFY(QDir(applicationsFolder(m_root) + QLatin1Char('/') + bundles.last()).removeRecursively());
        m_watchedApp = app;
        m_answers = {confirm ? platform::Alert::FirstButtonReturn : platform::Alert::SecondButtonReturn};
        const int requestsBefore = int(appquellRequests().size());
        // Cleared just before the press, so the lines examined later come from the removal and not
        // from loading.
        m_log->clear();

        press(*pane, row);

        // The question first, once the application's icon is in.
        QVERIFY(QTest::qWaitFor([&] { return !m_alerts.isEmpty(); }, 10000));
        const SeenAlert question = m_alerts.first();
        QCOMPARE(question.windowTitle, text("title"));
        QCOMPARE(question.message, formatted("remove.item", QStringLiteral("Calculator Pro")));
        QCOMPARE(question.informative, text("reinstall.app.later"));
        // The second pair of parentheses keeps the comma within the braces from being read as a
        // further macro argument.
        QCOMPARE(question.buttons, (QStringList{text("ok"), text("cancel")}));
        QVERIFY(question.hasIcon); // the application's icon from the server
        if (!confirm) {
            QTest::qWait(300); // a request would have gone out at once
            settle();
            QCOMPARE(int(appquellRequests().size()), requestsBefore);
            QVERIFY(listLines().isEmpty());
            QCOMPARE(app->status(), qint64(2));
            QCOMPARE(m_alerts.size(), 1);
            QCOMPARE(int(m_server.commands().size()), 0);
            return;
        }
        if (!removed.isEmpty()) {
            // The question is the first alert, so a size of 2 means that the success alert has
            // been shown.
            QVERIFY(QTest::qWaitFor([&] { return m_alerts.size() == 2; }, 20000));
            const SeenAlert success = m_alerts.at(1);
            QCOMPARE(success.message, formatted("alert.successfully.removed", QStringLiteral("Calculator Pro")));
            QCOMPARE(success.windowTitle, text("title"));
            QCOMPARE(success.buttons, QStringList{text("ok")});
            QVERIFY(success.hasIcon);
            // The order is fixed by three observations: the status is already 3 when the alert
            // appears, the server has no command yet, and the command arrives afterwards.
            QCOMPARE(success.statusThen, qint64(3));
            QCOMPARE(success.commandsThen, 0); // the server hears of it only after the alert
            QVERIFY(QTest::qWaitFor([&] { return commandCount(QStringLiteral("app"), QStringLiteral("remove"), kCalculator) == 1; }, 10000));
            QVERIFY(!QFileInfo::exists(applicationsFolder(m_root) + QLatin1Char('/') + removed));
            for (const QString &bundle : bundles) {
                if (bundle != removed)
                    QVERIFY(QFileInfo::exists(applicationsFolder(m_root) + QLatin1Char('/') + bundle + QStringLiteral("/Contents/Info.plist")));
            }
            QVERIFY(listLines().isEmpty());
            QCOMPARE(app->status(), qint64(3));
            // Not redrawn for it: the row shows the new status at the next reload.
            QCOMPARE(cellAt(*pane, row)->buttonAction()->text(), text("status.install"));
        } else {
            QVERIFY(QTest::qWaitFor([&] { return !listLines().isEmpty(); }, 30000));
            QTest::qWait(300); // nothing else is to follow
            settle();
            const QStringList lines = listLines();
            QCOMPARE(lines.size(), 1);
            QVERIFY2(lines.first().startsWith(logLine), qPrintable(lines.first()));
            // The line must be longer than its fixed beginning, so an error without any text would
            // fail.
            if (!service)
                QVERIFY2(lines.first().size() > logLine.size(), "the error is not in the line");
            QCOMPARE(m_alerts.size(), 1);
            QCOMPARE(app->status(), qint64(2));
            QCOMPARE(int(m_server.commands().size()), 0);
        }
        // The helper writes its log in its own process and may lag behind its answer, so the line
        // is awaited. Exactly one more is expected, even when the request was refused.
        if (service)
            QVERIFY(QTest::qWaitFor([&] { return int(appquellRequests().size()) == requestsBefore + 1; }, 20000));
    }

    // The popover closes while the service works: the answer still runs (status 3, the success alert, the
    // "remove" command) on the main thread, and the list goes once it has been handled.
    void removalAnsweredAfterTheListIsGone_data()
    {
        QTest::addColumn<bool>("refused");
        QTest::newRow("removed") << false;
        QTest::newRow("refused") << true;
    }

    void removalAnsweredAfterTheListIsGone()
    {
        // With the bundle deleted after loading, the helper refuses. This covers the second way in
        // which an answer can reach a list that is already closed.
        QFETCH(bool, refused);
        // A controller let go on the connection's thread would take its widgets and timers with it there.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("from another thread|different thread")));
        const QString bundle = QStringLiteral("Calculator Pro.app");
        QVERIFY(writeBundle(m_root, bundle, QStringLiteral("com.quorvane.demo.calculator"), QStringLiteral("Calculator Pro.app")));
        if (m_appquellPid <= 0)
            QVERIFY(startAppquell());
        auto pane = openAndLoad();
        QVERIFY(pane);
        const int row = rowOf(*pane, kCalculator);
        auto app = pane->allowedApps().at(row);
        if (refused)
            QVERIFY(QDir(applicationsFolder(m_root) + QLatin1Char('/') + bundle).removeRecursively());
        m_watchedApp = app;
        m_answers = {platform::Alert::FirstButtonReturn};
        const int requestsBefore = int(appquellRequests().size());
        m_log->clear();

        press(*pane, row);
        // The responder answers the question at once, so when the alert has been noted the list
        // goes on to send its request.
        QVERIFY(QTest::qWaitFor([&] { return m_alerts.size() == 1; }, 10000)); // answered: the request is out
        m_host->view()->close();
        // Host and local pointer are both given up. From here on the list lives only as long as
        // the pending request holds it, while app stays valid through the test's own pointers.
        m_host.reset();
        pane.reset();

        QVERIFY(QTest::qWaitFor([&] { return int(appquellRequests().size()) == requestsBefore + 1; }, 20000));
        if (refused) {
            QVERIFY(QTest::qWaitFor([&] { return !listLines().isEmpty(); }, 30000));
        } else {
            QVERIFY(QTest::qWaitFor([&] { return m_alerts.size() == 2; }, 20000));
            const SeenAlert success = m_alerts.at(1);
            QCOMPARE(success.message, formatted("alert.successfully.removed", QStringLiteral("Calculator Pro")));
            QCOMPARE(success.statusThen, qint64(3));
            QCOMPARE(success.commandsThen, 0); // the server hears of it only after the alert
            QVERIFY(QTest::qWaitFor([&] { return commandCount(QStringLiteral("app"), QStringLiteral("remove"), kCalculator) == 1; }, 10000));
            QVERIFY(!QFileInfo::exists(applicationsFolder(m_root) + QLatin1Char('/') + bundle));
        }
        // Then the list goes, with nothing left polling.
        QVERIFY(QTest::qWaitFor([&] {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return m_pane.expired();
        }, 20000));
        QCOMPARE(Timer::scheduledCount(), 0);
        settle();
        // Checked after the list is gone, so neither a late second alert nor a repeated command
        // can slip by. A refusal leaves the question as the sole alert and the status at 2.
        QCOMPARE(m_alerts.size(), refused ? 1 : 2);
        QCOMPARE(listLines(), refused ? QStringList{QStringLiteral("Remove Application Failed")} : QStringList());
        QCOMPARE(app->status(), refused ? qint64(2) : qint64(3));
        QCOMPARE(commandCount(QStringLiteral("app"), QStringLiteral("remove"), kCalculator), refused ? 0 : 1);
    }
};

QTEST_MAIN(TestCatalogCommands)
#include "tst_catalog_commands.moc"
