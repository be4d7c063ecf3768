/*
 * Reads and changes the desktop picture by running command line tools and interpreting their text
 * output. The value of XDG_CURRENT_DESKTOP is first mapped to a desktop kind, and that kind
 * selects either the xfconf branch or a table of gsettings keys. Reading unwraps the printed value
 * and turns it into a URL; writing goes the other way, from a file path to a path or URI quoted
 * for the tool. Nothing is cached between calls, so the XFCE properties are listed again for each
 * read and each write.
 */
#include "platform/system/DesktopBackground.h"
#include "platform/system/ShellCommand.h"

#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <algorithm>

namespace platform {

namespace {

// Callers test ok before using output: output is already filled in when a tool ran to its end but
// exited with an error.
struct ToolResult {
    bool ok = false;
    QString output; // standard output, trailing line break removed
    QString error;  // why it failed, for messages
};

// Declared ahead because runTool passes it on in a lambda. It must call beforeStart itself, once
// the process is set up and directly before start().
ToolResult runToolHere(const QString &name, const QStringList &arguments, const std::function<void()> &beforeStart);

// Runs a settings tool found on PATH, with the arguments as a list (no shell), and waits for it.
ToolResult runTool(const QString &name, const QStringList &arguments)
{
    return runChildProcessBlock(
        [&](const std::function<void()> &beforeStart) { return runToolHere(name, arguments, beforeStart); });
}

ToolResult runToolHere(const QString &name, const QStringList &arguments, const std::function<void()> &beforeStart)
{
    ToolResult result;
    const QString program = QStandardPaths::findExecutable(name);
    if (program.isEmpty()) {
        result.error = QStringLiteral("%1 was not found").arg(name);
        return result;
    }
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    // A tool that tries to read input meets end of file at once instead of waiting for someone to
    // type.
    process.setStandardInputFile(QProcess::nullDevice());
    beforeStart();
    process.start();
    if (!process.waitForStarted(DesktopBackground::ToolTimeoutMs)) {
        result.error = QStringLiteral("%1 did not start: %2").arg(name, process.errorString());
        return result;
    }
    if (!process.waitForFinished(DesktopBackground::ToolTimeoutMs)) {
        // What the tool printed so far is dropped. The short second wait lets the killed process
        // end before the QProcess object is destroyed.
        process.kill();
        process.waitForFinished(1000);
        result.error = QStringLiteral("%1 did not answer in time").arg(name);
        return result;
    }
    result.output = QString::fromUtf8(process.readAllStandardOutput());
    // Only line breaks go, not other white space, since a picture's path may itself end in a
    // space.
    while (result.output.endsWith(QLatin1Char('\n')) || result.output.endsWith(QLatin1Char('\r')))
        result.output.chop(1);
    // The exit code means something only after a normal exit, so a crash is tested for first.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        const QString message = QString::fromUtf8(process.readAllStandardError()).trimmed();
        // The texts are filled in by one arg() call, so a "%1" inside the tool's own message is
        // not taken for a placeholder. value(0) gives an empty string when there are no arguments.
        result.error = QStringLiteral("%1 %2 failed%3")
                           .arg(name, arguments.value(0), message.isEmpty() ? QString() : QStringLiteral(": ") + message);
        return result;
    }
    result.ok = true;
    return result;
}

// A GVariant string literal of the text, for "gsettings set".
QString variantString(const QString &text)
{
    QString out = QStringLiteral("'");
    for (const QChar c : text) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('\''))
            out += QLatin1Char('\\') + c;
        else if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out + QLatin1Char('\'');
}

struct GSettingsKey {
    QString schema;
    QString key;
    bool isUri; // a URI ("file:///..."), else a path
};

// The order matters: the first key is the one currentPicture reads and the one setPicture
// requires, while later keys are optional. An empty list means the desktop is not handled through
// gsettings.
std::vector<GSettingsKey> gsettingsKeys(DesktopKind kind)
{
    switch (kind) {
    case DesktopKind::Gnome:
        return {{QStringLiteral("org.gnome.desktop.background"), QStringLiteral("picture-uri"), true},
                {QStringLiteral("org.gnome.desktop.background"), QStringLiteral("picture-uri-dark"), true}};
    case DesktopKind::Cinnamon:
        return {{QStringLiteral("org.cinnamon.desktop.background"), QStringLiteral("picture-uri"), true}};
    case DesktopKind::Mate:
        return {{QStringLiteral("org.mate.background"), QStringLiteral("picture-filename"), false}};
    case DesktopKind::Xfce:
    case DesktopKind::Unknown:
        break;
    }
    return {};
}

