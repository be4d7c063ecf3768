// Calls the volume control in the environment the test gave it and prints one line per call:
//   volume <level> <ms> | muted <0|1> <ms> | set <ms>
// then every logged line as "log <line>".
#include "platform/foundation/Log.h"
#include "platform/media/VolumeControl.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTextStream>

using platform::VolumeControl;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    platform::LogCapture capture;
    QTextStream out(stdout);
    QElapsedTimer t;

    t.start();
    const float level = VolumeControl::volume();
    out << "volume " << level << ' ' << t.elapsed() << '\n';

    t.restart();
    const bool muted = VolumeControl::isMuted();
    out << "muted " << (muted ? 1 : 0) << ' ' << t.elapsed() << '\n';

    t.restart();
    VolumeControl::setVolume(0.5f);
    out << "set " << t.elapsed() << '\n';

    t.restart();
    VolumeControl::setVolume(0.0f);
    out << "set " << t.elapsed() << '\n';

    for (const QString &line : capture.lines())
        out << "log " << line << '\n';
    return 0;
}
