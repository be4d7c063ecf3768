/*
 * Turns an HTTP-like reply into a JSON value plus an optional error, and parses large top-level
 * arrays in pieces on the worker pool. The serializer first checks content type and status, then
 * converts the body to UTF-8 according to its charset, then hands it to parseJson. An undefined
 * value can come back with no error at all, for an empty body or bytes that are not text, so
 * callers have to look at both results. parseJson tries to cut the text at top-level commas and
 * falls back to one ordinary parse whenever the cut or a piece fails.
 */
#include "platform/net/JsonResponse.h"

#include "platform/foundation/WorkerPool.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QStringDecoder>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace platform::net {

namespace {

// The name must be passed in lower case, since only the reply's side is lowered. Example: for
// "application/json; Charset="UTF-8"" and the name "charset", the second part matches and the
// value comes back as UTF-8 without its quotes. A missing parameter gives an empty array.
QByteArray contentTypeParameter(const QByteArray &contentType, const QByteArray &name)
{
    const QList<QByteArray> parts = contentType.split(';');
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray part = parts.at(i).trimmed();
        const qsizetype eq = part.indexOf('=');
        if (eq <= 0 || part.left(eq).trimmed().toLower() != name)
            continue;
        QByteArray value = part.mid(eq + 1).trimmed();
        // The size check keeps a lone quote, which both starts and ends the value, from being cut
        // as a pair.
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2);
        return value;
    }
    return {};
}

// Builds on Error::urlError and then replaces the domain, so parse failures in another domain
// carry the URL, status and body just as status failures do.
Error replyError(const Response &response, const QByteArray &data, QString domain, int code, QString text)
{
    Error e = Error::urlError(code, text, response.url);
    e.domain = std::move(domain);
    e.statusCode = response.statusCode;
    e.body = data;
    return e;
}

// Searches the error and then the chain of errors stored under UnderlyingErrorKey. This finds a
// content-type failure even after validateResponse has wrapped it in a status failure.
bool hasCode(const Error &error, int code)
{
    if (error.domain == QLatin1String(URLErrorDomain) && error.code == code)
        return true;
    const QVariant underlying = error.userInfo.value(QString::fromLatin1(UnderlyingErrorKey));
    return underlying.canConvert<Error>() && hasCode(underlying.value<Error>(), code);
}

// Size in bytes of one code unit, used to spot a truncated body: 7 bytes of UTF-16 leave a
// remainder of 1.
qsizetype codeUnitSize(QStringConverter::Encoding encoding)
{
    switch (encoding) {
    case QStringConverter::Utf16:
    case QStringConverter::Utf16LE:
    case QStringConverter::Utf16BE:
        return 2;
    case QStringConverter::Utf32:
    case QStringConverter::Utf32LE:
    case QStringConverter::Utf32BE:
        return 4;
    default:
        return 1;
    }
}

bool isHttp(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

} // namespace

// Names compare without regard to case, and the first match in stored order wins when a header is
// repeated.
QByteArray Response::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

// Lower case and without parameters, so "Application/JSON; charset=utf-8" gives
// "application/json". A missing header gives an empty string.
QString Response::mimeType() const
{
    const QByteArray contentType = header(QByteArrayLiteral("Content-Type"));
    const qsizetype semicolon = contentType.indexOf(';');
    return QString::fromLatin1((semicolon < 0 ? contentType : contentType.left(semicolon)).trimmed()).toLower();
}

QString Response::textEncodingName() const
{
    return QString::fromLatin1(contentTypeParameter(header(QByteArrayLiteral("Content-Type")), "charset"));
}

// Returns -1 when the header is missing, is not a number, or is negative.
qint64 Response::expectedContentLength() const
{
    const QByteArray value = header(QByteArrayLiteral("Content-Length")).trimmed();
    bool ok = false;
    const qint64 length = value.toLongLong(&ok);
    return ok && length >= 0 ? length : -1;
}

