#pragma once

#include <QByteArray>
#include <QDebug>
#include <QMetaType>
#include <QString>
#include <QUrl>
#include <QVariantMap>

namespace platform::net {

// Error domains. Transport, status and content errors share the URL domain; a body that is not
// valid JSON is reported in the Cocoa domain with the JSON reader's code.
inline constexpr const char *URLErrorDomain = "NSURLErrorDomain";
inline constexpr const char *CocoaErrorDomain = "NSCocoaErrorDomain";

// Numeric codes of the URL domain.
namespace URLError {
inline constexpr int Unknown = -1;
inline constexpr int Cancelled = -999;
inline constexpr int BadURL = -1000;
inline constexpr int TimedOut = -1001;
inline constexpr int UnsupportedURL = -1002;
inline constexpr int CannotFindHost = -1003;
inline constexpr int CannotConnectToHost = -1004;
inline constexpr int NetworkConnectionLost = -1005;
inline constexpr int HTTPTooManyRedirects = -1007;
inline constexpr int ResourceUnavailable = -1008;
inline constexpr int NotConnectedToInternet = -1009;
inline constexpr int RedirectToNonExistentLocation = -1010;
inline constexpr int BadServerResponse = -1011;
inline constexpr int UserAuthenticationRequired = -1013;
inline constexpr int CannotDecodeContentData = -1016;
inline constexpr int CannotParseResponse = -1017;
inline constexpr int FileDoesNotExist = -1100;
inline constexpr int NoPermissionsToReadFile = -1102;
inline constexpr int DataLengthExceedsMaximum = -1103;
inline constexpr int SecureConnectionFailed = -1200;
inline constexpr int ServerCertificateHasBadDate = -1201;
inline constexpr int ServerCertificateUntrusted = -1202;
inline constexpr int ServerCertificateHasUnknownRoot = -1203;
inline constexpr int ServerCertificateNotYetValid = -1204;
inline constexpr int CannotCreateFile = -3000;
inline constexpr int CannotOpenFile = -3001;
inline constexpr int CannotWriteToFile = -3003;
inline constexpr int CannotMoveFile = -3005;
} // namespace URLError

// Code of the Cocoa domain for a body the JSON reader rejects.
inline constexpr int PropertyListReadCorruptError = 3840;

// userInfo key of the failing URL (its text).
inline constexpr const char *ErrorFailingURLKey = "NSErrorFailingURLKey";
// userInfo key of the error that caused this one (a QVariant holding an Error).
inline constexpr const char *UnderlyingErrorKey = "NSUnderlyingError";

// A transport, server or decoding failure of one request. A value type; safe to copy across threads.
struct Error {
    QString domain = QString::fromLatin1(URLErrorDomain);
    int code = URLError::Unknown;
    QString localizedDescription;
    int statusCode = 0;   // the HTTP status of the reply, 0 when no reply arrived
    QUrl url;             // the request's URL
    QByteArray body;      // the reply body, when there was one
    QVariantMap userInfo; // ErrorFailingURLKey, UnderlyingErrorKey, and whatever a reply reader adds

    Error() = default;
    Error(QString domain, int code, QString localizedDescription);

    static Error urlError(int code, const QString &description, const QUrl &failingUrl = {});

    bool isCancelled() const { return domain == QLatin1String(URLErrorDomain) && code == URLError::Cancelled; }
    // True for errors of the transport itself (no reply status): connection refused or lost,
    // time-out, TLS, unknown host.
    bool isTransportError() const { return statusCode == 0 && domain == QLatin1String(URLErrorDomain); }

    // One line for logs, naming domain, code, text and, when known, the HTTP status and the URL:
    // Error Domain=NSURLErrorDomain Code=-1011 "Request failed: unauthorized (401)" Status=401 URL=https://…
    QString description() const;
};

QDebug operator<<(QDebug debug, const Error &error);

// The lower-case reason phrase of an HTTP status ("not found"), or "server error" for an unknown one.
QString localizedStringForStatusCode(int statusCode);

} // namespace platform::net

Q_DECLARE_METATYPE(platform::net::Error)
