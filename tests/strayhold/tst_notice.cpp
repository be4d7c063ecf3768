// The notice in-process on the offscreen platform: its texts, its frame, the alarm player and the
// reporter follow the settings, written here and by the command-line tool from another process.
// (Settings without "enabled" end the process; those cases run against the real program.)
#include "../media/PulseTools.h"
#include "QVMainWindow.h"
#include "QVStrayholdController.h"
#include "StrayholdTestSupport.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Storyboard.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

using namespace strayholdtest;

namespace {

// Makes the notice controller from its storyboard scene and compares its labels, player, saved
// volume and reporter record with the settings in a temporary store. The helper here only
// instantiates the controller; a test writes its first settings, then calls view(), after which
// the controls can be read. Writes through defaults() must show as soon as the call returns, while
// writes by the command-line tool are waited for with the event loop running. Volume checks read
// the real sink, which init sets to 40 % beforehand so that the notice saves a known level.
std::shared_ptr<QVStrayholdController> makeNotice()
{
    auto storyboard = platform::Storyboard::storyboardWithName(QString::fromLatin1(QVMainWindow::kStoryboardName));
    return storyboard->instantiateControllerWithIdentifier<QVStrayholdController>(
        QString::fromLatin1(QVMainWindow::kNoticeScene));
}

constexpr int kFortyPercent = 26214; // 40 % of the sink's full level, 65536

// True when each level of the sink is within one step of the wanted one. The slack covers
// rounding, as 40 % of 65536 is 26214.4. An empty list gives false, so a failed reading never
// passes for a match.
bool levelsAre(int level)
{
    const QList<int> levels = pulsetools::sinkLevels();
    if (levels.isEmpty())
        return false;
    for (int l : levels)
        if (std::abs(l - level) > 1)
            return false;
    return true;
}

} // namespace

// Qt Test calls initTestCase once, then init before each test slot and each data row. The tests
// share one store and one sink, so init has to bring both back to a known state.
class TestNotice : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void bundle();
    void viewLoad();
    void missingSoundStillSetsTheVolume();
    void textsFollowEveryChange_data();
    void textsFollowEveryChange();
    void textsShowAsPlainText();
    void outsideWritesAreSeen();
    void reporterGetsEveryRecord();
    void mainWindowScene();

private:
    // The controller class's own settings object, so a write made here reaches a live notice
    // inside the process.
    platform::UserDefaults &defaults() { return QVStrayholdController::userDefaults(); }
    QTemporaryDir m_store;
};

void TestNotice::initTestCase()
{
    REQUIRE_SOUND_SERVER();
    QVERIFY(m_store.isValid());
    // Has to come before the first use of defaults(), on the next line. The path check there
    // proves that the tests write to the temporary directory and not to the user's own settings.
    qputenv("QV_DEFAULTS_DIR", QFile::encodeName(m_store.path()));
    QCOMPARE(defaults().filePath(), m_store.filePath(kDomain + QStringLiteral(".json")));
}

void TestNotice::init()
{
    // Drops what the previous test or row left behind. "enabled" goes back in before a notice is
    // made, because settings without it end the process.
    defaults().removeAll();
    defaults().setBool(QStringLiteral("enabled"), true);
    // A known level, unmuted, before each notice is made: the level it saves.
    QVERIFY(pulsetools::setSink({QStringLiteral("40%")}, false));
    QVERIFY(levelsAre(kFortyPercent));
}

void TestNotice::bundle()
{
    platform::Bundle &bundle = platform::Bundle::main();
    QCOMPARE(bundle.bundleIdentifier(), kDomain);
    QCOMPARE(bundle.infoValue(QStringLiteral("CFBundleName")).toString(), QStringLiteral("Strayhold"));
    const QString sound = bundle.pathForResource(QStringLiteral("strayholdsound"), QStringLiteral("mp3"));
    QCOMPARE(sound, QStringLiteral(":/bundle/Resources/strayholdsound.mp3"));
    QFile file(sound);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Three bytes serve both checks below. An MPEG frame opens with eleven set bits: 0xFF, then a
    // byte whose top three bits are set, for example 0xFB, since 0xFB & 0xE0 is 0xE0.
    const QByteArray head = file.read(3);
    // An MPEG audio frame (or an ID3 tag in front of one).
    QVERIFY2(head == "ID3" || (quint8(head.at(0)) == 0xFF && (quint8(head.at(1)) & 0xE0) == 0xE0), head.toHex().constData());
    QVERIFY(file.size() > 4000);
    QCOMPARE(platform::localized(QStringLiteral("strayhold.quit")), QStringLiteral("Quit"));
}

