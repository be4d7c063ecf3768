// qvdefaults: reads, writes and deletes the values of the user-defaults domains from the command line.
// It works through platform::UserDefaults, so it takes the same cross-process lock as the programs and
// running programs see its writes as a change.

#include "platform/foundation/UserDefaults.h"

#include <QStringDecoder>
#include <QStringList>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

using platform::UserDefaults;

namespace {

// Failure is about the state of the store, UsageError about what the caller typed or piped in, so
// a script can tell a missing key (1) from a mistyped value (2). The usage text promises these
// numbers.
enum ExitCode { Success = 0, Failure = 1, UsageError = 2 };

// Goes to standard output when asked for with --help, and to standard error below the message when
// a command is malformed.
const char *const kUsage =
    "Usage:\n"
    "  qvdefaults [--managed] read DOMAIN [KEY]\n"
    "      Prints every value of the domain, or the value of one key.\n"
    "  qvdefaults [--managed] write DOMAIN KEY -string|-int|-bool|-float VALUE\n"
    "      Sets a key to a value of the given kind (-bool takes true, false, yes, no, 1 or 0).\n"
    "      With -string -, the value is read from standard input (one trailing newline removed), so that\n"
    "      a secret does not show in the list of processes. Values are UTF-8 text (no byte-order mark);\n"
    "      from standard input at most 1 MiB.\n"
    "  qvdefaults [--managed] delete DOMAIN [KEY]\n"
    "      Removes one key, or every key of the domain.\n"
    "  qvdefaults --help\n"
    "\n"
    "Domains are kept as JSON files in $QV_DEFAULTS_DIR when it is set, else in\n"
    "<config folder>/quorvane/defaults. Without --managed, read, write and delete act on that file only.\n"
    "\n"
    "--managed acts on the administrator's managed settings instead: one file per domain in\n"
    "/etc/quorvane/managed (made readable by everyone). Run as root: the programs use a managed file only\n"
    "when it and its folder are owned by root and writable by nobody else, and its keys then take\n"
    "precedence over the user's own.\n"
    "\n"
    "Exit status: 0 done; 1 the domain or key does not exist, or the store could not be saved;\n"
    "2 wrong usage or a value that does not fit its kind.\n";

// Writes UTF-8 whatever the locale, the same encoding the arguments are read in. No newline is
// added, so callers append their own.
void out(const QString &text)
{
    std::fputs(text.toUtf8().constData(), stdout);
}

// Hands the code back so that a command can report and leave in one statement, as in "return
// fail(Failure, ...)".
int fail(int code, const QString &message)
{
    std::fputs(("qvdefaults: " + message + "\n").toUtf8().constData(), stderr);
    return code;
}

// For a command of the wrong shape: the whole usage text follows the message. A value that merely
// does not fit its kind goes through fail instead, which prints the message alone.
int usage(const QString &message)
{
    std::fputs(("qvdefaults: " + message + "\n\n").toUtf8().constData(), stderr);
    std::fputs(kUsage, stderr);
    return UsageError;
}

QString quoted(const QString &s)
{
    QString r = QStringLiteral("\"");
    for (const QChar c : s) {
        switch (c.unicode()) {
        case '"': r += QLatin1String("\\\""); break;
        case '\\': r += QLatin1String("\\\\"); break;
        case '\n': r += QLatin1String("\\n"); break;
        case '\t': r += QLatin1String("\\t"); break;
        case '\r': r += QLatin1String("\\r"); break;
        default:
            if (c.unicode() < 0x20)
                r += QStringLiteral("\\u%1").arg(uint(c.unicode()), 4, 16, QLatin1Char('0'));
            else
                r += c;
        }
    }
    return r + QLatin1Char('"');
}

QString realText(double x)
{
    // These two cases must come before the ".0" rule below, which would otherwise turn "inf" into
    // "inf.0".
    if (std::isnan(x))
        return QStringLiteral("nan");
    if (std::isinf(x))
        return x > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    // The shortest digits that read back as the same double: 0.1 prints as 0.1, not as
    // 0.10000000000000001. Large values come out with an exponent, such as 1e+20, and the test for
    // "e" keeps ".0" from being added to those.
    QString s = QString::number(x, 'g', QLocale::FloatingPointShortest);
    // A real always shows as one, so that 3.0 does not read as the integer 3.
    if (!s.contains(QLatin1Char('.')) && !s.contains(QLatin1Char('e')))
        s += QLatin1String(".0");
    return s;
}

// Readable text of a value: strings quoted, data as <hex>, arrays as ( ... ), dictionaries as { key = value; }.
QString text(const QVariant &v, int depth)
{
    // Elements stand one level deeper than the bracket that closes them: at depth 0 they get 4
    // spaces and the bracket none, at depth 1 they get 8 and 4.
    const QString indent(4 * (depth + 1), QLatin1Char(' '));
    const QString closing(4 * depth, QLatin1Char(' '));
    switch (v.typeId()) {
    case QMetaType::QString:
        return quoted(v.toString());
    case QMetaType::LongLong:
        return QString::number(v.toLongLong());
    case QMetaType::Double:
        return realText(v.toDouble());
    case QMetaType::Bool:
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::QByteArray:
        return QLatin1Char('<') + QString::fromLatin1(v.toByteArray().toHex()) + QLatin1Char('>');
    case QMetaType::QVariantList: {
        const QVariantList list = v.toList();
        if (list.isEmpty())
            return QStringLiteral("()");
        QStringList items;
        // The opening bracket of a nested value follows the text already on its line, so only the
        // lines after it carry the deeper indent.
        for (const QVariant &e : list)
            items.append(indent + text(e, depth + 1));
        return QStringLiteral("(\n") + items.join(QStringLiteral(",\n")) + QLatin1Char('\n') + closing + QLatin1Char(')');
    }
    case QMetaType::QVariantMap: {
        const QVariantMap map = v.toMap();
        if (map.isEmpty())
            return QStringLiteral("{}");
        QString r = QStringLiteral("{\n");
        // A QVariantMap iterates in key order, so the same contents print the same way each time.
        for (auto it = map.begin(); it != map.end(); ++it)
            r += indent + quoted(it.key()) + QStringLiteral(" = ") + text(it.value(), depth + 1) + QStringLiteral(";\n");
        return r + closing + QLatin1Char('}');
    }
    // A value of a type without a case above, for example an invalid QVariant, still prints
    // something, so the rest of the domain stays readable.
    default:
        return QStringLiteral("?");
    }
}

// A domain names a file in the store folder: refuse what could not be one.
QString domainProblem(const QString &domain)
{
    // The result is the problem in words, and an empty string means that the name can be used.
    if (domain.isEmpty())
        return QStringLiteral("the domain must not be empty");
    // Refusing a leading dot also rules out "." and "..", and refusing slashes keeps the name from
    // reaching into another folder. Dots further in are fine, as in "com.example.app".
    if (domain.startsWith(QLatin1Char('.')) || domain.contains(QLatin1Char('/')) || domain.contains(QLatin1Char('\\')))
        return QStringLiteral("\"%1\" is not a domain name (no leading dot, no slashes)").arg(domain);
    for (const QChar c : domain)
        if (c.unicode() < 0x20)
            return QStringLiteral("\"%1\" is not a domain name (control characters)").arg(domain);
    return {};
}

// Set at most once, by main before a command runs, and read only by storeOf.
bool g_managed = false;

// The commands call this only after domainProblem has accepted the name, since the name becomes
// part of a file path.
UserDefaults &storeOf(const QString &domain)
{
    return g_managed ? UserDefaults::managedForDomain(domain) : UserDefaults::forDomain(domain);
}

// The longest value read from standard input.
constexpr qsizetype kMaxInputBytes = 1024 * 1024;

// Bytes as text when they are UTF-8 exactly: no invalid or cut-off sequence, no byte-order mark, no zero
// character; else nothing, with what is wrong (`where` names the bytes' origin).
std::optional<QString> strictUtf8(const QByteArray &bytes, const QString &where, QString &problem)
{
    // Tested ahead of the decoding so that the mark gets a message of its own.
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        problem = QStringLiteral("%1 starts with a byte-order mark").arg(where);
        return std::nullopt;
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString value = decoder.decode(bytes);
    // A sequence cut off at the end is no error to the decoder; the text then does not give the bytes back.
    if (decoder.hasError() || value.toUtf8() != bytes) {
        problem = QStringLiteral("%1 is not UTF-8 text").arg(where);
        return std::nullopt;
    }
    // A zero character is valid UTF-8 and survives the round trip above, so it needs its own test.
    // It can come from standard input; an argument ends at its first zero byte.
    if (value.contains(QChar(0))) {
        problem = QStringLiteral("%1 holds a zero character").arg(where);
        return std::nullopt;
    }
    return value;
}

// Standard input as one value: UTF-8, at most kMaxInputBytes, one trailing newline ("\n" or "\r\n") removed.
std::optional<QString> standardInputValue(QString &problem)
{
    QByteArray bytes;
    char buffer[4096];
    size_t n = 0;
    // The size is checked after each block, so endless input is given up soon after the limit
    // instead of filling the memory.
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
        bytes.append(buffer, qsizetype(n));
        if (bytes.size() > kMaxInputBytes + 2) { // room for the newline that is removed
            problem = QStringLiteral("the value on standard input is longer than %1 bytes").arg(kMaxInputBytes);
            return std::nullopt;
        }
    }
    // fread returns 0 at the end of the input and on an error alike. Without this test a value cut
    // short by a read error would be stored as if it were whole.
    if (std::ferror(stdin)) {
        problem = QStringLiteral("could not read the value from standard input");
        return std::nullopt;
    }
    // The two-byte ending is tried first, because the other branch would leave its "\r" behind.
    // Only one newline goes: "a\n\n" becomes "a\n".
    if (bytes.endsWith("\r\n"))
        bytes.chop(2);
    else if (bytes.endsWith('\n'))
        bytes.chop(1);
    // The loop lets two extra bytes through, so the exact limit is applied here. 1048576 bytes
    // plus "\r\n" are accepted, while 1048577 bytes without a newline pass the loop and are
    // refused now.
    if (bytes.size() > kMaxInputBytes) {
        problem = QStringLiteral("the value on standard input is longer than %1 bytes").arg(kMaxInputBytes);
        return std::nullopt;
    }
    return strictUtf8(bytes, QStringLiteral("the value on standard input"), problem);
}

