// devserver: the stand-in management server, for development, demonstrations and end-to-end tests.
#include "DevServer.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QSocketNotifier>
#include <QTextStream>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The signal handler writes to end 1 and the event loop watches end 0; both stay -1 until
// installSignalHandlers() opens them.
int g_signalPipe[2] = {-1, -1};

void onSignal(int)
{
    // A handler may call only async-signal-safe functions, and write() is one while quitting a Qt
    // application is not. The arrival of the byte is the message; its value is not looked at.
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
}

bool installSignalHandlers()
{
    // The pair has to exist before the handlers are registered, or an early signal would write to
    // descriptor -1.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0)
        return false;
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART resumes many interrupted system calls instead of letting them fail with EINTR.
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("devserver"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Stand-in management server with demo data, on 127.0.0.1 only."));
    parser.addHelpOption();
    const QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("Port to listen on; 0 picks a free one."),
                                        QStringLiteral("N"), QStringLiteral("8470"));
    const QCommandLineOption dataOption(QStringLiteral("data"), QStringLiteral("JSON data file in place of the built-in demo data."),
                                        QStringLiteral("FILE"));
    const QCommandLineOption busyOption(QStringLiteral("busy-seconds"),
                                        QStringLiteral("How long an item stays busy after a command."), QStringLiteral("S"),
                                        QStringLiteral("5"));
    const QCommandLineOption logOption(QStringLiteral("log"), QStringLiteral("Print one line per request on stderr."));
    const QCommandLineOption hashOption(QStringLiteral("hash-password"),
                                        QStringLiteral("Read a password from stdin and print the \"password\" object of a "
                                                       "user of a data file."));
    parser.addOptions({portOption, dataOption, busyOption, logOption, hashOption});
    // process() ends the program itself for --help and for unknown options.
    parser.process(app);

    // This mode ends before the other option values are checked, so it needs neither a valid port
    // nor a server.
    if (parser.isSet(hashOption)) {
        QTextStream in(stdin);
        const QString password = in.readLine();
        std::printf("%s\n", QJsonDocument(devserver::DevServer::passwordRecord(password)).toJson(QJsonDocument::Compact).constData());
        return 0;
    }

    bool ok = false;
    const uint port = parser.value(portOption).toUInt(&ok);
    // The range test has to come before the cast to quint16 below, where 65536 would wrap to 0 and
    // ask for a free port.
    if (!ok || port > 65535) {
        std::fprintf(stderr, "devserver: --port needs a number from 0 to 65535\n");
        return 2;
    }
    // Fractions are accepted: 2.5 becomes 2500 ms below. Bad option values exit with 2, failures
    // while starting up with 1.
    const double busySeconds = parser.value(busyOption).toDouble(&ok);
    if (!ok || busySeconds < 0 || busySeconds > 86400) {
        std::fprintf(stderr, "devserver: --busy-seconds needs a number from 0 to 86400\n");
        return 2;
    }

    if (!installSignalHandlers()) {
        std::fprintf(stderr, "devserver: cannot install the signal handlers\n");
        return 1;
    }
    // A signal that comes before exec() is not lost: its byte waits in the socket and ends the
    // loop once that runs.
    QSocketNotifier notifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });

    devserver::DevServer server;
    server.setBusyDuration(std::chrono::milliseconds(qint64(busySeconds * 1000)));
    server.setRequestLogging(parser.isSet(logOption));
    QString error;
    // The data is loaded before the server starts listening, and a failed load skips the start, so
    // error holds the message of the step that failed.
    if (!server.loadData(parser.value(dataOption), &error) || !server.start(quint16(port), &error)) {
        std::fprintf(stderr, "devserver: %s\n", qPrintable(error));
        return 1;
    }
    if (server.machineUdid().isEmpty())
        std::fprintf(stderr, "devserver: this machine's platform UUID cannot be read; no demo device matches it\n");
    std::printf("Serving %s\n", server.baseUrl().toString().toUtf8().constData());
    // Output to a pipe is buffered in full, so without the flush a program that waits for this
    // line would not see it.
    std::fflush(stdout);

    const int status = app.exec();
    server.stop();
    return status;
}
