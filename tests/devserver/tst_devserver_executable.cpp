// The built devserver executable: starts alone with its built-in demo data, prints where it serves,
// answers the demo sign-in and the lists, and stops cleanly on SIGTERM and SIGINT.

#include "ApiClient.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

// Each test launches the real server binary as a child process and judges it from outside, through
// its output, HTTP replies and exit code. Tests that need a running server go through start(),
// which turns the announced address into the base URL for an ApiClient; the others drive QProcess
// directly and wait for the program to end by itself. No state is shared between tests, so each
// one owns its process.
class TestDevServerExecutable : public QObject {
    Q_OBJECT

    struct Started {
        // Held by pointer because a QProcess can be neither copied nor moved, while Started is
        // returned by value.
        std::unique_ptr<QProcess> process;
        // Stays empty, and so invalid, unless the expected line was read; callers test isValid()
        // before using it.
        QUrl base;
    };

    // Failure is reported through an invalid base rather than an assertion, and the process is
    // handed back either way so that the caller can show its stderr.
    static Started start(const QStringList &arguments)
    {
        Started s;
        s.process = std::make_unique<QProcess>();
        s.process->setProgram(QStringLiteral(DEVSERVER_EXECUTABLE));
        s.process->setArguments(arguments);
        s.process->start();
        if (!s.process->waitForStarted(5000))
            return s;
        QByteArray line;
        QElapsedTimer clock;
        clock.start();
        // Output may arrive in pieces, so they are collected until a newline appears. The loop
        // also ends after 10 seconds or once the process has exited, so a failed start doesn't use
        // up the whole wait.
        while (!line.contains('\n') && clock.elapsed() < 10000 && s.process->state() == QProcess::Running) {
            s.process->waitForReadyRead(100);
            line += s.process->readAllStandardOutput();
        }
        // Anchored at both ends: any extra output read before or along with this line prevents the
        // match and leaves base invalid.
        static const QRegularExpression served(QStringLiteral("^Serving (http://127\\.0\\.0\\.1:[0-9]+/api/)\\n$"));
        const auto match = served.match(QString::fromUtf8(line));
        if (match.hasMatch())
            s.base = QUrl(match.captured(1));
        return s;
    }

private slots:
    void servesTheDemoAndStopsOnSignal_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }

    void servesTheDemoAndStopsOnSignal()
    {
        QFETCH(int, signal);
        // Port 0 lets the system pick a free port, so runs don't collide; the real number comes
        // from the printed URL.
        Started s = start({QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--busy-seconds"), QStringLiteral("0.2")});
        QVERIFY2(s.base.isValid(), s.process->readAllStandardError().constData());
        QVERIFY(s.base.port() > 0);

        ApiClient client(s.base);
        const QString token = client.signIn(QStringLiteral("student@demo.quorvane.test"), QStringLiteral("student-demo"));
        QVERIFY(!token.isEmpty());
        ApiOptions o;
        o.token = token;
        const ApiReply devices = client.api("GET", QStringLiteral("selfservice/devices"), {}, o);
        QCOMPARE(devices.status, 200);
        // Also guards the at(0) below, which needs a non-empty array.
        QVERIFY(devices.array().size() >= 2);
        const QString udid = devices.array().at(0).toObject().value(QStringLiteral("UDID")).toString();
        // The %1 in each path is replaced by the first device's UDID.
        for (const QString &list : {QStringLiteral("selfservice/catalog/%1/apps"), QStringLiteral("selfservice/catalog/%1/documents"),
                                   QStringLiteral("selfservice/catalog/%1/wallpapers"), QStringLiteral("selfservice/profile/%1")}) {
            const ApiReply r = client.api("GET", list.arg(udid), {}, o);
            QCOMPARE(r.status, 200);
            QVERIFY(!r.array().isEmpty());
        }

        ::kill(pid_t(s.process->processId()), signal);
        QVERIFY(s.process->waitForFinished(5000));
        // A process killed by the signal's default action would be reported as CrashExit, so this
        // passes only if the server handles the signal and exits by itself.
        QCOMPARE(s.process->exitStatus(), QProcess::NormalExit);
        QCOMPARE(s.process->exitCode(), 0);
    }

    void ownDataFile()
    {
        QTemporaryDir dir;
        QFile data(dir.filePath(QStringLiteral("data.json")));
        QVERIFY(data.open(QIODevice::WriteOnly));
        data.write(R"({"schools":[{"id":77,"name":"Elsewhere School"}]})");
        // Closing flushes the JSON to disk before the server is launched to read it.
        data.close();
        // Passes the port in the joined --port=0 form, where the other tests use two arguments.
        // Being declared after dir, s is destroyed first, so the process is gone before the
        // directory is removed.
        Started s = start({QStringLiteral("--port=0"), QStringLiteral("--data"), data.fileName()});
        QVERIFY2(s.base.isValid(), s.process->readAllStandardError().constData());
        ApiClient client(s.base);
        // The lower-case filter has to find "Elsewhere School", so the match must ignore case.
        const QJsonArray result = client.api("POST", QStringLiteral("login/companies"), "filter=elsewhere").object()["result"].toArray();
        QCOMPARE(result.size(), 1);
        QCOMPARE(result.at(0)["id"].toInt(), 77);
        s.process->terminate();
        QVERIFY(s.process->waitForFinished(5000));
        QCOMPARE(s.process->exitCode(), 0);
    }

    void refusesToStart_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        // Exit code 1 stands for a data file that can't be opened, 2 for an option value that is
        // rejected, such as 70000, which is above the highest port, 65535.
        QTest::newRow("missing data file") << QStringList{"--port", "0", "--data", "/nonexistent/data.json"} << 1;
        QTest::newRow("bad port") << QStringList{"--port", "70000"} << 2;
        QTest::newRow("bad busy time") << QStringList{"--port", "0", "--busy-seconds", "soon"} << 2;
    }

    void refusesToStart()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QProcess process;
        process.start(QStringLiteral(DEVSERVER_EXECUTABLE), arguments);
        QVERIFY(process.waitForFinished(5000));
        QCOMPARE(process.exitCode(), exitCode);
        // Stdout must stay empty so that a caller waiting for the serving line never sees one from
        // a failed start; the reason goes to stderr.
        QVERIFY(process.readAllStandardOutput().isEmpty());
        QVERIFY(process.readAllStandardError().startsWith("devserver: "));
    }

    void hashesAPasswordFromStdin()
    {
        QProcess process;
        process.start(QStringLiteral(DEVSERVER_EXECUTABLE), {QStringLiteral("--hash-password")});
        QVERIFY(process.waitForStarted(5000));
        process.write("secret words\n");
        // Sends end of file, so a reader that waits for the end of its input can finish too.
        process.closeWriteChannel();
        QVERIFY(process.waitForFinished(10000));
        const QByteArray out = process.readAllStandardOutput();
        // Output that isn't a JSON object gives an empty record, which then fails the algorithm
        // comparison.
        const QJsonObject record = QJsonDocument::fromJson(out).object();
        QCOMPARE(record.value(QStringLiteral("algorithm")).toString(), QStringLiteral("pbkdf2-sha256"));
        QVERIFY(!out.contains("secret words"));
    }
};

QTEST_GUILESS_MAIN(TestDevServerExecutable)
#include "tst_devserver_executable.moc"
