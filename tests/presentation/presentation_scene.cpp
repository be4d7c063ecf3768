// What the lost-device screen puts up, built from the platform pieces in the order of its launch:
// the notice window first (level 10, over the main screen's frame), then when launching has finished
// one dark backdrop per screen (level 2), the other applications hidden and the presentation options
// set. It reports on standard output, one line each:
//   "notice ID", "backdrop SCREEN ID", "screenshot SCREEN PATH", "quit X Y" (global, main screen),
//   "ready" once the keyboard and pointer are grabbed, and "quit" when its Quit button is clicked
// (it then ends with status 0).
// Usage: presentation_scene [--screenshots DIR]
#include "platform/ui/PresentationOptions.h"
#include "platform/ui/ScreenWindows.h"
#include "platform/ui/VisualEffectView.h"
#include "platform/ui/WindowLevel.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTextStream>
#include <QTimer>
#include <QVBoxLayout>

using namespace platform;

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QTextStream out(stdout);
    const QStringList args = app.arguments();
    QString shots;
    if (const qsizetype at = args.indexOf(QStringLiteral("--screenshots")); at > 0 && at + 1 < args.size())
        shots = args.at(at + 1);

    WindowLevel::installWindowHook();

    QWidget notice;
    notice.setWindowTitle(QStringLiteral("notice"));
    notice.setAttribute(Qt::WA_TranslucentBackground);
    auto *layout = new QVBoxLayout(&notice);
    auto *message = new QLabel(QStringLiteral("This device has been reported lost"));
    message->setStyleSheet(QStringLiteral("color: white; font-size: 40px;"));
    message->setAlignment(Qt::AlignCenter);
    auto *quit = new QPushButton(QStringLiteral("Quit"));
    quit->setObjectName(QStringLiteral("quit"));
    layout->addStretch();
    layout->addWidget(message);
    layout->addWidget(quit, 0, Qt::AlignCenter);
    layout->addStretch();
    QObject::connect(quit, &QPushButton::clicked, &app, [&] {
        out << "quit" << Qt::endl;
        app.exit(0);
    });
    if (QScreen *main = QGuiApplication::primaryScreen())
        notice.setGeometry(main->geometry());
    PresentationOptions::setCanBecomeVisibleWithoutLogin(&notice, true);
    WindowLevel::setLevel(&notice, 10);
    WindowLevel::orderFrontRegardless(&notice);
    out << "notice " << notice.winId() << Qt::endl;

    QTimer::singleShot(0, &app, [&] {
        PresentationOptions::disableRelaunchOnLogin();
        const QList<QScreen *> screens = ScreenWindow::screens();
        for (int i = 0; i < screens.size(); ++i) {
            auto *effect = new VisualEffectView;
            effect->setBlendingMode(VisualEffectView::BlendingMode::BehindWindow);
            effect->setMaterial(VisualEffectView::Material::Dark);
            effect->setState(VisualEffectView::State::Active);
            auto *backdrop = new ScreenWindow(screens[i]);
            PresentationOptions::setCanBecomeVisibleWithoutLogin(backdrop, true);
            backdrop->setBackgroundColor(Qt::white);
            backdrop->setContentView(effect);
            WindowLevel::setLevel(backdrop, 2);
            WindowLevel::orderFrontRegardless(backdrop);
            out << "backdrop " << i << ' ' << backdrop->winId() << Qt::endl;
        }
        PresentationOptions::hideOtherApplications();
        PresentationOptions::setPresentationOptions(234);

        auto *wait = new QTimer(&app);
        wait->setInterval(50);
        QObject::connect(wait, &QTimer::timeout, &app, [&, wait, screens] {
            if (!PresentationOptions::isInputGrabbed())
                return;
            wait->stop();
            QTimer::singleShot(300, &app, [&, screens] {
                for (int i = 0; i < screens.size() && !shots.isEmpty(); ++i) {
                    const QString path = QDir(shots).filePath(QStringLiteral("strayhold-screen-%1.png").arg(i));
                    if (screens[i]->grabWindow(0).save(path))
                        out << "screenshot " << i << ' ' << path << Qt::endl;
                }
                const QPoint center = quit->mapToGlobal(quit->rect().center());
                out << "quit " << center.x() << ' ' << center.y() << Qt::endl;
                out << "ready" << Qt::endl;
            });
        });
        wait->start();
    });
    return app.exec();
}
