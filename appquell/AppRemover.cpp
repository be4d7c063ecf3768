/*
 * Checks a removal request step by step and then deletes the bundle it names. The request's texts
 * are validated first, then the path is reduced to components below the configured folder, and
 * only these components are used to open the bundle. The same opened bundle then supplies the
 * Info.plist, is moved aside and is deleted. Nothing on disk changes until the identifier has
 * matched. The sweep for leftovers finds its items by the name prefix alone, so no state is kept
 * between calls.
 */
#include "AppRemover.h"

#include "platform/system/Applications.h"
#include "platform/system/ConfinedDirectory.h"
#include "platform/system/PropertyList.h"

#include <QDir>
#include <QMetaType>
#include <QRandomGenerator>
#include <utility>

namespace {

const QString kBundleExtension = QStringLiteral("app");
const QString kInfoIdentifierKey = QStringLiteral("CFBundleIdentifier");

// A value of the request as text: only a string is text, and within a bound.
std::optional<QString> textValue(const QVariantMap &request, const QString &key, QString *reason)
{
    const auto found = request.constFind(key);
    if (found == request.constEnd()) {
        *reason = QStringLiteral("\"%1\" is missing").arg(key);
        return std::nullopt;
    }
    // The type is compared before toString(), which would turn a number such as 42 into the text
    // "42" and let it pass.
    if (found->metaType() != QMetaType::fromType<QString>()) {
        *reason = QStringLiteral("\"%1\" is not text").arg(key);
        return std::nullopt;
    }
    const QString text = found->toString();
    if (text.isEmpty()) {
        *reason = QStringLiteral("\"%1\" is empty").arg(key);
        return std::nullopt;
    }
    // The bound counts UTF-8 bytes, not characters: 2000 characters of three bytes each make 6000
    // and are refused. The path is measured while still percent-encoded.
    if (text.toUtf8().size() > AppRemover::kMaxTextBytes) {
        *reason = QStringLiteral("\"%1\" is too long").arg(key);
        return std::nullopt;
    }
    return text;
}

} // namespace

// cleanPath() drops a final or doubled "/", so "/Applications/" becomes "/Applications" and later
// splits without empty components.
AppRemover::AppRemover(QString applicationsFolder) : m_folder(QDir::cleanPath(std::move(applicationsFolder)))
{
}

// Works on the text alone and never looks at the disk; links and mount points are a matter for the
// open in removeApplication().
std::optional<QStringList> AppRemover::componentsBelowFolder(const QString &filePath, QString *reason) const
{
    // Decoding comes before every check, so that "%2e%2e" is seen as "..", "%2F" as a separator
    // and "%00" as a NUL.
    const QString path = QString::fromUtf8(QByteArray::fromPercentEncoding(filePath.toUtf8()));
    if (path.contains(QChar(0))) {
        *reason = QStringLiteral("the path holds a NUL character");
        return std::nullopt;
    }
    if (!path.startsWith(QLatin1Char('/'))) {
        *reason = QStringLiteral("the path is not absolute");
        return std::nullopt;
    }
    qsizetype end = path.size();
    while (end > 1 && path[end - 1] == QLatin1Char('/'))
        --end;
    const QString trimmed = path.left(end);
    // Splitting an empty text would give one empty component, which the loop below refuses, so "/"
    // is mapped to no components.
    const QStringList parts = trimmed == QLatin1String("/") ? QStringList() : trimmed.mid(1).split(QLatin1Char('/'));
    for (const QString &part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..")) {
            *reason = QStringLiteral("the path has a component \"%1\"").arg(part);
            return std::nullopt;
        }
    }
    const QStringList folderParts = m_folder == QLatin1String("/") ? QStringList() : m_folder.mid(1).split(QLatin1Char('/'));
    // Whole components are compared, so "/Applications2/Foo.app" does not count as below
    // "/Applications", as it would with a plain text prefix.
    if (parts.size() < folderParts.size() || parts.mid(0, folderParts.size()) != folderParts) {
        *reason = QStringLiteral("the path is outside the applications folder");
        return std::nullopt;
    }
    if (parts.size() == folderParts.size()) {
        *reason = QStringLiteral("the path is the applications folder itself");
        return std::nullopt;
    }
    // "/Applications/Group/Foo.app" leaves "Group" and "Foo.app"; only the last one must have the
    // extension, so bundles in subfolders are accepted.
    QStringList below = parts.mid(folderParts.size());
    if (platform::pathExtension(below.last()) != kBundleExtension) {
        *reason = QStringLiteral("the path does not name an application bundle");
        return std::nullopt;
    }
    return below;
}

