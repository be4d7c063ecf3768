#include "Entities/App/QVApp.h"

#include "API/Entities/QVJsonConversion.h"
#include "platform/system/Applications.h"
#include "platform/ui/ImageLoader.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QImageReader>

namespace {

const QString kUnknownExecutable = QStringLiteral("unknown");
const QString kPlaceholderPath = QStringLiteral("app-placeholder");
const QString kIconSuffix = QStringLiteral(".icns");
const QString kIconExtension = QStringLiteral("icns");
// Icon files larger than this are not read.
constexpr qint64 kMaxIconBytes = 64 * 1024 * 1024;

// What "%@" prints for a text field: a string as it is, nothing "(null)", null "<null>", else JSON text.
QString formatted(const QJsonValue &value)
{
    return QVJson::debugText(value);
}

// A number or an object counts as present, so a name of that kind is kept and later printed as
// JSON text.
bool isAbsentNullOrEmpty(const QJsonValue &value)
{
    return value.isUndefined() || value.isNull() || (value.isString() && value.toString().isEmpty());
}

// "/Applications" and "Notes" give "/Applications/Notes.app". A missing name still gives a path,
// "/Applications/(null).app".
QString defaultFilePath(const QString &applicationsDirectory, const QJsonValue &bundleName)
{
    return applicationsDirectory + QLatin1Char('/') + formatted(bundleName) + QStringLiteral(".app");
}

QJsonValue valueOf(const QVariantMap &dictionary, const QString &key)
{
    // A missing key has to give Undefined here: fromVariant() turns an invalid QVariant into Null,
    // and the two print differently.
    const auto it = dictionary.constFind(key);
    if (it == dictionary.constEnd())
        return QJsonValue(QJsonValue::Undefined);
    return QJsonValue::fromVariant(it.value());
}

QImage imageFromData(const QByteArray &data)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer); // the format is told from the contents
    // Turns the picture as its orientation metadata asks, which QImageReader does not do by
    // default. Data that cannot be decoded gives a null image.
    reader.setAutoTransform(true);
    return reader.read();
}

} // namespace

std::shared_ptr<QVApp> QVApp::initWithCustomDictionary(const QJsonObject &dictionary)
{
    return initWithCustomDictionary(dictionary, platform::applicationsDirectory());
}

std::shared_ptr<QVApp> QVApp::initWithCustomDictionary(const QJsonObject &dictionary,
                                                       const QString &applicationsDirectory)
{
    auto app = std::make_shared<QVApp>(Private());
    const QJsonObject media = dictionary.value(QLatin1StringView("media")).toObject();
    app->m_bundleIdentifier = dictionary.value(QLatin1StringView("bundle"));
    app->m_bundleVersion = dictionary.value(QLatin1StringView("CFBundleShortVersionString"));
    app->m_minimumSystemVersion = dictionary.value(QLatin1StringView("LSMinimumSystemVersion"));
    app->m_applicationCategoryType = dictionary.value(QLatin1StringView("LSApplicationCategoryType"));
    app->m_isBusy = QVJson::boolValue(dictionary.value(QLatin1StringView("isBusy")));
    app->m_bundleName = media.value(QLatin1StringView("name"));
    app->m_applicationDescription = media.value(QLatin1StringView("description"));
    app->m_applicationVersion = media.value(QLatin1StringView("version"));
    app->m_applicationIconPath = media.value(QLatin1StringView("icon"));
    app->m_appInternalId = QVJson::decimalText(media.value(QLatin1StringView("id")));
    // Shared values: a catalog holds thousands of these records.
    static const QJsonValue unknownExecutable(kUnknownExecutable);
    static const QJsonValue noIconName{QString()};
    app->m_bundleExecutable = unknownExecutable;
    app->m_applicationIconName = noIconName;
    if (isAbsentNullOrEmpty(app->m_bundleName))
        app->m_bundleName = app->m_bundleExecutable;
    app->m_defaultFilePathIn = applicationsDirectory;
    app->m_status = QVCatalogStatusAvailable; // busy items become installing in the list, not here
    return app;
}

std::shared_ptr<QVApp> QVApp::initWithCustomDictionary(const QJsonValue &dictionary)
{
    // Anything but an object is read as an empty one, so the caller gets an application named
    // "unknown" and not a null pointer.
    return initWithCustomDictionary(dictionary.toObject());
}