int readCommand(const QStringList &args)
{
    if (args.size() < 1 || args.size() > 2)
        return usage(QStringLiteral("read takes DOMAIN and an optional KEY"));
    if (const QString p = domainProblem(args[0]); !p.isEmpty())
        return usage(p);
    UserDefaults &store = storeOf(args[0]);
    // An empty dictionary counts as a domain that does not exist, so a domain with no keys left is
    // reported the same way as one never written.
    const QVariantMap all = store.fileDictionary();
    if (all.isEmpty())
        return fail(Failure, QStringLiteral("the domain \"%1\" does not exist").arg(args[0]));
    if (args.size() == 1) {
        out(text(all, 0) + QLatin1Char('\n'));
        return Success;
    }
    // The iterator points into the local map, which therefore has to live until the value is
    // printed.
    const auto it = all.constFind(args[1]);
    if (it == all.constEnd())
        return fail(Failure, QStringLiteral("the key \"%1\" does not exist in the domain \"%2\"").arg(args[1], args[0]));
    // A string prints as it is, so that scripts can use it unchanged.
    out((it->typeId() == QMetaType::QString ? it->toString() : text(*it, 0)) + QLatin1Char('\n'));
    return Success;
}

// The value is parsed completely before the store is touched, so a refused value changes nothing.
int writeCommand(const QStringList &args)
{
    if (args.size() != 4)
        return usage(QStringLiteral("write takes DOMAIN KEY -string|-int|-bool|-float VALUE"));
    const QString &domain = args[0], &key = args[1], &kind = args[2], &valueText = args[3];
    if (const QString p = domainProblem(domain); !p.isEmpty())
        return usage(p);
    if (key.isEmpty())
        return usage(QStringLiteral("the key must not be empty"));
    QVariant value;
    if (kind == QLatin1String("-string")) {
        // A lone "-" always means standard input here. To store the text "-" itself, pipe it in.
        if (valueText == QLatin1String("-")) {
            QString problem;
            const std::optional<QString> read = standardInputValue(problem);
            if (!read)
                return fail(UsageError, problem);
            value = *read;
        } else {
            value = valueText;
        }
    } else if (kind == QLatin1String("-int")) {
        bool ok = false;
        // Base 10 is fixed, so "0x10" is refused and "010" is ten. A number outside 64 bits, such
        // as 9223372036854775808, also clears ok.
        const qint64 i = valueText.toLongLong(&ok, 10);
        if (!ok)
            return fail(UsageError, QStringLiteral("\"%1\" is not an integer (a whole number from %2 to %3)")
                                        .arg(valueText)
                                        .arg(std::numeric_limits<qint64>::min())
                                        .arg(std::numeric_limits<qint64>::max()));
        // Stored as a 64-bit integer, the type that text() prints as a whole number.
        value = i;
    } else if (kind == QLatin1String("-float")) {
        bool ok = false;
        const double x = valueText.toDouble(&ok);
        if (!ok || !std::isfinite(x))
            return fail(UsageError, QStringLiteral("\"%1\" is not a number (write it like 3.5 or -2e3)").arg(valueText));
        value = x;
    } else if (kind == QLatin1String("-bool")) {
        // Lowercased first, so "YES" and "True" work too.
        const QString b = valueText.toLower();
        if (b == QLatin1String("true") || b == QLatin1String("yes") || b == QLatin1String("1"))
            value = true;
        else if (b == QLatin1String("false") || b == QLatin1String("no") || b == QLatin1String("0"))
            value = false;
        else
            return fail(UsageError,
                        QStringLiteral("\"%1\" is not a boolean (use true, false, yes, no, 1 or 0)").arg(valueText));
    } else {
        return usage(QStringLiteral("unknown kind \"%1\" (use -string, -int, -bool or -float)").arg(kind));
    }
    UserDefaults &store = storeOf(domain);
    if (!store.setObject(key, value))
        return fail(Failure, QStringLiteral("could not save the domain \"%1\"").arg(domain));
    // The value is saved by now, so this is only a note: it goes to standard error and the exit
    // status stays 0.
    if (store.isManaged(key))
        std::fputs(QStringLiteral("qvdefaults: note: the managed settings (%1) set \"%2\" too, and they take "
                                  "precedence\n")
                       .arg(store.managedFilePath(), key)
                       .toUtf8()
                       .constData(),
                   stderr);
    return Success;
}

