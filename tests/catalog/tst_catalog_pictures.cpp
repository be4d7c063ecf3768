// The pictures of the catalog list's document rows and of the alerts that show an item's picture, against the
// stand-in server holding back every icon: the main thread goes on handling events while the pictures are on
// their way, each row ends with its own picture, and the alert waits for its picture only for a short while.

#include "CatalogTestEnvironment.h"

#include "Cells/QVApplicationCellView.h"
#include "Helpers/QVAlertHelper.h"
#include "platform/foundation/Timer.h"
#include "platform/ui/Alert.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QTimer>
#include <QtTest>

using namespace catalogtest;
using devserver::Fault;

namespace {

constexpr int kDocuments = 10;
constexpr int kIconDelayMs = 4000;
const QStringList kIcons{"atlas", "audio", "book", "calculator", "document", "movie", "notes", "paint", "picture", "typing"};

// The demo data with ten documents, each with an icon of its own.
QJsonObject tenDocuments()
{
    QJsonObject data = devserver::DevServer::demoData();
    QJsonArray documents;
    for (int i = 0; i < kDocuments; ++i) {
        const QString bundle = QStringLiteral("com.quorvane.doc.test%1").arg(i);
        documents.append(QJsonObject{
            {QStringLiteral("id"), 500 + i},
            {QStringLiteral("bundle"), bundle},
            {QStringLiteral("installed"), false},
            {QStringLiteral("media"),
             QJsonObject{{QStringLiteral("bundleId"), bundle},
                         {QStringLiteral("name"), QStringLiteral("Document %1").arg(i)},
                         {QStringLiteral("version"), QStringLiteral("1")},
                         {QStringLiteral("platform"), QStringLiteral("macOS")},
                         {QStringLiteral("url"), QStringLiteral("documents/year-plan.pdf")},
                         {QStringLiteral("description"), QString()},
                         {QStringLiteral("icon"), QStringLiteral("icons/%1.png").arg(kIcons.at(i))},
                         {QStringLiteral("isBook"), false},
                         {QStringLiteral("supportsiBooks"), false}}}});
    }
    data.insert(QStringLiteral("documents"), documents);
    return data;
}

QVApplicationCellView *cellAt(QVContainerViewController &pane, int row)
{
    return qobject_cast<QVApplicationCellView *>(pane.tableView->viewAtColumn(0, row, false));
}

QUrl iconOfRow(QVContainerViewController &pane, int row)
{
    const auto item = pane.itemAtRow(row);
    return item ? std::get<std::shared_ptr<QVDocument>>(*item)->icon() : QUrl();
}

// The served file behind an icon URL, decoded.
QImage servedIcon(const QUrl &url)
{
    const QString name = url.path().section(QLatin1Char('/'), -1);
    return QImage(qEnvironmentVariable("QV_SOURCE_DIR") + QStringLiteral("/devserver/data/files/icons/") + name)
        .convertToFormat(QImage::Format_ARGB32);
}

// Every row with a cell shows the picture of its own document, pixel for pixel.
bool ownIconsShown(QVContainerViewController &pane)
{
    const auto rows = pane.tableView->rowsWithViews();
    for (int row : rows) {
        QVApplicationCellView *cell = cellAt(pane, row);
        if (!cell || cell->imageView()->pixmap().isNull() || cell->shownImageUrl() != iconOfRow(pane, row))
            return false;
        const QImage expected = servedIcon(iconOfRow(pane, row));
        if (expected.isNull() || cell->imageView()->pixmap().toImage().convertToFormat(QImage::Format_ARGB32) != expected)
            return false;
    }
    return !rows.empty();
}

// How long the main thread takes to handle an event posted before `work` runs.
qint64 latencyOfAPostedEvent(const std::function<void()> &work)
{
    QElapsedTimer clock;
    qint64 handledAfter = -1;
    clock.start();
    QTimer::singleShot(0, qApp, [&] { handledAfter = clock.elapsed(); });
    work();
    if (!QTest::qWaitFor([&] { return handledAfter >= 0; }, 120000))
        return -1;
    return handledAfter;
}

} // namespace

class TestCatalogPictures : public QObject {
    Q_OBJECT

    QTemporaryDir m_root;
    devserver::DevServer m_server;
    std::shared_ptr<SceneHost> m_host;
    struct Seen {
        QString message;
        bool hasIcon = false;
        qint64 afterMs = 0;
    };
    QList<Seen> m_alerts;
    QElapsedTimer m_sincePress;

