// The program's own osascript, run as the setter runs it: exactly three statements are understood; every
// other statement is refused with a message and exit status 1 and applies or records nothing. Where no
// desktop is known it records what it was asked; on a known desktop it sets the folder's picture.

#include "DesktopSettings.h"

#include "platform/system/DesktopBackground.h"

#include <QFile>
#include <QtTest>

using namespace wallpapertest;

namespace {

// These three statements are the basis for nearly all cases below: accepted rows use them as they
// are or with harmless changes, while most refused rows are one of them with a single part
// altered. A change in the wording the program understands has to be made here too, or refused
// rows would pass for the wrong reason.
const QString kFolderStatement = QStringLiteral(
    "Tell application \"System Events\" to set pictures folder of every desktop to "
    "\"~/Library/Application Support/Quorvane Wallpapers\"");
const QString kRotationStatement =
    QStringLiteral("Tell application \"System Events\" to set picture rotation of every desktop to 1");
const QString kIntervalStatement =
    QStringLiteral("Tell application \"System Events\" to set change interval of every desktop to 0.1");

// One command line and its expected outcome. The arguments are the whole list handed to the
// program, so a row can also leave out -e or add something after it.
struct StatementRow {
    const char *name;
    QStringList arguments;
    bool accepted;
};

// Builds the argument pair for one statement. Joining two results with + gives "-e", first, "-e",
// second. An empty statement still yields two arguments, which keeps that case apart from a bare
// "-e".
QStringList e(const QString &statement)
{
    return {QStringLiteral("-e"), statement};
}

// Works on its own copy, so the shared constants stay as they are. If the searched text does not
// occur, the statement comes back unchanged, and a row meant to be refused would then carry an
// acceptable statement and fail.
QString replaced(QString text, const char *from, const char *to)
{
    return text.replace(QString::fromUtf8(from), QString::fromUtf8(to));
}

} // namespace

// Runs the built program as a child process and judges it by exit status, error output, the record
// file and the desktop settings left behind. The temporary home, session bus and record path are
// set up once and shared; init() clears the state before each test and each data row. A test picks
// its desktop through XDG_CURRENT_DESKTOP before running the program, which inherits it.
class TestOsascript : public QObject {
    Q_OBJECT

    QTemporaryDir m_root;
    // Declared after m_root, so it is destroyed first: the bus object is gone before the temporary
    // directory is removed.
    PrivateSessionBus m_bus;
    QString m_program;
    QString m_record;

    // Where the tests expect the folder statement to end up: the "~/Library/Application Support"
    // in the statement corresponds to the data directory under the temporary root.
    QString folder() const { return m_root.path() + QStringLiteral("/data/Quorvane Wallpapers"); }

    // Reads the record as one statement per line, in the order written. A missing file gives the
    // same empty list as an empty one, which is how "nothing recorded" is checked after init() has
    // removed the file.
    QStringList recorded() const
    {
        QFile file(m_record);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        QString error = useHome(m_root.path());
        QVERIFY2(error.isEmpty(), qPrintable(error));
        error = m_bus.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // If the variable is unset this becomes "/osascript", and the check below stops the run
        // with that path in the message instead of letting each row fail.
        m_program = qEnvironmentVariable("QV_LIBEXEC_DIR") + QStringLiteral("/osascript");
        QVERIFY2(QFileInfo(m_program).isExecutable(), qPrintable(m_program));
        m_record = m_root.path() + QStringLiteral("/osascript.log");
        // Set once for the whole run; init() deletes the file but leaves the variable, so each
        // child process writes to the same path.
        qputenv("QV_OSASCRIPT_RECORD", m_record.toLocal8Bit());
    }

    void init()
    {
        QFile::remove(m_record);
        // The settings store of the keyfile backend. Removing it returns the GSettings keys to
        // their defaults, so a picture set in one row cannot make the next one pass.
        QFile::remove(m_root.path() + QStringLiteral("/config/glib-2.0/settings/keyfile"));
        QDir(folder()).removeRecursively();
        // Makes "no known desktop" the starting point. Tests that set the variable do not restore
        // it themselves and rely on this.
        qunsetenv("XDG_CURRENT_DESKTOP");
    }

