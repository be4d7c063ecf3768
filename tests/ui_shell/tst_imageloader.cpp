// Images from URLs (against a loopback HTTP server on a thread of its own, so that synchronous
// loads on the main thread can be answered) and from the bundle.
#include "PngFixture.h"
#include "platform/foundation/Dispatch.h"
#include "platform/ui/ImageLoader.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <functional>
#include <QtTest>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>

using platform::ImageLoader;

namespace {

using qvtest::pngBytes;

// A small HTTP server with fixed routes, running on its own thread. What that thread uses is made and
// destroyed there (a connection's buffer lives in its slot); the port is read from outside, so atomic.
class ImageServer : public QObject {
public:
    // The picture and the host are set before the thread starts and not changed later, so they
    // need no lock. The constructor returns only when the server is listening, so url is usable at
    // once.
    explicit ImageServer(const QHostAddress &address = QHostAddress::LocalHost)
    {
        m_png = pngBytes(QSize(40, 30), QColor(10, 200, 30));
        m_host = address.toString();
        // From here on, queued calls to this object and slots that have it as their context run on
        // m_thread.
        moveToThread(&m_thread);
        m_thread.start();
        runOnServerThread([this, address] {
            // Made on the server's thread because a child object must live in the same thread as
            // its parent.
            m_server = new QTcpServer(this);
            connect(m_server, &QTcpServer::newConnection, this, [this] {
                // Takes all the connections that are waiting, as more than one may have come in.
                // Each gets its own buffer, which goes when its connection to the slot does.
                while (QTcpSocket *s = m_server->nextPendingConnection())
                    connect(s, &QTcpSocket::readyRead, this,
                            [this, s, buffer = std::make_shared<QByteArray>()] { onRead(s, *buffer); });
            });
            // Port 0 lets the system choose a free one, so several servers can run side by side.
            m_server->listen(address, 0);
            m_port = m_server->serverPort();
        });
    }
    ~ImageServer() override
    {
        // The sockets are children of the server, so they and any trickle timer go with it, on the
        // thread they belong to. This has to come before quit, while that thread still has a loop
        // to run the work.
        runOnServerThread([this] { delete m_server; m_server = nullptr; });
        m_thread.quit();
        // A QThread must not be destroyed while it is running, so the end of the thread is
        // awaited.
        m_thread.wait();
    }

    // Runs the work on the server's thread and waits for it. The work is handed over under a lock and
    // waited for with a std::promise rather than through Qt's blocking connection, whose hand-over the
    // thread checker cannot see.
    void runOnServerThread(std::function<void()> work)
    {
        std::promise<void> done;
        std::future<void> finished = done.get_future();
        {
            // There is room for one piece of work only, so a second caller must not come before
            // the first has been served.
            std::lock_guard lock(m_workMutex);
            m_work = std::move(work);
            m_workDone = &done;
        }
        // Queued, so the work waits for the server's event loop. Calling this from the server's
        // own thread would therefore block for good.
        QMetaObject::invokeMethod(this, [this] {
            // The work is moved out and run after the lock is released, so the mutex is held only
            // for the hand-over.
            std::function<void()> next;
            std::promise<void> *signal = nullptr;
            {
                std::lock_guard lock(m_workMutex);
                next = std::move(m_work);
                signal = m_workDone;
            }
            next();
            signal->set_value();
        }, Qt::QueuedConnection);
        // `done` lives on this stack and the work may refer to the caller's locals, so returning
        // earlier would leave the server's thread with dangling references.
        finished.wait();
    }

