// appquell: the privileged helper service that removes application bundles from the Applications folder for the
// self-service program. It owns appquell::kServiceName on the system bus and answers kRemoveApplication with
// one boolean (AppquellContract.h). Who may call it is set by the bus's policy file installed with it.

#include "AppRemover.h"
#include "AppquellContract.h"

#include "platform/foundation/Log.h"
#include "platform/system/Applications.h"
#include "platform/system/XpcConnection.h"
#include "platform/system/XpcListener.h"

#include <QCoreApplication>
#include <QVariantMap>

namespace {

using appquell::kRemoveApplication;
using appquell::kServiceName;

constexpr qsizetype kShownChars = 200;

// Outside text for a log line: control characters (and, for quoted text, quotes) escaped, cut short.
QString escaped(const QString &text, qsizetype limit, bool quoted = false)
{
    QString out;
    for (const QChar c : text.left(limit)) {
        if (quoted && (c == QLatin1Char('"') || c == QLatin1Char('\\')))
            out += QLatin1Char('\\') + c;
        else if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.category() == QChar::Other_Format ||
                 c.category() == QChar::Separator_Line || c.category() == QChar::Separator_Paragraph)
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    if (text.size() > limit)
        out += QStringLiteral("...");
    return out;
}

// Outside text for a log line, quoted.
QString shown(const QString &text)
{
    // A quote inside the text comes out with a backslash before it, so a reader can tell it from
    // the closing quote added here.
    return QLatin1Char('"') + escaped(text, kShownChars, true) + QLatin1Char('"');
}

// Tells apart the cases that AppRemover refuses: an absent key, a value of another type, and an
// empty text, which shows as "".
QString shownValue(const QVariantMap &request, const QString &key)
{
    const auto found = request.constFind(key);
    if (found == request.constEnd())
        return QStringLiteral("(missing)");
    if (found->metaType() != QMetaType::fromType<QString>())
        return QStringLiteral("(not text)");
    return shown(found->toString());
}

QString caller(const platform::XpcListener::Request &request)
{
    return request.senderUid ? QStringLiteral("uid %1").arg(*request.senderUid) : QStringLiteral("an unknown caller");
}

void removeLeftovers(const AppRemover &remover)
{
    // These lines contain file names found in the folder, hence the escaping; the limit is doubled
    // to leave room for the reason.
    for (const QString &line : remover.removeLeftovers())
        platform::log(QStringLiteral("appquell: %1").arg(escaped(line, 2 * kShownChars)));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("appquell"));

    // The handler holds this object by reference. It is declared before the listener and so is
    // destroyed after it.
    const AppRemover remover(platform::applicationsDirectory());
    auto listener = platform::XpcListener::initWithMachServiceName(kServiceName, platform::XpcConnection::Privileged);
    listener->setIntrospectionMethods(appquell::introspectionMethods());
    // Set before resume(), so that the handler is in place once requests can arrive. No value is
    // returned for an unknown method, while a refused removal still gets a proper reply of false.
    listener->setHandler([&remover](const platform::XpcListener::Request &request) -> std::optional<QVariantList> {
        if (request.member != kRemoveApplication) {
            platform::log(QStringLiteral("appquell: %1 from %2: refused (no such method)")
                              .arg(shown(request.member), caller(request)));
            return std::nullopt;
        }
        // Runs before the request is even checked, so a refused request also triggers the sweep. A
        // bundle left aside by this very request waits for the next call or the next start.
        removeLeftovers(remover);
        // Declared outside the branch because the log line below reads it; for a malformed request
        // it stays empty and both values show as "(missing)".
        QVariantMap dictionary;
        AppRemover::Outcome outcome;
        // The count is checked before first() is called, which must not be used on an empty list.
        // The outcome keeps its default, Refused.
        if (request.signature != appquell::kRequestSignature || request.arguments.size() != 1) {
            outcome.detail = QStringLiteral("the request is not one dictionary");
        } else {
            dictionary = request.arguments.first().toMap();
            outcome = remover.removeApplication(dictionary);
        }
        QString result;
        switch (outcome.result) {
        case AppRemover::Result::Removed:
            result = QStringLiteral("removed");
            break;
        case AppRemover::Result::Refused:
            result = QStringLiteral("refused (%1)").arg(escaped(outcome.detail, 2 * kShownChars));
            break;
        case AppRemover::Result::Failed:
            result = QStringLiteral("removal failed (%1)").arg(escaped(outcome.detail, 2 * kShownChars));
            break;
        }
        // All four texts go into one arg() call, which replaces the markers in a single pass. With
        // chained calls, a "%4" inside a caller's path would be taken for a marker.
        platform::log(QStringLiteral("appquell: removeApplication from %1, bundleIdentifier %2, filePath %3: %4")
                          .arg(caller(request), shownValue(dictionary, appquell::kBundleIdentifierKey),
                               shownValue(dictionary, appquell::kFilePathKey), result));
        // The caller learns only true or false; whether a removal was refused or failed, and why,
        // is found in the log alone.
        return QVariantList{outcome.result == AppRemover::Result::Removed};
    });

    QString reason;
    // Without the service name there is nothing to serve, so the process ends with 1 before it
    // touches the folder.
    if (!listener->resume(&reason)) {
        platform::log(QStringLiteral("appquell: cannot serve %1: %2").arg(kServiceName, reason));
        return 1;
    }
    platform::log(QStringLiteral("appquell: serving %1 for the applications folder %2")
                      .arg(kServiceName, shown(remover.applicationsFolder())));
    // Clears what an earlier run left aside, without waiting for the first request.
    removeLeftovers(remover);
    return app.exec();
}
