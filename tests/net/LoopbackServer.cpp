/*
 * Answers HTTP requests over real sockets with replies chosen by a handler, all on the thread
 * whose event loop runs the object. Bytes gather in a buffer per connection; onReadyRead() cuts
 * complete requests out of it, records them and asks the handler. respond() then writes the head
 * and sends the body whole, byte by byte on a timer, or as a generated pattern that
 * pumpGenerated() refills as the socket drains. A socket can close at any of these steps, so they
 * look it up in m_connections again before using its state. parseMultipart() stands apart and
 * works on a recorded body.
 */
#include "LoopbackServer.h"

#include <QTcpSocket>
#include <QTimer>
#include <memory>

namespace nettest {

QByteArray CapturedRequest::path() const
{
    const qsizetype q = target.indexOf('?');
    return q < 0 ? target : target.left(q);
}

// "/api/x?locale=en" gives "locale=en". "/api/x?" gives an empty text just as "/api/x" does;
// hasQuery() tells them apart.
QByteArray CapturedRequest::query() const
{
    const qsizetype q = target.indexOf('?');
    return q < 0 ? QByteArray() : target.mid(q + 1);
}

// Gives the first match, whatever its case. A missing header and an empty one look the same here;
// hasHeader() tells them apart.
QByteArray CapturedRequest::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

bool CapturedRequest::hasHeader(const QByteArray &name) const
{
    return headerCount(name) > 0;
}

int CapturedRequest::headerCount(const QByteArray &name) const
{
    int n = 0;
    for (const auto &entry : headers)
        n += entry.first.compare(name, Qt::CaseInsensitive) == 0 ? 1 : 0;
    return n;
}

CannedReply CannedReply::json(const QByteArray &body, int status)
{
    CannedReply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = body;
    return reply;
}

LoopbackServer::LoopbackServer(const QHostAddress &address)
{
    m_handler = [](const CapturedRequest &) { return CannedReply::json("{}"); };
    connect(&m_server, &QTcpServer::newConnection, this, &LoopbackServer::onNewConnection);
    // Port 0 lets the system pick a free one. Without a listening server no test can mean
    // anything, so a failure ends the program.
    if (!m_server.listen(address, 0))
        qFatal("loopback server cannot listen: %s", qPrintable(m_server.errorString()));
}

LoopbackServer::~LoopbackServer()
{
    m_server.close();
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
        // Must come before abort(), which emits disconnected: the slot for it would remove the
        // entry from the hash while this loop walks it.
        it.key()->disconnect(this);
        it.key()->abort();
        it.key()->deleteLater();
    }
}

QUrl LoopbackServer::url(const QString &pathAndQuery) const
{
    return QUrl(QStringLiteral("http://%1:%2%3").arg(m_server.serverAddress().toString()).arg(port()).arg(pathAndQuery));
}

quint16 LoopbackServer::closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

void LoopbackServer::onNewConnection()
{
    // One signal can stand for several waiting connections, so all of them are taken.
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        m_connections.insert(socket, Connection());
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { pumpGenerated(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_connections.remove(socket);
            socket->deleteLater();
        });
    }
}

void LoopbackServer::onReadyRead(QTcpSocket *socket)
{
    auto it = m_connections.find(socket);
    if (it == m_connections.end())
        return;
    it->buffer += socket->readAll();
    for (;;) {
        // Looked up anew in each round, because answering the previous request may have closed the
        // connection and removed its entry.
        auto current = m_connections.find(socket);
        if (current == m_connections.end())
            return;
        QByteArray &buffer = current->buffer;
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        CapturedRequest request;
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        request.target = requestLine.value(1);
        qint64 length = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = line.left(colon).trimmed();
            const QByteArray value = line.mid(colon + 1).trimmed();
            request.headers.append({name, value});
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
                length = value.toLongLong();
        }
        // With the blank line at 40 and a length of 10, 54 bytes are needed. Nothing has been
        // taken from the buffer yet, so the next arrival parses the head again.
        if (buffer.size() < end + 4 + length)
            return;
        request.body = buffer.mid(end + 4, length);
        buffer.remove(0, end + 4 + length);
        // Recorded before the handler runs, so dropped and unanswered requests are counted too.
        m_requests.append(request);
        const CannedReply reply = m_handler(request);
        switch (reply.action) {
        case CannedReply::Action::Drop:
            socket->abort();
            return;
        case CannedReply::Action::Hang:
            continue;
        case CannedReply::Action::Respond:
            break;
        }
        if (reply.delayMs > 0)
            QTimer::singleShot(reply.delayMs, socket, [this, socket, reply] { respond(socket, reply); });
        else
            respond(socket, reply);
    }
}

