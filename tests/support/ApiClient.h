/*
 * Turns a method, an endpoint and a set of options into one HTTP request, waits for it in a nested
 * event loop and hands back a plain value. api() builds the address and the convention headers,
 * raw() sets only the headers it is given, and both end in send(), which alone touches the
 * network. A failed request comes back as fields of the reply, so callers check status and error
 * themselves.
 */
#pragma once

// A small synchronous client for the stand-in server (its tests, a benchmark's warm-up): one QNetworkAccessManager
// over loopback, with the API conventions (Basic credentials, protocol version, token, locale item) switched on or
// off.

#include "BuildSettings.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <optional>

// Holds copies of what the network reply carried, so it stays usable once that object is deleted.
// A status and an error can both be set, since Qt reports 4xx and 5xx answers as errors too.
struct ApiReply {
    int status = 0; // 0: no HTTP reply at all
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
    QByteArray contentType;
    QList<QNetworkReply::RawHeaderPair> headers;
    qint64 elapsedMs = 0;

    QJsonDocument json() const { return QJsonDocument::fromJson(body); }
    QJsonObject object() const { return json().object(); }
    QJsonArray array() const { return json().array(); }
    // Tells a malformed body from a valid empty one; object() and array() return an empty result
    // for both.
    bool isJson() const
    {
        QJsonParseError e;
        QJsonDocument::fromJson(body, &e);
        return e.error == QJsonParseError::NoError;
    }
    QByteArray header(const QByteArray &name) const
    {
        for (const auto &h : headers)
            if (h.first.compare(name, Qt::CaseInsensitive) == 0)
                return h.second;
        return {};
    }
};

// An unset version or token leaves its header out altogether, which is a different case from
// sending a wrong value. basic counts only while authorization is unset.
struct ApiOptions {
    bool basic = true;
    std::optional<QByteArray> authorization; // replaces the Basic credentials when set
    std::optional<QByteArray> version = QByteArray("3");
    std::optional<QString> token;
    QByteArray contentType = "application/x-www-form-urlencoded";
    bool locale = true;
};

class ApiClient {
public:
    explicit ApiClient(QUrl base)
        : m_base(std::move(base))
    {
    }

    static QByteArray basicCredentials()
    {
        return "Basic " + (QByteArray(buildsettings::apiCompanyId) + ':' + buildsettings::apiKey).toBase64();
    }

    QUrl url(const QString &endpoint, bool locale = true) const
    {
        // Base and endpoint are joined as plain text with no slash added, so one of them must
        // bring it. The locale item then follows any existing query: "apps?x=1" becomes
        // "apps?x=1&locale=en", and "apps" becomes "apps?locale=en".
        QString text = m_base.toString() + endpoint;
        if (locale)
            text += (endpoint.contains(u'?') ? QStringLiteral("&") : QStringLiteral("?")) + QStringLiteral("locale=en");
        return QUrl(text);
    }

    ApiReply api(const QByteArray &method, const QString &endpoint, const QByteArray &body = {}, const ApiOptions &o = {})
    {
        QNetworkRequest request(url(endpoint, o.locale));
        if (o.authorization)
            request.setRawHeader("Authorization", *o.authorization);
        else if (o.basic)
            request.setRawHeader("Authorization", basicCredentials());
        if (o.version)
            request.setRawHeader("X-Server-protocol-version", *o.version);
        if (o.token)
            request.setRawHeader("X-Server-Token", o.token->toUtf8());
        // For other methods the content type is not set, even when a body is passed.
        if (method == "POST" || method == "PUT")
            request.setHeader(QNetworkRequest::ContentTypeHeader, o.contentType);
        return send(request, method, body);
    }

    ApiReply raw(const QByteArray &method, const QUrl &url, const QByteArray &body = {},
                 const QList<QPair<QByteArray, QByteArray>> &headers = {})
    {
        QNetworkRequest request(url);
        for (const auto &h : headers)
            request.setRawHeader(h.first, h.second);
        return send(request, method, body);
    }

    ApiReply send(QNetworkRequest request, const QByteArray &method, const QByteArray &body, int timeoutMs = 15000)
    {
        // Redirects are not followed, so a 3xx answer reaches the caller with its own status and
        // headers.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        QElapsedTimer clock;
        clock.start();
        // head() takes no body, so one passed along with HEAD is dropped.
        QNetworkReply *reply = method == "HEAD" ? m_nam.head(request) : m_nam.sendCustomRequest(request, method, body);
        QEventLoop loop;
        QTimer timeout;
        timeout.setSingleShot(true);
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
        timeout.start(timeoutMs);
        // Events of this thread keep running during the wait, so a server living in the same
        // thread can still answer. Whichever comes first, the finished signal or the timer, ends
        // the loop.
        loop.exec();
        ApiReply out;
        // Still unfinished here means the timer fired. The error is set by hand because abort()
        // would leave a cancellation in the reply, not a timeout.
        if (!reply->isFinished()) {
            reply->abort();
            out.error = QNetworkReply::TimeoutError;
        } else {
            out.error = reply->error();
        }
        out.elapsedMs = clock.elapsed();
        out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        out.body = reply->readAll();
        out.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
        out.headers = reply->rawHeaderPairs();
        reply->deleteLater();
        return out;
    }

    QString signIn(const QString &email, const QString &password, qint64 school = 1001)
    {
        const ApiReply r = api("POST", QStringLiteral("login"), form({{"product", "selfservice"}, {"email", email},
                                                                     {"password", password},
                                                                     {"companyId", QString::number(school)}}));
        // Any answer without a string token, including a body that is not JSON, yields an empty
        // string.
        return r.object().value(QStringLiteral("token")).toString();
    }

    static QByteArray form(const QList<QPair<QString, QString>> &pairs)
    {
        QByteArray out;
        for (const auto &p : pairs) {
            if (!out.isEmpty())
                out += '&';
            // Names and values are encoded separately, so a separator inside them survives: "a b"
            // with "c&d" gives "a%20b=c%26d".
            out += QUrl::toPercentEncoding(p.first) + '=' + QUrl::toPercentEncoding(p.second);
        }
        return out;
    }

private:
    QUrl m_base;
    QNetworkAccessManager m_nam;
};