QVApp::Fields QVApp::fieldsWithDictionary(const std::optional<QVariantMap> &dictionary)
{
    Fields fields;
    if (dictionary) {
        const QVariantMap &info = *dictionary;
        fields.bundleIdentifier = valueOf(info, QStringLiteral("CFBundleIdentifier"));
        fields.bundleExecutable = valueOf(info, QStringLiteral("CFBundleExecutable"));
        fields.bundleName = valueOf(info, QStringLiteral("CFBundleName"));
        fields.bundleVersion = valueOf(info, QStringLiteral("CFBundleShortVersionString"));
        fields.minimumSystemVersion = valueOf(info, QStringLiteral("LSMinimumSystemVersion"));
        fields.applicationCategoryType = valueOf(info, QStringLiteral("LSApplicationCategoryType"));
        fields.applicationCopyright = valueOf(info, QStringLiteral("NSHumanReadableCopyright"));
        fields.applicationIconName = returnApplicationIconName(valueOf(info, QStringLiteral("CFBundleIconFile")));
    }
    fields.applicationIconPath = kPlaceholderPath;
    if (isAbsentNullOrEmpty(fields.bundleName))
        fields.bundleName = fields.bundleExecutable;
    fields.applicationFilePath = defaultFilePath(platform::applicationsDirectory(), fields.bundleName);
    fields.status = QVCatalogStatusAvailable;
    return fields;
}

std::shared_ptr<QVApp> QVApp::initWithDictionary(const std::optional<QVariantMap> &dictionary)
{
    return initWithFields(fieldsWithDictionary(dictionary));
}

std::shared_ptr<QVApp> QVApp::initWithFields(const Fields &fields)
{
    auto app = std::make_shared<QVApp>(Private());
    app->m_bundleIdentifier = fields.bundleIdentifier;
    app->m_appInternalId = fields.appInternalId;
    app->m_bundleName = fields.bundleName;
    app->m_bundleVersion = fields.bundleVersion;
    app->m_bundleExecutable = fields.bundleExecutable;
    app->m_minimumSystemVersion = fields.minimumSystemVersion;
    app->m_applicationCategoryType = fields.applicationCategoryType;
    app->m_applicationIconName = fields.applicationIconName;
    app->m_applicationIconPath = fields.applicationIconPath;
    app->m_applicationCopyright = fields.applicationCopyright;
    app->m_applicationDescription = fields.applicationDescription;
    app->m_applicationVersion = fields.applicationVersion;
    app->m_applicationFilePath = fields.applicationFilePath;
    app->m_isBusy = fields.isBusy;
    app->m_status = fields.status;
    return app;
}

QVApp::Fields QVApp::fields() const
{
    Fields fields;
    fields.bundleIdentifier = m_bundleIdentifier;
    fields.appInternalId = m_appInternalId;
    fields.bundleName = m_bundleName;
    fields.bundleVersion = m_bundleVersion;
    fields.bundleExecutable = m_bundleExecutable;
    fields.minimumSystemVersion = m_minimumSystemVersion;
    fields.applicationCategoryType = m_applicationCategoryType;
    fields.applicationIconName = m_applicationIconName;
    fields.applicationIconPath = m_applicationIconPath;
    fields.applicationCopyright = m_applicationCopyright;
    fields.applicationDescription = m_applicationDescription;
    fields.applicationVersion = m_applicationVersion;
    fields.applicationFilePath = applicationFilePath();
    fields.isBusy = m_isBusy;
    fields.status = m_status;
    return fields;
}

std::shared_ptr<QVApp> QVApp::copy() const
{
    return initWithFields(fields());
}

const QJsonValue &QVApp::applicationFilePath() const
{
    if (!m_defaultFilePathIn.isNull()) {
        m_applicationFilePath = defaultFilePath(m_defaultFilePathIn, m_bundleName);
        m_defaultFilePathIn = QString();
    }
    return m_applicationFilePath;
}

