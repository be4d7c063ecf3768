#pragma once

#include "platform/net/NetError.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>
#include <QUrl>
#include <optional>

namespace platform::net {

// What arrived of a reply: its URL, HTTP status (0 when none) and header fields.
struct Response {
    QUrl url;
    int statusCode = 0;
    QList<QPair<QByteArray, QByteArray>> headers;

    // The value of a header field, found ignoring case; empty when absent.
    QByteArray header(const QByteArray &name) const;
    // The media type of "Content-Type", lower case, without parameters ("application/json").
    QString mimeType() const;
    // The "charset" parameter of "Content-Type", or empty.
    QString textEncodingName() const;
    // "Content-Length", or -1 when absent or not a number.
    qint64 expectedContentLength() const;
};

// Turns a reply into a reply object. Runs off the main thread: implementations must be safe to call
// from any thread (they are shared by all requests of a manager).
class ResponseSerializer {
public:
    virtual ~ResponseSerializer() = default;
    // Returns the reply object (undefined for none); on failure sets `error`. An object may come
    // back together with an error (the body of a failed reply that still parsed).
    virtual QJsonValue responseObjectForResponse(const Response &response, const QByteArray &data,
                                                 std::optional<Error> &error) const = 0;
};

// The standard JSON reply reader.
// - statuses 200–299 are accepted, any other gives URLError::BadServerResponse;
// - "application/json", "text/json" and "text/javascript" are accepted; another content type with a
//   non-empty body gives URLError::CannotDecodeContentData;
// - the body is read in the reply's charset (UTF-8 when it names none or one that is unknown); a
//   body that is empty, a single space, or that cannot be decoded in its charset (not valid UTF-8,
//   for example) gives no object and no error;
// - the top level must be an object or an array, otherwise, and for any invalid JSON, the error is
//   the parser's (CocoaErrorDomain, PropertyListReadCorruptError); JSON nulls are kept.
// Every error of a reply carries its status, URL and body.
class JSONResponseSerializer : public ResponseSerializer {
public:
    JSONResponseSerializer();

    QJsonValue responseObjectForResponse(const Response &response, const QByteArray &data,
                                         std::optional<Error> &error) const override;

    // The status and content-type checks alone; true when the reply is acceptable.
    bool validateResponse(const Response &response, const QByteArray &data, std::optional<Error> &error) const;

    // Parses JSON text in the reply's charset; no object for an empty or single-space body.
    static QJsonValue JSONObjectFromData(const Response &response, const QByteArray &data,
                                         std::optional<Error> &error);

    QSet<QString> acceptableContentTypes() const { return m_acceptableContentTypes; }

protected:
    QSet<QString> m_acceptableContentTypes;
};

// Parses UTF-8 JSON text as QJsonDocument::fromJson does, with the same document or the same error. A text of
// at least splitSize bytes whose top level is an array is cut at that array's own commas, and the pieces are
// parsed side by side (WorkerPool::runInParts); when the cut is in any doubt, or a piece does not parse, the
// whole text is parsed in one go.
inline constexpr qsizetype kJsonSplitSize = 1024 * 1024;
QJsonDocument parseJson(const QByteArray &utf8, QJsonParseError *error, qsizetype splitSize = kJsonSplitSize);

} // namespace platform::net