void TestNotice::viewLoad()
{
    // Written before view(), so the label must already hold it once the view has loaded.
    defaults().setString(QStringLiteral("message"), QStringLiteral("Lost"));
    auto notice = makeNotice();
    QWidget *view = notice->view();
    QVERIFY(view);
    const QScreen *mainScreen = QGuiApplication::primaryScreen();
    QVERIFY(mainScreen);
    QCOMPARE(view->geometry(), mainScreen->geometry());
    QVERIFY(view->testAttribute(Qt::WA_TranslucentBackground));

    QVERIFY(notice->labelText && notice->labelFootnote && notice->labelPhone && notice->quitButton);
    QVERIFY(notice->labelLost);
    QCOMPARE(notice->labelText->text(), QStringLiteral("Lost"));
    QCOMPARE(notice->quitButton->text(), QStringLiteral("Quit"));
    QVERIFY(notice->quitButton->isEnabled());
    // No control takes the keyboard focus, and none is a default button: no key presses Quit.
    QCOMPARE(view->focusPolicy(), Qt::NoFocus);
    // findChildren does not include the view itself, which is why its policy is checked separately
    // above.
    for (const QWidget *control : view->findChildren<QWidget *>())
        QVERIFY2(control->focusPolicy() == Qt::NoFocus, qPrintable(control->objectName()));
    QVERIFY(!notice->quitButton->autoDefault() && !notice->quitButton->isDefault());

    // The alarm player is made once, ready to loop at full player volume.
    QVERIFY(notice->player());
    QCOMPARE(notice->player()->numberOfLoops(), -1);
    QCOMPARE(notice->player()->volume(), 1.0f);
    QCOMPARE(notice->player()->currentTime(), 0.0);
    // "playStrayholdSound" is not set in this test, so the player exists but must stay silent.
    QVERIFY(!notice->player()->isPlaying());
    // The level from before the notice, saved once.
    QVERIFY2(std::abs(notice->initialVolume() - 0.4f) < 0.0001f, qPrintable(QString::number(notice->initialVolume())));

    // The message is large and above the footnote and phone number, all centred.
    QVERIFY(notice->labelText->font().pointSizeF() > notice->labelFootnote->font().pointSizeF());
    // A fixed size makes the layout independent of the screen. The positions below are read only
    // after the window is exposed, when the layout has been applied.
    view->resize(1280, 800);
    view->show();
    QVERIFY(QTest::qWaitForWindowExposed(view));
    // Maps to window coordinates, because geometry() is relative to the parent widget. The check
    // below allows one pixel since QRect::center() rounds down: a button 100 wide at x = 590 has
    // its centre at 590 + 49 = 639, against 1280 / 2 = 640.
    auto centreX = [](const QWidget *w) { return w->mapTo(w->window(), w->rect().center()).x(); };
    // bottom() is the last pixel row inside a widget, so the strict comparisons also rule out any
    // overlap.
    QVERIFY(notice->labelText->geometry().bottom() < notice->labelFootnote->geometry().top());
    QVERIFY(notice->labelFootnote->geometry().bottom() < notice->labelPhone->geometry().top());
    QVERIFY(notice->labelPhone->geometry().bottom() < notice->quitButton->geometry().top());
    QVERIFY(qAbs(centreX(notice->quitButton) - view->width() / 2) <= 1);
    QVERIFY(notice->labelText->alignment().testFlag(Qt::AlignHCenter));
    view->hide();
}

