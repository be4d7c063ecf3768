// bench_api: the cost of the API facade over a bare QNetworkAccessManager loop, against the stand-in server
// in-process over loopback. Both send the same requests (GET selfservice/devices with the facade's URL and
// header fields, the token included) and both read the JSON reply; the facade adds its manager lookup with the
// token (kept in memory, read from the keyring off the caller's thread when it was dropped), its request
// factory and log line, its operation queue and the hand-over to the main queue. Prints the time spent
// inside the call that starts a request, also when the token must be read first, the ratios to the bare
// loop against the aims (at most 1.15, under 50 us inside the call), and a response-cache hit. Each run
// takes turns between the loops in blocks of at least 50 requests; a ratio is the median, over all blocks,
// of a block's time to the bare block's beside it.
//
//   bench_api [--count N] [--inflight K] [--runs R] [--hits H]
//
// Run it inside scripts/testenv.sh (the token is read from the session's keyring).

#include "API/QVAPI.h"
#include "API/QVConfiguration.h"
#include "API/QVFoundation.h"
#include "API/QVTokenStore.h"
#include "BuildSettings.h"
#include "DevServer.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Locale.h"
#include "platform/net/ResponseCache.h"
#include "platform/security/Keychain.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Every value has to be at least 1; main checks this before anything is started.
struct Options {
    int count = 1000;
    int inflight = 16;
    int runs = 5;
    int hits = 20000;
};

// Issues `count` requests, at most `inflight` at a time; `send(done)` starts one and calls done(ok) once.
double timeRequests(int count, int inflight, const std::function<void(std::function<void(bool)>)> &send,
                    int *failures)
{
    // The first min(count, inflight) requests are started by hand, and each completion starts one
    // more, which keeps the number in flight constant until all are issued. With count 5 and
    // inflight 2, completions 1 to 3 start requests 3 to 5, completion 4 starts nothing, and
    // completion 5 ends the loop.
    QEventLoop loop;
    int issued = 0;
    int finished = 0;
    *failures = 0;
    // Declared before it is assigned because the lambda calls itself through this variable. The
    // callbacks refer to locals of this call, which is sound because exec() returns only after the
    // last of them has run.
    std::function<void()> issue;
    issue = [&] {
        ++issued;
        // `send` must report from the event loop, not from inside its own call: if the last
        // completion came before exec(), its quit() would have no effect and the wait would not
        // end.
        send([&](bool ok) {
            ++finished;
            if (!ok)
                ++*failures;
            if (issued < count)
                issue();
            else if (finished == count)
                loop.quit();
        });
    };
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < std::min(count, inflight); ++i)
        issue();
    loop.exec();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy, so the caller's order is kept. For an even number of values it gives the upper of
