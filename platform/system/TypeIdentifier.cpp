/*
 * Sorts file-name extensions into image, movie and audio by asking Qt's MIME database. The answer
 * for an extension is a set of bits, worked out by conformanceOf() and then kept in a table that
 * the threads share under a mutex. The kind and conformsTo methods read those bits, while
 * preferredMimeTypeForExtension() asks the database directly.
 */
#include "platform/system/TypeIdentifier.h"

#include <QHash>
#include <QMimeDatabase>
#include <QMimeType>
#include <QStringList>
#include <mutex>

namespace platform {

namespace {

// Separate bits, since a type and its ancestors may fall into more than one group.
enum Conformance : unsigned { kImage = 1, kMovie = 2, kAudio = 4 };

QMimeType mimeTypeFor(const QString &extension)
{
    const QString ext = extension.toLower();
    if (ext.isEmpty() || ext.contains(QLatin1Char('/')))
        return QMimeType();
    static const QMimeDatabase database;
    return database.mimeTypeForFile(QStringLiteral("file.") + ext, QMimeDatabase::MatchExtension);
}

unsigned conformanceOf(const QString &extension)
{
    // The catalog applies the folder rule to every row; remember the answers.
    static std::mutex mutex;
    static QHash<QString, unsigned> known;
    const QString ext = extension.toLower();
    {
        std::lock_guard lock(mutex);
        auto found = known.constFind(ext);
        if (found != known.constEnd())
            return *found;
    }
    unsigned bits = 0;
    // The lock is not held during the lookup. Two threads may work out the same extension at once,
    // but both store the same bits.
    const QMimeType type = mimeTypeFor(ext);
    if (type.isValid() && !type.isDefault()) {
        QStringList names = type.allAncestors();
        names.prepend(type.name());
        for (const QString &name : std::as_const(names)) {
            if (name.startsWith(QLatin1String("image/")))
                bits |= kImage;
            else if (name.startsWith(QLatin1String("video/")))
                bits |= kMovie;
            else if (name.startsWith(QLatin1String("audio/")))
                bits |= kAudio;
        }
    }
    std::lock_guard lock(mutex);
    // Bounds the table: at 4097 entries it is emptied before the next insert, and dropped answers
    // are looked up again.
    if (known.size() > 4096)
        known.clear();
    known.insert(ext, bits);
    return bits;
}

} // namespace

TypeIdentifier::Kind TypeIdentifier::kindForExtension(const QString &extension)
{
    const unsigned bits = conformanceOf(extension);
    // The order decides when several bits are set: 6 (movie and audio) gives Movie.
    if (bits & kImage)
        return Kind::Image;
    if (bits & kMovie)
        return Kind::Movie;
    if (bits & kAudio)
        return Kind::Audio;
    return Kind::Other;
}

bool TypeIdentifier::conformsToImage(const QString &extension)
{
    return conformanceOf(extension) & kImage;
}

bool TypeIdentifier::conformsToMovie(const QString &extension)
{
    return conformanceOf(extension) & kMovie;
}

bool TypeIdentifier::conformsToAudio(const QString &extension)
{
    return conformanceOf(extension) & kAudio;
}

QString TypeIdentifier::preferredMimeTypeForExtension(const QString &extension)
{
    const QMimeType type = mimeTypeFor(extension);
    return type.isValid() ? type.name() : QStringLiteral("application/octet-stream");
}

} // namespace platform