    QUrl url(const QString &path) const
    {
        return QUrl(QStringLiteral("http://%1:%2%3").arg(m_host).arg(m_port.load()).arg(path));
    }
    // Counts each request whose head has arrived, including the steps of a redirect and those that
    // are never answered. It is atomic because tests read it from their own thread.
    int requests() const { return m_requests.load(); }
    // Where "/elsewhere" redirects to.
    void setRedirectTarget(const QByteArray &location)
    {
        // Tests set the target on their thread while onRead uses it on the server's.
        std::lock_guard lock(m_mutex);
        m_redirectTarget = location;
    }

private:
    std::mutex m_workMutex;
    std::function<void()> m_work;
    // Points to the promise on the stack of the waiting caller; owned by that caller.
    std::promise<void> *m_workDone = nullptr;
    void onRead(QTcpSocket *s, QByteArray &buffer)
    {
        // A request may come in several pieces, so they are collected until the blank line that
        // ends the head.
        buffer += s->readAll();
        const int end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        // The second word of the first line: "GET /ok.png HTTP/1.1" gives "/ok.png". A line
        // without one gives an empty target, which ends in the 404 at the bottom.
        const QByteArray target = buffer.left(buffer.indexOf("\r\n")).split(' ').value(1);
        // Emptied so that the next request on the same connection starts afresh.
        buffer.clear();
        ++m_requests;
        // The truncated picture is sent with a length that matches its cut body, so the transfer
        // succeeds and only decoding can refuse it. "/huge" announces 70000000 bytes but sends
        // just the small picture.
        if (target == "/ok.png")
            reply(s, "200 OK", "image/png", m_png);
        else if (target == "/missing.png")
            reply(s, "404 Not Found", "image/png", m_png); // an image, but an error status
        else if (target == "/text")
            reply(s, "200 OK", "text/plain", "not an image");
        else if (target == "/truncated.png")
            reply(s, "200 OK", "image/png", m_png.left(m_png.size() / 3));
        else if (target == "/redirect")
            reply(s, "302 Found", "text/plain", "", "Location: /ok.png\r\n");
        else if (target == "/huge")
            s->write("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 70000000\r\n\r\n" + m_png);
        else if (target == "/elsewhere") {
            std::lock_guard lock(m_mutex);
            reply(s, "302 Found", "text/plain", "", "Location: " + m_redirectTarget + "\r\n");
        } else if (target == "/loop-a")
            reply(s, "302 Found", "text/plain", "", "Location: /loop-b\r\n");
        else if (target == "/loop-b")
            reply(s, "307 Temporary Redirect", "text/plain", "", "Location: /loop-a\r\n");
        else if (target == "/trickle") {
            // A byte now and then: never idle long enough for the idle time-out.
            s->write("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " +
                     QByteArray::number(m_png.size() + 100000) + "\r\n\r\n");
            // A child of the socket, so the trickle stops when the connection goes.
            auto *timer = new QTimer(s);
            // Shared because the position must carry over from tick to tick. At one byte every 20
            // ms the 100000 extra bytes alone take 2000 seconds, so the transfer cannot finish
            // during a test.
            auto sent = std::make_shared<qsizetype>(0);
            connect(timer, &QTimer::timeout, s, [s, sent, png = m_png] { s->write(png.mid((*sent)++ % png.size(), 1)); });
            timer->start(20);
        } else if (target == "/hang")
            ; // never answers
        else
            reply(s, "404 Not Found", "text/plain", "no such thing");
    }

    // Each line in `extra` must bring its own line end, since the blank line that closes the head
    // follows directly. The length is taken from the body, so the client knows where the reply
    // ends while the connection stays open.
    void reply(QTcpSocket *s, const QByteArray &status, const QByteArray &type, const QByteArray &body,
               const QByteArray &extra = {})
    {
        s->write("HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
                 QByteArray::number(body.size()) + "\r\n" + extra + "\r\n" + body);
    }

    QThread m_thread;
    // Made, used and deleted on the server's thread only, so it needs no lock.
    QTcpServer *m_server = nullptr;
    std::atomic<quint16> m_port{0};
    QString m_host;
    std::mutex m_mutex;
    QByteArray m_redirectTarget;
    QByteArray m_png;
    std::atomic<int> m_requests{0};
};

// Takes a free port and gives it up again, so that a connection to it is very likely to be
// refused.
quint16 closedPort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort(); // closed as `s` goes
}

} // namespace

// The tests share one server whose request count keeps growing, so they compare it with a value
// taken beforehand and not with a fixed number.
class TestImageLoader : public QObject {
    Q_OBJECT
    std::unique_ptr<ImageServer> m_server;

private slots:
    void initTestCase() { m_server = std::make_unique<ImageServer>(); }
    void cleanupTestCase() { m_server.reset(); }

