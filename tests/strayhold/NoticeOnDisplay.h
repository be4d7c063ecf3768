#pragma once

// Strayhold's windows as a private X display shows them: the notice and the backdrops of one process,
// the settled state of a launch, and the pointer and keys sent with xdotool.

#include "PrivateDisplay.h"
#include "StrayholdTestSupport.h"

#include <QPoint>
#include <QProcess>
#include <optional>

namespace strayholdtest {

struct Seen {
    QList<XWindow> backdrops; // bottom to top
    std::optional<XWindow> notice;
};

inline Seen strayholdWindows(PrivateDisplay &display, qint64 pid)
{
    Seen seen;
    for (const XWindow &w : display.topLevelWindows()) {
        if (w.pid != pid || !w.viewable)
            continue;
        if (w.name == QLatin1String("Strayhold"))
            seen.notice = w;
        else
            seen.backdrops.append(w);
    }
    return seen;
}

// The state a launch ends in: the notice shown over the panels (override-redirect) above all the
// backdrops (as many as given), with the keyboard and the pointer held. On the way there it holds
// for a moment without the grab, and the notice is hidden and shown again once.
inline bool settled(PrivateDisplay &display, qint64 pid, qsizetype backdrops, Seen *seen)
{
    *seen = strayholdWindows(display, pid);
    if (!seen->notice || !seen->notice->overrideRedirect || seen->backdrops.size() != backdrops)
        return false;
    for (const XWindow &w : std::as_const(seen->backdrops))
        if (w.stackIndex > seen->notice->stackIndex)
            return false;
    return display.keyboardGrabbedElsewhere() && display.pointerGrabbedElsewhere();
}

// Runs xdotool on the display with the arguments; its exit status, or -1 when it did not run.
inline int xdotool(const PrivateDisplay &display, const QStringList &arguments)
{
    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display.display());
    tool.setProcessEnvironment(env);
    tool.start(QStringLiteral("xdotool"), arguments);
    if (!tool.waitForFinished(10000) || tool.exitStatus() != QProcess::NormalExit)
        return -1;
    return tool.exitCode();
}

// Where the Quit control's label lies: the middle of the lowest light text in the middle of the
// main screen (the label is the lowest line of the notice, centred), in root coordinates.
inline std::optional<QPoint> quitLabel(PrivateDisplay &display, const QRect &mainFrame)
{
    const QImage image = display.grab(mainFrame);
    if (image.isNull())
        return std::nullopt;
    auto lightRow = [&](int y) {
        for (int x = image.width() / 2 - 80; x < image.width() / 2 + 80; ++x)
            if (image.pixelColor(x, y).lightness() > 200)
                return true;
        return false;
    };
    int bottom = image.height() - 1;
    while (bottom >= 0 && !lightRow(bottom))
        --bottom;
    if (bottom < 0)
        return std::nullopt;
    int top = bottom;
    while (top > 0 && (lightRow(top - 1) || lightRow(top - 2) || lightRow(top - 3)))
        --top;
    return mainFrame.topLeft() + QPoint(image.width() / 2, (top + bottom) / 2);
}

// A click of the first button there.
inline bool click(const PrivateDisplay &display, const QPoint &at)
{
    return xdotool(display, {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                             QStringLiteral("click"), QStringLiteral("1")})
           == 0;
}

} // namespace strayholdtest