// Entries must be in lower case, because they are compared with the lowered result of mimeType().
JSONResponseSerializer::JSONResponseSerializer()
    : m_acceptableContentTypes{QStringLiteral("application/json"), QStringLiteral("text/json"),
                               QStringLiteral("text/javascript")}
{
}

// Sets the error only when it returns false. An empty body skips the content-type check but not
// the status check.
bool JSONResponseSerializer::validateResponse(const Response &response, const QByteArray &data,
                                              std::optional<Error> &error) const
{
    std::optional<Error> failure;
    if (!data.isEmpty() && !m_acceptableContentTypes.contains(response.mimeType())) {
        const QString type = response.mimeType().isEmpty() ? QStringLiteral("(none)") : response.mimeType();
        failure = replyError(response, data, QString::fromLatin1(URLErrorDomain), URLError::CannotDecodeContentData,
                             QStringLiteral("Request failed: unacceptable content-type: %1").arg(type));
    }
    // A status of 0 is accepted for URLs of other schemes, which may have no status; for http and
    // https it counts as a failure.
    const bool statusKnown = response.statusCode != 0 || isHttp(response.url);
    if (statusKnown && (response.statusCode < 200 || response.statusCode > 299)) {
        Error statusError = replyError(response, data, QString::fromLatin1(URLErrorDomain), URLError::BadServerResponse,
                                       QStringLiteral("Request failed: %1 (%2)")
                                           .arg(localizedStringForStatusCode(response.statusCode))
                                           .arg(response.statusCode));
        // When both checks fail, the status error is the one reported and the content-type error
        // travels inside it, where hasCode can still find it.
        if (failure)
            statusError.userInfo.insert(QString::fromLatin1(UnderlyingErrorKey), QVariant::fromValue(*failure));
        failure = std::move(statusError);
    }
    if (failure) {
        error = std::move(failure);
        return false;
    }
    return true;
}

QJsonValue JSONResponseSerializer::JSONObjectFromData(const Response &response, const QByteArray &data,
                                                      std::optional<Error> &error)
{
    if (data.isEmpty())
        return QJsonValue(QJsonValue::Undefined);

    QByteArray utf8;
    const QString charset = response.textEncodingName().toLower();
    // ASCII is read as Latin-1, so bytes above 127 are decoded instead of rejected. An absent or
    // unrecognised charset leaves this empty, and the body is then treated as UTF-8.
    std::optional<QStringConverter::Encoding> encoding;
    if (charset == QLatin1String("us-ascii") || charset == QLatin1String("ascii"))
        encoding = QStringConverter::Latin1;
    else if (!charset.isEmpty())
        encoding = QStringConverter::encodingForName(charset.toLatin1().constData());

    if (!encoding || *encoding == QStringConverter::Utf8) {
        // UTF-8 goes to the parser as it is; a byte-order mark is dropped.
        utf8 = data.startsWith("\xEF\xBB\xBF") ? data.mid(3) : data;
        // Checked in place: a decoded copy of a large reply would cost more than its parse.
        if (!utf8.isValidUtf8())
            return QJsonValue(QJsonValue::Undefined); // not text: no object
    } else {
        QStringDecoder decoder(*encoding, QStringConverter::Flag::Stateless);
        // The conversion to QString is what runs the decoder, so hasError() has a meaning only
        // after this line.
        const QString text = decoder.decode(data);
        // A cut-off code unit at the end is not always flagged by the decoder.
        if (decoder.hasError() || data.size() % codeUnitSize(*encoding) != 0)
            return QJsonValue(QJsonValue::Undefined); // not text in its charset: no object
        utf8 = text.toUtf8();
    }
    // A body that held just a byte-order mark, or is a single space, counts as no object and no
    // error. Longer runs of whitespace go on to the parser and fail there.
    if (utf8.isEmpty() || utf8 == " ")
        return QJsonValue(QJsonValue::Undefined);

    QJsonParseError parseError;
    const QJsonDocument document = parseJson(utf8, &parseError);
    if (parseError.error != QJsonParseError::NoError || (!document.isObject() && !document.isArray())) {
        const QString reason = parseError.error != QJsonParseError::NoError
                                   ? QStringLiteral("%1 at offset %2").arg(parseError.errorString()).arg(parseError.offset)
                                   : QStringLiteral("the top level is neither an object nor an array");
        // The error keeps the body as received, while the parse offset counts bytes of the
        // converted UTF-8 text. The two differ after a dropped byte-order mark or a charset
        // conversion.
        Error e = replyError(response, data, QString::fromLatin1(CocoaErrorDomain), PropertyListReadCorruptError,
                             QStringLiteral("The data is not valid JSON: %1").arg(reason));
        e.userInfo.insert(QStringLiteral("JSONParseError"), int(parseError.error));
        e.userInfo.insert(QStringLiteral("JSONParseErrorOffset"), parseError.offset);
        error = std::move(e);
        return QJsonValue(QJsonValue::Undefined);
    }
    return document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
}

