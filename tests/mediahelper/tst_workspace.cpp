/*
 * Checks what Workspace hands to the system's opener without starting one. Before each row, init()
 * installs a launcher that appends the program and its arguments to m_launched and returns
 * m_starts. The tests then call openFile() or openUrl() on the shared Workspace and compare both
 * the returned bool and the recorded call, so a refused input must return false and leave the list
 * empty.
 */
#include "platform/system/Workspace.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using platform::Workspace;

// What the opener is started with, recorded instead of starting it.
class TestWorkspace : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QList<QStringList> m_launched; // program, then its arguments
    bool m_starts = true;

private slots:
    void init()
    {
        m_launched.clear();
        m_starts = true;
        // The lambda captures this object, and Workspace keeps it between tests, so
        // cleanupTestCase() has to replace it before the object goes away.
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
        // The absolute path starts with a slash, so the leading dashes of the name never come
        // first in the argument.
        QTest::newRow("name that looks like an option") << "--help" << true;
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
        const QString previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(m_dir.path()));
        const bool opened = Workspace::shared().openFile("Relative.pdf");
        // Restored before the checks, because a failing QVERIFY returns at once and would leave
        // later tests in the wrong folder.
        QDir::setCurrent(previous);
        QVERIFY(opened);
        QCOMPARE(m_launched, (QList<QStringList>{{"xdg-open", QFileInfo(m_dir.filePath("Relative.pdf")).absoluteFilePath()}}));
    }

    void openUrl_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<QString>("argument"); // "" when nothing is opened
        QTest::newRow("book link") << QUrl("ibooks://assetid/123") << "ibooks://assetid/123";
        // The argument is the encoded form: the space in "a b" arrives as %20.
        QTest::newRow("web page") << QUrl("https://example.com/a b?q=1") << "https://example.com/a%20b?q=1";
        // Parses as a relative URL without a scheme, so it must be refused.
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
        // The launcher was tried once, and its false became the result.
        QCOMPARE(m_launched.size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestWorkspace)
#include "tst_workspace.moc"
