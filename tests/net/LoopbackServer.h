#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QTcpServer>
#include <QUrl>
#include <functional>

class QTcpSocket;

namespace nettest {

// One request as it arrived on the wire.
struct CapturedRequest {
    QByteArray method;
    QByteArray target; // the raw request target: "/api/x?locale=en"
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    QByteArray path() const;
    QByteArray query() const; // the raw text after "?", empty when none
    bool hasQuery() const { return target.contains('?'); }
    QByteArray header(const QByteArray &name) const;
    bool hasHeader(const QByteArray &name) const;
    int headerCount(const QByteArray &name) const;
};

// What the server does with a request.
struct CannedReply {
    enum class Action { Respond, Drop, Hang };
    Action action = Action::Respond;
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers; // Content-Length is added unless omitted
    QByteArray body;
    int delayMs = 0;
    bool sendContentLength = true;      // false: no length, the connection closes after the body
    qint64 generatedBodySize = -1;      // >= 0: that many pattern bytes, written piece by piece
    int trickleIntervalMs = 0;          // > 0: the body is written one byte at a time, this far apart
    qint64 stallAfterBytes = -1;        // >= 0: a generated body stops after that many bytes; the connection
                                        // then stays open and silent
    static char patternByte(qint64 offset) { return char('a' + offset % 23); }

    static CannedReply json(const QByteArray &body, int status = 200);
};

// A small HTTP/1.1 server on 127.0.0.1 and a free port, running on the thread that made it.
// Keeps connections alive, records every request and answers through the handler.
class LoopbackServer : public QObject {
public:
    using Handler = std::function<CannedReply(const CapturedRequest &)>;

    explicit LoopbackServer(const QHostAddress &address = QHostAddress::LocalHost);
    ~LoopbackServer() override;

    quint16 port() const { return m_server.serverPort(); }
    QUrl url(const QString &pathAndQuery = QStringLiteral("/")) const; // by address: http://127.0.0.1:PORT/...
    QString urlText(const QString &pathAndQuery = QStringLiteral("/")) const { return url(pathAndQuery).toString(); }

    void setHandler(Handler handler) { m_handler = std::move(handler); }
    const QList<CapturedRequest> &requests() const { return m_requests; }
    CapturedRequest lastRequest() const { return m_requests.isEmpty() ? CapturedRequest() : m_requests.last(); }
    void clear() { m_requests.clear(); }

    // A port on which nothing listens.
    static quint16 closedPort();

private:
    struct Connection {
        QByteArray buffer;
        qint64 generatedSent = 0;
        qint64 generatedTotal = -1;
        qint64 generatedStop = -1; // where sending stops: the total, or a stall before it
        bool closeAfterBody = false;
    };
    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);
    void respond(QTcpSocket *socket, const CannedReply &reply);
    void pumpGenerated(QTcpSocket *socket);

    QTcpServer m_server;
    Handler m_handler;
    QList<CapturedRequest> m_requests;
    QHash<QTcpSocket *, Connection> m_connections;
};

// Parses a multipart/form-data body back into its parts.
struct FormPart {
    QByteArray name;
    QByteArray fileName;
    QByteArray contentType;
    bool hasFileName = false;
    QByteArray data;
};
QList<FormPart> parseMultipart(const QByteArray &body, const QByteArray &boundary);

} // namespace nettest
