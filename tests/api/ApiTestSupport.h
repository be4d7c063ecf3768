#pragma once

// Shared set-up of the API facade tests: private folders, the configuration pointed at an in-process
// stand-in server, and waiting for main-queue callbacks.

#include "API/QVAPI.h"
#include "API/QVConfiguration.h"
#include "API/QVFoundation.h"
#include "BuildSettings.h"
#include "DevServer.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>
#include <functional>
#include <memory>
#include <mutex>

namespace apitest {

// Spins the event loop (so that main-queue blocks run) until the condition holds.
inline bool waitFor(const std::function<bool()> &condition, int timeoutMs = 15000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(1);
    }
    return true;
}

// Lets whatever is already queued for the main thread run (a second callback would show up here).
inline void settle(int ms = 50)
{
    QTest::qWait(ms);
}

// Points the user defaults, the response cache and the keychain service of this process at private places.
// Call first in initTestCase, before anything reads them.
inline void isolateProcess(QTemporaryDir &root, const QString &bundleId)
{
    qputenv("QV_DEFAULTS_DIR", (root.path() + QStringLiteral("/defaults")).toLocal8Bit());
    qputenv("QV_CACHE_DIR", (root.path() + QStringLiteral("/cache")).toLocal8Bit());
    platform::Bundle::main().setInfo({{QStringLiteral("CFBundleIdentifier"), bundleId}});
}

// The one configuration of the process: the server's API base, given without its trailing "/".
inline void configure(const devserver::DevServer &server)
{
    QString base = server.baseUrl().toString();
    if (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    QVFoundation::initializeWithConfiguration(QVConfiguration::initWithBlock([&](QVMutableConfiguration &c) {
        c.setBaseUrl(base);
        c.setApiCompanyId(QString::fromUtf8(buildsettings::apiCompanyId));
        c.setApiKey(QString::fromUtf8(buildsettings::apiKey));
        c.setApiVersion(QStringLiteral("3"));
    }));
}

inline QByteArray expectedAuthorization()
{
    return "Basic " + (QByteArray(buildsettings::apiCompanyId) + ':' + buildsettings::apiKey).toBase64();
}

// What one execute call led to.
struct Outcome {
    mutable std::mutex mutex;
    int successes = 0;
    int errors = 0;
    bool answeredBeforeReturn = false;
    bool allOnMainThread = true;
    QJsonValue object;
    QVErrorDictionary error;

    int calls() const
    {
        std::lock_guard lock(mutex);
        return successes + errors;
    }
    platform::net::Error netError() const
    {
        std::lock_guard lock(mutex);
        return QVErrorFromDictionary(error);
    }
};

// Executes the request and returns at once; the outcome fills in as callbacks arrive.
inline std::shared_ptr<Outcome> start(const std::shared_ptr<QVApiRequest> &request)
{
    auto outcome = std::make_shared<Outcome>();
    QVAPI::execute(
        request,
        [outcome](const QJsonValue &object) {
            std::lock_guard lock(outcome->mutex);
            ++outcome->successes;
            outcome->object = object;
            outcome->allOnMainThread = outcome->allOnMainThread && platform::dispatch::isMainThread();
        },
        [outcome](const QVErrorDictionary &error) {
            std::lock_guard lock(outcome->mutex);
            ++outcome->errors;
            outcome->error = error;
            outcome->allOnMainThread = outcome->allOnMainThread && platform::dispatch::isMainThread();
        });
    std::lock_guard lock(outcome->mutex);
    outcome->answeredBeforeReturn = outcome->successes + outcome->errors > 0;
    return outcome;
}

// Executes the request and waits for its callback and for anything queued after it.
inline std::shared_ptr<Outcome> call(const std::shared_ptr<QVApiRequest> &request)
{
    std::shared_ptr<Outcome> outcome = start(request);
    waitFor([&] { return outcome->calls() > 0; });
    settle();
    return outcome;
}

} // namespace apitest
