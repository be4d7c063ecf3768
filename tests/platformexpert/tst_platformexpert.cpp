// This machine's platform UUID, read from a fixture tree in place of the real /sys and /etc.

#include "platform/system/PlatformExpert.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using platform::PlatformExpert;

// Each test builds a throwaway directory tree, hands its path to PlatformExpert::setFixtureRoot
// and compares the platformUuid it then gets with the expected text. The root is set through a
// static call and outlives the test that set it, so cleanup has to take it back; the last test
// relies on that to read the machine's own files.
class TestPlatformExpert : public QObject {
    Q_OBJECT

    static void write(const QString &root, const QString &path, const QByteArray &content)
    {
        // QFile::open creates a missing file but not the folders above it, so they have to exist
        // first.
        QDir(root).mkpath(QFileInfo(root + path).path());
        QFile file(root + path);
        // On failure QVERIFY returns from this helper only: the test counts as failed, yet its
        // caller runs on.
        QVERIFY(file.open(QIODevice::WriteOnly));
        // WriteOnly has emptied an older file, and the destructor closes this one, so the new
        // content is complete on disk when write returns.
        file.write(content);
    }

private slots:
    void cleanup() { PlatformExpert::setFixtureRoot(QString()); }

    void platformUuid_data()
    {
        QTest::addColumn<QByteArray>("productUuid"); // null: no such file
        QTest::addColumn<QByteArray>("machineId");   // null: no such file
        QTest::addColumn<QString>("expected");       // null: none
        // A default QByteArray is null, while QByteArray("") is empty but not null. That
        // difference separates the "no firmware file" row from the "empty firmware file" row.
        const QByteArray none;
        const QByteArray id = "3d1219c7c4c5404aaa1f6d2a48adfda4\n";
        // The 32 digits of the machine id are cut 8-4-4-4-12 and upper-cased: 3d1219c7 c4c5 404a
        // aa1f 6d2a48adfda4.
        const QString fromId = QStringLiteral("3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4");
        QTest::newRow("firmware UUID, upper-cased") << QByteArray("4c4c4544-0042-3510-8052-b4c04f4e4d32\n") << id
                                                    << QStringLiteral("4C4C4544-0042-3510-8052-B4C04F4E4D32");
        QTest::newRow("firmware UUID wins") << QByteArray("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE") << id
                                            << QStringLiteral("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
        QTest::newRow("no firmware file") << none << id << fromId;
        QTest::newRow("empty firmware file") << QByteArray("") << id << fromId;
        // All zeros and all ones have the right shape, so a check of the shape alone would let
        // them through instead of falling back to the machine id.
        QTest::newRow("firmware all zeros") << QByteArray("00000000-0000-0000-0000-000000000000") << id << fromId;
        QTest::newRow("firmware all ones") << QByteArray("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF") << id << fromId;
        QTest::newRow("firmware placeholder text") << QByteArray("Not Settable") << id << fromId;
        QTest::newRow("machine id without newline") << none << QByteArray("0123456789abcdef0123456789ABCDEF")
                                                    << QStringLiteral("01234567-89AB-CDEF-0123-456789ABCDEF");
        QTest::newRow("machine id too short") << none << QByteArray("0123456789abcdef") << QString();
        // 32 characters long, but the last one is a g: the right length is not enough.
        QTest::newRow("machine id not hex") << none << QByteArray("0123456789abcdef0123456789abcdeg") << QString();
        QTest::newRow("empty machine id") << none << QByteArray("\n") << QString();
        QTest::newRow("nothing at all") << none << none << QString();
    }

    void platformUuid()
    {
        QFETCH(QByteArray, productUuid);
        QFETCH(QByteArray, machineId);
        QFETCH(QString, expected);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        if (!productUuid.isNull())
            write(root.path(), QStringLiteral("/sys/class/dmi/id/product_uuid"), productUuid);
        if (!machineId.isNull())
            write(root.path(), QStringLiteral("/etc/machine-id"), machineId);
        // This root ends in a slash and the one in readAnewAtEveryCall does not; both forms have
        // to work.
        PlatformExpert::setFixtureRoot(root.path() + QStringLiteral("/"));
        QCOMPARE(PlatformExpert::platformUuid(), expected);
        // QCOMPARE takes a null and an empty QString as equal, so "none" needs this second check.
        QCOMPARE(PlatformExpert::platformUuid().isNull(), expected.isNull());
    }

    void readAnewAtEveryCall()
    {
        QTemporaryDir root;
        write(root.path(), QStringLiteral("/etc/machine-id"), "0123456789abcdef0123456789abcdef");
        PlatformExpert::setFixtureRoot(root.path());
        QCOMPARE(PlatformExpert::platformUuid(), QStringLiteral("01234567-89AB-CDEF-0123-456789ABCDEF"));
        // The root is not set again here, so a value kept from the first call would still show
        // 01234567 and fail.
        write(root.path(), QStringLiteral("/etc/machine-id"), "fedcba9876543210fedcba9876543210");
        QCOMPARE(PlatformExpert::platformUuid(), QStringLiteral("FEDCBA98-7654-3210-FEDC-BA9876543210"));
    }

    void realMachineHasTheUuidShape()
    {
        const QString uuid = PlatformExpert::platformUuid();
        if (uuid.isNull())
            QSKIP("This machine has neither a firmware UUID nor a machine id");
        static const QRegularExpression shape(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
        QVERIFY2(shape.match(uuid).hasMatch(), qPrintable(uuid));
    }
};

// Makes a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestPlatformExpert)
#include "tst_platformexpert.moc"