// The identifier has to match exactly, including case: "public.app-category.games" gives "Games",
// while "public.app-category.action-games" is not in the table and gives a null string, as does a
// value that is no string. The table is built once, at the first call.
QString QVApp::returnHumanReadableCategory(const QJsonValue &identifier)
{
    static const QHash<QString, QString> names{
        {QStringLiteral("public.app-category.business"), QStringLiteral("Business")},
        {QStringLiteral("public.app-category.developer-tools"), QStringLiteral("Developer Tools")},
        {QStringLiteral("public.app-category.education"), QStringLiteral("Education")},
        {QStringLiteral("public.app-category.entertainment"), QStringLiteral("Entertainment")},
        {QStringLiteral("public.app-category.finance"), QStringLiteral("Finance")},
        {QStringLiteral("public.app-category.games"), QStringLiteral("Games")},
        {QStringLiteral("public.app-category.graphics-design"), QStringLiteral("Graphics & Design")},
        {QStringLiteral("public.app-category.healthcare-fitness"), QStringLiteral("Healthcare & Fitness")},
        {QStringLiteral("public.app-category.lifestyle"), QStringLiteral("Lifestyle")},
        {QStringLiteral("public.app-category.medical"), QStringLiteral("Medical")},
        {QStringLiteral("public.app-category.music"), QStringLiteral("Music")},
        {QStringLiteral("public.app-category.news"), QStringLiteral("News")},
        {QStringLiteral("public.app-category.photography"), QStringLiteral("Photography")},
        {QStringLiteral("public.app-category.productivity"), QStringLiteral("Productivity")},
        {QStringLiteral("public.app-category.reference"), QStringLiteral("Reference")},
        {QStringLiteral("public.app-category.social-networking"), QStringLiteral("Social Networking")},
        {QStringLiteral("public.app-category.sports"), QStringLiteral("Sports")},
        {QStringLiteral("public.app-category.travel"), QStringLiteral("Travel")},
        {QStringLiteral("public.app-category.utilities"), QStringLiteral("Utilities")},
        {QStringLiteral("public.app-category.video"), QStringLiteral("Video")},
        {QStringLiteral("public.app-category.weather"), QStringLiteral("Weather")},
    };
    if (!identifier.isString())
        return QString();
    return names.value(identifier.toString());
}

// "AppIcon" becomes "AppIcon.icns", and "AppIcon.icns" stays as it is. Undefined, for a value that
// is no string, makes returnApplicationIcon() skip the look-up by name.
QJsonValue QVApp::returnApplicationIconName(const QJsonValue &iconFile)
{
    if (!iconFile.isString())
        return QJsonValue(QJsonValue::Undefined);
    const QString name = iconFile.toString();
    if (name.endsWith(kIconSuffix, Qt::CaseSensitive))
        return name;
    return name + kIconSuffix;
}

namespace {

QString resourcesOf(const QString &bundleFolderName)
{
    return platform::applicationsDirectory() + QLatin1Char('/') + bundleFolderName + QStringLiteral("/Contents/Resources");
}

QString namedIconIn(const QString &resources, const QJsonValue &iconName)
{
    if (!iconName.isString() || iconName.toString().isEmpty())
        return QString();
    return resources + QLatin1Char('/') + iconName.toString();
}

} // namespace

QString QVApp::namedApplicationIcon(const QString &bundleFolderName, const QJsonValue &iconName)
{
    return namedIconIn(resourcesOf(bundleFolderName), iconName);
}

QString QVApp::returnApplicationIcon(const QString &bundleFolderName, const QJsonValue &iconName)
{
    const QString resources = resourcesOf(bundleFolderName);
    // A named entry that exists implies its Resources folder does, which saves a look-up per bundle.
    if (const QString named = namedIconIn(resources, iconName); !named.isEmpty() && platform::itemExistsAtPath(named))
        return named;
    if (!platform::itemExistsAtPath(resources))
        return QString();
    const QStringList entries = platform::contentsOfDirectory(resources, false).value_or(QStringList());
    for (const QString &entry : entries) {
        if (platform::pathExtension(entry) == kIconExtension)
            return resources + QLatin1Char('/') + entry;
    }
    return QString();
}

QImage QVApp::placeholderImage()
{
    return platform::ImageLoader::imageNamed(kPlaceholderPath);
}

// Reads the file anew at each call and keeps nothing, so a caller that draws often should hold on
// to the image. A path that is relative, missing, too large or unreadable gives the placeholder.
QImage QVApp::returnApplicationIconImage() const
{
    // A catalog record holds a URL string here, which names no file.
    const QString path = m_applicationIconPath.isString() ? m_applicationIconPath.toString() : QString();
    if (path.isEmpty() || !QFileInfo(path).isAbsolute())
        return placeholderImage();
    const QFileInfo info(path);
    // Only regular files are opened, so that a pipe at the path cannot stall the caller.
    if (!info.isFile() || info.size() > kMaxIconBytes)
        return placeholderImage();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return placeholderImage();
    // The limit is applied again because the file can grow after its size was tested.
    const QByteArray data = file.read(kMaxIconBytes);
    if (file.error() != QFileDevice::NoError)
        return placeholderImage();
    // Bytes that hold no readable picture give a null image here, and showIcon() in the details
    // view then clears its label.
    return imageFromData(data);
}