    std::shared_ptr<QVContainerViewController> openDocuments()
    {
        m_host = std::make_shared<SceneHost>();
        auto pane = m_host->embed();
        m_host->view()->resize(kContentSize);
        m_host->view()->show();
        if (!QTest::qWaitFor([&] { return pane->indicatorBox->isHidden(); }, 30000))
            return nullptr;
        pane->switchItem(QVContainerViewController::SegmentDocuments);
        if (!QTest::qWaitFor([&] {
                return pane->indicatorBox->isHidden() && pane->allowedDocuments().size() == kDocuments &&
                       !pane->tableView->rowsWithViews().empty();
            }, 30000))
            return nullptr;
        return pane;
    }

private slots:
    void initTestCase()
    {
        platform::Timer::setManualClock(true); // no poll in the middle
        const QString service = QStringLiteral("com.quorvane.test.catalogpictures.%1").arg(QCoreApplication::applicationPid());
        const QString error = setUpProcess(m_root, m_server, service, tenDocuments());
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY2(signIn(m_server), "no unlocked keyring: run inside scripts/testenv.sh");
        QVERIFY(QDir().mkpath(m_root.path() + QStringLiteral("/home/Documents")));
        platform::Alert::setResponder([this](const platform::Alert &alert) {
            m_alerts.append({alert.messageText(), !alert.icon().isNull(), m_sincePress.elapsed()});
            return alert.buttonTitles().size() > 1 ? platform::Alert::SecondButtonReturn // a question: cancelled
                                                   : platform::Alert::FirstButtonReturn;
        });
    }

    void cleanupTestCase() { platform::Alert::setResponder({}); }

    void init()
    {
        m_server.clearFaults();
        m_alerts.clear();
        QVAlertHelper::setImageWait(0);
    }

    void cleanup()
    {
        if (m_host)
            m_host->view()->close();
        m_host.reset();
        clearApplications(m_root);
    }

    // Ten document rows whose icons the server holds back: filling the rows again does not hold up the main
    // thread, and each row ends with its own icon.
    void documentRowsDoNotWaitForTheirIcons()
    {
        m_server.addFault(Fault::delay(QStringLiteral("files/icons/*"), kIconDelayMs));
        auto pane = openDocuments();
        QVERIFY(pane);
        QVERIFY(pane->tableView->rowsWithViews().size() >= 5);

        // As a poll or a segment switch does, while every icon is still on its way.
        const qint64 latency = latencyOfAPostedEvent([&] { pane->tableView->reloadData(); });
        QVERIFY2(latency >= 0 && latency < 2000, qPrintable(QStringLiteral("handled after %1 ms").arg(latency)));
        for (int row : pane->tableView->rowsWithViews())
            QVERIFY(cellAt(*pane, row)->pendingImageLoads() > 0);
        QVERIFY(!ownIconsShown(*pane));

        QVERIFY(QTest::qWaitFor([&] { return ownIconsShown(*pane); }, 60000));
    }

    // The alert after a failed download: with its picture when that comes within the wait, else without it
    // once the wait is over; the main thread is free meanwhile.
    void failedDownloadAlert_data()
    {
        QTest::addColumn<int>("iconDelayMs");
        QTest::addColumn<double>("waitSeconds");
        QTest::addColumn<bool>("hasIcon");
        QTest::newRow("picture in time") << 0 << 60.0 << true;
        QTest::newRow("picture too late: shown without it") << 60000 << 1.0 << false;
    }

    void failedDownloadAlert()
    {
        QFETCH(int, iconDelayMs);
        QFETCH(double, waitSeconds);
        QFETCH(bool, hasIcon);
        auto pane = openDocuments();
        QVERIFY(pane);
        QVERIFY(QTest::qWaitFor([&] { return ownIconsShown(*pane); }, 60000));
        m_server.addFault(Fault::statusCode(QStringLiteral("files/documents/*"), 404));
        if (iconDelayMs > 0)
            m_server.addFault(Fault::delay(QStringLiteral("files/icons/*"), iconDelayMs));
        QVAlertHelper::setImageWait(waitSeconds);

        const int row = pane->tableView->rowsWithViews().front();
        auto document = std::get<std::shared_ptr<QVDocument>>(*pane->itemAtRow(row));
        QCOMPARE(document->status(), qint64(3));
        m_sincePress.start();
        pane->buttonPressed(cellAt(*pane, row)->buttonAction());
        QVERIFY(QTest::qWaitFor([&] { return document->status() == 3 && !m_alerts.isEmpty(); },
                                60000));
        QCOMPARE(m_alerts.size(), 1);
        QCOMPARE(m_alerts.first().message,
                 platform::localized(QStringLiteral("download.error")).replace(QStringLiteral("%@"), document->documentName().toString()));
        QCOMPARE(m_alerts.first().hasIcon, hasIcon);
        if (!hasIcon) {
            // Not before the wait was over, and long before the picture.
            QVERIFY2(m_alerts.first().afterMs >= 950, qPrintable(QString::number(m_alerts.first().afterMs)));
            QVERIFY2(m_alerts.first().afterMs < iconDelayMs / 2, qPrintable(QString::number(m_alerts.first().afterMs)));
        }
    }

