#pragma once

#include <QString>

namespace platform {

// Conformance of a file-name extension to the image, movie and audio types, through the shared MIME
// database: the extension's preferred MIME type (or one it inherits from) in image/*, video/* or audio/*.
// Case-insensitive; an empty or unknown extension conforms to none of them. Safe from any thread.
class TypeIdentifier {
public:
    enum class Kind { Other, Image, Movie, Audio };

    // The first of image, movie, audio that the extension conforms to, else Other.
    static Kind kindForExtension(const QString &extension);

    static bool conformsToImage(const QString &extension);
    static bool conformsToMovie(const QString &extension);
    static bool conformsToAudio(const QString &extension);

    // The preferred MIME type name for the extension; "application/octet-stream" when none is known.
    static QString preferredMimeTypeForExtension(const QString &extension);
};

} // namespace platform
