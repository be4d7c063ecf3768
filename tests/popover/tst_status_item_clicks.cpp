// The status item's clicks on the offscreen platform (the item is the fallback button there), against the
// stand-in server in this process and the session's keyring: a failing session test opens one more login
// window at every click and resets the keys each time; a passing one opens a transient light popover with a
// new main view on white under the item; after a sign-in the login windows close and the next click gives
// the popover.

#include "PopoverTestEnvironment.h"

#include "AppDelegate.h"
#include "SecretTool.h"
#include "platform/foundation/Bundle.h"
#include "platform/ui/Popover.h"
#include "platform/ui/StatusItem.h"

#include <QTest>

using devserver::DevServer;
using namespace catalogtest;
using namespace popovertest;

namespace {
const QString kService = QStringLiteral("com.quorvane.test.statusclicks");
}

class TestStatusItemClicks : public QObject {
    Q_OBJECT

    QTemporaryDir m_root;
    DevServer m_server;
    std::unique_ptr<platform::StatusItem> m_item;
    std::unique_ptr<AppDelegate> m_delegate;

    std::shared_ptr<platform::Popover> click()
    {
        m_delegate->itemClicked(*m_item);
        return m_delegate->lastPopover();
    }

    void closePopover()
    {
        if (auto popover = m_delegate->lastPopover())
            popover->close();
        QVERIFY(QTest::qWaitFor([&] { return !m_delegate->lastPopover(); }, 5000));
    }

private slots:
    void initTestCase()
    {
        const QString error = setUpProcess(m_root, m_server, kService);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        m_item = std::make_unique<platform::StatusItem>(platform::StatusItem::VariableLength);
        m_delegate = std::make_unique<AppDelegate>();
    }

    void cleanup()
    {
        closePopover();
        closeLoginWindows();
    }

    void cleanupTestCase()
    {
        m_delegate.reset();
        m_item.reset();
        QVUserDefaultsHelper().resetUserDefaults();
    }

    // No account at all, or a token without this device: each click opens one more login window and resets
    // the keys again; the popover never opens.
    void failingSessionOpensALoginWindowPerClick_data()
    {
        QTest::addColumn<bool>("tokenStored");
        QTest::newRow("no account") << false;
        QTest::newRow("token but UDID placeholder") << true;
    }

    void failingSessionOpensALoginWindowPerClick()
    {
        QFETCH(bool, tokenStored);
        platform::UserDefaults &defaults = platform::UserDefaults::standard();
        defaults.removeAll();
        QVTokenStore::setString(QStringLiteral("token"), QStringLiteral("token"));
        for (int i = 1; i <= 2; ++i) {
            if (tokenStored)
                QVTokenStore::setString(m_server.issueToken(kStudent), QStringLiteral("token"));
            // A key the reset puts back shows that this click reset the keys.
            defaults.setString(QStringLiteral("displayName"), QStringLiteral("Before click %1").arg(i));
            const auto popover = click();
            QVERIFY(!m_delegate->configured());
            QVERIFY(!popover || !popover->isShown());
            QCOMPARE(defaults.string(QStringLiteral("displayName")), QVText(QStringLiteral("Loading...")));
            QCOMPARE(QVTokenStore::stringForKey(QStringLiteral("token")), QVText(QStringLiteral("token")));
            QCOMPARE(loginWindows().size(), i);
        }
        // Two distinct windows.
        const auto windows = loginWindows();
        QVERIFY(windows.at(0) != windows.at(1));
    }