AppRemover::Outcome AppRemover::removeApplication(const QVariantMap &request) const
{
    // The result starts as Refused, so each early return up to the identifier check needs to set
    // only the detail.
    Outcome outcome;
    const std::optional<QString> identifier = textValue(request, appquell::kBundleIdentifierKey, &outcome.detail);
    if (!identifier)
        return outcome;
    const std::optional<QString> filePath = textValue(request, appquell::kFilePathKey, &outcome.detail);
    if (!filePath)
        return outcome;
    const std::optional<QStringList> below = componentsBelowFolder(*filePath, &outcome.detail);
    if (!below)
        return outcome;

    std::optional<platform::ConfinedDirectory> bundle = platform::ConfinedDirectory::open(m_folder, *below, &outcome.detail);
    if (!bundle)
        return outcome;
    QString why;
    const std::optional<QByteArray> info = bundle->readFile(
        {QStringLiteral("Contents"), QStringLiteral("Info.plist")}, platform::PropertyList::kMaxBytes, &why);
    if (!info) {
        outcome.detail = QStringLiteral("no readable Info.plist (%1)").arg(why);
        return outcome;
    }
    const std::optional<QVariantMap> dictionary = platform::PropertyList::dictionaryFromData(*info);
    if (!dictionary) {
        outcome.detail = QStringLiteral("the Info.plist cannot be read");
        return outcome;
    }
    const QVariant named = dictionary->value(kInfoIdentifierKey);
    // A missing key yields an invalid variant, whose type is not QString, so a bundle without an
    // identifier is refused too. The comparison is exact, including case.
    if (named.metaType() != QMetaType::fromType<QString>() || named.toString() != *identifier) {
        outcome.detail = QStringLiteral("the bundle's identifier is another");
        return outcome;
    }
    // From here on the folder may be changed, so an early return now means Failed instead of
    // Refused.
    outcome.result = Result::Failed;
    QString aside;
    for (int attempt = 0; attempt < 8; ++attempt) {
        aside = kAsidePrefix + QString::number(QRandomGenerator::system()->generate64(), 16);
        if (bundle->moveIntoBase(aside, &why)) {
            // An empty reason is what marks success after the loop, so the text of an earlier
            // failed attempt must go.
            why.clear();
            break;
        }
        // A new name helps only against a collision; after another kind of error the loop ends
        // with its reason kept.
        if (!QDir(m_folder).exists(aside)) // a name that is taken already: another one
            break;
    }
    if (!why.isEmpty()) {
        outcome.detail = QStringLiteral("the bundle could not be moved aside, and stays whole where it was: %1").arg(why);
        return outcome;
    }
    if (!bundle->removeRecursively(&why)) {
        outcome.detail = QStringLiteral("%1; what is left of the bundle stays aside as %2").arg(why, aside);
        return outcome;
    }
    outcome.result = Result::Removed;
    outcome.detail.clear();
    return outcome;
}

QStringList AppRemover::removeLeftovers() const
{
    QStringList lines;
    // The prefix starts with a dot, so without QDir::Hidden the listing would miss these items.
    const QStringList names = QDir(m_folder).entryList({kAsidePrefix + QLatin1Char('*')},
                                                       QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        QString why;
        std::optional<platform::ConfinedDirectory> left = platform::ConfinedDirectory::open(m_folder, {name}, &why);
        // A failure is reported and the loop goes on; the item keeps its name, so the next call
        // tries it again.
        if (left && left->removeRecursively(&why))
            lines << QStringLiteral("%1, left aside by an earlier removal, removed").arg(name);
        else
            lines << QStringLiteral("%1, left aside by an earlier removal, could not be removed (%2)").arg(name, why);
    }
    return lines;
}