// A 500 reply with an acceptable type returns both its parsed object and the status error; a 500
// reply with a body of type text/html is not parsed at all.
QJsonValue JSONResponseSerializer::responseObjectForResponse(const Response &response, const QByteArray &data,
                                                            std::optional<Error> &error) const
{
    std::optional<Error> validationError;
    if (!validateResponse(response, data, validationError) && hasCode(*validationError, URLError::CannotDecodeContentData)) {
        error = std::move(validationError);
        return QJsonValue(QJsonValue::Undefined);
    }
    // A failed status still has its body read: readers that look at error bodies get the object.
    std::optional<Error> parseError;
    const QJsonValue object = JSONObjectFromData(response, data, parseError);
    // The validation error takes precedence, so a parse failure in the body of a failed reply does
    // not hide the status.
    if (validationError)
        error = std::move(validationError);
    else if (parseError)
        error = std::move(parseError);
    return object;
}

namespace {

bool isJsonSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The elements of a top-level array, cut at its own commas into pieces of about `pieceSize` bytes: the
// [begin, end) of each piece, between the brackets and the commas. None when the text is no array, its
// strings or brackets do not close, or there would be a single piece.
std::optional<std::vector<std::pair<qsizetype, qsizetype>>> cutTopLevelArray(const QByteArray &text, qsizetype pieceSize)
{
    const char *p = text.constData();
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isJsonSpace(p[begin]))
        ++begin;
    while (end > begin && isJsonSpace(p[end - 1]))
        --end;
    // The length test comes first because it also guards the two reads after it when the text is
    // all whitespace.
    if (end - begin < 2 || p[begin] != '[' || p[end - 1] != ']')
        return std::nullopt;
    const qsizetype close = end - 1;
    std::vector<std::pair<qsizetype, qsizetype>> pieces;
    qsizetype pieceStart = begin + 1;
    int depth = 0;
    bool inString = false;
    for (qsizetype i = pieceStart; i < close; ++i) {
        if (p[i] == '"') {
            // To the quote that ends the string: one after an even run of backslashes (escaped themselves).
            const qsizetype contents = i + 1;
            // In "a\"b" the inner quote follows one backslash, an odd run, so the search goes on
            // behind it. In "a\\" the last quote follows two and ends the string. The run stops at
            // the start of the contents, so it never reaches back before the opening quote.
            for (qsizetype from = contents;;) {
                const void *quote = from < close ? std::memchr(p + from, '"', size_t(close - from)) : nullptr;
                if (!quote) {
                    inString = true;
                    break;
                }
                const qsizetype at = static_cast<const char *>(quote) - p;
                qsizetype run = at;
                while (run > contents && p[run - 1] == '\\')
                    --run;
                if ((at - run) % 2 == 0) {
                    i = at;
                    break;
                }
                from = at + 1;
            }
            // The inner break left only the quote search; an unclosed string has to end the outer
            // scan as well.
            if (inString)
                break;
            continue;
        }
        switch (p[i]) {
        case '[':
        case '{':
            ++depth;
            break;
        case ']':
        case '}':
            // Text such as "[1],[2]" begins and ends with brackets without being one array; its
            // first closing bracket takes the depth to -1. Bracket kinds are not told apart here,
            // since a mismatch makes the parse of its piece fail.
            if (--depth < 0)
                return std::nullopt;
            break;
        case ',':
            // With a piece size of 4, "[10,20,30]" is not cut at the first comma, 2 bytes in, but
            // at the second, 5 bytes in. The pieces are "10,20" and "30".
            if (depth == 0 && i - pieceStart >= pieceSize) {
                pieces.emplace_back(pieceStart, i);
                pieceStart = i + 1;
            }
            break;
        default:
            break;
        }
    }
    if (inString || depth != 0 || pieces.empty())
        return std::nullopt;
    pieces.emplace_back(pieceStart, close);
    return pieces;
}

} // namespace

