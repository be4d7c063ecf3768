// bench_catalog: what the catalog list does on the main thread when an applications fetch completes (the
// hand-over of the finished list, the installed match and the reload of the rows in view) and for one
// keystroke in the search field over the whole list, printed beside the time to parse the same reply's JSON
// alone (in one go, and in pieces as the HTTP client parses a large reply) and the time to build the records
// and sort keys from it, all off the main thread.
// The reply comes from the stand-in server in this process (a generated catalog) through the
// program's own request model; the Applications folder is generated, and some of its bundles match.
//
//   bench_catalog [--apps N] [--installed M] [--runs R]
//
// Run it inside scripts/testenv.sh (the token is read from the session's keyring).

#include "CatalogTestEnvironment.h"

#include "platform/net/JsonResponse.h"

#include "Models/Apps/QVAppModel.h"
#include "platform/foundation/Timer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QKeyEvent>
#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

using namespace catalogtest;

namespace {

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values.at(values.size() / 2);
}

double fastest(const std::vector<double> &values)
{
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

double msSince(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1.0e6;
}

// Runs what the main queue holds now (the queued reload and overlay), as the event loop would next.
void drainMainQueue()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::sendPostedEvents();
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    int apps = 10000;
    int installed = 2000;
    int runs = 15;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        bool ok = i + 1 < args.size();
        const int value = ok ? args.at(i + 1).toInt(&ok) : 0;
        if (ok && value > 0 && args.at(i) == QLatin1String("--apps"))
            apps = value;
        else if (ok && value >= 0 && args.at(i) == QLatin1String("--installed"))
            installed = value;
        else if (ok && value > 0 && args.at(i) == QLatin1String("--runs"))
            runs = value;
        else {
            std::fprintf(stderr, "usage: bench_catalog [--apps N] [--installed M] [--runs R]\n");
            return 2;
        }
        ++i;
    }

    platform::Timer::setManualClock(true);
    QTemporaryDir root;
    devserver::DevServer server;
    const QString error = setUpProcess(root, server,
                                       QStringLiteral("com.quorvane.bench.catalog.%1").arg(QCoreApplication::applicationPid()),
                                       devserver::DevServer::generatedCatalog(apps));
    if (!error.isEmpty() || !signIn(server)) {
        std::fprintf(stderr, "bench_catalog: set-up failed: %s (run inside scripts/testenv.sh)\n",
                     qPrintable(error.isEmpty() ? QStringLiteral("no keyring") : error));
        return 1;
    }
    if (!writeInstalledBundles(root, installed, apps)) {
        std::fprintf(stderr, "bench_catalog: cannot write the Applications folder\n");
        return 1;
    }

    // The pane as the popover shows it; its own first fetch is let through before the timing starts.
    auto host = std::make_shared<SceneHost>();
    auto pane = host->embed();
    host->view()->resize(kContentSize);
    host->view()->show();
    QElapsedTimer wait;
    wait.start();
    while (!pane->indicatorBox->isHidden() && wait.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);

    QJsonValue reply;
    {
        QEventLoop loop;
        QVAppModel().fetchAllowedApps(pane->currentUser(), [&](bool success, const QJsonValue &value) {
            if (success)
                reply = value;
            loop.quit();
        });
        loop.exec();
    }
    if (!reply.isArray() || reply.toArray().size() != apps || int(pane->installedApps().size()) != installed) {
        std::fprintf(stderr, "bench_catalog: the reply or the scan is not what was generated\n");
        return 1;
    }
    const QByteArray body = QJsonDocument(reply.toArray()).toJson(QJsonDocument::Compact);

    std::vector<double> parse;
    std::vector<double> parseInPieces;
    std::vector<double> build;
    std::vector<double> completion;
    std::vector<double> keystroke;
    int matched = 0;
    int keystrokeRows = 0;
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer timer;
        timer.start();
        const QJsonDocument parsed = QJsonDocument::fromJson(body);
        parse.push_back(msSince(timer));
        if (!parsed.isArray())
            return 1;
        timer.restart();
        QJsonParseError pieceError;
        const QJsonDocument pieced = platform::net::parseJson(body, &pieceError);
        parseInPieces.push_back(msSince(timer));
        if (pieced != parsed)
            return 1;

        // Built off the main thread, as the completion has it built on the global queue.
        std::optional<QVCatalogList::Fetched> list;
        std::thread builder([&] {
            QElapsedTimer built;
            built.start();
            list = QVCatalogList::build(QVCatalogList::SegmentApps, reply);
            build.push_back(msSince(built));
        });
        builder.join();

        pane->searchBar->clear();
        pane->setSearchBarActive(false);
        timer.restart();
        pane->listDidFetch(QVCatalogList::SegmentApps, std::move(list));
        drainMainQueue();
        completion.push_back(msSince(timer));
        matched = int(std::count_if(pane->allowedApps().begin(), pane->allowedApps().end(),
                                    [](const auto &record) { return record->status() == 2; }));

        // The last key of "app 01": the field reports the change and the table shows the matches at once.
        pane->searchBar->setText(QStringLiteral("app 0"));
        QKeyEvent press(QEvent::KeyPress, Qt::Key_1, Qt::NoModifier, QStringLiteral("1"));
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_1, Qt::NoModifier, QStringLiteral("1"));
        timer.restart();
        QCoreApplication::sendEvent(pane->searchBar, &press);
        keystroke.push_back(msSince(timer));
        QCoreApplication::sendEvent(pane->searchBar, &release);
        keystrokeRows = pane->tableView->numberOfRows();
    }
    if (pane->allowedApps().size() != apps || !pane->searchBarActive() || keystrokeRows <= 0) {
        std::fprintf(stderr, "bench_catalog: the pane did not show what was timed (%d apps, search %d, %d rows, text %s)\n",
                     int(pane->allowedApps().size()), int(pane->searchBarActive()), keystrokeRows,
                     qPrintable(pane->searchBar->text()));
        return 1;
    }

    std::printf("bench_catalog: %d catalog applications, %d installed bundles (%d matched), median of %d runs\n",
                apps, installed, matched, runs);
    std::printf("  JSON parse of the reply alone (floor)        %8.2f ms  (%.1f MB)\n", median(parse),
                double(body.size()) / 1.0e6);
    std::printf("  the same, in pieces side by side (client)    %8.2f ms\n", median(parseInPieces));
    std::printf("  records and sort keys, off the main thread   %8.2f ms\n", median(build));
    std::printf("  applications completion, main thread         %8.2f ms  (aim < 25 ms; fastest %.2f ms)\n",
                median(completion), fastest(completion));
    std::printf("  search keystroke over %5d rows (%5d shown) %6.2f ms  (aim < 2 ms; fastest %.2f ms)\n", apps,
                keystrokeRows, median(keystroke), fastest(keystroke));
    std::fflush(stdout);
    host->view()->close();
    return 0;
}