    // The alerts of an application row, with its icon held back by the server: the failed install and the
    // removal question wait for the picture only for a short while, and the main thread is free meanwhile.
    void applicationAlertsDoNotWaitForTheirPicture_data()
    {
        QTest::addColumn<bool>("installed");
        QTest::addColumn<QString>("message");
        const QString name = QStringLiteral("Calculator Pro");
        QTest::newRow("failed install")
            << false << platform::localized(QStringLiteral("install.error")).replace(QStringLiteral("%@"), name);
        QTest::newRow("removal question")
            << true << platform::localized(QStringLiteral("remove.item")).replace(QStringLiteral("%@"), name);
    }

    void applicationAlertsDoNotWaitForTheirPicture()
    {
        QFETCH(bool, installed);
        QFETCH(QString, message);
        if (installed)
            QVERIFY(writeBundle(m_root, QStringLiteral("Calculator Pro.app"), QStringLiteral("com.quorvane.demo.calculator"),
                                QStringLiteral("Calculator Pro")));
        m_host = std::make_shared<SceneHost>();
        auto pane = m_host->embed();
        m_host->view()->resize(kContentSize);
        m_host->view()->show();
        QVERIFY(QTest::qWaitFor([&] { return pane->indicatorBox->isHidden() && !pane->allowedApps().isEmpty(); }, 30000));
        int row = -1;
        for (int i = 0; i < pane->allowedApps().size(); ++i) {
            if (pane->allowedApps().at(i)->bundleIdentifier().toString() == QStringLiteral("com.quorvane.demo.calculator"))
                row = i;
        }
        QVERIFY(row >= 0);
        QCOMPARE(pane->allowedApps().at(row)->status(), installed ? qint64(2) : qint64(3));
        pane->tableView->scrollRowToVisible(row);
        QVERIFY(QTest::qWaitFor([&] { return cellAt(*pane, row) != nullptr; }, 10000));

        Fault failedCommand = Fault::statusCode(QStringLiteral("selfservice/*"), 500);
        failedCommand.method = QStringLiteral("POST");
        m_server.addFault(failedCommand);
        m_server.addFault(Fault::delay(QStringLiteral("files/icons/*"), 60000));
        QVAlertHelper::setImageWait(1.0);
        // The longest the main thread goes without handling a timer, from the press to the alert.
        QElapsedTimer sinceTick;
        qint64 longestGap = 0;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            if (m_alerts.isEmpty())
                longestGap = std::max(longestGap, sinceTick.restart());
        });
        ticker.start(20);
        sinceTick.start();
        m_sincePress.start();
        pane->buttonPressed(cellAt(*pane, row)->buttonAction());

        QVERIFY(QTest::qWaitFor([&] { return !m_alerts.isEmpty(); }, 30000));
        longestGap = std::max(longestGap, sinceTick.elapsed());
        // A wait for the picture on the main thread would hold it for its 3 s bound.
        QVERIFY2(longestGap < 2500, qPrintable(QStringLiteral("the main thread stood still for %1 ms").arg(longestGap)));
        QCOMPARE(m_alerts.size(), 1);
        QCOMPARE(m_alerts.first().message, message);
        QVERIFY(!m_alerts.first().hasIcon);
        QVERIFY2(m_alerts.first().afterMs >= 950, qPrintable(QString::number(m_alerts.first().afterMs)));
        QVERIFY2(m_alerts.first().afterMs < 30000, qPrintable(QString::number(m_alerts.first().afterMs)));
        if (installed)
            QCOMPARE(pane->allowedApps().at(row)->status(), qint64(2)); // cancelled: nothing removed
    }
};

QTEST_MAIN(TestCatalogPictures)
#include "tst_catalog_pictures.moc"
