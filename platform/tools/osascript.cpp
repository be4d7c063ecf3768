// The program's own "osascript": it understands exactly the three System Events statements that point
// the pictures folder of every desktop at the program's wallpaper folder and switch on picture rotation
// and the change interval, and applies them through the running desktop's settings. Every other
// statement, option or argument is refused with a message and exit status 1, and nothing is applied.
//
// Usage: osascript -e STATEMENT [-e STATEMENT ...]
//
// Where no known desktop runs (XDG_CURRENT_DESKTOP), the statements are recorded in one log line and the
// exit status is 0. When QV_OSASCRIPT_RECORD names a file, every accepted statement is also appended
// to it, one a line.

#include "platform/foundation/Log.h"
#include "platform/system/DesktopBackground.h"
#include "platform/system/StandardFolders.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

namespace {

// The folder text of the statement below the home folder, and where it lies here.
const QString kFolderText = QStringLiteral("~/Library/Application Support/Quorvane Wallpapers");
const QString kFolderName = QStringLiteral("Quorvane Wallpapers");

enum class Property { PicturesFolder, PictureRotation, ChangeInterval };

struct Statement {
    Property property;
    QString text; // as given
};

struct Token {
    enum Kind { Word, String } kind;
    QString text;
};

// The text with control characters shown as escapes, for messages.
QString printable(const QString &text)
{
    QString out;
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

// Words are letters, digits, "." and "~"; strings are between double quotes, without escapes or
// control characters. Tokens are separated by spaces; anything else is refused.
std::optional<std::vector<Token>> tokenize(const QString &text, QString *error)
{
    std::vector<Token> tokens;
    qsizetype i = 0;
    while (i < text.size()) {
        const QChar c = text.at(i);
        if (c == QLatin1Char(' ')) {
            ++i;
            continue;
        }
        if (c == QLatin1Char('"')) {
            const qsizetype end = text.indexOf(QLatin1Char('"'), i + 1);
            if (end < 0) {
                *error = QStringLiteral("a string is not closed");
                return std::nullopt;
            }
            const QString value = text.mid(i + 1, end - i - 1);
            for (const QChar v : value) {
                if (v.unicode() < 0x20 || v.unicode() == 0x7f || v == QLatin1Char('\\')) {
                    *error = QStringLiteral("a string holds a control character or a backslash");
                    return std::nullopt;
                }
            }
            tokens.push_back({Token::String, value});
            i = end + 1;
            if (i < text.size() && text.at(i) != QLatin1Char(' ')) {
                *error = QStringLiteral("a string runs into the next word");
                return std::nullopt;
            }
            continue;
        }
        if (c.isLetterOrNumber() || c == QLatin1Char('.') || c == QLatin1Char('~')) {
            const qsizetype start = i;
            while (i < text.size() && (text.at(i).isLetterOrNumber() || text.at(i) == QLatin1Char('.') ||
                                       text.at(i) == QLatin1Char('~')))
                ++i;
            tokens.push_back({Token::Word, text.mid(start, i - start)});
            if (i < text.size() && text.at(i) != QLatin1Char(' ')) {
                *error = QStringLiteral("unexpected character '%1'").arg(printable(text.mid(i, 1)));
                return std::nullopt;
            }
            continue;
        }
        *error = QStringLiteral("unexpected character '%1'").arg(printable(QString(c)));
        return std::nullopt;
    }
    return tokens;
}

// tell application "System Events" to set <property> of every desktop to <value>
// with keywords in any case, and only the values the program uses.
std::optional<Statement> parseStatement(const QString &text, QString *error)
{
    const std::optional<std::vector<Token>> tokens = tokenize(text, error);
    if (!tokens)
        return std::nullopt;
    const std::vector<Token> &t = *tokens;
    std::size_t at = 0;
    auto word = [&](const char *expected) {
        if (at < t.size() && t[at].kind == Token::Word &&
            t[at].text.compare(QLatin1String(expected), Qt::CaseInsensitive) == 0) {
            ++at;
            return true;
        }
        return false;
    };
    auto refuse = [&](const QString &why) -> std::optional<Statement> {
        *error = why;
        return std::nullopt;
    };
    if (!word("tell") || !word("application"))
        return refuse(QStringLiteral("only statements told to System Events are understood"));
    if (at >= t.size() || t[at].kind != Token::String || t[at].text != QLatin1String("System Events"))
        return refuse(QStringLiteral("only the application \"System Events\" is understood"));
    ++at;
    if (!word("to") || !word("set"))
        return refuse(QStringLiteral("only \"set\" statements are understood"));
    Property property;
    if (word("pictures") && word("folder"))
        property = Property::PicturesFolder;
    else if (word("picture") && word("rotation"))
        property = Property::PictureRotation;
    else if (word("change") && word("interval"))
        property = Property::ChangeInterval;
    else
        return refuse(QStringLiteral("only the pictures folder, picture rotation and change interval are understood"));
    if (!word("of") || !word("every") || !word("desktop") || !word("to"))
        return refuse(QStringLiteral("only settings of every desktop are understood"));
    if (at >= t.size())
        return refuse(QStringLiteral("the value is missing"));
    const Token &value = t[at++];
    switch (property) {
    case Property::PicturesFolder:
        if (value.kind != Token::String || value.text != kFolderText)
            return refuse(QStringLiteral("the pictures folder can only be \"%1\"").arg(kFolderText));
        break;
    case Property::PictureRotation:
        if (value.kind != Token::Word || value.text != QLatin1String("1"))
            return refuse(QStringLiteral("the picture rotation can only be 1"));
        break;
    case Property::ChangeInterval:
        if (value.kind != Token::Word || value.text != QLatin1String("0.1"))
            return refuse(QStringLiteral("the change interval can only be 0.1"));
        break;
    }
    if (at != t.size())
        return refuse(QStringLiteral("more follows the statement"));
    return Statement{property, text};
}

void printError(const QString &message)
{
    std::fprintf(stderr, "osascript: %s\n", message.toLocal8Bit().constData());
}

// The newest picture file of the folder (by modification time, then by name), none when it holds none.
std::optional<QString> pictureInFolder(const QString &folder)
{
    QFileInfoList files = QDir(folder).entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    files.erase(std::remove_if(files.begin(), files.end(), [](const QFileInfo &f) { return f.isSymLink(); }),
                files.end());
    if (files.isEmpty())
        return std::nullopt;
    std::stable_sort(files.begin(), files.end(),
                     [](const QFileInfo &a, const QFileInfo &b) { return a.lastModified() > b.lastModified(); });
    return files.front().absoluteFilePath();
}

bool record(const QList<Statement> &statements)
{
    const QString path = qEnvironmentVariable("QV_OSASCRIPT_RECORD");
    if (path.isEmpty())
        return true;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        printError(QStringLiteral("cannot record in %1: %2").arg(path, file.errorString()));
        return false;
    }
    QByteArray lines;
    for (const Statement &statement : statements)
        lines += statement.text.toUtf8() + '\n';
    return file.write(lines) == lines.size(); // one write, so that runs side by side do not interleave
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);
    if (arguments.isEmpty() || arguments.size() % 2 != 0) {
        printError(QStringLiteral("usage: osascript -e STATEMENT [-e STATEMENT ...]"));
        return 1;
    }
    QList<Statement> statements;
    for (qsizetype i = 0; i < arguments.size(); i += 2) {
        if (arguments.at(i) != QLatin1String("-e")) {
            printError(QStringLiteral("only -e is understood, not \"%1\"").arg(printable(arguments.at(i))));
            return 1;
        }
        QString why;
        const std::optional<Statement> statement = parseStatement(arguments.at(i + 1), &why);
        if (!statement) {
            printError(QStringLiteral("refused: %1: %2").arg(why, printable(arguments.at(i + 1))));
            return 1;
        }
        statements.append(*statement);
    }

