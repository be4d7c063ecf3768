#pragma once

#include <QString>

namespace platform {

// The current user's standard folders, located through QStandardPaths and so through the XDG user
// directories ($XDG_CONFIG_HOME/user-dirs.dirs, else $HOME/<name>). They are located, never created.
// The environment is read at each call; a test points them elsewhere by starting a process with HOME,
// XDG_CONFIG_HOME (holding a user-dirs.dirs) and XDG_DATA_HOME set.
class StandardFolders {
public:
    static QString pictures();
    static QString movies(); // the XDG Videos folder
    static QString music();
    static QString documents();
    static QString applicationSupport(); // the XDG data home ($XDG_DATA_HOME, else ~/.local/share)

    // Where a file of the extension is saved: an image in Pictures, a movie in Movies, audio in Music,
    // anything else (also no extension, or an unknown one) in Documents.
    static QString downloadFolderForExtension(const QString &extension);
};

} // namespace platform