// The result and the reported error match those of a single parse, whichever path is taken. The
// error pointer may be null.
QJsonDocument parseJson(const QByteArray &utf8, QJsonParseError *error, qsizetype splitSize)
{
    const auto whole = [&] { return QJsonDocument::fromJson(utf8, error); };
    if (utf8.size() < std::max<qsizetype>(splitSize, 2))
        return whole();
    // Aims at about two pieces for each of kThreadCount + 1 threads; with a count of 3, 800000
    // bytes give pieces of about 100000. The minimum of 1 keeps tiny texts from a piece size of
    // zero.
    const qsizetype pieceSize = std::max<qsizetype>(utf8.size() / (2 * (WorkerPool::kThreadCount + 1)), 1);
    const std::optional<std::vector<std::pair<qsizetype, qsizetype>>> pieces = cutTopLevelArray(utf8, pieceSize);
    if (!pieces)
        return whole();
    // Sized beforehand so that each piece writes its own slot without a lock. The slots and the
    // flag are captured by reference, so runInParts must not return before its parts are done.
    std::vector<QJsonArray> arrays(pieces->size());
    std::atomic<bool> failed{false};
    WorkerPool::runInParts(qsizetype(pieces->size()), 1, [&](qsizetype first, qsizetype last) {
        for (qsizetype k = first; k < last && !failed.load(std::memory_order_relaxed); ++k) {
            const auto [begin, end] = (*pieces)[size_t(k)];
            qsizetype at = begin;
            while (at < end && isJsonSpace(utf8.at(at)))
                ++at;
            // Wrapped in brackets, an empty piece would become "[]" and parse, so the stray comma
            // in "[1,]" would go unnoticed.
            if (at == end) { // an empty element ("[1,,2]"): the parser says what is wrong
                failed.store(true);
                return;
            }
            QByteArray piece;
            piece.reserve(end - begin + 2);
            piece.append('[').append(utf8.constData() + begin, end - begin).append(']');
            QJsonParseError pieceError;
            const QJsonDocument document = QJsonDocument::fromJson(piece, &pieceError);
            if (pieceError.error != QJsonParseError::NoError || !document.isArray()) {
                failed.store(true);
                return;
            }
            arrays[size_t(k)] = document.array();
        }
    });
    // Parsing the whole text again gives an error offset counted from its start, not from the
    // start of a piece.
    if (failed.load())
        return whole();
    // Joined by piece index, so the elements keep their order no matter which piece finished
    // first.
    QJsonArray all;
    for (const QJsonArray &array : arrays) {
        for (const QJsonValue &value : array)
            all.append(value);
    }
    if (error)
        *error = QJsonParseError{0, QJsonParseError::NoError};
    return QJsonDocument(all);
}

} // namespace platform::net