void LoopbackServer::respond(QTcpSocket *socket, const CannedReply &reply)
{
    if (!m_connections.contains(socket))
        return;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + (reply.status == 200 ? " OK" : " Status") + "\r\n";
    for (const auto &[name, value] : reply.headers)
        head += name + ": " + value + "\r\n";
    // A generated size wins over the body, also when it is 0.
    const qint64 length = reply.generatedBodySize >= 0 ? reply.generatedBodySize : reply.body.size();
    if (reply.sendContentLength)
        head += "Content-Length: " + QByteArray::number(length) + "\r\n";
    else
        head += "Connection: close\r\n";
    head += "\r\n";
    socket->write(head);
    Connection &connection = m_connections[socket];
    connection.closeAfterBody = !reply.sendContentLength;
    // Takes precedence over a generated size and sends reply.body. The timer belongs to the socket
    // and goes with it.
    if (reply.trickleIntervalMs > 0) {
        auto *timer = new QTimer(socket);
        auto sent = std::make_shared<qsizetype>(0);
        const QByteArray body = reply.body;
        QObject::connect(timer, &QTimer::timeout, socket, [socket, timer, sent, body] {
            if (*sent >= body.size()) {
                timer->stop();
                return;
            }
            socket->write(body.mid((*sent)++, 1));
        });
        timer->start(reply.trickleIntervalMs);
        return;
    }
    if (reply.generatedBodySize >= 0) {
        connection.generatedSent = 0;
        connection.generatedTotal = reply.generatedBodySize;
        // The head still announces the full size: with 65536 of 1048576 bytes the client is left
        // waiting for the rest.
        connection.generatedStop = reply.stallAfterBytes >= 0 ? std::min(reply.stallAfterBytes, reply.generatedBodySize)
                                                              : reply.generatedBodySize;
        pumpGenerated(socket);
        return;
    }
    socket->write(reply.body);
    if (connection.closeAfterBody)
        socket->disconnectFromHost();
}

void LoopbackServer::pumpGenerated(QTcpSocket *socket)
{
    auto it = m_connections.find(socket);
    if (it == m_connections.end() || it->generatedTotal < 0)
        return;
    constexpr qint64 piece = 256 * 1024;
    // Tops the socket up while less than 1 MiB waits, so a huge body never queues as a whole;
    // bytesWritten calls this again.
    while (it->generatedSent < it->generatedStop && socket->bytesToWrite() < 4 * piece) {
        const qint64 n = std::min(piece, it->generatedStop - it->generatedSent);
        QByteArray chunk(n, Qt::Uninitialized);
        for (qint64 i = 0; i < n; ++i)
            chunk[i] = CannedReply::patternByte(it->generatedSent + i);
        socket->write(chunk);
        it->generatedSent += n;
    }
    // A stalled body never gets here, so its connection stays open. The -1 turns later calls away,
    // so the close happens once.
    if (it->generatedSent >= it->generatedTotal) {
        it->generatedTotal = -1;
        if (it->closeAfterBody)
            socket->disconnectFromHost();
    }
}

QList<FormPart> parseMultipart(const QByteArray &body, const QByteArray &boundary)
{
    QList<FormPart> parts;
    const QByteArray delimiter = "--" + boundary;
    qsizetype pos = body.indexOf(delimiter);
    while (pos >= 0) {
        pos += delimiter.size();
        if (body.mid(pos, 2) == "--")
            break; // closing delimiter
        pos += 2; // CRLF
        const qsizetype headEnd = body.indexOf("\r\n\r\n", pos);
        const qsizetype next = body.indexOf("\r\n" + delimiter, headEnd);
        if (headEnd < 0 || next < 0)
            break;
        FormPart part;
        for (const QByteArray &line : body.mid(pos, headEnd - pos).split('\n')) {
            const QByteArray l = line.trimmed();
            if (l.toLower().startsWith("content-type:"))
                part.contentType = l.mid(13).trimmed();
            if (!l.toLower().startsWith("content-disposition:"))
                continue;
            for (const QByteArray &param : l.mid(20).split(';')) {
                const QByteArray p = param.trimmed();
                auto unquote = [](QByteArray v) { return v.startsWith('"') ? v.mid(1, v.size() - 2) : v; };
                if (p.startsWith("name="))
                    part.name = unquote(p.mid(5));
                else if (p.startsWith("filename=")) {
                    part.fileName = unquote(p.mid(9));
                    // Tells an empty file name from a part that has none.
                    part.hasFileName = true;
                }
            }
        }
        // With headEnd at 60 and next at 75, the data is the 11 bytes from 64 on, without the line
        // break before the delimiter.
        part.data = body.mid(headEnd + 4, next - headEnd - 4);
        parts.append(part);
        pos = next + 2;
        pos = body.indexOf(delimiter, pos);
    }
    return parts;
}

} // namespace nettest