// Without the alarm sound there is no player, and the alarm stays silent; the system volume still
// follows the setting (full level, then the saved level again).
void TestNotice::missingSoundStillSetsTheVolume()
{
    // Unregisters the compiled-in sound for the whole process, not just for this notice, so that
    // the bundle lookup below finds nothing.
    Q_CLEANUP_RESOURCE(strayhold_sound);
    // Puts the sound back however the test ends. A failing QVERIFY returns from the function at
    // once, and without the guard the tests after this one would run without an alarm sound.
    const auto restore = qScopeGuard([] { Q_INIT_RESOURCE(strayhold_sound); });
    QVERIFY(platform::Bundle::main().pathForResource(QStringLiteral("strayholdsound"), QStringLiteral("mp3")).isEmpty());

    defaults().setBool(QStringLiteral("playStrayholdSound"), true);
    auto notice = makeNotice();
    notice->view();
    QVERIFY(!notice->player());
    // The level is saved even when there is no player. A sink level of 26214 is 26214 / 65536 =
    // 0.399994, well inside the allowed 0.0001.
    QVERIFY(std::abs(notice->initialVolume() - 0.4f) < 0.0001f);
    QVERIFY2(levelsAre(65536), qPrintable(QString::number(pulsetools::sinkLevels().value(0))));
    QCOMPARE(pulsetools::sinkMuted(), std::optional<bool>(false));
    QVERIFY(pulsetools::ownSinkInputs().isEmpty());

    // The change is applied before setBool returns, so the level is checked without waiting.
    // Switching the alarm off brings back the saved 40 %, not some fixed level.
    defaults().setBool(QStringLiteral("playStrayholdSound"), false);
    QVERIFY2(levelsAre(kFortyPercent), qPrintable(QString::number(pulsetools::sinkLevels().value(0))));
    QCOMPARE(pulsetools::sinkMuted(), std::optional<bool>(false));
}

void TestNotice::textsFollowEveryChange_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("shown");

    QTest::newRow("message") << QStringLiteral("message") << QVariant(QStringLiteral("Please return me")) << QStringLiteral("Please return me");
    QTest::newRow("footnote") << QStringLiteral("footNote") << QVariant(QStringLiteral("Reward")) << QStringLiteral("Reward");
    QTest::newRow("phone") << QStringLiteral("phoneNumber") << QVariant(QStringLiteral("+31 30 123 4567")) << QStringLiteral("+31 30 123 4567");
    QTest::newRow("empty message") << QStringLiteral("message") << QVariant(QString()) << QString();
    // A value that is not text empties the label; it must not appear as "42".
    QTest::newRow("message not a string") << QStringLiteral("message") << QVariant(qint64(42)) << QString();
    QTest::newRow("phone not a string") << QStringLiteral("phoneNumber") << QVariant(true) << QString();
    QTest::newRow("footnote a list") << QStringLiteral("footNote") << QVariant(QVariantList{QStringLiteral("a")}) << QString();
    QTest::newRow("lower-case footnote key is not the footnote") << QStringLiteral("footnote")
                                                                 << QVariant(QStringLiteral("x")) << QStringLiteral("before");
}

void TestNotice::textsFollowEveryChange()
{
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    QFETCH(QString, shown);

    // All three texts start out the same and non-empty, so a write that reaches the wrong label,
    // or clears one, is noticed.
    for (const QString &k : {QStringLiteral("message"), QStringLiteral("footNote"), QStringLiteral("phoneNumber")})
        defaults().setString(k, QStringLiteral("before"));
    auto notice = makeNotice();
    notice->view();
    // The lower-case "footnote" falls through to the last branch too, so that row watches the very
    // label it could wrongly change.
    QLabel *label = key == QLatin1String("message")       ? notice->labelText
                    : key == QLatin1String("phoneNumber") ? notice->labelPhone
                                                          : notice->labelFootnote;
    QCOMPARE(label->text(), QStringLiteral("before"));

    // No events are processed between the write and the check, so the notice has to update its
    // labels within the call.
    QVERIFY(defaults().setObject(key, value));
    QCOMPARE(label->text(), shown);
    // The other texts are applied again too, unchanged.
    for (QLabel *other : {notice->labelText, notice->labelFootnote, notice->labelPhone})
        if (other != label)
            QCOMPARE(other->text(), QStringLiteral("before"));

    // Removing the key empties the text.
    QVERIFY(defaults().remove(key));
    // Left out for the lower-case key: removing "footnote" leaves "footNote" stored, and the label
    // rightly still shows "before".
    if (key != QLatin1String("footnote"))
        QCOMPARE(label->text(), QString());
}

void TestNotice::textsShowAsPlainText()
{
    // QLabel's default text format guesses, and would render this as rich text. With Qt::PlainText
    // the tags appear as typed and no image is looked up.
    defaults().setString(QStringLiteral("message"), QStringLiteral("<b>Lost</b> <img src=\"http://127.0.0.1:1/x.png\">"));
    auto notice = makeNotice();
    notice->view();
    QCOMPARE(notice->labelText->textFormat(), Qt::PlainText);
    QCOMPARE(notice->labelText->text(), QStringLiteral("<b>Lost</b> <img src=\"http://127.0.0.1:1/x.png\">"));
    QCOMPARE(notice->labelFootnote->textFormat(), Qt::PlainText);
    QCOMPARE(notice->labelPhone->textFormat(), Qt::PlainText);
}

