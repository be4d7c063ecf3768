#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

namespace platform {

// The desktops whose picture settings we know how to read and write.
enum class DesktopKind {
    Unknown,
    Gnome,    // gsettings org.gnome.desktop.background picture-uri (and picture-uri-dark)
    Cinnamon, // gsettings org.cinnamon.desktop.background picture-uri
    Mate,     // gsettings org.mate.background picture-filename
    Xfce,     // xfconf channel xfce4-desktop, /backdrop/screen*/monitor*/workspace*/last-image
};

// The desktop picture settings of the running desktop, through the desktop's own settings tools
// ("gsettings", "xfconf-query"), found on PATH and started without a shell, arguments as a list.
// Each tool gets ToolTimeoutMs to answer. GUI-free; safe from any thread; the environment is read at
// each call.
class DesktopBackground {
public:
    static constexpr int ToolTimeoutMs = 10000;

    // From XDG_CURRENT_DESKTOP (a colon-separated list, compared ignoring case): the first known entry.
    static DesktopKind currentDesktop();
    static DesktopKind desktopFromName(const QString &xdgCurrentDesktop);
    static QString nameOf(DesktopKind kind);

    // The picture of the main screen as a URL (a file URL for a path), or none: an unknown desktop,
    // no tool, a tool that fails, or an empty setting. On XFCE the first monitor's first workspace
    // (by name) stands for the main screen.
    static std::optional<QUrl> currentPicture(DesktopKind kind);

    // Makes the picture file the picture of every desktop (on XFCE every monitor and workspace that
    // has a setting, or the first one when there is none). False with a readable reason on failure.
    static bool setPicture(DesktopKind kind, const QString &filePath, QString *error = nullptr);

    // The text of a GVariant string as gsettings prints it ('...' or "..." with backslash escapes);
    // none when the text is not one string.
    static std::optional<QString> parseVariantString(const QString &text);
};

} // namespace platform
