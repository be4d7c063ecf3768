/*
 * Serves the program's Info, resource paths and translated texts from the Qt resources below
 * ":/bundle", through one shared instance. The Info is read when main() first creates that
 * instance, and setInfo() can replace it later; the named getters reach it through infoValue(),
 * which takes the mutex. localizedString() holds the same mutex while it walks the languages, and
 * table() fills the cache of string tables on demand. The mutex is not recursive, so table()
 * relies on its caller's lock and must not take it itself.
 */
#include "platform/foundation/Bundle.h"

#include "platform/foundation/Locale.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>

namespace platform {

namespace {
// A missing file, broken JSON and a top level that is no object all give an empty object.
QJsonObject readJsonObject(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll());
    return doc.isObject() ? doc.object() : QJsonObject();
}
} // namespace

Bundle &Bundle::main()
{
    static Bundle bundle;
    return bundle;
}

Bundle::Bundle() : m_info(readJsonObject(QStringLiteral(":/bundle/Info.json"))) {}

void Bundle::setInfo(const QJsonObject &info)
{
    std::lock_guard lock(m_mutex);
    m_info = info;
}

QJsonValue Bundle::infoValue(const QString &key) const
{
    std::lock_guard lock(m_mutex);
    return m_info.contains(key) ? m_info.value(key) : QJsonValue(QJsonValue::Undefined);
}

QString Bundle::bundleIdentifier() const
{
    return infoValue(QStringLiteral("CFBundleIdentifier")).toString();
}

QString Bundle::executableName() const
{
    const QString name = infoValue(QStringLiteral("CFBundleExecutable")).toString();
    if (!name.isEmpty())
        return name;
    return QCoreApplication::instance() ? QCoreApplication::applicationName() : QString();
}

QString Bundle::shortVersionString() const
{
    return infoValue(QStringLiteral("CFBundleShortVersionString")).toString();
}

QString Bundle::buildVersion() const
{
    return infoValue(QStringLiteral("CFBundleVersion")).toString();
}

QString Bundle::pathForResource(const QString &name, const QString &extension) const
{
    const QString path = QStringLiteral(":/bundle/Resources/") + name +
                         (extension.isEmpty() ? QString() : QStringLiteral(".") + extension);
    return QFile::exists(path) ? path : QString();
}

const QHash<QString, QString> &Bundle::table(const QString &language) const
{
    auto it = m_tables.find(language);
    if (it == m_tables.end()) {
        // A language without a file gets an empty table, which is cached too, so the file is not
        // looked for again.
        QHash<QString, QString> t;
        const QJsonObject obj = readJsonObject(QStringLiteral(":/bundle/strings/") + language + QStringLiteral(".json"));
        for (auto i = obj.begin(); i != obj.end(); ++i)
            t.insert(i.key(), i.value().toString());
        it = m_tables.insert(language, t);
    }
    return it.value();
}

QString Bundle::localizedString(const QString &key) const
{
    QStringList order;
    for (const QString &tag : Locale::preferredLanguages()) {
        // Each full tag comes before its bare language: "de-AT" and "fr" give de-AT, de, fr, fr,
        // and then en as the last resort.
        order.append(tag);
        order.append(tag.section(QLatin1Char('-'), 0, 0));
    }
    order.append(QStringLiteral("en"));
    std::lock_guard lock(m_mutex);
    for (const QString &language : order) {
        // The reference holds only until the next call of table(), which may insert and move the
        // tables.
        const auto &t = table(language);
        auto it = t.constFind(key);
        if (it != t.constEnd())
            return it.value();
    }
    return key;
}

QString localized(const QString &key)
{
    return Bundle::main().localizedString(key);
}

} // namespace platform