// the middle two: of four, the third smallest. An empty list makes at() throw.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Options options;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        const int value = args.at(i + 1).toInt();
        if (args.at(i) == QLatin1String("--count"))
            options.count = value;
        else if (args.at(i) == QLatin1String("--inflight"))
            options.inflight = value;
        else if (args.at(i) == QLatin1String("--runs"))
            options.runs = value;
        else if (args.at(i) == QLatin1String("--hits"))
            options.hits = value;
    }
    if (options.count < 1 || options.inflight < 1 || options.runs < 1 || options.hits < 1) {
        std::fprintf(stderr, "usage: bench_api [--count N] [--inflight K] [--runs R] [--hits H]\n");
        return 2;
    }

    QTemporaryDir root;
    qputenv("QV_DEFAULTS_DIR", (root.path() + QStringLiteral("/defaults")).toLocal8Bit());
    qputenv("QV_CACHE_DIR", (root.path() + QStringLiteral("/cache")).toLocal8Bit());
    platform::Bundle::main().setInfo(
        {{QStringLiteral("CFBundleIdentifier"), QStringLiteral("com.quorvane.bench.api.%1").arg(app.applicationPid())}});

    devserver::DevServer server;
    QString error;
    if (!server.start(0, &error)) {
        std::fprintf(stderr, "bench_api: the stand-in server does not start: %s\n", qPrintable(error));
        return 1;
    }
    QVFoundation::initializeWithConfiguration(QVConfiguration::initWithBlock([&](QVMutableConfiguration &c) {
        c.setBaseUrl(server.baseUrl().toString());
        c.setApiCompanyId(QString::fromUtf8(buildsettings::apiCompanyId));
        c.setApiKey(QString::fromUtf8(buildsettings::apiKey));
    }));
    const QString token = server.issueToken(QStringLiteral("student@demo.quorvane.test"));
    QVTokenStore::setString(token, QStringLiteral("token"));
    if (QVTokenStore::stringForKey(QStringLiteral("token")) != token) {
        std::fprintf(stderr, "bench_api: no keyring to keep the token in; run it inside scripts/testenv.sh\n");
        return 1;
    }

    const QString endpoint = QStringLiteral("selfservice/devices");
    const auto facadeRequest = QVApiRequest::build([&](QVApiRequestBuilder &b) {
        b.setEndpoint(endpoint);
        b.setEnableCaching(false);
    });

    // The bare loop sends what the facade sends: its URL and its manager's header fields.
    QNetworkAccessManager network;
    QNetworkRequest bareRequest(QUrl(server.baseUrl().toString() + endpoint + QStringLiteral("?locale=") +
                                     platform::Locale::currentLanguageCode()));
    for (const auto &[name, value] : QVAPI::managerForVersion(QStringLiteral("3"), true)->HTTPRequestHeaders())
        bareRequest.setRawHeader(name.toLatin1(), value.toUtf8());
    bareRequest.setTransferTimeout(60000);

    const auto bare = [&](std::function<void(bool)> done) {
        QNetworkReply *reply = network.get(bareRequest);
        QObject::connect(reply, &QNetworkReply::finished, reply, [reply, done = std::move(done)] {
            reply->deleteLater();
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            QJsonParseError parseError;
            const QJsonDocument document = QJsonDocument::fromJson(reply->readAll(), &parseError);
            done(reply->error() == QNetworkReply::NoError && status == 200 && document.isArray());
        });
    };
    // The HTTP client alone, with the request built once: what the facade adds on top of its platform layer.
    const QVAPI::Manager manager = QVAPI::managerForVersion(QStringLiteral("3"), true);
    const platform::net::Request prebuilt =
        *manager->requestWithMethod(QStringLiteral("GET"), bareRequest.url().toString(), {});
    double clientCallUs = 0; // time spent inside the calls that start a request
    double facadeCallUs = 0;
    int clientCalls = 0;
    int facadeCalls = 0;
    const auto client = [&](std::function<void(bool)> done) {
        const Clock::time_point t = Clock::now();
        ++clientCalls;
        const auto finishCall = qScopeGuard([&] { clientCallUs += std::chrono::duration<double, std::micro>(Clock::now() - t).count(); });
        manager->operationQueue().addOperation(manager->HTTPRequestOperation(
            prebuilt, [done](const QJsonValue &object) { done(object.isArray()); },
            [done](const platform::net::Error &) { done(false); }));
    };
    const auto facade = [&](std::function<void(bool)> done) {
        const Clock::time_point t = Clock::now();
        ++facadeCalls;
        const auto finishCall = qScopeGuard([&] { facadeCallUs += std::chrono::duration<double, std::micro>(Clock::now() - t).count(); });
        QVAPI::execute(
            facadeRequest, [done](const QJsonValue &object) { done(object.isArray()); },
            [done](const QVErrorDictionary &) { done(false); });
    };

    std::printf("bench_api: %d requests per run, %d runs, median of the runs; GET %s over loopback\n", options.count,
                options.runs, qPrintable(endpoint));
    int failures = 0;
    timeRequests(100, 4, bare, &failures); // warm-up: connections, caches
    timeRequests(100, 4, facade, &failures);

    bool ok = true;
    double ratios[2] = {0, 0};
    double insideUs[2] = {0, 0};
    const QByteArray only = qgetenv("BENCH_API_ONLY"); // "bare", "client" or "facade": profile one loop
    const int blocks = std::clamp(options.count / 50, 1, 20);
    for (const int inflight : {1, options.inflight}) {
        clientCallUs = facadeCallUs = 0;
        clientCalls = facadeCalls = 0;
        std::vector<double> bareTimes;
        std::vector<double> clientTimes;
        std::vector<double> facadeTimes;
        std::vector<double> clientRatios; // per block, to the bare block beside it
        std::vector<double> facadeRatios;
        for (int run = 0; run < options.runs; ++run) {
            // The three loops take turns in blocks of requests, so that a change of the machine's load
            // during a run hits all three alike.
            int failed[3] = {0, 0, 0};
            double times[3] = {0, 0, 0};
            for (int block = 0; block < blocks; ++block) {
                const int n = options.count / blocks + (block < options.count % blocks ? 1 : 0);
                int blockFailures = 0;
                double blockTimes[3] = {0, 0, 0};
                if (only.isEmpty() || only == "bare") {
                    blockTimes[0] = timeRequests(n, inflight, bare, &blockFailures);
                    failed[0] += blockFailures;
                }
                if (only.isEmpty() || only == "client") {
                    blockTimes[1] = timeRequests(n, inflight, client, &blockFailures);
                    failed[1] += blockFailures;
                }
                if (only.isEmpty() || only == "facade") {
                    blockTimes[2] = timeRequests(n, inflight, facade, &blockFailures);
                    failed[2] += blockFailures;
                }
                for (int loop = 0; loop < 3; ++loop)
                    times[loop] += blockTimes[loop];
                if (blockTimes[0] > 0) {
                    clientRatios.push_back(blockTimes[1] / blockTimes[0]);
                    facadeRatios.push_back(blockTimes[2] / blockTimes[0]);
                }
            }
            bareTimes.push_back(times[0]);
            clientTimes.push_back(times[1]);
            facadeTimes.push_back(times[2]);
            if (failed[0] || failed[1] || failed[2]) {
                std::fprintf(stderr, "bench_api: failed requests: %d bare, %d client, %d facade\n", failed[0], failed[1],
                             failed[2]);
                ok = false;
            }
        }
        if (!only.isEmpty())
            continue;
        const double b = median(bareTimes);
        const double c = median(clientTimes);
        const double f = median(facadeTimes);
        const QString label = inflight == 1 ? QStringLiteral("sequential") : QStringLiteral("%1 in flight").arg(inflight);
        std::printf("%s:\n", qPrintable(label));
        std::printf("  bare QNetworkAccessManager loop  %8.1f ms  %6.1f us/request\n", b, 1000.0 * b / options.count);
        // The ratio of each loop's block to the bare block run just before it, the median over every block of
        // every run: what the machine's load does between blocks cancels out.
        const double cr = median(clientRatios);
        const double fr = median(facadeRatios);
        std::printf("  HTTP client, request built once  %8.1f ms  %6.1f us/request  ratio to bare %.3f\n", c,
                    1000.0 * c / options.count, cr);
        std::printf("  QVAPI::execute                   %8.1f ms  %6.1f us/request  ratio to bare %.3f (%+.1f %%)\n", f,
                    1000.0 * f / options.count, fr, 100.0 * (fr - 1.0));
        const int mode = inflight == 1 ? 0 : 1;
        ratios[mode] = fr;
        insideUs[mode] = facadeCalls ? facadeCallUs / facadeCalls : 0.0;
        std::printf("  inside the call that starts a request: HTTP client %.1f us, QVAPI::execute %.1f us\n",
                    clientCalls ? clientCallUs / clientCalls : 0.0, insideUs[mode]);
    }

    // The token dropped before every request (a write of the store): the call still only queues the request,
    // and the keyring is read off this thread.
    double droppedUs = 0;
    const int dropped = std::min(options.count, 100);
    if (only.isEmpty()) {
        for (int i = 0; i < dropped; ++i) {
            QVTokenStore::setString(token, QStringLiteral("token"));
            facadeCallUs = 0;
            facadeCalls = 0;
            timeRequests(1, 1, facade, &failures);
            droppedUs += facadeCallUs;
            if (failures)
                ok = false;
        }
        droppedUs /= dropped;
        std::printf("token to be read first (%d requests): %.1f us inside QVAPI::execute\n", dropped, droppedUs);
        const double worstInside = std::max({insideUs[0], insideUs[1], droppedUs});
        std::printf("aims: facade / bare %.3f sequential, %.3f with %d in flight (at most 1.150): %s; inside the "
                    "call %.1f us at most (under 50): %s\n",
                    ratios[0], ratios[1], options.inflight, ratios[0] <= 1.15 && ratios[1] <= 1.15 ? "met" : "missed",
                    worstInside, worstInside < 50.0 ? "met" : "missed");
    }

    // A cache hit: answered inside execute, on this thread.
    const auto cachedRequest = QVApiRequest::build([&](QVApiRequestBuilder &b) { b.setEndpoint(endpoint); });
    int stored = 0;
    timeRequests(1, 1, [&](std::function<void(bool)> done) {
        QVAPI::execute(cachedRequest, [&, done](const QJsonValue &) { ++stored; done(true); },
                       [done](const QVErrorDictionary &) { done(false); });
    }, &failures);
    QCoreApplication::processEvents(); // the store follows the success callback
    int hits = 0;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < options.hits; ++i)
        QVAPI::execute(cachedRequest, [&](const QJsonValue &) { ++hits; }, [](const QVErrorDictionary &) {});
    const double perHit = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / options.hits;
    std::printf("cache hit:    %.2f us per execute (%d of %d answered inside the call)\n", perHit, hits, options.hits);
    if (hits != options.hits || stored != 1)
        ok = false;

    QVTokenStore::removeValueForKey(QStringLiteral("token"));
    QVAPI::responseCache().waitForPendingWrites();
    return ok ? 0 : 1;
}
