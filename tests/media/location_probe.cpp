// Starts significant-change monitoring in the environment the test gave it and prints what happens:
//   update <latitude> <longitude> | fail <reason> | log <line>
// It ends after the first failure or after the number of seconds given as its argument (default 10).
#include "platform/foundation/Log.h"
#include "platform/media/LocationService.h"

#include <QCoreApplication>
#include <QTextStream>
#include <QTimer>

namespace {

class Printer : public platform::LocationServiceDelegate {
public:
    void didUpdateLocations(platform::LocationService &, const QList<QGeoPositionInfo> &locations) override
    {
        for (const QGeoPositionInfo &info : locations)
            out() << "update " << QString::number(info.coordinate().latitude(), 'f', 6) << ' '
                  << QString::number(info.coordinate().longitude(), 'f', 6) << Qt::endl;
    }
    void didFailWithError(platform::LocationService &, const QString &error) override
    {
        out() << "fail " << error << Qt::endl;
        QCoreApplication::quit();
    }
    static QTextStream &out()
    {
        static QTextStream s(stdout);
        return s;
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    platform::LogCapture capture;
    const int seconds = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 10;

    auto printer = std::make_shared<Printer>();
    platform::LocationService service;
    service.setDelegate(printer);
    service.startMonitoringSignificantLocationChanges();
    QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
    app.exec();

    for (const QString &line : capture.lines())
        Printer::out() << "log " << line << Qt::endl;
    return 0;
}
