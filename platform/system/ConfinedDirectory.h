#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

namespace platform {

// A folder below a trusted base folder, reached one component at a time without following a symbolic link, and
// held open: what is then read and removed is the folder that was checked, whatever is renamed, replaced or
// linked in its place meanwhile. Every later step works relative to the open folder and follows no link either.
// Move-only; not thread-safe (one user at a time).
class ConfinedDirectory {
public:
    // Opens base (links followed: the base is a setting, not outside input), then each component below it, each of
    // which must be a real folder: not a link, not a file, not a mount point. Components are single names ("", "." and ".." refused).
    // Nothing, with the reason, otherwise. At least one component is needed: the base itself is never held.
    static std::optional<ConfinedDirectory> open(const QString &base, const QStringList &components, QString *reason);

    ConfinedDirectory(ConfinedDirectory &&other) noexcept;
    ConfinedDirectory &operator=(ConfinedDirectory &&other) noexcept;
    ~ConfinedDirectory();
    ConfinedDirectory(const ConfinedDirectory &) = delete;
    ConfinedDirectory &operator=(const ConfinedDirectory &) = delete;

    // A regular file below the folder (components as for open()), at most maxBytes; nothing, with the reason, for
    // a link anywhere on the way, a mount point (a file bound there from elsewhere), a folder, a device, a pipe, a
    // larger or unreadable file.
    std::optional<QByteArray> readFile(const QStringList &components, qint64 maxBytes, QString *reason) const;

    // Removes the folder and everything in it: links are removed themselves, never followed, and no mount point
    // (a bind mount of a folder of the same file system included) is entered. False, with the reason, when something could not be removed (what was
    // removed before stays removed), or when the folder's name no longer names the folder that was opened.
    bool removeRecursively(QString *reason);

    // Moves the folder, whole and in one step, into the base folder under `name` (a plain name that nothing there
    // has yet); the folder is then known by that name. False, with the reason, when it cannot be moved or its
    // name no longer names the folder that was opened; it then stays where it was.
    bool moveIntoBase(const QString &name, QString *reason);

private:
    ConfinedDirectory() = default;
    void close();

    int m_baseFd = -1;
    int m_parentFd = -1;
    int m_fd = -1;
    QByteArray m_name; // in the parent
    quint64 m_device = 0;
    quint64 m_inode = 0;
};

} // namespace platform