// A setting's text as a URL: a URI with a scheme as it is, an absolute path as a file URL.
std::optional<QUrl> pictureUrl(const QString &value)
{
    if (value.isEmpty())
        return std::nullopt;
    // Tested before URL parsing, as a plain path has no scheme and would be refused below.
    // fromLocalFile also keeps characters such as "#" or "%" as part of the file name.
    if (value.startsWith(QLatin1Char('/')))
        return QUrl::fromLocalFile(value);
    const QUrl url(value, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty())
        return std::nullopt;
    return url;
}

const QString kXfconfChannel = QStringLiteral("xfce4-desktop");

QStringList xfcePictureProperties()
{
    const ToolResult listed = runTool(QStringLiteral("xfconf-query"), {QStringLiteral("-c"), kXfconfChannel, QStringLiteral("-l")});
    if (!listed.ok)
        return {};
    // Keeps names like /backdrop/screen0/monitorHDMI-1/workspace0/last-image and drops the
    // channel's other settings, for example a last-image without a workspace part.
    static const QRegularExpression property(
        QStringLiteral("^/backdrop/screen[0-9]+/monitor[^/]+/workspace[0-9]+/last-image$"));
    QStringList found;
    for (const QString &line : listed.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QString name = line.trimmed();
        if (property.match(name).hasMatch())
            found.append(name);
    }
    // Plain text order, which makes the first entry the same at every call; workspace10 sorts
    // before workspace2.
    std::sort(found.begin(), found.end());
    return found;
}

} // namespace

DesktopKind DesktopBackground::desktopFromName(const QString &xdgCurrentDesktop)
{
    // "ubuntu:GNOME" gives Gnome: the first entry matches nothing and is passed over. An unset or
    // empty variable yields no entries, hence Unknown.
    for (const QString &entry : xdgCurrentDesktop.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        const QString name = entry.trimmed().toLower();
        if (name == QLatin1String("gnome") || name == QLatin1String("gnome-classic") ||
            name == QLatin1String("gnome-flashback"))
            return DesktopKind::Gnome;
        if (name == QLatin1String("x-cinnamon") || name == QLatin1String("cinnamon"))
            return DesktopKind::Cinnamon;
        if (name == QLatin1String("mate"))
            return DesktopKind::Mate;
        if (name == QLatin1String("xfce"))
            return DesktopKind::Xfce;
    }
    return DesktopKind::Unknown;
}

DesktopKind DesktopBackground::currentDesktop()
{
    return desktopFromName(qEnvironmentVariable("XDG_CURRENT_DESKTOP"));
}

QString DesktopBackground::nameOf(DesktopKind kind)
{
    switch (kind) {
    case DesktopKind::Gnome:
        return QStringLiteral("GNOME");
    case DesktopKind::Cinnamon:
        return QStringLiteral("Cinnamon");
    case DesktopKind::Mate:
        return QStringLiteral("MATE");
    case DesktopKind::Xfce:
        return QStringLiteral("XFCE");
    case DesktopKind::Unknown:
        break;
    }
    return QStringLiteral("unknown");
}

std::optional<QString> DesktopBackground::parseVariantString(const QString &text)
{
    const QString t = text.trimmed();
    if (t.size() < 2)
        return std::nullopt;
    const QChar quote = t.front();
    // Both ends must carry the same quote, so "it's" in double quotes is accepted with its
    // apostrophe as ordinary text. Two quotes alone give an empty string, not none.
    if ((quote != QLatin1Char('\'') && quote != QLatin1Char('"')) || t.back() != quote)
        return std::nullopt;
    QString out;
    for (qsizetype i = 1; i < t.size() - 1; ++i) {
        const QChar c = t.at(i);
        if (c == quote)
            return std::nullopt; // an unescaped quote inside: more than one value
        if (c != QLatin1Char('\\')) {
            out += c;
            continue;
        }
        // Here the backslash is the last character before the closing quote, so it would escape
        // that quote and leave the string open.
        if (++i >= t.size() - 1)
            return std::nullopt;
        const QChar e = t.at(i);
        auto hex = [&](int digits) -> std::optional<char32_t> {
            if (i + digits > t.size() - 2)
                return std::nullopt;
            bool ok = false;
            const uint value = t.mid(i + 1, digits).toUInt(&ok, 16);
            if (!ok)
                return std::nullopt;
            i += digits;
            return char32_t(value);
        };
        switch (e.unicode()) {
        case 'n': out += QLatin1Char('\n'); break;
        case 't': out += QLatin1Char('\t'); break;
        case 'r': out += QLatin1Char('\r'); break;
        case 'a': out += QChar(0x07); break;
        case 'b': out += QChar(0x08); break;
        case 'f': out += QChar(0x0c); break;
        case 'v': out += QChar(0x0b); break;
        case 'u':
        case 'U': {
            const std::optional<char32_t> code = hex(e == QLatin1Char('u') ? 4 : 8);
            if (!code)
                return std::nullopt;
            // Goes through UCS-4 because a \U code above U+FFFF takes two QChars.
            out += QString::fromUcs4(&*code, 1);
            break;
        }
        default: out += e; break; // \\ \' \" and any other escaped character stand for themselves
        }
    }
    return out;
}