void TestNotice::outsideWritesAreSeen()
{
    auto notice = makeNotice();
    notice->view();
    QCOMPARE(notice->labelText->text(), QString());

    // Several writes in a row show that the notice keeps following the file after the first
    // change. The last one also takes non-ASCII text through the tool's arguments, the file and
    // the label.
    const QStringList messages{QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third: ünïcødé")};
    for (const QString &message : messages) {
        QElapsedTimer clock;
        // Started before the tool is launched, so the logged time includes the tool's own run.
        clock.start();
        QVERIFY(writeDefault(m_store.path(), QStringLiteral("message"), QStringLiteral("-string"), message));
        // The change comes from another process, so it can only arrive while events are processed;
        // the macro does that until the text matches or three seconds pass.
        QTRY_COMPARE_WITH_TIMEOUT(notice->labelText->text(), message, 3000);
        qInfo("seen after %lld ms", qint64(clock.elapsed()));
    }
    QVERIFY(writeDefault(m_store.path(), QStringLiteral("phoneNumber"), QStringLiteral("-string"), QStringLiteral("112")));
    QTRY_COMPARE_WITH_TIMEOUT(notice->labelPhone->text(), QStringLiteral("112"), 3000);
    QCOMPARE(notice->labelText->text(), messages.last());
}

void TestNotice::reporterGetsEveryRecord()
{
    defaults().setString(QStringLiteral("token"), QStringLiteral("one"));
    defaults().setString(QStringLiteral("baseUrl"), QStringLiteral("https://mdm.example.org/api"));
    auto notice = makeNotice();
    notice->view();
    QVERIFY(notice->locationManager());
    auto first = notice->locationManager()->managedStrayhold();
    QVERIFY(first);
    QCOMPARE(first->token().toString(), QStringLiteral("one"));

    // Any key re-applies everything, the reporter's record included.
    defaults().setString(QStringLiteral("unrelated"), QStringLiteral("x"));
    // A new record is expected although none of the values checked here has changed. Code that
    // needs current settings must therefore ask the location manager again and not hold on to an
    // earlier record.
    auto second = notice->locationManager()->managedStrayhold();
    QVERIFY(second && second != first);
    defaults().setString(QStringLiteral("token"), QStringLiteral("two"));
    QCOMPARE(notice->locationManager()->managedStrayhold()->token().toString(), QStringLiteral("two"));
    // The address was written before the notice was made and still has to be there after the token
    // changed: each new record is built from all the settings, not just from the changed key.
    QCOMPARE(notice->locationManager()->managedStrayhold()->baseUrl(), std::optional<QUrl>(QUrl(QStringLiteral("https://mdm.example.org/api"))));
}

void TestNotice::mainWindowScene()
{
    defaults().setString(QStringLiteral("message"), QStringLiteral("Lost"));
    auto storyboard = platform::Storyboard::storyboardWithName(QString::fromLatin1(QVMainWindow::kStoryboardName));
    // Takes the storyboard's initial controller instead of makeNotice(), to cover the window and
    // its notice together. The cast gives null for any other type, which the next check catches.
    auto mainWindow = std::dynamic_pointer_cast<QVMainWindow>(storyboard->instantiateInitialController());
    QVERIFY(mainWindow);
    auto notice = std::dynamic_pointer_cast<QVStrayholdController>(mainWindow->contentViewController());
    QVERIFY(notice);
    platform::Window *window = mainWindow->window();
    QVERIFY(window);
    QCOMPARE(window->level(), QVMainWindow::kNoticeWindowLevel);
    QVERIFY(window->testAttribute(Qt::WA_TranslucentBackground));
    QVERIFY(window->windowFlags().testFlag(Qt::FramelessWindowHint));
    QCOMPARE(window->contentView(), notice->view());
    QCOMPARE(window->geometry(), QGuiApplication::primaryScreen()->geometry());
    // The test never calls show(): the window has to appear by itself, possibly only after some
    // events have been processed.
    QTRY_VERIFY(window->isVisible());
    QCOMPARE(notice->labelText->text(), QStringLiteral("Lost"));
    // A close request is refused: the notice stays.
    QVERIFY(!window->close());
    QVERIFY(window->isVisible());
    // Hidden rather than closed, since the window refuses to close.
    window->hide();
}

// Makes a full application object, which the widgets in these tests need.
QTEST_MAIN(TestNotice)
#include "tst_notice.moc"
