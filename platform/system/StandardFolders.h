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

    // Whether a name may be saved into one of the folders above: not empty, no "/", no leading "." (so
    // neither "." nor ".." nor a hidden file such as ".bashrc"), no control or format character (such
    // as U+202E, which shows "a\u202Egpj.exe" as "aexe.jpg") and no unpaired surrogate.
    static bool isAcceptableFileName(const QString &name);
    // Whether a folder is the home folder itself, as the XDG user directories give for a user folder
    // that was removed. Downloads and their deletions never use such a folder, so that a download cannot
    // replace a file of the home folder.
    static bool isHomeFolder(const QString &path);
    // The path under which a file named `name` (already one path component) of the extension is saved:
    // the download folder of the extension joined with the name; empty when the name is not acceptable
    // or the folder is empty or the home folder itself.
    static QString downloadPath(const QString &extension, const QString &name);
};

} // namespace platform
