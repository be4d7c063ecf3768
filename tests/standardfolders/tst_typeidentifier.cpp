/*
 * Checks that a file extension is sorted into image, movie, audio or other, first from a table of
 * extensions and then from several threads at once. The table test also compares the separate
 * yes-or-no functions with the kind, and the threaded test mixes unknown extensions with known
 * ones.
 */
#include "platform/system/TypeIdentifier.h"

#include <QtTest>
#include <future>
#include <vector>

using platform::TypeIdentifier;
using Kind = platform::TypeIdentifier::Kind;

// Lets Qt Test store Kind values in a data column and fetch them again. The macro has to stand at
// global scope, before the first use of the type as a column.
Q_DECLARE_METATYPE(platform::TypeIdentifier::Kind)

class TestTypeIdentifier : public QObject {
    Q_OBJECT

private slots:
    void kinds_data();
    void kinds();
    void fromManyThreads();
};

void TestTypeIdentifier::kinds_data()
{
    QTest::addColumn<QString>("extension");
    QTest::addColumn<Kind>("kind");
    const struct {
        const char *ext;
        Kind kind;
    } rows[] = {
        {"png", Kind::Image},   {"jpg", Kind::Image},   {"JPG", Kind::Image},   {"jpeg", Kind::Image},
        {"heic", Kind::Image},  {"HEIC", Kind::Image},  {"gif", Kind::Image},   {"tiff", Kind::Image},
        {"svg", Kind::Image},   {"mov", Kind::Movie},   {"MOV", Kind::Movie},   {"mp4", Kind::Movie},
        {"m4v", Kind::Movie},   {"avi", Kind::Movie},   {"mkv", Kind::Movie},   {"mp3", Kind::Audio},
        {"m4a", Kind::Audio},   {"wav", Kind::Audio},   {"aac", Kind::Audio},   {"flac", Kind::Audio},
        {"Mp3", Kind::Audio},   {"pdf", Kind::Other},   {"epub", Kind::Other},  {"docx", Kind::Other},
        {"txt", Kind::Other},   {"zip", Kind::Other},   {"pkg", Kind::Other},   {"", Kind::Other},
        {"qqzzx", Kind::Other}, {"png/x", Kind::Other}, {" png", Kind::Other},
    };
    for (const auto &row : rows)
        QTest::addRow("%s", *row.ext ? row.ext : "(none)") << QString::fromLatin1(row.ext) << row.kind;
}

void TestTypeIdentifier::kinds()
{
    QFETCH(QString, extension);
    QFETCH(Kind, kind);
    QCOMPARE(TypeIdentifier::kindForExtension(extension), kind);
    // At most one of the three may be true, and for Other all of them must be false.
    QCOMPARE(TypeIdentifier::conformsToImage(extension), kind == Kind::Image);
    QCOMPARE(TypeIdentifier::conformsToMovie(extension), kind == Kind::Movie);
    QCOMPARE(TypeIdentifier::conformsToAudio(extension), kind == Kind::Audio);
    QCOMPARE(TypeIdentifier::kindForExtension(extension), kind); // the remembered answer agrees
}

void TestTypeIdentifier::fromManyThreads()
{
    std::vector<std::future<int>> results;
    for (int t = 0; t < 8; ++t) {
        // The async policy forces real threads; a deferred call would run only inside get(), one
        // after another. Each worker counts its mismatches and leaves the QCOMPARE to the test's
        // own thread. The names differ per thread and step, from x0y0 to x7y499.
        results.push_back(std::async(std::launch::async, [t] {
            int wrong = 0;
            for (int i = 0; i < 500; ++i) {
                const QString unknown = QStringLiteral("x%1y%2").arg(t).arg(i); // new entries while others read
                wrong += TypeIdentifier::kindForExtension(unknown) != Kind::Other;
                wrong += TypeIdentifier::kindForExtension(QStringLiteral("png")) != Kind::Image;
                wrong += TypeIdentifier::kindForExtension(QStringLiteral("mp4")) != Kind::Movie;
            }
            return wrong;
        }));
    }
    for (auto &result : results)
        QCOMPARE(result.get(), 0);
}

QTEST_GUILESS_MAIN(TestTypeIdentifier)
#include "tst_typeidentifier.moc"