std::optional<QUrl> DesktopBackground::currentPicture(DesktopKind kind)
{
    if (kind == DesktopKind::Xfce) {
        const QStringList properties = xfcePictureProperties();
        if (properties.isEmpty())
            return std::nullopt;
        const ToolResult value = runTool(QStringLiteral("xfconf-query"),
                                         {QStringLiteral("-c"), kXfconfChannel, QStringLiteral("-p"), properties.front()});
        if (!value.ok)
            return std::nullopt;
        return pictureUrl(value.output);
    }
    const std::vector<GSettingsKey> keys = gsettingsKeys(kind);
    if (keys.empty())
        return std::nullopt;
    // On GNOME this is picture-uri; the dark variant is not consulted.
    const GSettingsKey &key = keys.front();
    const ToolResult value = runTool(QStringLiteral("gsettings"), {QStringLiteral("get"), key.schema, key.key});
    if (!value.ok)
        return std::nullopt;
    const std::optional<QString> text = parseVariantString(value.output);
    if (!text)
        return std::nullopt;
    return pictureUrl(*text);
}

bool DesktopBackground::setPicture(DesktopKind kind, const QString &filePath, QString *error)
{
    auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    if (filePath.isEmpty())
        return fail(QStringLiteral("no picture file"));
    const QString path = QFileInfo(filePath).absoluteFilePath(); // starts with "/": never an option

    if (kind == DesktopKind::Xfce) {
        QStringList properties = xfcePictureProperties();
        // Also reached when the listing itself failed, as that gives an empty list too; a missing
        // tool is then reported by the set command below.
        if (properties.isEmpty())
            properties = {QStringLiteral("/backdrop/screen0/monitor0/workspace0/last-image")};
        // The first failure ends the loop, and properties set before it keep the new picture.
        for (const QString &property : std::as_const(properties)) {
            // "-n": also when the property went away since it was listed.
            const ToolResult set = runTool(QStringLiteral("xfconf-query"),
                                           {QStringLiteral("-c"), kXfconfChannel, QStringLiteral("-p"), property,
                                            QStringLiteral("-n"), QStringLiteral("-t"), QStringLiteral("string"),
                                            QStringLiteral("-s"), path});
            if (!set.ok)
                return fail(set.error);
        }
        return true;
    }

    const std::vector<GSettingsKey> keys = gsettingsKeys(kind);
    if (keys.empty())
        return fail(QStringLiteral("no known desktop"));
    const QString uri = QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
    bool first = true;
    for (const GSettingsKey &key : keys) {
        if (!first) {
            // Keys that only newer versions of the schema have are set when they are there.
            const ToolResult has = runTool(QStringLiteral("gsettings"), {QStringLiteral("list-keys"), key.schema});
            // Compares whole lines, so picture-uri-dark does not count as present merely because
            // picture-uri is. A failed listing skips the key without failing the call.
            if (!has.ok || !has.output.split(QLatin1Char('\n')).contains(key.key))
                continue;
        }
        first = false;
        // gsettings parses the value as GVariant text, which is why it is quoted here while
        // xfconf-query above gets the bare path.
        const ToolResult set = runTool(QStringLiteral("gsettings"),
                                       {QStringLiteral("set"), key.schema, key.key, variantString(key.isUri ? uri : path)});
        if (!set.ok)
            return fail(set.error);
    }
    return true;
}

} // namespace platform
