// The desktop picture of the main screen as each desktop's settings hold it, read and written through the
// real gsettings (key-file back end in a private home) and xfconf (the session bus's settings daemon).

#include "DesktopSettings.h"

#include "platform/system/DesktopBackground.h"
#include "platform/system/Workspace.h"

#include <QtTest>

using platform::DesktopBackground;
using platform::DesktopKind;
using namespace wallpapertest;

// Both types travel through the data tables as QVariant, so they must be declared as metatypes
// outside any namespace and before addColumn and QFETCH use them.
Q_DECLARE_METATYPE(DesktopKind)
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

const QString kGnome = QStringLiteral("org.gnome.desktop.background");
const QString kCinnamon = QStringLiteral("org.cinnamon.desktop.background");
const QString kMate = QStringLiteral("org.mate.background");
// The path names screen, monitor and workspace; one such property is enough for the rows that need
// a single XFCE picture.
const QString kXfceProperty = QStringLiteral("/backdrop/screen0/monitorVirtual1/workspace0/last-image");

// Puts a value into the settings of one desktop ("" writes nothing).
bool store(const QString &where, const QString &value)
{
    // GNOME and Cinnamon take a URI under picture-uri, MATE a plain path under picture-filename.
    // These values go through gsettings and so carry their own quotes, while the XFCE value is
    // passed as bare text.
    if (where == QLatin1String("gnome"))
        return gsettingsSet(kGnome, QStringLiteral("picture-uri"), value);
    if (where == QLatin1String("cinnamon"))
        return gsettingsSet(kCinnamon, QStringLiteral("picture-uri"), value);
    if (where == QLatin1String("mate"))
        return gsettingsSet(kMate, QStringLiteral("picture-filename"), value);
    if (where == QLatin1String("xfce"))
        return xfceSet(kXfceProperty, value);
    // A name that matches no desktop counts as success, which lets the "XFCE no setting" row pass
    // the check on store().
    return true;
}

} // namespace

// Checks DesktopBackground from the inside out: first the parsing of desktop names and of the text
// gsettings prints, then reading a picture that the tools stored, then writing one and reading it
// back. The folder and the bus are shared by all tests, so init() has to empty the settings before
// each row.
class TestDesktopBackground : public QObject {
    Q_OBJECT

    QTemporaryDir m_root;
    // Lives as long as the test object, and with it the settings daemon; declared after the
    // folder, so it is destroyed before the folder is deleted.
    PrivateSessionBus m_bus;

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        QString error = useHome(m_root.path());
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // Started after useHome, so that the bus and the settings daemon it launches inherit the
        // private home from the environment.
        error = m_bus.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    void init()
    {
        // Every desktop starts from its defaults, so that no row sees another's picture.
        QFile::remove(m_root.path() + QStringLiteral("/config/glib-2.0/settings/keyfile"));
        // Deleting the key file does not touch XFCE, whose values are held by the running daemon
        // and have to be reset through it.
        resetXfceBackdrops();
        // useHome clears this only once, and the tests set it again, so a name would otherwise
        // carry over into the next row.
        qunsetenv("XDG_CURRENT_DESKTOP");
    }

