#include "platform/net/RequestManager.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Locale.h"

#include <QHash>
#include <algorithm>
#include <climits>
#include <cmath>

namespace platform::net {

namespace {

// Accepts ASCII letters, digits and the punctuation an HTTP token may hold. Anything from 0x80 up
// is refused first, so the narrowing to char in the last test loses nothing.
bool isTokenCharacter(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= 0x80)
        return false;
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9'))
        return true;
    return QByteArrayView("!#$%&'*+-.^_`|~").contains(char(u));
}

bool isToken(const QString &text)
{
    // all_of is true for an empty range, so the empty string needs its own test.
    return !text.isEmpty() && std::all_of(text.cbegin(), text.cend(), isTokenCharacter);
}

// Header values may not break the header block: control characters other than tab are dropped.
QString headerSafeValue(const QString &value)
{
    QString out;
    out.reserve(value.size());
    for (QChar c : value) {
        const char16_t u = c.unicode();
        // Dropping CR and LF keeps a value on one header line: "a\r\nb: c" becomes "ab: c".
        // Characters above 0x7f stay and leave as UTF-8 in baseRequest.
        if ((u < 0x20 && u != '\t') || u == 0x7f)
            continue;
        out.append(c);
    }
    return out;
}

bool isPlainAscii(const QString &text)
{
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x80; });
}

bool encodesParametersInURI(const QString &method)
{
    // The test ignores case, so "get" puts its parameters into the URL just as "GET" does.
    const QString upper = method.toUpper();
    return upper == QLatin1String("GET") || upper == QLatin1String("HEAD") || upper == QLatin1String("DELETE");
}

// Takes the first name that is not empty, executable before bundle identifier, and likewise the
// short version before the build version.
QString defaultUserAgent()
{
    const Bundle &bundle = Bundle::main();
    QString name = bundle.executableName();
    if (name.isEmpty())
        name = bundle.bundleIdentifier();
    QString version = bundle.shortVersionString();
    if (version.isEmpty())
        version = bundle.buildVersion();
    return userAgentHeaderValue(name, version, Locale::operatingSystemVersionString());
}

} // namespace

