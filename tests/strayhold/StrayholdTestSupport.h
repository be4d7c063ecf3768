#pragma once

// Helpers of the Strayhold tests: NMEA replays, the stand-in server's data with tokens of our own, and
// the real programs (strayhold, qvdefaults) run with a settings folder of the test's own.

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QTime>
#include <cmath>
#include <csignal>

#include "Nmea.h"

namespace strayholdtest {

using qvtest::kEarthRadius;
using qvtest::rmc;

constexpr int kFixSpacingMs = 80;           // time between the fixes of a replay

struct Place {
    double latitude;
    double longitude;
};

// The place so many metres north of another.
inline Place northOf(const Place &from, double metres)
{
    return {from.latitude + metres / kEarthRadius * 180.0 / M_PI, from.longitude};
}

// One fix per place, kFixSpacingMs apart.
inline QByteArray replay(const QList<Place> &places, int spacingMs = kFixSpacingMs)
{
    QByteArray nmea;
    QTime time(12, 0, 0);
    for (const Place &place : places) {
        nmea += rmc(time, place.latitude, place.longitude);
        time = time.addMSecs(spacingMs);
    }
    return nmea;
}

inline QList<Place> northwards(const Place &start, const QList<double> &metres)
{
    QList<Place> places;
    for (double m : metres)
        places.append(northOf(start, m));
    return places;
}

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// The built-in demo data with the Strayhold token of the demo device ("This computer") replaced.
inline QJsonObject demoDataWithToken(const QString &token)
{
    QFile file(qEnvironmentVariable("QV_SOURCE_DIR") + QStringLiteral("/devserver/data/demo.json"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QJsonObject data = QJsonDocument::fromJson(file.readAll()).object();
    QJsonArray devices = data.value(QStringLiteral("devices")).toArray();
    for (qsizetype i = 0; i < devices.size(); ++i) {
        QJsonObject device = devices.at(i).toObject();
        if (!device.contains(QStringLiteral("strayholdTokenSha256")))
            continue;
        device.insert(QStringLiteral("strayholdTokenSha256"),
                      QString::fromLatin1(QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex()));
        devices.replace(i, device);
        break;
    }
    data.insert(QStringLiteral("devices"), devices);
    return data;
}

// Tokens of the built-in demo data.
inline const QString kDemoToken = QStringLiteral("demo-strayhold-token");
inline const QString kLaptopToken = QStringLiteral("demo-lost-laptop-token");


// ---- the real programs ---------------------------------------------------------------------------

inline const QString kDomain = QStringLiteral("com.quorvane.macos.strayhold");

// Runs the command-line defaults tool on a store folder; its exit status, or -1 when it did not run.
inline int qvdefaults(const QString &storeDirectory, const QStringList &arguments)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QV_DEFAULTS_DIR"), storeDirectory);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(QVDEFAULTS_EXECUTABLE), arguments);
    if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit)
        return -1;
    return p.exitCode();
}

inline bool writeDefault(const QString &storeDirectory, const QString &key, const QString &kind, const QString &value)
{
    return qvdefaults(storeDirectory, {QStringLiteral("write"), kDomain, key, kind, value}) == 0;
}

inline bool deleteDefault(const QString &storeDirectory, const QString &key)
{
    return qvdefaults(storeDirectory, {QStringLiteral("delete"), kDomain, key}) == 0;
}

// The strayhold program, started with its own settings folder; ended by its pid when the test is done.
class Strayhold {
public:
    Strayhold()
    {
        m_env = QProcessEnvironment::systemEnvironment();
        // The program blocks shutdown on the system bus: outside the test environment's private bus,
        // that request goes nowhere.
        if (!m_env.contains(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS")))
            m_env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/system_bus_socket"));
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    }
    ~Strayhold() { stop(); }

    QProcessEnvironment &environment() { return m_env; }

    void setDefaultsDirectory(const QString &dir) { m_env.insert(QStringLiteral("QV_DEFAULTS_DIR"), dir); }
    void setOffscreen() { m_env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen")); }
    void setDisplay(const QString &display)
    {
        m_env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        m_env.insert(QStringLiteral("DISPLAY"), display);
    }
    void setReplay(const QString &nmeaFile) { m_env.insert(QStringLiteral("QV_LOCATION_NMEA_FILE"), nmeaFile); }
    // Keeps what the program writes to its standard error (its log lines) for errorOutput().
    void captureLog()
    {
        m_env.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
    }
    QByteArray errorOutput()
    {
        m_errors += m_process.readAllStandardError();
        return m_errors;
    }
    // No sound server: the program leaves the system volume alone (it cannot reach it), so that it does
    // not disturb the tests that watch the volume.
    void setNoSoundServer() { m_env.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:/nonexistent/pulse/native")); }

    bool start()
    {
        m_process.setProcessEnvironment(m_env);
        m_process.start(QStringLiteral(STRAYHOLD_EXECUTABLE), {});
        return m_process.waitForStarted(10000);
    }
    qint64 pid() const { return m_process.processId(); }
    bool isRunning() const { return m_process.state() == QProcess::Running; }
    bool waitForFinished(int ms) { return m_process.state() == QProcess::NotRunning || m_process.waitForFinished(ms); }
    int exitCode() const { return m_process.exitCode(); }
    QProcess::ExitStatus exitStatus() const { return m_process.exitStatus(); }
    QProcess &process() { return m_process; }

    // Sends the signal to the program.
    bool signal(int signalNumber) const { return pid() > 0 && ::kill(pid_t(pid()), signalNumber) == 0; }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

private:
    QProcessEnvironment m_env;
    QProcess m_process;
    QByteArray m_errors;
};

// A setting as the command-line tool writes it.
struct Setting {
    QString key;
    QString kind; // "-bool", "-int", "-string", ...
    QString value;
};

// How long a launch may take on a loaded machine before the program shows or sounds.
constexpr int kLaunchTimeoutMs = 30000;

// Writes the settings into the store, then starts the program on it: on the X display given, else on
// the offscreen platform.
[[nodiscard]] inline bool launch(Strayhold &strayhold, const QString &store, const QList<Setting> &settings,
                                 const QString &display = {})
{
    for (const Setting &setting : settings)
        if (!writeDefault(store, setting.key, setting.kind, setting.value))
            return false;
    strayhold.setDefaultsDirectory(store);
    if (display.isEmpty())
        strayhold.setOffscreen();
    else
        strayhold.setDisplay(display);
    return strayhold.start();
}

// Waits until the condition holds while the program runs: true on the first time it holds with the
// program still running; false when the time runs out or the program ends first (a crash or an exit
// would otherwise read as a lost window or a silent stream).
template <typename Condition>
[[nodiscard]] bool waitWhileRunning(Strayhold &strayhold, Condition condition, int timeoutMs = kLaunchTimeoutMs)
{
    bool met = false;
    (void)QTest::qWaitFor([&] { return !strayhold.isRunning() || (met = condition()); }, timeoutMs);
    return met && strayhold.isRunning();
}

} // namespace strayholdtest