    void desktopNames_data()
    {
        QTest::addColumn<QString>("xdgCurrentDesktop");
        QTest::addColumn<DesktopKind>("kind");
        QTest::newRow("GNOME") << QStringLiteral("GNOME") << DesktopKind::Gnome;
        QTest::newRow("Ubuntu's GNOME") << QStringLiteral("ubuntu:GNOME") << DesktopKind::Gnome;
        QTest::newRow("GNOME Classic") << QStringLiteral("GNOME-Classic:GNOME") << DesktopKind::Gnome;
        QTest::newRow("GNOME Flashback") << QStringLiteral("GNOME-Flashback:GNOME") << DesktopKind::Gnome;
        QTest::newRow("Cinnamon") << QStringLiteral("X-Cinnamon") << DesktopKind::Cinnamon;
        QTest::newRow("MATE") << QStringLiteral("MATE") << DesktopKind::Mate;
        QTest::newRow("XFCE") << QStringLiteral("XFCE") << DesktopKind::Xfce;
        QTest::newRow("case does not matter") << QStringLiteral("xfce") << DesktopKind::Xfce;
        QTest::newRow("KDE") << QStringLiteral("KDE") << DesktopKind::Unknown;
        // The colon-separated names are tried in turn and an unknown one is passed over: Budgie
        // gives nothing, MATE decides.
        QTest::newRow("a known one after an unknown one") << QStringLiteral("Budgie:MATE") << DesktopKind::Mate;
        QTest::newRow("empty") << QString() << DesktopKind::Unknown;
        QTest::newRow("only colons") << QStringLiteral("::") << DesktopKind::Unknown;
        // Names are compared whole; a search for "GNOME" inside the text would wrongly match here.
        QTest::newRow("a name that only contains one") << QStringLiteral("NOTGNOME") << DesktopKind::Unknown;
    }

    void desktopNames()
    {
        QFETCH(QString, xdgCurrentDesktop);
        QFETCH(DesktopKind, kind);
        // The same text is checked twice, once given directly and once through the environment
        // variable, so both entry points must agree.
        QCOMPARE(DesktopBackground::desktopFromName(xdgCurrentDesktop), kind);
        qputenv("XDG_CURRENT_DESKTOP", xdgCurrentDesktop.toUtf8());
        QCOMPARE(DesktopBackground::currentDesktop(), kind);
    }

