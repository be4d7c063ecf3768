#pragma once

#include "API/QVAPI.h"
#include "API/QVTypes.h"
#include "Entities/User/QVCurrentUser.h"

#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

// Endpoint paths filled with values from outside the program (user defaults, server replies).
class QVEndpointPath {
public:
    QVEndpointPath() = delete;

    // The value as one path segment: every byte of its UTF-8 form other than the unreserved characters
    // (letters, digits, "-", ".", "_", "~") percent-encoded, so that "/", "?", "#", "%" and spaces stay
    // inside the segment. Nothing for "." and "..", which a URL always reads as a step in the path.
    static std::optional<QString> segment(const QString &value);

    // The format with each "%@" replaced, in order, by the segment of the next value. Nothing when a value
    // cannot be a segment, or when the number of values is not the number of "%@".
    static std::optional<QString> format(const QString &format, const QStringList &values);
};

// The request family of the catalog and device models: one request each, built and sent inside the call.
namespace QVModelRequest {

struct Spec {
    QString name;                     // the operation, for its failure log line "<name> error: %@"
    QString endpointFormat;           // with "%@" for each value
    QStringList values;               // the path values, as text
    std::optional<std::int32_t> method; // nothing keeps the builder's default (GET)
    bool caching = false;
};

// Builds and sends the request. Success hands the parsed reply to `success`; failure logs
// "<name> error: <error dictionary>" once and calls `failure`. A value that cannot be a path segment fails
// the call as a bad URL, with its log line, on the main queue; no request goes out then.
void send(const Spec &spec, std::function<void(const QJsonValue &reply)> success, std::function<void()> failure);

// As send(), for callers that take the outcome in one block: (true, reply) on success, (false, undefined)
// on failure. An empty block is not called.
using ReplyBlock = std::function<void(bool success, const QJsonValue &reply)>;
void sendForReply(const Spec &spec, ReplyBlock block);

// The snapshot's device UDID as a path value ("(null)" when there is none).
QString udidOf(const std::shared_ptr<QVCurrentUser> &currentUser);

// A JSON field as a path value: a string as it is, a number as its decimal text, null as "<null>",
// nothing as "(null)".
QString textOf(const QJsonValue &value);

} // namespace QVModelRequest
