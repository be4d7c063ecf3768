/*
 * Checks what Workspace hands to the program that opens files and links, by swapping its launcher
 * for a lambda that records the program and arguments and answers with m_starts. init() empties
 * the record and installs the lambda before every data row, so a row sees its own launches. The
 * private page tests take the page's path from the recorded arguments and then check its folder,
 * modes, targets and removal. The runtime folder in the environment is a temporary one, set before
 * the first test. One test takes the lambda out to start the opener through RecordingOpener, and
 * puts it back when it ends.
 */
#include "PrivatePage.h"
#include "platform/system/Workspace.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/stat.h>
#include <unistd.h>

using platform::Workspace;
using namespace qvtest;

namespace {

// Gives the page names in the folder, sorted by name as QDir does by default, so that lists taken
// before and after a call can be compared directly.
QStringList pagesIn(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("page-*.html")}, QDir::Files | QDir::Hidden);
}

} // namespace

// What the opener is started with, recorded instead of starting it.
class TestWorkspace : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QTemporaryDir m_runtime; // the user's runtime folder while the tests run
    QList<QStringList> m_launched; // program, then its arguments
    // The answer of the recording launcher. False plays an opener that cannot start; the call is
    // recorded either way.
    bool m_starts = true;

private slots:
    void initTestCase()
    {
        QVERIFY(m_runtime.isValid());
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
    }
    void init()
    {
        m_launched.clear();
        m_starts = true;
        // The lambda holds this object, so cleanupTestCase() replaces it with an empty launcher
        // before the object goes away.
        Workspace::setLauncher([this](const QString &program, const QStringList &arguments) {
            m_launched.append(QStringList{program} + arguments);
            return m_starts;
        });
    }
    void cleanupTestCase() { Workspace::setLauncher({}); }

    void openFile_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("create");
        QTest::newRow("file") << "Plan.pdf" << true;
        // The folder comes in front of the name, so the argument starts with a slash and not with
        // a dash.
        QTest::newRow("name that looks like an option") << "--help" << true;
        // The space and the # must arrive as they are: the opener gets a path here, not an encoded
        // URL.
        QTest::newRow("spaces and letters outside ASCII") << "Caf\u00e9 menu #1.pdf" << true;
        QTest::newRow("missing file opens nothing") << "Gone.pdf" << false;
    }
    void openFile()
    {
        QFETCH(QString, name);
        QFETCH(bool, create);
        const QString path = m_dir.filePath(name);
        if (create) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        // The create column is also the expected answer: a file that was made opens, a missing one
        // gives false and launches nothing.
        QCOMPARE(Workspace::shared().openFile(path), create);
        if (!create) {
            QVERIFY(m_launched.isEmpty());
            return;
        }
        // One argument, the absolute path: never split, never read as an option.
        QCOMPARE(m_launched, (QList<QStringList>{{"xdg-open", path}}));
    }

    void relativePathMadeAbsolute()
    {
        QFile file(m_dir.filePath("Relative.pdf"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The current folder belongs to the whole process. It is put back before the result is
        // checked, because a failing QVERIFY returns at once and would leave the later tests in
        // m_dir.
        const QString previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(m_dir.path()));
        const bool opened = Workspace::shared().openFile("Relative.pdf");
        QDir::setCurrent(previous);
        QVERIFY(opened);
        QCOMPARE(m_launched, (QList<QStringList>{{"xdg-open", QFileInfo(m_dir.filePath("Relative.pdf")).absoluteFilePath()}}));
    }

    void openUrl_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<QString>("argument"); // "" when nothing is opened
        QTest::newRow("book link") << QUrl("ibooks://assetid/123") << "ibooks://assetid/123";
        // The opener is expected to get the encoded form, so the space arrives as %20.
        QTest::newRow("web page") << QUrl("https://example.com/a b?q=1") << "https://example.com/a%20b?q=1";
        // Has no scheme, and passed on as it stands it would look like an option.
        QTest::newRow("relative") << QUrl("-x") << "";
        QTest::newRow("empty") << QUrl() << "";
    }
    void openUrl()
    {
        QFETCH(QUrl, url);
        QFETCH(QString, argument);
        QCOMPARE(Workspace::shared().openUrl(url), !argument.isEmpty());
        if (argument.isEmpty())
            QVERIFY(m_launched.isEmpty());
        else
            QCOMPARE(m_launched, (QList<QStringList>{{"xdg-open", argument}}));
    }

    void openerThatFailsToStart()
    {
        m_starts = false;
        QVERIFY(!Workspace::shared().openUrl(QUrl("ibooks://assetid/1")));
        // One launch was tried, so the false above comes from the launcher's answer and not from a
        // refusal before it, and a failed start is not tried again.
        QCOMPARE(m_launched.size(), 1);
    }

    // A URL with a secret is opened through a page of ours: the opener gets the page's path, never the
    // URL, and the page sends the browser to exactly the URL, whatever its query holds.
    void privatePage_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<QString>("secret"); // must not be in the opener's arguments
        QTest::newRow("token") << QUrl("https://teacher.test/?authtoken=tt-1") << "tt-1";
        QTest::newRow("quotes and markup")
            << QUrl(QStringLiteral("https://teacher.test/?authtoken=a\"b'c<d>&e=f")) << "b'c";
        // The secret looked for is a run of letters, which percent-encoding leaves alone, so it
        // would be found in a path whether or not the URL had been encoded.
        QTest::newRow("end of the script element")
            << QUrl(QStringLiteral("https://teacher.test/?authtoken=</script><script>alert(1)</script>")) << "alert";
        // A script string that took this text as an escape would turn it into a quotation mark and
        // end early.
        QTest::newRow("backslash and escape") << QUrl(QStringLiteral("https://teacher.test/?authtoken=x\\u0022y")) << "u0022";
        QTest::newRow("line break") << QUrl(QStringLiteral("https://teacher.test/?authtoken=a%0D%0Ab")) << "a%0D";
        QTest::newRow("port, path and fragment") << QUrl("http://127.0.0.1:8080/app/?authtoken=s3cret#top") << "s3cret";
        // Fully encoded, the host takes its ASCII form, which begins with xn--, and that is the
        // form the page must hold.
        QTest::newRow("host outside ASCII") << QUrl(QStringLiteral("https://l\u00e9raar.test/?authtoken=tok")) << "tok";
    }
    void privatePage()
    {
        QFETCH(QUrl, url);
        QFETCH(QString, secret);
        QVERIFY(url.isValid());
        QVERIFY(Workspace::shared().openUrlPrivately(url));
        QCOMPARE(m_launched.size(), 1);
        QCOMPARE(m_launched.front().size(), 2);
        QCOMPARE(m_launched.front().at(0), QStringLiteral("xdg-open"));
        const QString page = m_launched.front().at(1);
        QVERIFY2(!page.contains(secret), qPrintable(page));

        const QString folder = Workspace::privatePageFolder();
        QCOMPARE(QFileInfo(page).absolutePath(), folder);
        QVERIFY(folder.startsWith(m_runtime.path() + QLatin1Char('/')));
        // The page holds the whole URL with its secret, so the folder and the file must be closed
        // to everyone but the owner.
        QCOMPARE(fileMode(folder), 0700);
        QCOMPARE(fileMode(page), 0600);
        QCOMPARE(fileOwner(page), ::geteuid());

        // Comparing whole lists with one element checks the URL and also that the page holds no
        // second target of either kind.
        const PageTargets targets = pageTargets(fileContents(page));
        const QString expected = url.toString(QUrl::FullyEncoded);
        QCOMPARE(targets.refresh, QStringList{expected});
        QCOMPARE(targets.script, QStringList{expected});
        // Guards the expected value itself: parsed again, the encoded text must still be the same
        // URL.
        QCOMPARE(QUrl(expected), url);
    }

    // The opener really started: neither its arguments nor its environment hold the secret.
    void privatePageThroughTheRealOpener()
    {
        Workspace::setLauncher({});
        // Runs init() on every way out, also after a failed check, so that the recording launcher
        // is back for the next test.
        const auto restore = qScopeGuard([this] { init(); });
        RecordingOpener opener;
        QVERIFY(opener.isReady());
        // The current time makes a token that nothing else in the environment is likely to hold,
        // so a match below points to this URL.
        const QString secret = QStringLiteral("tt-%1").arg(QDateTime::currentMSecsSinceEpoch());
        const QUrl url(QStringLiteral("https://teacher.test/?authtoken=") + secret);
        QVERIFY(Workspace::shared().openUrlPrivately(url));
        const QList<RecordingOpener::Run> runs = opener.waitForRuns(1);
        QCOMPARE(runs.size(), 1);
        QCOMPARE(runs.front().arguments.size(), 2);
        for (const QByteArray &text : runs.front().arguments + runs.front().environment)
            QVERIFY2(!text.contains(secret.toUtf8()), text.constData());
        const QString page = QFile::decodeName(runs.front().arguments.at(1));
        QCOMPARE(fileMode(page), 0600);
        QCOMPARE(fileMode(QFileInfo(page).absolutePath()), 0700);
        QCOMPARE(pageTargets(fileContents(page)).refresh, QStringList{url.toString(QUrl::FullyEncoded)});
    }

    // Only web addresses: a script or file URL in the page would run or show something of ours instead.
    void privatePageRefuses_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::newRow("script") << QUrl("javascript:alert(document.cookie)");
        QTest::newRow("local file") << QUrl("file:///etc/passwd");
        QTest::newRow("data") << QUrl("data:text/html,<script>alert(1)</script>");
        QTest::newRow("book link") << QUrl("ibooks://assetid/1");
        // Has an accepted scheme, so the missing host is what must get it refused.
        QTest::newRow("no host") << QUrl("https:///?authtoken=x");
        QTest::newRow("relative") << QUrl("?authtoken=x");
        QTest::newRow("empty") << QUrl();
    }
    void privatePageRefuses()
    {
        QFETCH(QUrl, url);
        // Pages of earlier tests may still lie in the folder, so the check is that the list stays
        // the same, not that it is empty.
        const QStringList before = pagesIn(Workspace::privatePageFolder());
        QVERIFY(!Workspace::shared().openUrlPrivately(url));
        QVERIFY(m_launched.isEmpty());
        QCOMPARE(pagesIn(Workspace::privatePageFolder()), before);
    }

    void privatePageRemovedWhenTheOpenerFailsToStart()
    {
        m_starts = false;
        const QStringList before = pagesIn(Workspace::privatePageFolder());
        QVERIFY(!Workspace::shared().openUrlPrivately(QUrl("https://teacher.test/?authtoken=t")));
        QCOMPARE(m_launched.size(), 1);
        // The launcher was given the page's path, and the page must be gone by the time the call
        // returns; nothing waits for it here.
        QVERIFY(!QFileInfo::exists(m_launched.front().value(1)));
        QCOMPARE(pagesIn(Workspace::privatePageFolder()), before);
    }

    void privatePageRemovedAfterItsLifetime()
    {
        Workspace::setPrivatePageLifetime(0.3);
        // Sets the lifetime back even when a check below fails, or the later tests would run with
        // pages that vanish after 0.3 seconds.
        const auto restore = qScopeGuard([] { Workspace::setPrivatePageLifetime(0); });
        QVERIFY(Workspace::shared().openUrlPrivately(QUrl("https://teacher.test/?authtoken=t")));
        const QString page = m_launched.value(0).value(1);
        QVERIFY(QFileInfo::exists(page)); // there for the browser to read
        // Waiting this way keeps the event loop running. The 20 seconds are a limit, not a delay:
        // the wait ends as soon as the page is gone.
        QVERIFY(QTest::qWaitFor([&] { return !QFileInfo::exists(page); }, 20000));
    }

    // Pages that an earlier process left are removed at the next open once their lifetime has passed; a
    // recent one (another process's, still being read) and files that are not pages stay.
    void stalePagesRemovedAtTheNextOpen()
    {
        const QString folder = Workspace::privatePageFolder();
        QVERIFY(!folder.isEmpty());
        const QString stale = folder + QStringLiteral("/page-stale01.html");
        const QString recent = folder + QStringLiteral("/page-recent1.html");
        const QString other = folder + QStringLiteral("/notes.txt");
        for (const QString &path : {stale, recent, other}) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("x");
        }
        // A minute beyond the lifetime: with a lifetime of 120 seconds the files would be dated
        // 180 seconds back.
        const QDateTime old = QDateTime::currentDateTime().addSecs(-qint64(Workspace::privatePageLifetime()) - 60);
        // The text file is made just as old as the stale page, so it can only survive because of
        // its name.
        for (const QString &path : {stale, other}) {
            QFile file(path);
            // setFileTime() needs an open file, and ReadWrite opens it without emptying it.
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(old, QFileDevice::FileModificationTime));
        }
        QVERIFY(Workspace::shared().openUrlPrivately(QUrl("https://teacher.test/?authtoken=t")));
        QVERIFY(!QFileInfo::exists(stale));
        QVERIFY(QFileInfo::exists(recent));
        QVERIFY(QFileInfo::exists(other));
        QVERIFY(QFileInfo::exists(m_launched.value(0).value(1)));
        QFile::remove(recent);
        QFile::remove(other);
    }

    // The folder is made owner-only when it is ours but open to others; a link or another user's folder
    // in its place is never written through.
    void privatePageFolderIsPrivate_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("opens");
        QTest::newRow("missing") << "missing" << true;
        QTest::newRow("ours, open to others") << "open" << true;
        QTest::newRow("link to another folder") << "link" << false;
        QTest::newRow("a file in its place") << "file" << false;
    }
    void privatePageFolderIsPrivate()
    {
        QFETCH(QString, kind);
        QFETCH(bool, opens);
        const QString folder = m_runtime.path() + QStringLiteral("/workspace-pages");
        // Earlier tests leave a real folder with pages here. The remove() after it takes away a
        // plain file or a link of that name.
        QVERIFY(QDir(folder).removeRecursively() || !QFileInfo::exists(folder));
        QFile::remove(folder);
        const auto restore = qScopeGuard([folder] {
            // Unlinks first: removeRecursively() on a link would empty the folder it points to. On
            // a real folder remove() just fails and the next line does the work.
            QFile::remove(folder);
            QDir(folder).removeRecursively();
        });
        QTemporaryDir elsewhere;
        if (kind == QLatin1String("open")) {
            QVERIFY(QDir().mkpath(folder));
            // The mode given by mkpath() depends on the umask, so it is set outright.
            QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0777) == 0);
        } else if (kind == QLatin1String("link")) {
            QVERIFY(QFile::link(elsewhere.path(), folder));
        } else if (kind == QLatin1String("file")) {
            QFile file(folder);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        QCOMPARE(Workspace::shared().openUrlPrivately(QUrl("https://teacher.test/?authtoken=t")), opens);
        QCOMPARE(m_launched.size(), opens ? 1 : 0);
        // In the link row this shows that no page was written through the link, even though the
        // call was refused.
        QVERIFY(QDir(elsewhere.path()).isEmpty());
        if (opens) {
            QCOMPARE(fileMode(folder), 0700);
            QCOMPARE(QFileInfo(m_launched.front().value(1)).absolutePath(), folder);
        }
    }
};

QTEST_GUILESS_MAIN(TestWorkspace)
#include "tst_workspace.moc"