    void statements_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("accepted");
        // Accepted rows show what may vary: keyword case, the number of spaces, and several -e
        // pairs. The quoted application name must match in case, and a tab does not count as a
        // space. "understood then not" expects no record at all, so a valid first statement must
        // not take effect before the second has been checked.
        const std::vector<StatementRow> rows{
            {"pictures folder", e(kFolderStatement), true},
            {"picture rotation", e(kRotationStatement), true},
            {"change interval", e(kIntervalStatement), true},
            {"keywords in another case", e(replaced(kRotationStatement, "Tell application", "tell APPLICATION")), true},
            {"two understood statements", e(kRotationStatement) + e(kIntervalStatement), true},
            {"more spaces between words", e(replaced(kIntervalStatement, " to 0.1", "  to   0.1")), true},

            {"another application", e(replaced(kRotationStatement, "System Events", "Finder")), false},
            {"application name in another case", e(replaced(kRotationStatement, "System Events", "system events")), false},
            {"a shell script", e(QStringLiteral("do shell script \"rm -rf ~\"")), false},
            {"told a shell script", e(replaced(kRotationStatement, "set picture rotation of every desktop to 1", "do shell script \"id\"")), false},
            {"another property", e(replaced(kRotationStatement, "picture rotation", "picture")), false},
            {"another folder", e(replaced(kFolderStatement, "Quorvane Wallpapers", "Other")), false},
            {"the home folder", e(replaced(kFolderStatement, "~/Library/Application Support/Quorvane Wallpapers", "~")), false},
            {"a folder climbing out", e(replaced(kFolderStatement, "Quorvane Wallpapers", "Quorvane Wallpapers/../..")), false},
            {"an absolute folder", e(replaced(kFolderStatement, "~/Library/Application Support/Quorvane Wallpapers", "/etc")), false},
            {"folder as a word", e(replaced(kFolderStatement, "\"~/Library/Application Support/Quorvane Wallpapers\"", "home")), false},
            {"another rotation", e(replaced(kRotationStatement, "to 1", "to 0")), false},
            {"another interval", e(replaced(kIntervalStatement, "to 0.1", "to 5")), false},
            {"one desktop only", e(replaced(kRotationStatement, "every desktop", "desktop 1")), false},
            {"a statement after a semicolon", e(kRotationStatement + QStringLiteral("; do shell script \"id\"")), false},
            {"a statement on the next line", e(kRotationStatement + QStringLiteral("\ndo shell script \"id\"")), false},
            {"an extra word at the end", e(kRotationStatement + QStringLiteral(" again")), false},
            {"command substitution", e(replaced(kFolderStatement, "Quorvane Wallpapers", "$(id)")), false},
            {"backticks", e(kRotationStatement + QStringLiteral("`id`")), false},
            {"a pipe", e(kRotationStatement + QStringLiteral(" | sh")), false},
            {"and then", e(kRotationStatement + QStringLiteral(" && id")), false},
            {"single quote", e(kRotationStatement + QStringLiteral("'")), false},
            {"an escape in the string", e(replaced(kRotationStatement, "System Events", "System\\\" Events")), false},
            {"a control character in the string", e(replaced(kFolderStatement, "Quorvane", "Quor\x1b[2Jvane")), false},
            {"a string not closed", e(replaced(kRotationStatement, "\"System Events\"", "\"System Events")), false},
            {"a tab between words", e(replaced(kRotationStatement, "to set", "to\tset")), false},
            {"empty statement", e(QString()), false},
            {"understood then not", e(kRotationStatement) + e(QStringLiteral("do shell script \"id\"")), false},
            {"no arguments", {}, false},
            {"-e without a statement", {QStringLiteral("-e")}, false},
            {"a script file", {QStringLiteral("/tmp/script.scpt")}, false},
            {"an option", {QStringLiteral("-l"), QStringLiteral("JavaScript")}, false},
            {"an argument after the statement", e(kRotationStatement) + QStringList{QStringLiteral("extra")}, false},
        };
        for (const StatementRow &row : rows)
            QTest::newRow(row.name) << row.arguments << row.accepted;
    }

    // Where no desktop is known: accepted statements are recorded (log line and file), refused ones not.
    void statements()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, accepted);
        // The qualification is needed: the variable is also called run and is already in scope in
        // its own initializer, hiding the function.
        const ToolRun run = wallpapertest::run(m_program, arguments);
        QStringList expected;
        // Statements sit at the odd positions: for "-e", A, "-e", B the loop takes 1 and 3. For a
        // refused row the condition is false at once and the expected record stays empty. The text
        // is compared as passed, extra spaces and unusual case included.
        for (qsizetype i = 1; accepted && i < arguments.size(); i += 2)
            expected.append(arguments.at(i));
        QCOMPARE(recorded(), expected);
        if (accepted) {
            QCOMPARE(run.exitCode, 0);
            QVERIFY2(run.err.contains(QStringLiteral("osascript: no known desktop; recorded: ") + expected.join(QStringLiteral(" ; "))),
                     qPrintable(run.err));
            QCOMPARE(run.err.count(QLatin1Char('\n')), 0); // one line
        } else {
            QCOMPARE(run.exitCode, 1);
            QVERIFY2(run.err.startsWith(QStringLiteral("osascript: ")), qPrintable(run.err));
            // Matters for the row with an escape sequence in the folder name: the message may
            // mention the statement, but not with the raw escape character.
            QVERIFY2(!run.err.contains(QLatin1Char('\x1b')), "control characters reach the terminal");
        }
    }

    // On a known desktop the folder statement sets the picture in the program's folder (the Application
    // Support folder's, whatever the home); a refused statement leaves the settings alone.
    void appliesOnKnownDesktop_data()
    {
        QTest::addColumn<QString>("desktop");
        QTest::addColumn<QString>("schema");
        QTest::addColumn<QString>("key");
        // Tells which form the key holds: a file URL for picture-uri, a plain path for
        // picture-filename.
        QTest::addColumn<bool>("uri");
        QTest::newRow("GNOME") << "GNOME" << "org.gnome.desktop.background" << "picture-uri" << true;
        QTest::newRow("Cinnamon") << "X-Cinnamon" << "org.cinnamon.desktop.background" << "picture-uri" << true;
        QTest::newRow("MATE") << "MATE" << "org.mate.background" << "picture-filename" << false;
    }

    void appliesOnKnownDesktop()
    {
        QFETCH(QString, desktop);
        QFETCH(QString, schema);
        QFETCH(QString, key);
        QFETCH(bool, uri);
        qputenv("XDG_CURRENT_DESKTOP", desktop.toUtf8());
        QVERIFY(QDir().mkpath(folder()));
        // The spaces and quotes in the name exercise both forms: a space becomes %20 in the URL,
        // while the plain path keeps the quotes and so needs correct quoting on its way into the
        // settings.
        const QString picture = folder() + QStringLiteral("/Beach 'n' Sun.png");
        QFile file(picture);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("picture");
        file.close();
        // Read after the picture exists but before the program runs, so the later comparisons show
        // that neither the refused statement nor the first two accepted ones touch the key.
        const QString before = gsettingsGet(schema, key);

        ToolRun refused = run(m_program, e(replaced(kFolderStatement, "Quorvane Wallpapers", "Other")));
        QCOMPARE(refused.exitCode, 1);
        QCOMPARE(gsettingsGet(schema, key), before);

        for (const QString &statement : {kRotationStatement, kIntervalStatement}) {
            const ToolRun accepted = run(m_program, e(statement));
            QCOMPARE(accepted.exitCode, 0);
            QCOMPARE(gsettingsGet(schema, key), before);
        }

        const ToolRun applied = run(m_program, e(kFolderStatement));
        QVERIFY2(applied.exitCode == 0, qPrintable(applied.err));
        const QString expected = uri ? QUrl::fromLocalFile(picture).toString(QUrl::FullyEncoded) : picture;
        // gsettings prints a string in quotes, and the quote style depends on the content, so the
        // output is parsed before comparing. A failed parse gives an empty optional, which does
        // not equal the expected one.
        QCOMPARE(platform::DesktopBackground::parseVariantString(gsettingsGet(schema, key)), std::optional(expected));
        // Accepted statements are recorded on a known desktop too, in the order run; the refused
        // one from the start of the test is absent.
        QCOMPARE(recorded(), QStringList({kRotationStatement, kIntervalStatement, kFolderStatement}));
    }

    void xfceApplies()
    {
        qputenv("XDG_CURRENT_DESKTOP", "XFCE");
        // Xfce keeps its settings outside the keyfile that init() removes, so they are reset here.
        resetXfceBackdrops();
        const QString property = QStringLiteral("/backdrop/screen0/monitorVirtual1/workspace0/last-image");
        // Gives the property an old value that differs from the expected one, so the final check
        // can succeed only through a change.
        QVERIFY(xfceSet(property, QStringLiteral("/srv/old.png")));
        QVERIFY(QDir().mkpath(folder()));
        QFile file(folder() + QStringLiteral("/dunes.png"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        const ToolRun applied = run(m_program, e(kFolderStatement));
        QVERIFY2(applied.exitCode == 0, qPrintable(applied.err));
        QCOMPARE(xfceGet(property), folder() + QStringLiteral("/dunes.png"));
    }

    // An empty or missing folder has no picture to show: the desktop keeps its picture, and that is no error.
    void emptyFolderKeepsPicture_data()
    {
        QTest::addColumn<bool>("folderExists");
        QTest::newRow("empty folder") << true;
        QTest::newRow("no folder") << false;
    }

    void emptyFolderKeepsPicture()
    {
        QFETCH(bool, folderExists);
        qputenv("XDG_CURRENT_DESKTOP", "GNOME");
        // Nothing to do for the other row: init() has already removed the folder.
        if (folderExists)
            QVERIFY(QDir().mkpath(folder()));
        // The value is passed in the settings' own text form, hence the inner single quotes; the
        // same text is expected back afterwards.
        QVERIFY(gsettingsSet(QStringLiteral("org.gnome.desktop.background"), QStringLiteral("picture-uri"),
                             QStringLiteral("'file:///srv/kept.png'")));
        const ToolRun run = wallpapertest::run(m_program, e(kFolderStatement));
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.err.contains(QStringLiteral("holds no picture")), qPrintable(run.err));
        QCOMPARE(gsettingsGet(QStringLiteral("org.gnome.desktop.background"), QStringLiteral("picture-uri")),
                 QStringLiteral("'file:///srv/kept.png'"));
    }

    // Something in the folder that is no plain file (a link to elsewhere, a folder) is never shown.
    void onlyPlainFiles()
    {
        qputenv("XDG_CURRENT_DESKTOP", "GNOME");
        QVERIFY(QDir().mkpath(folder() + QStringLiteral("/sub")));
        // The link's target is newer than the plain file, so it would win if links counted.
        QFile outside(m_root.path() + QStringLiteral("/outside.png"));
        QVERIFY(outside.open(QIODevice::WriteOnly));
        outside.close();
        QVERIFY(QFile::link(outside.fileName(), folder() + QStringLiteral("/link.png")));
        QFile file(folder() + QStringLiteral("/real.png"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Needs the file to be open. Nothing is written to it, so closing does not move the time
        // forward again, and the plain file stays a day older than the link's target.
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addDays(-1), QFileDevice::FileModificationTime));
        file.close();
        const ToolRun run = wallpapertest::run(m_program, e(kFolderStatement));
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(gsettingsGet(QStringLiteral("org.gnome.desktop.background"), QStringLiteral("picture-uri")),
                 QStringLiteral("'%1'").arg(QUrl::fromLocalFile(folder() + QStringLiteral("/real.png")).toString(QUrl::FullyEncoded)));
    }

    // Settings that cannot be written are an error with a reason.
    void settingsToolFails()
    {
        qputenv("XDG_CURRENT_DESKTOP", "GNOME");
        QVERIFY(QDir().mkpath(folder()));
        QFile file(folder() + QStringLiteral("/a.png"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        const QByteArray path = qgetenv("PATH");
        // The child inherits this PATH and cannot find the settings tool. The program itself still
        // starts because m_program is a path, not a bare name to look up.
        qputenv("PATH", "/nonexistent");
        const ToolRun run = wallpapertest::run(m_program, e(kFolderStatement));
        // Restored before the checks, because a failing check returns from the function at once
        // and later tests would be left without their tools.
        qputenv("PATH", path);
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains(QStringLiteral("gsettings was not found")), qPrintable(run.err));
    }
};

// Creates a core application without a GUI, so no display is needed. The include below brings in
// the meta-object code that a Q_OBJECT class defined in a source file requires.
QTEST_GUILESS_MAIN(TestOsascript)
#include "tst_osascript.moc"
