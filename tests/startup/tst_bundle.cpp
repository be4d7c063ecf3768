// Quorvane's bundle: its Info and the images that the program names, drawn by us as SVG.
#include "platform/foundation/Bundle.h"
#include "platform/ui/ImageLoader.h"

#include <QFile>
#include <QGuiApplication>
#include <QSvgRenderer>
#include <QtTest>

class TestBundle : public QObject {
    Q_OBJECT

private slots:
    void info()
    {
        const platform::Bundle &bundle = platform::Bundle::main();
        QCOMPARE(bundle.bundleIdentifier(), QStringLiteral("com.quorvane.macos.selfservice"));
        QCOMPARE(bundle.infoValue(QStringLiteral("CFBundleName")).toString(), QStringLiteral("Quorvane"));
        QCOMPARE(bundle.executableName(), QStringLiteral("quorvane"));
        QCOMPARE(bundle.shortVersionString(), QStringLiteral("1.0"));
    }

    void namedImages_data()
    {
        QTest::addColumn<QString>("name");
        for (const char *name : {"icon", "loader", "app-placeholder", "apps", "profiles", "documents", "warning", "profile"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }
    void namedImages()
    {
        QFETCH(QString, name);
        const QString path = platform::ImageLoader::pathForImageNamed(name);
        QCOMPARE(path, QStringLiteral(":/bundle/Resources/%1.svg").arg(name));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QSvgRenderer renderer(file.readAll());
        QVERIFY(renderer.isValid());
        QVERIFY(!renderer.defaultSize().isEmpty());

        // Drawn sharply at a size of the caller's choice, with something on it and a transparent margin.
        const QImage image = platform::ImageLoader::imageNamed(name, QSize(64, 64));
        QCOMPARE(image.size(), QSize(64, 64));
        QVERIFY(image.hasAlphaChannel());
        int drawn = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixelColor(x, y).alpha() > 100)
                    ++drawn;
        QVERIFY2(drawn > 64 * 64 / 20, qPrintable(QString::number(drawn)));
        QCOMPARE(image.pixelColor(0, 0).alpha(), 0);
        QVERIFY(!platform::ImageLoader::iconNamed(name).isNull());
    }

    // The tray draws a template from its shape alone: the status item's image must be a shape on nothing
    // (an opaque backdrop would come out as a filled square in the panel's colour).
    void statusItemImageIsATemplateShape()
    {
        const QImage image = platform::ImageLoader::imageNamed(QStringLiteral("icon"), QSize(22, 22));
        int transparent = 0, opaque = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const int alpha = image.pixelColor(x, y).alpha();
                transparent += alpha < 30;
                opaque += alpha > 220;
            }
        QVERIFY2(transparent > 22 * 22 / 3, qPrintable(QString::number(transparent)));
        QVERIFY2(opaque > 22 * 22 / 6, qPrintable(QString::number(opaque)));
    }

    // The spinner turns where it is shown animated.
    void loaderIsAnimated()
    {
        QFile file(platform::ImageLoader::pathForImageNamed(QStringLiteral("loader")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QSvgRenderer renderer(file.readAll());
        QVERIFY(renderer.animated());
    }
};

QTEST_MAIN(TestBundle)
#include "tst_bundle.moc"
