#pragma once

#include <QString>
#include <QUrl>

// Catalog status of applications, profiles and documents. Records and the server keep the numbers; 0 and 1
// have no meaning of their own and show "Unknown".
enum QVCatalogStatus : qint64 {
    QVCatalogStatusInstalled = 2,
    QVCatalogStatusAvailable = 3,
    QVCatalogStatusInstalling = 4,
    QVCatalogStatusRemoving = 5,
};

// Installing or removing: a command for the item runs, and its button does nothing.
constexpr bool QVCatalogStatusIsBusy(qint64 status)
{
    return status == QVCatalogStatusInstalling || status == QVCatalogStatusRemoving;
}

// The catalog list's small rules for its rows: the button text of each catalog status, the status an
// item takes while a command for it runs, and where a downloaded document lives (tested and deleted by
// its file name). No state; every call is synchronous on the caller's thread.
class QVMediaHelper {
public:
    QVMediaHelper() = default;

    // Localised "status.uninstall" (2), "status.install" (3), "status.installing" (4),
    // "status.removing" (5); "Unknown" for any other status.
    QString getMediaStatusText(qint64 status) const;
    // 3 gives 4, 2 gives 5, anything else 1.
    qint64 setItemBusy(qint64 status) const;
    // The file URL of the user's folder for the path extension (Pictures, Movies, Music, else Documents).
    QUrl directoryForType(const QUrl &url) const;
    QUrl directoryForType(const QString &path) const;
    // The folder for the name's extension joined with the last path component of the name. Empty for a
    // name that no download saves (a leading "." as in ".bashrc", a control character) and when the folder
    // is the home folder itself (a removed user folder): such a path would name the user's own files.
    QString formatItemPath(const QString &fileName) const;
    // Whether anything (a file, a folder) is at formatItemPath. A name whose last component is empty,
    // "." or ".." names the folder itself, not an item in it, and gives false.
    bool itemExists(const QString &fileName) const;
    // Removes the file (or link) at formatItemPath; false when nothing was there, when a folder stands
    // there (a download never makes one, so it is the user's own and is left alone), or when the removal
    // failed.
    bool deleteItem(const QString &fileName) const;
    // Has no effect: the list opens documents through the workspace itself.
    void openItem(const QString &fileName) const;
};