    void variantStrings_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<QString>>("value");
        // Each row holds the text as gsettings prints it and the string inside; an empty optional
        // means that the text is not exactly one quoted string.
        QTest::newRow("single quotes") << QStringLiteral("'file:///a.jpg'") << std::optional(QStringLiteral("file:///a.jpg"));
        QTest::newRow("double quotes around a quote") << QStringLiteral("\"it's\"") << std::optional(QStringLiteral("it's"));
        // The doubled backslash is C++ source: the parser sees 'a\'b' and must return a'b.
        QTest::newRow("escaped quote") << QStringLiteral("'a\\'b'") << std::optional(QStringLiteral("a'b"));
        QTest::newRow("escaped backslash") << QStringLiteral("'a\\\\b'") << std::optional(QStringLiteral("a\\b"));
        // The backslash is doubled so that the parser, not the C++ compiler, turns the four hex
        // digits 00e9 into é.
        QTest::newRow("unicode escape") << QStringLiteral("'caf\\u00e9'") << std::optional(QStringLiteral("café"));
        // An empty string is still a value and must differ from the empty optional of the refused
        // rows.
        QTest::newRow("empty") << QStringLiteral("''") << std::optional(QString());
        QTest::newRow("line break around") << QStringLiteral("'x'\n") << std::optional(QStringLiteral("x"));
        QTest::newRow("no quotes") << QStringLiteral("file:///a.jpg") << std::optional<QString>();
        QTest::newRow("two strings") << QStringLiteral("'a' 'b'") << std::optional<QString>();
        QTest::newRow("not closed") << QStringLiteral("'abc") << std::optional<QString>();
        // The last quote belongs to the escape, so the string never closes.
        QTest::newRow("escape at the end") << QStringLiteral("'abc\\'") << std::optional<QString>();
        // Only two hex digits stand before the closing quote where four are needed.
        QTest::newRow("short unicode escape") << QStringLiteral("'\\u00'") << std::optional<QString>();
        QTest::newRow("a list") << QStringLiteral("['a']") << std::optional<QString>();
    }

    void variantStrings()
    {
        QFETCH(QString, text);
        QFETCH(std::optional<QString>, value);
        QCOMPARE(DesktopBackground::parseVariantString(text), value);
    }

    void currentPicture_data()
    {
        QTest::addColumn<QString>("desktop");  // XDG_CURRENT_DESKTOP
        QTest::addColumn<QString>("settings"); // whose settings get the value
        QTest::addColumn<QString>("value");    // as the tool takes it
        QTest::addColumn<QString>("picture");  // the URL read back; empty for none

        // The expected URL keeps its %20 because the test compares the fully encoded form.
        QTest::newRow("GNOME file URI") << "GNOME" << "gnome" << "'file:///srv/pictures/My%20Beach.jpg'"
                                        << "file:///srv/pictures/My%20Beach.jpg";
        QTest::newRow("GNOME under Ubuntu") << "ubuntu:GNOME" << "gnome" << "'file:///srv/a.png'" << "file:///srv/a.png";
        // Double quotes around the value let the apostrophe stand without an escape.
        QTest::newRow("GNOME quote in the name") << "GNOME" << "gnome" << "\"file:///srv/it's.png\""
                                                 << "file:///srv/it's.png";
        // A bare path in a key meant for URIs is still accepted and comes back as a file URL.
        QTest::newRow("GNOME path without scheme") << "GNOME" << "gnome" << "'/srv/plain.png'" << "file:///srv/plain.png";
        QTest::newRow("GNOME empty") << "GNOME" << "gnome" << "''" << "";
        QTest::newRow("GNOME not a URL") << "GNOME" << "gnome" << "'no url here'" << "";
        QTest::newRow("Cinnamon file URI") << "X-Cinnamon" << "cinnamon" << "'file:///srv/c.jpg'" << "file:///srv/c.jpg";
        // MATE stores a path, so its blanks are plain in the setting and become %20 only in the
        // URL.
        QTest::newRow("MATE path") << "MATE" << "mate" << "'/srv/m a t e.png'" << "file:///srv/m%20a%20t%20e.png";
        QTest::newRow("MATE empty") << "MATE" << "mate" << "''" << "";
        QTest::newRow("XFCE path") << "XFCE" << "xfce" << "/srv/x f c e.jpg" << "file:///srv/x%20f%20c%20e.jpg";
        QTest::newRow("XFCE no setting") << "XFCE" << "" << "" << "";
        // The GNOME settings do hold a picture here, which proves that an unknown desktop does not
        // fall back to them.
        QTest::newRow("unknown desktop") << "KDE" << "gnome" << "'file:///srv/g.jpg'" << "";
        QTest::newRow("no desktop named") << "" << "gnome" << "'file:///srv/g.jpg'" << "";
    }

    void currentPicture()
    {
        QFETCH(QString, desktop);
        QFETCH(QString, settings);
        QFETCH(QString, value);
        QFETCH(QString, picture);
        QVERIFY(store(settings, value));
        qputenv("XDG_CURRENT_DESKTOP", desktop.toUtf8());
        const std::optional<QUrl> current = platform::Workspace::shared().desktopImageURLForMainScreen();
        // No picture at all becomes an empty string, which is how the table marks it.
        QCOMPARE(current ? current->toString(QUrl::FullyEncoded) : QString(), picture);
    }

    // XFCE keeps a picture per monitor and workspace: the first by name stands for the main screen, and a
    // change sets them all.
    void xfceEveryMonitor()
    {
        qputenv("XDG_CURRENT_DESKTOP", "XFCE");
        // Listed out of name order on purpose of the check: monitorDP-2 comes last here but sorts
        // before monitorHDMI-1, so returning the first one written would fail.
        const QStringList properties{QStringLiteral("/backdrop/screen0/monitorHDMI-1/workspace1/last-image"),
                                     QStringLiteral("/backdrop/screen0/monitorHDMI-1/workspace0/last-image"),
                                     QStringLiteral("/backdrop/screen0/monitorDP-2/workspace0/last-image")};
        // The path starts with a slash, so part 0 is empty and part 3 is the monitor:
        // "/srv/monitorHDMI-1.png" for the first two, "/srv/monitorDP-2.png" for the third.
        for (const QString &property : properties)
            QVERIFY(xfceSet(property, QStringLiteral("/srv/%1.png").arg(property.section(QLatin1Char('/'), 3, 3))));
        // A neighbouring property that setPicture must leave alone; its value is checked again at
        // the end.
        QVERIFY(xfceSet(QStringLiteral("/backdrop/screen0/monitorDP-2/workspace0/image-style"), QStringLiteral("5")));
        QCOMPARE(DesktopBackground::currentPicture(DesktopKind::Xfce), QUrl::fromLocalFile(QStringLiteral("/srv/monitorDP-2.png")));

        QString error;
        QVERIFY2(DesktopBackground::setPicture(DesktopKind::Xfce, QStringLiteral("/srv/new one.png"), &error), qPrintable(error));
        // Asks xfconf for each property, since currentPicture would show only one of them.
        for (const QString &property : properties)
            QCOMPARE(xfceGet(property), QStringLiteral("/srv/new one.png"));
        QCOMPARE(xfceGet(QStringLiteral("/backdrop/screen0/monitorDP-2/workspace0/image-style")), QStringLiteral("5"));
    }

    void xfceWithoutSettingsGetsOne()
    {
        QString error;
        // init() has emptied the backdrop settings, so there is no property to overwrite and
        // setPicture must create one that currentPicture then finds.
        QVERIFY2(DesktopBackground::setPicture(DesktopKind::Xfce, QStringLiteral("/srv/first.png"), &error), qPrintable(error));
        QCOMPARE(DesktopBackground::currentPicture(DesktopKind::Xfce), QUrl::fromLocalFile(QStringLiteral("/srv/first.png")));
    }

    // What is written reads back the same, whatever the file name holds.
    void setPictureRoundTrip_data()
    {
        QTest::addColumn<DesktopKind>("kind");
        QTest::addColumn<QString>("path");
        // Both kinds of quote and the backslash test the escaping of the stored text. The literal
        // %20 tests the URL encoding: it must be written as %2520, or it would read back as a
        // blank.
        const QString odd = QStringLiteral("/srv/odd 'name' \"quoted\" \\ back %20 é.png");
        for (DesktopKind kind : {DesktopKind::Gnome, DesktopKind::Cinnamon, DesktopKind::Mate, DesktopKind::Xfce}) {
            // The desktop's name goes into the row name, so the eight rows can be told apart in a
            // failure report.
            const QByteArray name = DesktopBackground::nameOf(kind).toLatin1();
            QTest::newRow((name + " plain").constData()) << kind << QStringLiteral("/srv/plain.jpg");
            QTest::newRow((name + " odd characters").constData()) << kind << odd;
        }
    }

    void setPictureRoundTrip()
    {
        QFETCH(DesktopKind, kind);
        QFETCH(QString, path);
        QString error;
        QVERIFY2(DesktopBackground::setPicture(kind, path, &error), qPrintable(error));
        QCOMPARE(DesktopBackground::currentPicture(kind), QUrl::fromLocalFile(path));
        // gsettings prints the value in quotes, so it is parsed before being compared with the
        // encoded URL.
        if (kind == DesktopKind::Gnome) // the dark style's picture too
            QCOMPARE(DesktopBackground::parseVariantString(gsettingsGet(kGnome, QStringLiteral("picture-uri-dark"))),
                     std::optional(QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)));
    }

    void setPictureRefused()
    {
        QString error;
        // A desktop without known settings must be refused with a reason, not silently ignored.
        QVERIFY(!DesktopBackground::setPicture(DesktopKind::Unknown, QStringLiteral("/srv/a.png"), &error));
        QVERIFY(!error.isEmpty());
        QVERIFY(!DesktopBackground::setPicture(DesktopKind::Gnome, QString(), &error));
        // The refused calls must not have written anything: init() removed earlier values, so a
        // path under /srv/ could only come from this test.
        QCOMPARE(gsettingsGet(kGnome, QStringLiteral("picture-uri")).contains(QLatin1String("/srv/")), false);
    }
};

// Runs on QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestDesktopBackground)
#include "tst_desktopbackground.moc"