    void synchronousLoad_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QSize>("size"); // empty: no image
        QTest::newRow("ok") << "/ok.png" << QSize(40, 30);
        QTest::newRow("redirect to an image") << "/redirect" << QSize(40, 30);
        // A null image has size (0, 0), whereas QSize() is (-1, -1), so rows that expect no image
        // must say QSize(0, 0). The body here is a good picture; the status alone must rule it
        // out.
        QTest::newRow("404 with an image body") << "/missing.png" << QSize(0, 0);
        QTest::newRow("404") << "/nothing-here.png" << QSize(0, 0);
        QTest::newRow("not an image") << "/text" << QSize(0, 0);
        QTest::newRow("truncated image") << "/truncated.png" << QSize(0, 0);
        QTest::newRow("larger than the limit") << "/huge" << QSize(0, 0);
    }

    void synchronousLoad()
    {
        QFETCH(QString, path);
        QFETCH(QSize, size);
        // Blocks the main thread until the load ends, which works only because the server answers
        // from another thread.
        const QImage image = ImageLoader::imageWithContentsOfURL(m_server->url(path));
        QCOMPARE(image.size(), size);
        if (!size.isEmpty())
            QCOMPARE(image.pixelColor(5, 5), QColor(10, 200, 30));
    }

    void stalledTransferTimesOut()
    {
        QElapsedTimer clock;
        clock.start();
        const QImage image = ImageLoader::imageWithContentsOfURL(m_server->url(QStringLiteral("/hang")), 0.3);
        QVERIFY(image.isNull());
        // The lower bound is a little under the 300 ms asked for, to allow for timer precision;
        // the upper one is wide, for slow machines.
        QVERIFY2(clock.elapsed() >= 250, "waited for the time-out");
        QVERIFY2(clock.elapsed() < 5000, "and not much longer");
    }

    // Only web and local file URLs are loaded, whatever the picture they name.
    void otherSchemesGiveNoImage_data()
    {
        QTest::addColumn<QUrl>("url");
        // A valid picture, so a null result can only come from refusing the scheme.
        QTest::newRow("data") << QUrl(QStringLiteral("data:image/png;base64,") +
                                      QString::fromLatin1(pngBytes(QSize(4, 4), Qt::red).toBase64()));
        QTest::newRow("qrc") << QUrl(QStringLiteral("qrc:/bundle/Resources/photo.png"));
        QTest::newRow("file with a host") << QUrl(QStringLiteral("file://otherhost/tmp/x.png"));
        QTest::newRow("ftp") << QUrl(QStringLiteral("ftp://127.0.0.1/x.png"));
    }
    void otherSchemesGiveNoImage()
    {
        QFETCH(QUrl, url);
        QVERIFY(ImageLoader::imageWithContentsOfURL(url).isNull());
        bool called = false;
        // Starts as a real 1 x 1 image, so a null one afterwards must have come from the callback.
        QImage loaded(1, 1, QImage::Format_ARGB32);
        ImageLoader::loadImage(url, [&](const QImage &image) {
            called = true;
            loaded = image;
        });
        // A refused URL must still reach the callback, or callers would wait for good.
        QVERIFY(QTest::qWaitFor([&] { return called; }, 5000));
        QVERIFY(loaded.isNull());
    }

    // Pictures carry no credentials: a redirect to another server is followed (at most ten), one to a
    // URL that is not http or https is not.
    void redirectsToOtherServers_data()
    {
        QTest::addColumn<QString>("target"); // "port", "host", "name", "loop", "file"
        QTest::addColumn<bool>("loads");
        QTest::newRow("other port") << "port" << true;
        QTest::newRow("other host 127.0.0.2") << "host" << true;
        QTest::newRow("other host name") << "name" << true;
        QTest::newRow("loop") << "loop" << false;
        QTest::newRow("local file") << "file" << false;
    }
    void redirectsToOtherServers()
    {
        QFETCH(QString, target);
        QFETCH(bool, loads);
        std::unique_ptr<ImageServer> other;
        if (target == "port")
            other = std::make_unique<ImageServer>();
        else if (target == "host")
            other = std::make_unique<ImageServer>(QHostAddress(QStringLiteral("127.0.0.2")));
        // Declared out here so that the picture still exists while the load runs.
        QTemporaryDir local;
        if (other) {
            m_server->setRedirectTarget(other->url(QStringLiteral("/ok.png")).toEncoded());
        } else if (target == "file") {
            // A good picture of the expected size, so following the redirect to it would show as a
            // loaded image.
            QImage picture(40, 30, QImage::Format_RGB32);
            picture.fill(Qt::red);
            QVERIFY(picture.save(local.filePath(QStringLiteral("local.png"))));
            m_server->setRedirectTarget(QUrl::fromLocalFile(local.filePath(QStringLiteral("local.png"))).toEncoded());
        } else {
            // The same server under another name, as its own URLs use 127.0.0.1. The "loop" row
            // comes through here too, but it asks for "/loop-a" and does not use this target.
            m_server->setRedirectTarget("http://localhost:" + QByteArray::number(m_server->url("/").port()) + "/ok.png");
        }
        const int before = m_server->requests();
        const QString path = target == "loop" ? QStringLiteral("/loop-a") : QStringLiteral("/elsewhere");
        const QImage image = ImageLoader::imageWithContentsOfURL(m_server->url(path));
        QCOMPARE(image.isNull(), !loads);
        if (loads)
            QCOMPARE(image.size(), QSize(40, 30));
        if (other)
            QCOMPARE(other->requests(), 1);
        // One request for "/elsewhere" and one for "/ok.png", both answered by this server.
        if (target == "name")
            QCOMPARE(m_server->requests(), before + 2);
        // The first request plus the ten redirects that are followed: 1 + 10 = 11.
        if (target == "loop")
            QCOMPARE(m_server->requests(), before + 11);
        // Only "/elsewhere" itself was asked for.
        if (target == "file")
            QCOMPARE(m_server->requests(), before + 1);
    }

    // A picture server that sends a byte now and then cannot hold the main thread for long.
    void mainThreadLoadEndsAtItsDeadline()
    {
        QCOMPARE(ImageLoader::mainThreadDeadline(), ImageLoader::DefaultMainThreadDeadline);
        ImageLoader::setMainThreadDeadline(0.4);
        // The deadline is shared by the whole process, so it is set back even when a check below
        // fails and leaves early.
        auto restore = qScopeGuard([] { ImageLoader::setMainThreadDeadline(0); });
        QElapsedTimer clock;
        clock.start();
        // The server sends a byte every 20 ms, so the load is never idle and only the deadline can
        // end it.
        QVERIFY(ImageLoader::imageWithContentsOfURL(m_server->url(QStringLiteral("/trickle"))).isNull());
        QVERIFY2(clock.elapsed() >= 350, "waited for the deadline");
        QVERIFY2(clock.elapsed() < 3000, "and not for the transfer");
        // An image that comes in time still loads.
        QCOMPARE(ImageLoader::imageWithContentsOfURL(m_server->url(QStringLiteral("/ok.png"))).size(), QSize(40, 30));
    }

    void urlsThatCannotBeLoaded_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::newRow("no URL") << QUrl();
        QTest::newRow("relative") << QUrl(QStringLiteral("avatar.png"));
        // The port is picked when the table is built, shortly before the row runs.
        QTest::newRow("connection refused") << QUrl(QStringLiteral("http://127.0.0.1:%1/x.png").arg(closedPort()));
        QTest::newRow("unknown scheme") << QUrl(QStringLiteral("gopher://127.0.0.1/x.png"));
        QTest::newRow("missing file") << QUrl::fromLocalFile(QStringLiteral("/nonexistent/x.png"));
    }

    void urlsThatCannotBeLoaded()
    {
        QFETCH(QUrl, url);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(ImageLoader::imageWithContentsOfURL(url).isNull());
        // A load that cannot succeed must also fail soon, not just return no image.
        QVERIFY(clock.elapsed() < 5000);
    }

    void fileUrl()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("x.png"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(pngBytes(QSize(3, 7), Qt::red));
        // Closing writes out what is still buffered, so the loader reads the complete picture.
        f.close();
        QCOMPARE(ImageLoader::imageWithContentsOfURL(QUrl::fromLocalFile(path)).size(), QSize(3, 7));
    }

    void synchronousLoadOnAWorkerThread()
    {
        // The lambda uses this by reference from another thread, so the test must not return
        // before the result is set.
        std::promise<QImage> result;
        platform::dispatch::asyncGlobal([&] {
            result.set_value(ImageLoader::imageWithContentsOfURL(m_server->url(QStringLiteral("/ok.png"))));
        });
        auto future = result.get_future();
        // The main thread is blocked here and runs no event loop, so the worker's load has to
        // finish without any help from it.
        QVERIFY(future.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
        QCOMPARE(future.get().size(), QSize(40, 30));
    }

    void asynchronousLoad_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("image");
        QTest::newRow("ok") << "/ok.png" << true;
        QTest::newRow("not an image") << "/text" << false;
        // The body is a valid picture but the status is an error, so the callback gets a null
        // image.
        QTest::newRow("404") << "/missing.png" << false;
    }

    void asynchronousLoad()
    {
        QFETCH(QString, path);
        QFETCH(bool, image);
        int calls = 0;
        bool onMain = false;
        QImage loaded;
        ImageLoader::loadImage(m_server->url(path), [&](const QImage &img) {
            ++calls;
            onMain = platform::dispatch::isMainThread();
            loaded = img;
        });
        QCOMPARE(calls, 0); // never before the call returns
        // Runs the event loop while it waits, which lets the callback arrive on the main thread.
        QTRY_COMPARE(calls, 1);
        QVERIFY(onMain);
        QCOMPARE(!loaded.isNull(), image);
        // Gives a second, unwanted call time to show up before the count is checked again.
        QTest::qWait(50);
        QCOMPARE(calls, 1);
    }

    void asynchronousLoadIsDroppedWithItsContext()
    {
        auto context = std::make_unique<QObject>();
        bool called = false;
        const int before = m_server->requests();
        ImageLoader::loadImage(m_server->url(QStringLiteral("/ok.png")), [&](const QImage &) { called = true; },
                               context.get());
        // The context goes before the event loop has run again, so the callback cannot have been
        // delivered yet.
        context.reset();
        // The request still reaches the server, so what is tested is a load under way whose
        // callback is dropped, not one that never began.
        QTRY_COMPARE(m_server->requests(), before + 1);
        QTest::qWait(200);
        QVERIFY(!called);
    }

    // A fill size keeps the image no larger than it takes to cover that size, proportions kept; never larger
    // than its own (the served picture is 40 x 30).
    void asynchronousLoadToFill_data()
    {
        QTest::addColumn<QSize>("fill");
        QTest::addColumn<QSize>("size");
        QTest::newRow("none") << QSize() << QSize(40, 30);
        QTest::newRow("half") << QSize(20, 15) << QSize(20, 15);
        // The larger of 20/40 and 20/30 decides: at two thirds, 30 becomes 20 and 40 becomes
        // 26.67, which is cut to 26.
        QTest::newRow("square: the height decides") << QSize(20, 20) << QSize(26, 20);
        // The height needs 30/30 = 1, so the width stays at 40 although only 10 are asked for.
        QTest::newRow("tall: covering it takes the whole image") << QSize(10, 30) << QSize(40, 30);
        // Covering this would take a factor of 2, which is held at 1.
        QTest::newRow("larger: not enlarged") << QSize(80, 60) << QSize(40, 30);
        QTest::newRow("tiny") << QSize(4, 3) << QSize(4, 3);
    }

    void asynchronousLoadToFill()
    {
        QFETCH(QSize, fill);
        QFETCH(QSize, size);
        bool called = false;
        QImage loaded;
        ImageLoader::loadImage(m_server->url(QStringLiteral("/ok.png")), [&](const QImage &img) {
            called = true;
            loaded = img;
        }, nullptr, ImageLoader::DefaultTimeoutInterval, fill);
        QVERIFY(QTest::qWaitFor([&] { return called; }, 30000));
        QCOMPARE(loaded.size(), size);
        // The picture has one colour throughout, so scaling must leave the middle pixel exactly as
        // it was.
        QCOMPARE(loaded.pixelColor(size.width() / 2, size.height() / 2), QColor(10, 200, 30));
    }

    void asynchronousTimeout()
    {
        bool called = false;
        // Not null at the start, so the check at the end shows that the callback delivered a null
        // image.
        QImage loaded(1, 1, QImage::Format_ARGB32);
        ImageLoader::loadImage(m_server->url(QStringLiteral("/hang")), [&](const QImage &img) {
            called = true;
            loaded = img;
        }, nullptr, 0.2);
        QTRY_VERIFY_WITH_TIMEOUT(called, 5000);
        QVERIFY(loaded.isNull());
    }

    void bundleImages_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QSize>("requested");
        QTest::addColumn<QSize>("size");
        QTest::newRow("svg at its own size") << "icon" << QSize() << QSize(32, 32);
        QTest::newRow("svg drawn larger") << "icon" << QSize(96, 96) << QSize(96, 96);
        QTest::newRow("png") << "photo" << QSize() << QSize(6, 4);
        // The smaller of 12/6 and 12/4 decides, so 6 x 4 doubles to 12 x 8 and fits inside the
        // square. A bundle image fits within the size asked for, while a fill size is covered.
        QTest::newRow("png scaled, aspect kept") << "photo" << QSize(12, 12) << QSize(12, 8);
        QTest::newRow("missing") << "no-such-image" << QSize() << QSize(0, 0);
        QTest::newRow("no name") << "" << QSize() << QSize(0, 0);
    }

    void bundleImages()
    {
        QFETCH(QString, name);
        QFETCH(QSize, requested);
        QFETCH(QSize, size);
        const QImage image = ImageLoader::imageNamed(name, requested);
        QCOMPARE(image.size(), size);
        if (name == "icon" && !size.isEmpty()) {
            // At 96 x 96 this reads (48, 24), which is red, and then (1, 94) near the lower left
            // corner, which must be transparent.
            QCOMPARE(image.pixelColor(size.width() / 2, size.height() / 4), QColor(255, 0, 0));
            QCOMPARE(image.pixelColor(1, size.height() - 2).alpha(), 0);
        }
        if (name == "photo")
            QCOMPARE(image.pixelColor(0, 0), QColor(255, 128, 0));
    }

    void bundleIcons()
    {
        // The name is given without an extension, and the lookup finds the SVG or the PNG that
        // carries it.
        QCOMPARE(ImageLoader::pathForImageNamed(QStringLiteral("icon")), QStringLiteral(":/bundle/Resources/icon.svg"));
        QCOMPARE(ImageLoader::pathForImageNamed(QStringLiteral("photo")), QStringLiteral(":/bundle/Resources/photo.png"));
        const QIcon icon = ImageLoader::iconNamed(QStringLiteral("icon"));
        QVERIFY(!icon.isNull());
        // Drawn afresh at each size, not scaled up from a small picture.
        const QImage large = icon.pixmap(QSize(128, 128)).toImage();
        QCOMPARE(large.size(), QSize(128, 128));
        // The red ends at half the height. Being pure at row 63 and clear at row 65 means a sharp
        // edge, which a smoothly enlarged small picture would not have.
        QCOMPARE(large.pixelColor(64, 63), QColor(255, 0, 0));
        QCOMPARE(large.pixelColor(64, 65).alpha(), 0);
        // An icon twice as wide as high keeps its shape, so a 64 x 64 request gives 64 x 32.
        QCOMPARE(ImageLoader::iconNamed(QStringLiteral("wide")).actualSize(QSize(64, 64)), QSize(64, 32));
        QVERIFY(ImageLoader::iconNamed(QStringLiteral("no-such-image")).isNull());
        QVERIFY(!ImageLoader::iconNamed(QStringLiteral("photo")).isNull());
        // Data that does not parse gives a null image.
        QVERIFY(ImageLoader::renderSvg("not svg at all").isNull());
    }
};

// Makes the application object on the main thread, which the main thread deadline and the
// callbacks refer to.
QTEST_MAIN(TestImageLoader)
#include "tst_imageloader.moc"