int deleteCommand(const QStringList &args)
{
    if (args.size() < 1 || args.size() > 2)
        return usage(QStringLiteral("delete takes DOMAIN and an optional KEY"));
    if (const QString p = domainProblem(args[0]); !p.isEmpty())
        return usage(p);
    UserDefaults &store = storeOf(args[0]);
    // Deleting something that is not there is a failure with status 1, for the domain here and for
    // the key below, rather than a silent success.
    if (store.fileDictionary().isEmpty())
        return fail(Failure, QStringLiteral("the domain \"%1\" does not exist").arg(args[0]));
    if (args.size() == 1) {
        if (!store.removeAll())
            return fail(Failure, QStringLiteral("could not save the domain \"%1\"").arg(args[0]));
        return Success;
    }
    if (!store.fileDictionary().contains(args[1]))
        return fail(Failure, QStringLiteral("the key \"%1\" does not exist in the domain \"%2\"").arg(args[1], args[0]));
    if (!store.remove(args[1]))
        return fail(Failure, QStringLiteral("could not save the domain \"%1\"").arg(args[0]));
    return Success;
}

} // namespace

int main(int argc, char **argv)
{
    // No application object: the tool reads the file once and needs no watcher of outside changes.
    QStringList args;
    // The raw bytes of argv are decoded as strict UTF-8, independent of the locale. Messages
    // number the arguments from 1, the program name not counted.
    for (int i = 1; i < argc; ++i) {
        QString problem;
        const std::optional<QString> arg = strictUtf8(QByteArray(argv[i]), QStringLiteral("argument %1").arg(i), problem);
        if (!arg)
            return fail(UsageError, problem);
        args.append(*arg);
    }
    if (args.isEmpty())
        return usage(QStringLiteral("no command given"));
    // Recognized only ahead of the command. After it, the word is taken as one of the command's
    // own arguments.
    if (args.first() == QLatin1String("--managed")) {
        g_managed = true;
        args.removeFirst();
        if (args.isEmpty())
            return usage(QStringLiteral("no command given"));
    }
    // Taking the command off leaves only its operands, which is what the size checks of the
    // commands count.
    const QString command = args.takeFirst();
    if (command == QLatin1String("--help") || command == QLatin1String("-h") || command == QLatin1String("help")) {
        std::fputs(kUsage, stdout);
        return Success;
    }
    if (command == QLatin1String("read"))
        return readCommand(args);
    if (command == QLatin1String("write"))
        return writeCommand(args);
    if (command == QLatin1String("delete"))
        return deleteCommand(args);
    return usage(QStringLiteral("unknown command \"%1\"").arg(command));
}
