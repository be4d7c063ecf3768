// bench_popover: opens and closes the main popover through the status item's click, as the program does, over a
// generated catalog, and prints the resident memory after the first open and after the cycles, and the time
// from the click to the filled list (first open and the later ones) beside the stand-in server's own reply
// time for the same catalog request.
// The stand-in server runs in a child process, so that the memory measured is the program's alone; the
// Applications folder is generated, and some of its bundles are in the catalog.
//
//   bench_popover [--apps N] [--installed M] [--cycles C]
//
// Run it inside scripts/testenv.sh (the token is kept in the session's keyring).

#include "ApiClient.h"
#include "CatalogTestEnvironment.h"

#include "API/QVAPI.h"
#include "AppDelegate.h"
#include "Controllers/QVContainerViewController.h"
#include "Controllers/QVMainViewController.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/WorkerPool.h"
#include "platform/ui/Popover.h"
#include "platform/ui/StatusItem.h"
#include "platform/ui/TableView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QScopeGuard>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace catalogtest;

namespace {

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values.at(values.size() / 2);
}

double msSince(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1.0e6;
}

double residentMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return 0;
}

// Runs the event loop until `done` holds, at most `boundMs`; false when it did not. It sleeps between events
// (a timer wakes it for what changes on other threads), so that it takes no core from the work it waits for.
template <typename Done>
bool waitFor(Done done, int boundMs)
{
    QElapsedTimer timer;
    timer.start();
    QTimer wake;
    wake.start(20);
    while (!done()) {
        if (timer.elapsed() > boundMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Waits until every block queued on the worker pool before the call has finished: one block per thread, each
// held until all are running, so no thread is still inside earlier work.
bool drainWorkerPool()
{
    struct Gate {
        std::mutex mutex;
        std::condition_variable all;
        int arrived = 0;
    };
    auto gate = std::make_shared<Gate>();
    for (int i = 0; i < platform::WorkerPool::kThreadCount; ++i) {
        platform::WorkerPool::async([gate] {
            std::unique_lock lock(gate->mutex);
            if (++gate->arrived == platform::WorkerPool::kThreadCount)
                gate->all.notify_all();
            gate->all.wait_for(lock, std::chrono::seconds(10),
                               [&] { return gate->arrived >= platform::WorkerPool::kThreadCount; });
        });
    }
    return waitFor([&] {
        std::lock_guard lock(gate->mutex);
        return gate->arrived >= platform::WorkerPool::kThreadCount;
    }, 10000);
}

// Asks the server in this process for the catalog a few times, as the program will: a server's first replies
// are slower than the later ones (its own memory is cold), and that is not the program's time.
bool warmUp(const devserver::DevServer &server, const QString &token)
{
    ApiClient client(server.baseUrl());
    ApiOptions options;
    options.token = token;
    for (int i = 0; i < 3; ++i) {
        const ApiReply reply =
            client.api("GET", QStringLiteral("selfservice/catalog/%1/apps").arg(kMachineUuid), {}, options);
        if (reply.status != 200 || reply.body.isEmpty())
            return false;
    }
    return true;
}

// The stand-in server in a child process: it writes "<port> <token>" on the pipe once it listens and has been
// warmed up, and runs until the pipe's other end closes.
pid_t startServer(int argc, char **argv, int apps, QByteArray *port, QByteArray *token)
{
    int toParent[2];
    int fromParent[2];
    if (::pipe(toParent) != 0 || ::pipe(fromParent) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(toParent[0]);
        ::close(fromParent[1]);
        QCoreApplication app(argc, argv);
        devserver::DevServer server;
        QString error;
        QByteArray line = "error\n";
        if (server.loadData(devserver::DevServer::generatedCatalog(apps), QString(), &error) && server.start(0, &error)) {
            const QString token = server.issueToken(kStudent);
            if (warmUp(server, token))
                line = QByteArray::number(server.port()) + ' ' + token.toUtf8() + '\n';
        }
        if (::write(toParent[1], line.constData(), size_t(line.size())) != line.size())
            ::_exit(1);
        char c;
        while (::read(fromParent[0], &c, 1) > 0) {
        }
        server.stop();
        ::_exit(0);
    }
    ::close(toParent[1]);
    ::close(fromParent[0]);
    if (pid < 0)
        return -1;
    QByteArray line;
    char c;
    while (::read(toParent[0], &c, 1) == 1 && c != '\n')
        line.append(c);
    ::close(toParent[0]);
    const QList<QByteArray> parts = line.split(' ');
    if (parts.size() != 2 || parts.at(1).isEmpty()) {
        ::close(fromParent[1]);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    *port = parts.at(0);
    *token = parts.at(1);
    return pid; // fromParent[1] stays open for the life of this process
}

struct Open {
    std::weak_ptr<QVMainViewController> main;
    std::weak_ptr<QVContainerViewController> list;
    double clickToFilledMs = -1;
    double handlerMs = -1; // the click's own work on the main thread
};

std::shared_ptr<QVContainerViewController> listOf(const std::shared_ptr<platform::Popover> &popover)
{
    const auto main = popover ? std::dynamic_pointer_cast<QVMainViewController>(popover->contentViewController()) : nullptr;
    if (!main || main->childViewControllers().empty())
        return nullptr;
    return std::dynamic_pointer_cast<QVContainerViewController>(main->childViewControllers().front());
}

// One click on the status item, timed until the list shows every application; the popover is left open.
Open openPopover(platform::StatusItem &item, AppDelegate &delegate, int apps)
{
    Open open;
    QElapsedTimer timer;
    timer.start();
    item.performClick();
    const double handlerMs = msSince(timer);
    const bool filled = waitFor([&] {
        const auto list = listOf(delegate.lastPopover());
        return list && list->tableView && !list->tableView->isHidden() && list->indicatorBox->isHidden() &&
               list->tableView->numberOfRows() == apps;
    }, 30000);
    if (!filled)
        return open;
    open.clickToFilledMs = msSince(timer);
    open.handlerMs = handlerMs;
    const auto popover = delegate.lastPopover();
    open.main = std::dynamic_pointer_cast<QVMainViewController>(popover->contentViewController());
    open.list = listOf(popover);
    return open;
}

bool closePopover(AppDelegate &delegate, const Open &open)
{
    if (const auto popover = delegate.lastPopover())
        popover->close();
    return waitFor([&] { return !delegate.lastPopover() && open.main.expired() && open.list.expired(); }, 10000);
}

// The catalog request as the facade sends it, with a bare client: the server's own reply time over loopback,
// the body received and not parsed; -1 when it failed.
double serverReplyMs(const QString &baseUrl, QNetworkAccessManager &network)
{
    QNetworkRequest request(QUrl(baseUrl + QStringLiteral("selfservice/catalog/%1/apps?locale=%2")
                                               .arg(kMachineUuid, platform::Locale::currentLanguageCode())));
    for (const auto &[name, value] : QVAPI::managerForVersion(QStringLiteral("3"), true)->HTTPRequestHeaders())
        request.setRawHeader(name.toLatin1(), value.toUtf8());
    QElapsedTimer timer;
    timer.start();
    QNetworkReply *reply = network.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const bool ok = reply->error() == QNetworkReply::NoError && !reply->readAll().isEmpty();
    const double ms = msSince(timer);
    reply->deleteLater();
    return ok ? ms : -1;
}

} // namespace

int main(int argc, char **argv)
{
    int apps = 10000;
    int installed = 500;
    int cycles = 100;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg = argv[i];
        bool ok = i + 1 < argc;
        const int value = ok ? QByteArray(argv[i + 1]).toInt(&ok) : 0;
        if (ok && value > 0 && arg == "--apps")
            apps = value;
        else if (ok && value >= 0 && arg == "--installed")
            installed = value;
        else if (ok && value > 0 && arg == "--cycles")
            cycles = value;
        else {
            std::fprintf(stderr, "usage: bench_popover [--apps N] [--installed M] [--cycles C]\n");
            return 2;
        }
        ++i;
    }

    // The private folders and the machine first: the server process sees the same platform UUID.
    QTemporaryDir root;
    QString error = root.isValid() ? qvtest::usePrivateFolders(root.path(), {"Applications"})
                                   : QStringLiteral("no temporary folder");
    if (error.isEmpty())
        error = qvtest::useMachineUuid(root.path(), kMachineUuid);
    if (!error.isEmpty()) {
        std::fprintf(stderr, "bench_popover: set-up failed: %s\n", qPrintable(error));
        return 1;
    }
    QByteArray port;
    QByteArray token;
    const pid_t serverPid = startServer(argc, argv, apps, &port, &token);
    if (serverPid < 0) {
        std::fprintf(stderr, "bench_popover: the stand-in server did not start\n");
        return 1;
    }
    const auto stopServer = qScopeGuard([serverPid] {
        ::kill(serverPid, SIGTERM);
        ::waitpid(serverPid, nullptr, 0);
    });

    // The X server of the test environment when there is one, as the program runs; else offscreen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", qEnvironmentVariableIsEmpty("DISPLAY") ? "offscreen" : "xcb");
    qputenv("QV_APPLICATIONS_DIR", applicationsFolder(root).toLocal8Bit());
    QApplication app(argc, argv);
    const QString service = QStringLiteral("com.quorvane.bench.popover.%1").arg(QCoreApplication::applicationPid());
    qvtest::useBundleIdentifier(service);
    const QString baseUrl = QStringLiteral("http://127.0.0.1:%1/api/").arg(QString::fromLatin1(port));
    qvtest::configureApi(baseUrl, qvtest::ApiConfiguration::AsProgram, service);

    // Signed in as a sign-in leaves the keys.
    const QVUserDefaultsHelper helper;
    helper.setDefaultsWithDict(QVariantMap{
        {QStringLiteral("token"), QString::fromUtf8(token)},
        {QStringLiteral("teacherToken"), QString()},
        {QStringLiteral("authenticatedAs"), QVariantMap{{QStringLiteral("username"), kStudent},
                                                        {QStringLiteral("name"), QStringLiteral("Sam de Vries")},
                                                        {QStringLiteral("email"), kStudent},
                                                        {QStringLiteral("id"), 501}}}});
    helper.setIsTeacher(false);
    helper.setDeviceUdid(kMachineUuid);
    if (!helper.isSessionValid()) {
        std::fprintf(stderr, "bench_popover: no session (no keyring? run inside scripts/testenv.sh)\n");
        return 1;
    }

    if (!writeInstalledBundles(root, installed, apps)) {
        std::fprintf(stderr, "bench_popover: cannot write the Applications folder\n");
        return 1;
    }

    AppDelegate delegate;
    platform::StatusItem item(platform::StatusItem::VariableLength);
    item.setAction([&delegate](platform::StatusItem &sender) { delegate.itemClicked(sender); });

    const double before = residentMiB();
    QElapsedTimer total;
    total.start();
    const Open first = openPopover(item, delegate, apps);
    if (first.clickToFilledMs < 0) {
        std::fprintf(stderr, "bench_popover: the first popover did not show the list of %d applications\n", apps);
        return 1;
    }
    const double afterFirstOpen = residentMiB();
    if (!closePopover(delegate, first)) {
        std::fprintf(stderr, "bench_popover: the first popover did not go when closed\n");
        return 1;
    }

    // The server's own reply is sampled between the cycles, under the same load as the opens.
    QNetworkAccessManager network;
    std::vector<double> later;
    std::vector<double> handlers;
    std::vector<double> replies;
    for (int cycle = 1; cycle < cycles; ++cycle) {
        const Open open = openPopover(item, delegate, apps);
        if (open.clickToFilledMs < 0 || !closePopover(delegate, open)) {
            std::fprintf(stderr, "bench_popover: popover %d did not fill or did not go\n", cycle + 1);
            return 1;
        }
        later.push_back(open.clickToFilledMs);
        handlers.push_back(open.handlerMs);
        if (cycle % 10 == 0)
            replies.push_back(serverReplyMs(baseUrl, network));
    }
    const double cyclesSeconds = double(total.elapsed()) / 1000.0;
    // What the closes queued on the pool (the lists' release) has run.
    if (!drainWorkerPool()) {
        std::fprintf(stderr, "bench_popover: the worker pool did not drain\n");
        return 1;
    }
    QCoreApplication::sendPostedEvents();
    const double afterCycles = residentMiB();
    for (int i = 0; i < 5; ++i)
        replies.push_back(serverReplyMs(baseUrl, network));
    const double reply = median(replies);
    if (*std::min_element(replies.begin(), replies.end()) < 0) {
        std::fprintf(stderr, "bench_popover: the bare catalog request failed\n");
        return 1;
    }

    QFile loadFile(QStringLiteral("/proc/loadavg"));
    const QByteArray load = loadFile.open(QIODevice::ReadOnly) ? loadFile.readLine().split(' ').mid(0, 3).join(' ') : "?";
    std::printf("bench_popover: %d catalog applications, %d installed bundles, %d open/close cycles (%.1f s, %s, "
                "load average %s)\n",
                apps, installed, cycles, cyclesSeconds, qPrintable(QGuiApplication::platformName()), load.constData());
    std::printf("  resident before the first open              %8.1f MiB\n", before);
    std::printf("  resident after the first open               %8.1f MiB  (aim < 80 MiB)\n", afterFirstOpen);
    std::printf("  resident after %3d open/close cycles        %8.1f MiB  (aim < 100 MiB)\n", cycles, afterCycles);
    std::printf("  server's own reply to the catalog request   %8.1f ms   (median of %d, bare client)\n", reply,
                int(replies.size()));
    std::printf("  click to filled list, first open            %8.1f ms   (%+.1f ms beside the server; aim < 150)\n",
                first.clickToFilledMs, first.clickToFilledMs - reply);
    if (!later.empty())
        std::printf("  click to filled list, later opens (median)  %8.1f ms   (%+.1f ms beside the server; aim < 150)\n",
                    median(later), median(later) - reply);
    if (!handlers.empty())
        std::printf("  click handler on the main thread (median)   %8.2f ms   (session test, new view and popover)\n",
                    median(handlers));
    std::fflush(stdout);
    if (!platform::dispatch::stopBackgroundWork())
        std::fprintf(stderr, "bench_popover: background work still running at the end\n");
    return 0;
}
