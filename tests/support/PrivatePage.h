#pragma once

// Reading back the pages through which a URL with a secret is opened, and a stand-in opener that records
// how it was started.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>
#include <unistd.h>

namespace qvtest {

// Where a page sends the browser, read back as a browser reads its refresh and its scripts.
struct PageTargets {
    QStringList refresh;
    QStringList script; // per script element: the string of its one location.replace call
};

inline QString htmlUnescaped(QString text)
{
    text.replace(QStringLiteral("&lt;"), QStringLiteral("<"))
        .replace(QStringLiteral("&gt;"), QStringLiteral(">"))
        .replace(QStringLiteral("&quot;"), QStringLiteral("\""))
        .replace(QStringLiteral("&#39;"), QStringLiteral("'"));
    return text.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
}

// The value of a JavaScript string literal that holds only \uXXXX escapes beside plain characters.
inline QString scriptUnescaped(const QString &literal)
{
    QString out;
    for (qsizetype i = 0; i < literal.size(); ++i) {
        if (literal.at(i) == QLatin1Char('\\')) {
            if (literal.mid(i + 1, 1) != QLatin1String("u"))
                return QStringLiteral("<other escape>");
            out += QChar(char16_t(literal.mid(i + 2, 4).toUShort(nullptr, 16)));
            i += 5;
        } else {
            out += literal.at(i);
        }
    }
    return out;
}

inline PageTargets pageTargets(const QByteArray &page)
{
    const QString text = QString::fromUtf8(page);
    PageTargets targets;
    static const QRegularExpression refresh(QStringLiteral("<meta http-equiv=\"refresh\" content=\"0; url=([^\"]*)\">"));
    for (auto it = refresh.globalMatch(text); it.hasNext();)
        targets.refresh << htmlUnescaped(it.next().captured(1));
    static const QRegularExpression script(QStringLiteral("<script>(.*?)</script>"),
                                           QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression replace(QStringLiteral("^location\\.replace\\(\"([^\"]*)\"\\);$"));
    for (auto it = script.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch call = replace.match(it.next().captured(1));
        targets.script << (call.hasMatch() ? scriptUnescaped(call.captured(1)) : QStringLiteral("<not one call>"));
    }
    return targets;
}

inline int fileMode(const QString &path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

inline uid_t fileOwner(const QString &path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_uid : uid_t(-1);
}

inline QByteArray fileContents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// An "xdg-open" first on PATH while it lives, which records the arguments and the environment it was
// started with, one run per file.
class RecordingOpener {
public:
    struct Run {
        QList<QByteArray> arguments; // $0 first
        QList<QByteArray> environment;
    };

    RecordingOpener() : m_path(qgetenv("PATH"))
    {
        if (!m_dir.isValid() || !QDir().mkpath(m_dir.filePath("bin")) || !QDir().mkpath(m_dir.filePath("runs")))
            return;
        QFile script(m_dir.filePath("bin/xdg-open"));
        if (!script.open(QIODevice::WriteOnly))
            return;
        // Written aside, then renamed: a run file is whole once it is there.
        script.write("#!/bin/sh\n"
                     "out=\"" + QFile::encodeName(m_dir.filePath("runs")) + "/$$\"\n"
                     "printf '%s\\0' \"$0\" \"$@\" > \"$out.args\"\n"
                     "cat /proc/$$/environ > \"$out.env\"\n"
                     "mv \"$out.args\" \"$out.args.done\"\n");
        script.close();
        m_ready = script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("PATH", QFile::encodeName(m_dir.filePath("bin")) + ':' + m_path);
    }
    ~RecordingOpener() { qputenv("PATH", m_path); }
    RecordingOpener(const RecordingOpener &) = delete;
    RecordingOpener &operator=(const RecordingOpener &) = delete;

    bool isReady() const { return m_ready; }

    // Waits for the runs to reach count; the runs recorded by then.
    QList<Run> waitForRuns(int count, int timeoutMs = 20000) const
    {
        (void)QTest::qWaitFor([&] { return doneFiles().size() >= count; }, timeoutMs); // the runs tell
        QList<Run> runs;
        for (const QString &done : doneFiles()) {
            const QString base = m_dir.filePath("runs/") + done.chopped(QStringLiteral(".args.done").size());
            Run run;
            run.arguments = fileContents(base + ".args.done").split('\0');
            run.arguments.removeLast(); // after the last terminator
            run.environment = fileContents(base + ".env").split('\0');
            runs << run;
        }
        return runs;
    }

private:
    QStringList doneFiles() const { return QDir(m_dir.filePath("runs")).entryList({"*.args.done"}, QDir::Files); }

    QTemporaryDir m_dir;
    QByteArray m_path;
    bool m_ready = false;
};

} // namespace qvtest