std::optional<QUrl> urlWithString(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

bool isSameOrigin(const QUrl &a, const QUrl &b)
{
    const QString scheme = a.scheme().toLower();
    // URLs without a scheme match nothing, not even each other.
    if (scheme.isEmpty() || scheme != b.scheme().toLower())
        return false;
    if (a.host().compare(b.host(), Qt::CaseInsensitive) != 0)
        return false;
    // A missing port is filled in from the scheme, so an https URL without a port matches one with
    // port 443. For other schemes -1 stands for the missing port, so two URLs that both lack one
    // still match.
    const int defaultPort = scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : -1;
    return a.port(defaultPort) == b.port(defaultPort);
}

bool mayFollowRedirect(const QUrl &origin, const QUrl &current, const QUrl &target, RedirectScope scope)
{
    if (!target.isValid() || target.isRelative() || target.host().isEmpty())
        return false;
    if (scope == RedirectScope::SameOrigin)
        return isSameOrigin(origin, target);
    const QString scheme = target.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    return scheme == QLatin1String("http") && current.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0;
}

QString acceptLanguageHeaderValue(const QStringList &preferredLanguages)
{
    QStringList components;
    for (qsizetype i = 0; i < preferredLanguages.size(); ++i) {
        // Entry i gets 1 - i/10, printed with one significant digit: "en" and "de" give "en;q=1,
        // de;q=0.9".
        const float q = 1.0f - float(i) * 0.1f;
        components.append(
            QString::asprintf("%s;q=%0.1g", preferredLanguages.at(i).toUtf8().constData(), double(q)));
        // Tested after the append, so the entry with weight 0.5 (i = 5) is still written and is
        // the last one. An empty list gives an empty string.
        if (q <= 0.5f)
            break;
    }
    return components.join(QStringLiteral(", "));
}

QString asciiTransliteration(const QString &text)
{
    // Latin letters that carry no decomposition, and common punctuation, spelled in ASCII.
    static const QHash<char32_t, QString> spelled = {
        {U'ß', QStringLiteral("ss")}, {U'ẞ', QStringLiteral("SS")}, {U'Æ', QStringLiteral("AE")},
        {U'æ', QStringLiteral("ae")}, {U'Ø', QStringLiteral("O")},  {U'ø', QStringLiteral("o")},
        {U'Œ', QStringLiteral("OE")}, {U'œ', QStringLiteral("oe")}, {U'Đ', QStringLiteral("D")},
        {U'đ', QStringLiteral("d")},  {U'Ð', QStringLiteral("D")},  {U'ð', QStringLiteral("d")},
        {U'Ł', QStringLiteral("L")},  {U'ł', QStringLiteral("l")},  {U'Þ', QStringLiteral("TH")},
        {U'þ', QStringLiteral("th")}, {U'ı', QStringLiteral("i")},  {U'Ħ', QStringLiteral("H")},
        {U'ħ', QStringLiteral("h")},  {U'Ŋ', QStringLiteral("N")},  {U'ŋ', QStringLiteral("n")},
        {U'ĸ', QStringLiteral("q")},  {U'‘', QStringLiteral("'")},  {U'’', QStringLiteral("'")},
        {U'‚', QStringLiteral(",")},  {U'“', QStringLiteral("\"")}, {U'”', QStringLiteral("\"")},
        {U'„', QStringLiteral("\"")}, {U'–', QStringLiteral("-")},  {U'—', QStringLiteral("-")},
        {U'«', QStringLiteral("<<")}, {U'»', QStringLiteral(">>")}, {U'©', QStringLiteral("(C)")},
        {U'®', QStringLiteral("(R)")},
    };
    // Compatibility decomposition splits a letter from its marks: "é" becomes "e" and U+0301. The
    // "e" passes the ASCII test below; the mark is neither ASCII nor in the table and is dropped.
    const QString decomposed = text.normalized(QString::NormalizationForm_KD);
    QString out;
    out.reserve(decomposed.size());
    // Walks code points instead of UTF-16 units, so a character stored as two surrogates is looked
    // up once, as a whole.
    for (const char32_t c : decomposed.toUcs4()) {
        if (c < 0x80) {
            out.append(QChar(char16_t(c)));
        } else if (auto found = spelled.constFind(c); found != spelled.cend()) {
            out.append(*found);
        }
    }
    return out;
}

QString userAgentHeaderValue(const QString &executableName, const QString &version, const QString &osVersion)
{
    // The three-argument arg() replaces its markers in one pass, so a "%2" inside the executable
    // name is not taken for a marker.
    const QString userAgent = QStringLiteral("%1/%2 (Mac OS X %3)").arg(executableName, version, osVersion);
    return isPlainAscii(userAgent) ? userAgent : asciiTransliteration(userAgent);
}

// ---- RequestManager -----------------------------------------------------------------------------

std::shared_ptr<RequestManager> RequestManager::create(const QUrl &baseUrl)
{
    return std::shared_ptr<RequestManager>(new RequestManager(baseUrl));
}

std::shared_ptr<RequestManager> RequestManager::create(const QString &baseUrlText)
{
    return create(urlWithString(baseUrlText).value_or(QUrl()));
}

// m_baseUrl is const, so the trailing slash has to be added inside the initializer. It matters
// because QUrl::resolved() replaces whatever follows the last slash: "users" against "/v1" gives
// "/users", against "/v1/" it gives "/v1/users".
RequestManager::RequestManager(const QUrl &baseUrl)
    : m_baseUrl([&] {
          if (!baseUrl.isValid() || baseUrl.isEmpty())
              return QUrl();
          QUrl url = baseUrl;
          // The path is read encoded and set back as encoded text. The default mode of setPath
          // would turn the "%" of an escape such as "%2F" into "%25".
          const QString path = url.path(QUrl::FullyEncoded);
          if (!path.isEmpty() && !path.endsWith(QLatin1Char('/')))
              url.setPath(path + QLatin1Char('/'), QUrl::TolerantMode);
          return url;
      }()),
      m_session(detail::Session::create()), m_serializer(std::make_shared<JSONResponseSerializer>())
{
    // Both defaults go through setValue, so they are cleaned like later fields and can be replaced
    // or removed. Without any preferred language no field is stored.
    const QString acceptLanguage = acceptLanguageHeaderValue(Locale::preferredLanguages());
    if (!acceptLanguage.isEmpty())
        setValue(acceptLanguage, QStringLiteral("Accept-Language"));
    setValue(defaultUserAgent(), QStringLiteral("User-Agent"));
}

RequestManager::~RequestManager() = default;

void RequestManager::setValue(const QString &value, const QString &field)
{
    if (!isToken(field))
        return;
    // Cleaning needs no shared state, so it is done before the lock is taken.
    const QString safe = headerSafeValue(value);
    std::lock_guard lock(m_mutex);
    for (auto &entry : m_headers) {
        if (entry.first.compare(field, Qt::CaseInsensitive) == 0) {
            // The entry keeps its place and its first spelling: setting "user-agent" changes the
            // value under "User-Agent". This way the list holds at most one entry per name.
            entry.second = safe;
            return;
        }
    }
    m_headers.append({field, safe});
}

void RequestManager::removeValue(const QString &field)
{
    std::lock_guard lock(m_mutex);
    m_headers.removeIf([&](const QPair<QString, QString> &entry) {
        return entry.first.compare(field, Qt::CaseInsensitive) == 0;
    });
}

QString RequestManager::valueForHTTPHeaderField(const QString &field) const
{
    std::lock_guard lock(m_mutex);
    for (const auto &entry : m_headers) {
        if (entry.first.compare(field, Qt::CaseInsensitive) == 0)
            return entry.second;
    }
    return QString();
}

QList<QPair<QString, QString>> RequestManager::HTTPRequestHeaders() const
{
    // The copy is made under the lock, so the caller can walk it while other threads change the
    // fields.
    std::lock_guard lock(m_mutex);
    return m_headers;
}

void RequestManager::setAuthorizationHeaderField(const QString &username, const QString &password)
{
    // For "a" and "b" the text "a:b" is encoded as "YTpi". The output is pure ASCII, so fromLatin1
    // and the cleaning in setValue leave it unchanged. In Basic authentication the first colon
    // ends the user name, so a name cannot contain one.
    const QByteArray credentials = (username + QLatin1Char(':') + password).toUtf8().toBase64();
    setValue(QStringLiteral("Basic ") + QString::fromLatin1(credentials), QStringLiteral("Authorization"));
}

void RequestManager::clearAuthorizationHeader()
{
    removeValue(QStringLiteral("Authorization"));
}

void RequestManager::setResponseSerializer(std::shared_ptr<const ResponseSerializer> serializer)
{
    std::lock_guard lock(m_mutex);
    // Operations already made keep the reader they were given; the new one is used from the next
    // HTTPRequestOperation call on.
    m_serializer = std::move(serializer);
}

std::shared_ptr<const ResponseSerializer> RequestManager::responseSerializer() const
{
    std::lock_guard lock(m_mutex);
    return m_serializer;
}

void RequestManager::setTimeoutInterval(double seconds)
{
    std::lock_guard lock(m_mutex);
    // Zero, negative numbers and NaN all fail the > 0 test and restore the default.
    m_timeoutInterval = seconds > 0 ? seconds : DefaultTimeoutInterval;
}

double RequestManager::timeoutInterval() const
{
    std::lock_guard lock(m_mutex);
    return m_timeoutInterval;
}

void RequestManager::setDeadlineInterval(double seconds)
{
    std::lock_guard lock(m_mutex);
    // An infinite value is accepted here; baseRequest caps it when converting to milliseconds.
    m_deadlineInterval = seconds > 0 ? seconds : DefaultDeadlineInterval;
}

double RequestManager::deadlineInterval() const
{
    std::lock_guard lock(m_mutex);
    return m_deadlineInterval;
}

void RequestManager::setMaximumResponseSize(qint64 bytes)
{
    std::lock_guard lock(m_mutex);
    // Zero is a valid cap that admits only empty bodies, which is why the test is >= 0 here and >
    // 0 for the intervals.
    m_maximumResponseSize = bytes >= 0 ? bytes : DefaultMaximumResponseSize;
}

qint64 RequestManager::maximumResponseSize() const
{
    std::lock_guard lock(m_mutex);
    return m_maximumResponseSize;
}

// Empty text names the base URL itself, and bad text gives an invalid URL that baseRequest
// reports. With the base path "/v1/", "users" gives "/v1/users" and "/users" gives "/users", while
// an absolute URL replaces the base altogether.
QUrl RequestManager::URLForPath(const QString &urlString) const
{
    if (urlString.isEmpty())
        return m_baseUrl;
    const std::optional<QUrl> relative = urlWithString(urlString);
    if (!relative)
        return QUrl();
    if (m_baseUrl.isEmpty())
        return *relative;
    return m_baseUrl.resolved(*relative);
}

// Shared first step of both request builders. On failure it returns nothing and fills error if
// that pointer is not null. The method is checked before the URL, so a call with both wrong
// reports the method.
std::optional<Request> RequestManager::baseRequest(const QString &method, const QString &urlString, Error *error) const
{
    if (!isToken(method)) {
        if (error)
            *error = Error::urlError(URLError::BadURL, QStringLiteral("Invalid HTTP method \"%1\"").arg(method));
        return std::nullopt;
    }
    const QUrl url = URLForPath(urlString);
    // Empty text without a base URL ends here too, since URLForPath then returns an empty URL.
    if (!url.isValid() || url.isEmpty()) {
        if (error) {
            *error = Error::urlError(URLError::BadURL, QStringLiteral("bad URL"));
            error->userInfo.insert(QStringLiteral("NSErrorFailingURLStringKey"), urlString);
        }
        return std::nullopt;
    }
    Request request;
    // isToken admitted only ASCII, so toLatin1 loses nothing; the same holds for the header names,
    // which setValue checked.
    request.method = method.toLatin1();
    request.url = url;
    // One lock covers the headers and the three limits, so the request is a snapshot of one
    // moment. The mutex is not recursive: the getters lock it themselves and must not be called
    // from here on.
    std::lock_guard lock(m_mutex);
    // One extra place for the Content-Type that the callers may append.
    request.headers.reserve(m_headers.size() + 1);
    for (const auto &[name, value] : m_headers)
        request.headers.append({name.toLatin1(), value.toUtf8()});
    request.timeoutMilliseconds = int(std::lround(m_timeoutInterval * 1000.0));
    // Clamped before rounding, so a huge or infinite deadline becomes INT_MAX milliseconds, about
    // 24.8 days, and fits the int. 120.0 seconds gives 120000.
    request.deadlineMilliseconds = int(std::lround(std::min(m_deadlineInterval * 1000.0, double(INT_MAX))));
    request.maximumResponseSize = m_maximumResponseSize;
    return request;
}

std::optional<Request> RequestManager::requestWithMethod(const QString &method, const QString &urlString,
                                                         const QVariantMap &parameters, Error *error) const
{
    std::optional<Request> request = baseRequest(method, urlString, error);
    if (!request)
        return std::nullopt;
    const QString query = queryStringFromParameters(parameters);
    if (encodesParametersInURI(method)) {
        // An empty query leaves the URL as it was, without a bare "?" at its end.
        if (!query.isEmpty()) {
            QUrl url = request->url;
            // An existing "a=1" and a new "b=2" give "a=1&b=2". The old query is read in encoded
            // form, so an escaped "&" in it does not turn into a separator.
            url.setQuery(url.hasQuery() ? url.query(QUrl::FullyEncoded) + QLatin1Char('&') + query : query,
                         QUrl::StrictMode);
            request->url = url;
        }
    } else {
        // A Content-Type set on the manager wins, but the body stays form text whatever that type
        // says.
        if (!request->hasHeader(QByteArrayLiteral("Content-Type")))
            request->headers.append({QByteArrayLiteral("Content-Type"),
                                     QByteArrayLiteral("application/x-www-form-urlencoded")});
        request->body = query.toUtf8();
    }
    return request;
}

std::optional<Request> RequestManager::multipartFormRequestWithMethod(const QString &method, const QString &urlString,
                                                                      const QVariantMap &parameters,
                                                                      const ConstructingBody &constructingBody,
                                                                      Error *error) const
{
    std::optional<Request> request = baseRequest(method, urlString, error);
    if (!request)
        return std::nullopt;
    MultipartFormData form;
    // Parameters go in first, so they precede the parts the callback adds. The callback may be
    // null; it runs on the calling thread and must not keep the reference, because form is local.
    form.appendParameters(parameters);
    if (constructingBody)
        constructingBody(form);
    request->body = form.body();
    // The type has to name the boundary that separates the parts, so it must come from the same
    // form object as the body. A type copied from the manager is taken out first.
    request->headers.removeIf([](const QPair<QByteArray, QByteArray> &entry) {
        return entry.first.compare("Content-Type", Qt::CaseInsensitive) == 0;
    });
    request->headers.append({QByteArrayLiteral("Content-Type"), form.contentType()});
    return request;
}

std::shared_ptr<RequestOperation> RequestManager::HTTPRequestOperation(const Request &request, SuccessHandler success,
                                                                       FailureHandler failure)
{
    // The operation gets its own references to the session and the reader, so it does not depend
    // on the manager staying alive.
    return RequestOperation::create(m_session, request, responseSerializer(), std::move(success), std::move(failure));
}

void RequestManager::failAsynchronously(Error error, FailureHandler failure) const
{
    // Error and handler are moved into the closure, because the caller's locals are gone by the
    // time it runs.
    dispatch::asyncMain([error = std::move(error), failure = std::move(failure)] {
        if (failure)
            failure(error);
    });
}

std::shared_ptr<RequestOperation> RequestManager::operationWithMethod(const QString &method, const QString &urlString,
                                                                      const QVariantMap &parameters,
                                                                      SuccessHandler success, FailureHandler failure)
{
    Error error;
    std::optional<Request> request = requestWithMethod(method, urlString, parameters, &error);
    // requestWithMethod has filled error at this point. Only failure is passed on; success is
    // dropped uncalled.
    if (!request) {
        failAsynchronously(std::move(error), std::move(failure));
        return nullptr;
    }
    return HTTPRequestOperation(*request, std::move(success), std::move(failure));
}

std::shared_ptr<RequestOperation> RequestManager::POST(const QString &urlString, const QVariantMap &parameters,
                                                       SuccessHandler success, FailureHandler failure)
{
    auto operation = operationWithMethod(QStringLiteral("POST"), urlString, parameters, std::move(success),
                                         std::move(failure));
    // operation is null when the request could not be built; addOperation ignores null, so no test
    // is needed here.
    m_operationQueue.addOperation(operation);
    return operation;
}

std::shared_ptr<RequestOperation> RequestManager::POST(const QString &urlString, const QVariantMap &parameters,
                                                       const ConstructingBody &constructingBody,
                                                       SuccessHandler success, FailureHandler failure)
{
    Error error;
    std::optional<Request> request =
        multipartFormRequestWithMethod(QStringLiteral("POST"), urlString, parameters, constructingBody, &error);
    if (!request) {
        failAsynchronously(std::move(error), std::move(failure));
        return nullptr;
    }
    auto operation = HTTPRequestOperation(*request, std::move(success), std::move(failure));
    // The queue may start the operation before this method returns; its handlers are already in
    // place by then.
    m_operationQueue.addOperation(operation);
    return operation;
}

} // namespace platform::net
