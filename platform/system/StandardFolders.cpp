#include "platform/system/StandardFolders.h"

#include "platform/system/TypeIdentifier.h"

#include <QDir>
#include <QStandardPaths>

namespace platform {

namespace {

QString location(QStandardPaths::StandardLocation which)
{
    return QDir::cleanPath(QStandardPaths::writableLocation(which));
}

} // namespace

QString StandardFolders::pictures()
{
    return location(QStandardPaths::PicturesLocation);
}

QString StandardFolders::movies()
{
    return location(QStandardPaths::MoviesLocation);
}

QString StandardFolders::music()
{
    return location(QStandardPaths::MusicLocation);
}

QString StandardFolders::documents()
{
    return location(QStandardPaths::DocumentsLocation);
}

QString StandardFolders::applicationSupport()
{
    return location(QStandardPaths::GenericDataLocation);
}

QString StandardFolders::downloadFolderForExtension(const QString &extension)
{
    switch (TypeIdentifier::kindForExtension(extension)) {
    case TypeIdentifier::Kind::Image:
        return pictures();
    case TypeIdentifier::Kind::Movie:
        return movies();
    case TypeIdentifier::Kind::Audio:
        return music();
    case TypeIdentifier::Kind::Other:
        break;
    }
    return documents();
}

} // namespace platform
