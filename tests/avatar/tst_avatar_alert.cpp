/*
 * Checks the colours that QVAvatarBackgroundHelper gives for a number and the alert that
 * QVAlertHelper runs for a message. A test function runs once for each row of its _data function;
 * the colour rows go through addRgb() into checkColor(). The alert test installs a responder that
 * answers the alert at once and copies its contents, so that they can be compared when the call
 * has returned. That responder is static state of platform::Alert and outlives a test, which is
 * why cleanup() empties it.
 */
#include "Helpers/QVAlertHelper.h"
#include "Helpers/QVAvatarBackgroundHelper.h"

#include "platform/foundation/Bundle.h"
#include "platform/ui/Alert.h"

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QtTest>
#include <climits>
#include <optional>

namespace {

// Holds copies, because the responder sees the alert only by reference while it is being answered,
// and the checks come later.
struct AnsweredAlert {
    QString windowTitle;
    QString messageText;
    QString informativeText;
    QImage icon;
    QStringList buttons;
};

} // namespace

class TestAvatarAlert : public QObject {
    Q_OBJECT

    static void addRgb(const char *name, qint32 input, int red, int green, int blue)
    {
        // The values must come in the order and with the exact types of the columns that the
        // calling _data function declared: a qint32, then three ints.
        QTest::newRow(name) << input << red << green << blue;
    }

    // A failed check returns from this helper, not from the test, so the callers have it as their
    // last statement.
    static void checkColor(const QColor &color, int red, int green, int blue)
    {
        QVERIFY(color.isValid());
        QCOMPARE(color.red(), red);
        QCOMPARE(color.green(), green);
        QCOMPARE(color.blue(), blue);
        QCOMPARE(color.alpha(), 255);
        // Components are the palette numbers divided by 255.
        QVERIFY(qAbs(color.redF() - red / 255.0) < 1e-4);
        // The tolerance is far below one 8-bit step (1/255, about 0.0039), so a neighbouring value
        // fails, while rounding to 16 bits per component (about 0.000015) passes.
        QVERIFY(qAbs(color.greenF() - green / 255.0) < 1e-4);
        QVERIFY(qAbs(color.blueF() - blue / 255.0) < 1e-4);
    }

private slots:
    // The responder of messageAlert() captures locals by reference. Dropping it here, also after a
    // failed check, keeps a later alert from reaching variables that are gone.
    void cleanup() { platform::Alert::setResponder({}); }

    // The remainder rule: the sign follows the id; 0 and 1 both land on 2, negative ids on the last row.
    void colorFromId_data()
    {
        QTest::addColumn<qint32>("id");
        QTest::addColumn<int>("red");
        QTest::addColumn<int>("green");
        QTest::addColumn<int>("blue");
        addRgb("0, the placeholder: value 2", 0, 245, 129, 184);
        addRgb("1: value 2", 1, 245, 129, 184);
        addRgb("2", 2, 245, 129, 184);
        addRgb("3", 3, 106, 236, 244);
        addRgb("4", 4, 173, 167, 252);
        addRgb("5", 5, 255, 186, 109);
        addRgb("6", 6, 243, 211, 111);
        addRgb("7: remainder 0", 7, 245, 129, 184);
        addRgb("8: remainder 1", 8, 245, 129, 184);
        // 12 = 7 + 5 has remainder 5. Remainders end at 6, so the colours of values 7 to 9 in the
        // other table do not occur here.
        addRgb("12: value 5", 12, 255, 186, 109);
        addRgb("1234: remainder 2", 1234, 245, 129, 184);
        addRgb("13: remainder 6", 13, 243, 211, 111);
        addRgb("-1: remainder -1 becomes 0", -1, 255, 186, 109);
        addRgb("-3: remainder -3 becomes -2", -3, 255, 186, 109);
        addRgb("-7: remainder 0", -7, 245, 129, 184);
        addRgb("largest id", INT_MAX, 245, 129, 184);   // remainder 1
        // -2147483648 = -7 * 306783378 - 2.
        addRgb("smallest id", INT_MIN, 255, 186, 109);  // remainder -2
    }
    void colorFromId()
    {
        QFETCH(qint32, id);
        QFETCH(int, red);
        QFETCH(int, green);
        QFETCH(int, blue);
        checkColor(QVAvatarBackgroundHelper().colorFromId(id), red, green, blue);
    }

    // Here the number picks the colour directly: 7 has its own colour, while colorFromId(7) gives
    // that of 2. Numbers outside 2 to 9 share the colour of 5.
    void colorFromValue_data()
    {
        QTest::addColumn<qint32>("id");
        QTest::addColumn<int>("red");
        QTest::addColumn<int>("green");
        QTest::addColumn<int>("blue");
        addRgb("2", 2, 245, 129, 184);
        addRgb("3", 3, 106, 236, 244);
        addRgb("4", 4, 173, 167, 252);
        addRgb("5", 5, 255, 186, 109);
        addRgb("6", 6, 243, 211, 111);
        addRgb("7", 7, 57, 196, 214);
        addRgb("8", 8, 241, 129, 116);
        addRgb("9", 9, 158, 222, 146);
        addRgb("0", 0, 255, 186, 109);
        addRgb("1", 1, 255, 186, 109);
        addRgb("10", 10, 255, 186, 109);
        addRgb("-5", -5, 255, 186, 109);
    }
    void colorFromValue()
    {
        QFETCH(qint32, id);
        QFETCH(int, red);
        QFETCH(int, green);
        QFETCH(int, blue);
        checkColor(QVAvatarBackgroundHelper().colorFromValue(id), red, green, blue);
    }

    // The alert carries the localised title and button, the message and the image, and comes back once
    // it has been answered.
    void messageAlert_data()
    {
        QTest::addColumn<QImage>("image");
        QImage picture(16, 16, QImage::Format_ARGB32);
        picture.fill(Qt::red);
        QTest::newRow("with image") << picture;
        QTest::newRow("without image") << QImage();
    }
    void messageAlert()
    {
        QFETCH(QImage, image);
        QCOMPARE(platform::localized(QStringLiteral("ok")), QStringLiteral("OK"));
        // The title check below compares with this same lookup, so it would say little if the
        // lookup gave back the bare key.
        QVERIFY(platform::localized(QStringLiteral("title")) != QStringLiteral("title"));

        int asked = 0;
        std::optional<AnsweredAlert> seen;
        platform::Alert::setResponder([&](const platform::Alert &alert) {
            ++asked;
            seen = AnsweredAlert{alert.windowTitle(), alert.messageText(), alert.informativeText(), alert.icon(),
                                 alert.buttonTitles()};
            return platform::Alert::FirstButtonReturn;
        });
        QVAlertHelper().runMessageAlert(QStringLiteral("Installing Calculator failed."), image);
        // Checked without running an event loop: the alert must have been answered before
        // runMessageAlert() returns.
        QCOMPARE(asked, 1);
        QVERIFY(seen);
        QCOMPARE(seen->windowTitle, platform::localized(QStringLiteral("title")));
        QCOMPARE(seen->messageText, QStringLiteral("Installing Calculator failed."));
        QCOMPARE(seen->informativeText, QString());
        QCOMPARE(seen->buttons, QStringList{platform::localized(QStringLiteral("ok"))});
        QCOMPARE(seen->icon.isNull(), image.isNull());
        if (!image.isNull())
            QCOMPARE(seen->icon, image);
    }
};

QTEST_MAIN(TestAvatarAlert)
#include "tst_avatar_alert.moc"