    QStringList texts;
    for (const Statement &statement : std::as_const(statements))
        texts.append(statement.text);
    const platform::DesktopKind desktop = platform::DesktopBackground::currentDesktop();
    const bool recorded = record(statements);
    if (desktop == platform::DesktopKind::Unknown) {
        platform::log(QStringLiteral("osascript: no known desktop; recorded: %1").arg(texts.join(QStringLiteral(" ; "))));
        return recorded ? 0 : 1;
    }
    platform::log(QStringLiteral("osascript: %1: %2")
                      .arg(platform::DesktopBackground::nameOf(desktop), texts.join(QStringLiteral(" ; "))));
    for (const Statement &statement : std::as_const(statements)) {
        if (statement.property != Property::PicturesFolder)
            continue; // rotation and interval: the desktop shows the folder's one picture
        const QString folder = platform::StandardFolders::applicationSupport() + QLatin1Char('/') + kFolderName;
        const std::optional<QString> picture = pictureInFolder(folder);
        if (!picture) {
            platform::log(QStringLiteral("osascript: %1 holds no picture; the desktop picture stays as it is").arg(folder));
            continue;
        }
        QString why;
        if (!platform::DesktopBackground::setPicture(desktop, *picture, &why)) {
            printError(QStringLiteral("the desktop picture could not be set: %1").arg(why));
            return 1;
        }
    }
    return recorded ? 0 : 1;
}