    // After a sign-in the open login windows close themselves and the next click shows the popover with a
    // new main view, light, on white, under the item.
    void signInThenClickShowsThePopover()
    {
        QVUserDefaultsHelper().resetUserDefaults();
        click();
        click();
        QCOMPARE(loginWindows().size(), 2);
        QVERIFY(signIn(m_server, Account()));
        QVERIFY(QTest::qWaitFor([] { return loginWindows().isEmpty(); }, 5000));

        auto popover = click();
        QVERIFY(m_delegate->configured());
        QVERIFY(popover);
        QVERIFY(popover->isShown());
        QVERIFY(loginWindows().isEmpty());
        QCOMPARE(popover->appearance(), platform::Appearance::Name::Light);
        QCOMPARE(popover->contentBackgroundColor(), QColor(Qt::white));
        QVERIFY(popover->window()->windowFlags().testFlag(Qt::Popup)); // closes on a click elsewhere
        auto main = std::dynamic_pointer_cast<QVMainViewController>(popover->contentViewController());
        QVERIFY(main);
        QCOMPARE(popover->contentView(), main->view());
        QCOMPARE(main->view()->palette().color(QPalette::Window), QColor(Qt::white));
        QVERIFY(QTest::qWaitFor([&] { return main->currentUser() != nullptr; }, 5000));
        QVERIFY(main->viewLoadingOverlay->isHidden());
        QCOMPARE(main->textUsername->text(), Account().displayName);

        // Under the item, wholly on its screen.
        const QRect anchor = m_item->anchorRect();
        const QRect frame = popover->window()->geometry();
        QVERIFY2(frame.top() > anchor.bottom(), qPrintable(QStringLiteral("%1 %2").arg(frame.top()).arg(anchor.bottom())));
        QVERIFY(m_item->screen()->availableGeometry().contains(frame));

        // The next click, once this popover has closed, makes everything new; the old view goes.
        std::weak_ptr<QVMainViewController> first = main;
        std::weak_ptr<platform::Popover> firstPopover = popover;
        main.reset();
        popover.reset();
        closePopover();
        QVERIFY(QTest::qWaitFor([&] { return first.expired(); }, 5000));
        const auto again = click();
        QVERIFY(firstPopover.expired());
        QVERIFY(again);
        QVERIFY(again->isShown());
        QVERIFY(std::dynamic_pointer_cast<QVMainViewController>(again->contentViewController()));
    }

    // Between clicks the token is answered from memory, yet what another process stores or deletes is what
    // the very next click's session test and main view see, with nothing waited for.
    void tokenChangedElsewhereIsSeenAtTheNextClick_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("configured");
        QTest::newRow("new token stored") << QStringLiteral("store") << true;
        QTest::newRow("placeholder stored") << QStringLiteral("placeholder") << false;
        QTest::newRow("item deleted") << QStringLiteral("clear") << false;
    }

    void tokenChangedElsewhereIsSeenAtTheNextClick()
    {
#if defined(__SANITIZE_THREAD__)
        QSKIP("ThreadSanitizer cannot follow the fork that starts the other process");
#endif
        QFETCH(QString, change);
        QFETCH(bool, configured);
        const QString key = QStringLiteral("token");
        QVERIFY(signIn(m_server, Account()));
        QVERIFY(click());
        QVERIFY(m_delegate->configured());
        const QVText before = QVTokenStore::stringForKey(key);
        QVERIFY(before);
        // The click left it in memory (another client's keyring change may drop it: then a read keeps it).
        std::optional<QVText> kept;
        QVERIFY(QTest::qWaitFor([&] {
            QVTokenStore::stringForKey(key);
            kept = QVTokenStore::keptString(key);
            return kept.has_value();
        }, 20000));
        QCOMPARE(*kept, before);
        closePopover();

        const QString service = platform::Bundle::main().bundleIdentifier();
        QString stored;
        if (change == QLatin1String("clear")) {
            QVERIFY(qvtest::clearFromOutside(service, key));
        } else {
            stored = change == QLatin1String("store") ? m_server.issueToken(kStudent) : QStringLiteral("token");
            QVERIFY(stored != *before);
            QVERIFY(qvtest::storeFromOutside(service, key, stored.toUtf8()));
        }

        const auto popover = click();
        QCOMPARE(m_delegate->configured(), configured);
        if (!configured) {
            QVERIFY(!popover || !popover->isShown());
            QCOMPARE(loginWindows().size(), 1);
            QCOMPARE(QVTokenStore::stringForKey(key), QVText(QStringLiteral("token"))); // the reset's placeholder
            return;
        }
        QVERIFY(popover && popover->isShown());
        QVERIFY(loginWindows().isEmpty());
        auto main = std::dynamic_pointer_cast<QVMainViewController>(popover->contentViewController());
        QVERIFY(main);
        QVERIFY(QTest::qWaitFor([&] { return main->currentUser() != nullptr; }, 5000));
        QCOMPARE(main->currentUser()->token(), QVText(stored));
        QVERIFY(main->viewLoadingOverlay->isHidden());
    }
};

QTEST_MAIN(TestStatusItemClicks)
#include "tst_status_item_clicks.moc"
