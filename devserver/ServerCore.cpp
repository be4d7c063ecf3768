#include "ServerCore.h"

#include "BuildSettings.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMimeDatabase>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrl>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace devserver {

namespace {

// Oldest requests are dropped beyond this number, so a long run does not grow without bound; see
// record().
constexpr qsizetype kMaxRecordedRequests = 10000;
// The one product name that sign-in, session and settings accept; it is compared exactly,
// including case.
const QString kProduct = QStringLiteral("selfservice");

// Header names are case-insensitive in HTTP, so "X-Server-Token" is found as "x-server-token".
// With repeated headers the first one wins.
QByteArray headerOf(const QList<QPair<QByteArray, QByteArray>> &headers, const QByteArray &name)
{
    for (const auto &header : headers)
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    // A null array, so an absent header can be told from an empty one with isNull(), though both
    // are isEmpty().
    return {};
}

// Serialises an array as an array and anything else as an object. A plain string or number would
// come out as "{}", because toObject() gives an empty object for it; pass only arrays and objects.
Outgoing jsonReply(const QJsonValue &value, int status = 200)
{
    Outgoing out;
    out.status = status;
    out.contentType = "application/json";
    if (value.isArray())
        out.body = QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    else
        out.body = QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    return out;
}

// Every failure carries the same small JSON object: a text for people and a code for programs.
Outgoing errorReply(int status, const QString &message, const QString &text)
{
    // The status is in the body as well as in the reply line, so a client that sees only the JSON
    // still knows it. "message" holds the code for programs, "error" the text.
    return jsonReply(QJsonObject{{QStringLiteral("error"), text},
                                 {QStringLiteral("message"), message},
                                 {QStringLiteral("status"), status}},
                     status);
}

// Shared by the form endpoints, so that an absent field gives the same 400 everywhere. A field
// that is present but empty is not missing; the callers decide about that.
Outgoing missingField(const QString &name)
{
    return errorReply(400, QStringLiteral("MissingField"), QStringLiteral("The field \"%1\" is missing.").arg(name));
}

// Makes "//api///login" the same as "/api/login" before any prefix is compared, so a client that
// joins a base URL and a path with one slash too many still reaches its endpoint. An empty path
// becomes "/". It works on the percent-encoded path, so "%2F" is not a slash here.
QString collapseSlashes(const QString &path)
{
    QString out;
    out.reserve(path.size());
    for (QChar c : path) {
        if (c == u'/' && out.endsWith(u'/'))
            continue;
        out.append(c);
    }
    return out.isEmpty() ? QStringLiteral("/") : out;
}

QRegularExpression wildcard(const QString &pattern)
{
    QString regex;
    for (QChar c : pattern) {
        // Only these two characters are special. The others are escaped, so a "." in a pattern
        // matches just a dot and a "+" has no meaning of its own.
        if (c == u'*')
            regex += QStringLiteral(".*");
        else if (c == u'?')
            regex += u'.';
        else
            regex += QRegularExpression::escape(QString(c));
    }
    return QRegularExpression(QRegularExpression::anchoredPattern(regex), QRegularExpression::DotMatchesEverythingOption);
}

// A form-encoded text: pairs joined by "&", key and value joined by "=", "+" for a space, UTF-8 percent-encoding.
struct Form {
    // Kept as a list in the order sent, so repeated keys survive parsing; value() then takes the
    // first of them.
    QList<QPair<QString, QString>> pairs;

    // Returns no value for an absent key and an empty string for a key sent as "key=" or just
    // "key". Callers rely on that difference to report missing fields.
    std::optional<QString> value(const QString &key) const
    {
        for (const auto &pair : pairs)
            if (pair.first == key)
                return pair.second;
        return std::nullopt;
    }
};

// Gives 0 to 15 for a hex digit in either case and -1 for any other character; decodeComponent()
// uses the -1 as its test.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Percent-decoding that keeps a "%" without two hex digits as it stands.
std::optional<QString> decodeComponent(const QByteArray &raw, bool plusIsSpace)
{
    QByteArray bytes;
    bytes.reserve(raw.size());
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const char c = raw.at(i);
        // The bound makes sure both digits exist: in "%41" i is 0 and i + 2 is 2, below the size
        // 3, so it decodes to 4 * 16 + 1 = 65, "A". In "%4" the test fails and the "%" is copied
        // as it stands.
        if (c == '%' && i + 2 < raw.size() && hexValue(raw.at(i + 1)) >= 0 && hexValue(raw.at(i + 2)) >= 0) {
            bytes.append(char(hexValue(raw.at(i + 1)) * 16 + hexValue(raw.at(i + 2))));
            // Skips the two digits; the loop itself steps over the "%". The decoded byte is not
            // looked at again, so "%2541" gives "%41" and not "A".
            i += 2;
        } else {
            bytes.append(plusIsSpace && c == '+' ? ' ' : c);
        }
    }
    // UTF-8 is decoded only after all bytes are together, because one character can be spread over
    // several escapes: "%C3%A9" is a single "é". Bytes that are not valid UTF-8 give no value
    // instead of replacement characters.
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// Splits on "&" and "=" before decoding, so an escaped "%26" or "%3D" stays part of its key or
// value. plusIsSpace is true for form bodies and false for the query of a location report, where a
// "+" stays a plus.
std::optional<Form> parseFormText(const QByteArray &text, bool plusIsSpace)
{
    Form form;
    for (const QByteArray &part : text.split('&')) {
        if (part.isEmpty())
            continue;
        // Only the first "=" separates: "a=1=2" gives the key "a" and the value "1=2". A part
        // without "=" becomes a key with an empty value.
        const qsizetype eq = part.indexOf('=');
        const auto key = decodeComponent(eq < 0 ? part : part.left(eq), plusIsSpace);
        const auto value = decodeComponent(eq < 0 ? QByteArray() : part.mid(eq + 1), plusIsSpace);
        // One undecodable part rejects the whole text, so callers never work with half a form.
        if (!key || !value)
            return std::nullopt;
        form.pairs.append({*key, *value});
    }
    return form;
}

// Returns the parsed form, or no value with *error filled in, which the caller sends as it is.
// *error is left alone on success.
std::optional<Form> parseFormBody(const Incoming &in, Outgoing *error)
{
    // An empty body passes whatever its content type is, since there is nothing to decode. The
    // caller then finds its required fields missing and answers 400 rather than 415.
    if (in.body.isEmpty())
        return Form{};
    // Parameters after ";" are cut off and case is ignored, so "Application/X-WWW-Form-Urlencoded;
    // charset=utf-8" is accepted.
    const QByteArray type = in.header("content-type").split(';').first().trimmed().toLower();
    if (type != "application/x-www-form-urlencoded") {
        *error = errorReply(415, QStringLiteral("UnsupportedContentType"),
                            QStringLiteral("The body must be form-encoded (application/x-www-form-urlencoded)."));
        return std::nullopt;
    }
    auto form = parseFormText(in.body, true);
    if (!form)
        *error = errorReply(400, QStringLiteral("MalformedBody"), QStringLiteral("The form body is not valid UTF-8."));
    return form;
}

// Replaces the values of "password" and "token" in form-encoded text before it is shown.
// "email=a&password=b" becomes "email=a&password=***". The key must stand at the start or right
// after "&", so a key such as "mytoken" keeps its value.
QString masked(const QString &formText)
{
    static const QRegularExpression secret(QStringLiteral("(^|&)(password|token)=[^&]*"));
    QString out = formText;
    // The first group puts back the "&" (or nothing at the start) and the second the key, so the
    // other pairs keep their places.
    out.replace(secret, QStringLiteral("\\1\\2=***"));
    return out;
}

// The form in which the administration endpoint lists a recorded request. Credentials are masked
// here, at output; the RecordedRequest itself keeps them, so requests() still hands out the full
// values.
QJsonObject requestJson(const RecordedRequest &r)
{
    QJsonObject headers;
    for (const auto &header : r.headers) {
        const QString name = QString::fromLatin1(header.first).toLower();
        const bool secret = name == QStringLiteral("authorization") || name == QStringLiteral("x-server-token");
        // Names are lower-cased and go into a JSON object, so of several headers with the same
        // name only the last one is listed.
        headers.insert(name, secret ? QStringLiteral("***") : QString::fromUtf8(header.second));
    }
    return QJsonObject{{QStringLiteral("method"), QString::fromLatin1(r.method)},
                       {QStringLiteral("path"), r.path},
                       {QStringLiteral("query"), masked(r.query)},
                       {QStringLiteral("headers"), headers},
                       {QStringLiteral("body"), masked(QString::fromUtf8(r.body))},
                       {QStringLiteral("status"), r.status},
                       {QStringLiteral("receivedAt"), r.receivedAt.toString(Qt::ISODateWithMs)}};
}

} // namespace

QByteArray Incoming::header(const QByteArray &name) const
{
    return headerOf(headers, name);
}

// Takes over the data and builds the file index. Files added to the folder later are not served
// until a new object is built, but the content is read afresh for each request.
ServerCore::ServerCore(DemoData data, QString filesDir)
    : m_data(std::move(data))
{
    // The served files are indexed once: a request names an entry of this index, never a path to open.
    auto index = [this](const QString &root) {
        // An empty root is skipped explicitly, because loadData() allows data without a files
        // folder of its own.
        if (root.isEmpty() || !QFileInfo(root).isDir())
            return;
        QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QString relative = QDir(root).relativeFilePath(path);
            // The first root to supply a relative name keeps it. As filesDir is indexed before the
            // built-in files, a data file can replace a built-in file by giving its own the same
            // relative path.
            if (!relative.startsWith(QStringLiteral("..")) && !m_files.contains(relative))
                m_files.insert(relative, path);
        }
    };
    index(filesDir);
    index(QStringLiteral(":/devserver/files"));
}

// The origin is set from outside because the port may be picked only when listening starts. link()
// puts it in front of the names of served files.
void ServerCore::setOrigin(const QString &origin)
{
    std::lock_guard lock(m_mutex);
    m_origin = origin;
}

// The entry point for each request. The clock is read once, so all items in one reply are judged
// at the same moment and an item cannot change state halfway through a list.
Outgoing ServerCore::handle(const Incoming &in)
{
    std::lock_guard lock(m_mutex);
    const Clock::time_point now = Clock::now();
    const QString path = collapseSlashes(in.path);
    // Administration comes before the faults and returns before record(). A fault on "*" therefore
    // cannot block the request that clears it, and administration requests neither use up a
    // fault's count nor show in the request log.
    if (path == QStringLiteral("/_admin") || path.startsWith(QStringLiteral("/_admin/")))
        return admin(in, path);

    const QString api = DevServer::apiBasePath();
    // Gives the text that fault patterns are written for: "/api/selfservice/devices" becomes
    // "selfservice/devices", and "/files/a.png" becomes "files/a.png". It is still
    // percent-encoded.
    const QString relative = path.startsWith(api) ? path.mid(api.size()) : path.mid(1);
    Outgoing out;
    Fault fault;
    if (takeFault(in.method, relative, &fault)) {
        // The order sets the priority: a drop wins over a body, and a body over a bare status. In
        // these three cases route() is not called, so a command or sign-in hit by such a fault
        // leaves no state, command record or token behind.
        if (fault.drop) {
            out.drop = true;
        } else if (fault.body) {
            out.status = fault.status > 0 ? fault.status : 200;
            out.contentType = fault.contentType.isEmpty() ? QByteArray("application/json") : fault.contentType;
            out.body = *fault.body;
            if (!fault.contentEncoding.isEmpty())
                out.headers.append({QByteArray("Content-Encoding"), fault.contentEncoding});
        } else if (fault.status > 0) {
            out = errorReply(fault.status, QStringLiteral("InjectedFault"),
                             QStringLiteral("This status was switched on for the path."));
        } else {
            // A fault with only a delay still does the normal work.
            out = route(in, path, now);
        }
        // The delay is only noted in the reply for the caller to carry out. Sleeping here would
        // hold the mutex and stall every other request.
        out.delayMs = fault.delayMs;
    } else {
        out = route(in, path, now);
    }
    // Set after routing, so it also covers error and fault replies. The body stays in the reply
    // object; only the flag says not to send it.
    if (in.method == "HEAD")
        out.omitBody = true;
    record(in, out);
    return out;
}

// Chooses between the API and the served files by prefix. The API path is handed on without its
// base, the file path without the 7 characters of "/files/".
Outgoing ServerCore::route(const Incoming &in, const QString &path, Clock::time_point now)
{
    const QString api = DevServer::apiBasePath();
    if (path.startsWith(api))
        return this->api(in, path.mid(api.size()), now);
    if (path.startsWith(QStringLiteral("/files/")))
        return file(in, path.mid(7));
    return errorReply(404, QStringLiteral("UnknownEndpoint"), QStringLiteral("Nothing is served at this path."));
}

// Checks in a fixed order: account credentials, protocol version, path, route, then the user's
// token. An unknown endpoint called with wrong credentials therefore gives 401, not 404.
Outgoing ServerCore::api(const Incoming &in, const QString &relative, Clock::time_point now)
{
    // The account credentials of the build settings, compared in constant time.
    const QByteArray expected = "Basic " + (QByteArray(buildsettings::apiCompanyId) + ':' + buildsettings::apiKey).toBase64();
    // The header must equal "Basic " plus the Base64 text of "id:key" exactly, apart from white
    // space around it.
    const QByteArray authorization = in.header("authorization").trimmed();
    if (authorization.isEmpty() || !constantTimeEquals(authorization, expected))
        return errorReply(401, QStringLiteral("InvalidApiCredentials"), QStringLiteral("The API credentials are missing or wrong."));
    if (in.header("x-server-protocol-version").trimmed() != "3")
        return errorReply(401, QStringLiteral("UnsupportedProtocolVersion"),
                          QStringLiteral("The header X-Server-protocol-version must be 3."));

    // The path is split before it is decoded, so an escaped slash stays inside its segment:
    // "profile/a%2Fb" has two segments, the second being "a/b". "+" is not a space in a path.
    QStringList segments;
    for (const QString &segment : relative.split(u'/')) {
        const auto decoded = decodeComponent(segment.toUtf8(), false);
        if (!decoded)
            return errorReply(400, QStringLiteral("MalformedPath"), QStringLiteral("The path is not valid UTF-8."));
        segments.append(*decoded);
    }

    enum class Route { Companies, Login, Session, Settings, Devices, Apps, Documents, Wallpapers, CatalogCommand,
                       Profiles, ProfileCommand, Report };
    enum class Auth { None, Header, Query };
    struct Rule {
        const char *method;
        QStringList pattern; // "*" takes any one segment
        Route route;
        Auth auth;
    };
    // The number of segments must match too, which keeps similar patterns apart:
    // "selfservice/catalog/X/apps" has four and a catalog command five. The list is static, so the
    // pointer taken into it below stays valid.
    static const QList<Rule> rules = {
        {"POST", {"login", "companies"}, Route::Companies, Auth::None},
        {"POST", {"login"}, Route::Login, Auth::None},
        {"GET", {"login", "session", "*"}, Route::Session, Auth::Header},
        {"GET", {"login", "settings", "*"}, Route::Settings, Auth::Header},
        {"GET", {"selfservice", "devices"}, Route::Devices, Auth::Header},
        {"GET", {"selfservice", "catalog", "*", "apps"}, Route::Apps, Auth::Header},
        {"GET", {"selfservice", "catalog", "*", "documents"}, Route::Documents, Auth::Header},
        {"GET", {"selfservice", "catalog", "*", "wallpapers"}, Route::Wallpapers, Auth::Header},
        {"POST", {"selfservice", "catalog", "*", "*", "*"}, Route::CatalogCommand, Auth::Header},
        {"GET", {"selfservice", "profile", "*"}, Route::Profiles, Auth::Header},
        {"POST", {"selfservice", "profile", "*", "*", "*"}, Route::ProfileCommand, Auth::Header},
        {"POST", {"selfservice", "strayhold", "report"}, Route::Report, Auth::Query},
    };

    const Rule *found = nullptr;
    QStringList args;
    QByteArrayList allowed;
    for (const Rule &rule : rules) {
        if (rule.pattern.size() != segments.size())
            continue;
        QStringList captured;
        bool matches = true;
        for (qsizetype i = 0; i < segments.size() && matches; ++i) {
            if (rule.pattern.at(i) == QStringLiteral("*")) {
                // A wildcard does not take an empty segment, so "login/session/" with nothing
                // after the slash is an unknown endpoint. The captured texts keep their order:
                // "selfservice/catalog/X/install/7" gives "X", "install", "7".
                matches = !segments.at(i).isEmpty();
                captured.append(segments.at(i));
            } else {
                matches = rule.pattern.at(i) == segments.at(i);
            }
        }
        if (!matches)
            continue;
        // Collected for each rule whose path matches, whatever its method. The search goes on
        // after a hit, but the first rule that also fits the method is kept.
        allowed.append(rule.method);
        if (!found && in.method == rule.method) {
            found = &rule;
            args = captured;
        }
    }
    // No method collected means that the path is unknown (404). Otherwise the path exists for
    // other methods, which a 405 has to name in "Allow".
    if (!found) {
        if (allowed.isEmpty())
            return errorReply(404, QStringLiteral("UnknownEndpoint"), QStringLiteral("There is no such endpoint."));
        Outgoing out = errorReply(405, QStringLiteral("MethodNotAllowed"),
                                  QStringLiteral("This endpoint does not take %1.").arg(QString::fromLatin1(in.method)));
        // std::unique removes only neighbouring duplicates, so the list is sorted first.
        std::sort(allowed.begin(), allowed.end());
        allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
        out.headers.append(qMakePair(QByteArray("Allow"), allowed.join(", ")));
        return out;
    }

    // Location reports identify a device by a token in the query and have no signed-in user, so
    // they leave before the account token is looked up.
    if (found->auth == Auth::Query)
        return strayholdReport(in);
    if (found->auth == Auth::None)
        return found->route == Route::Companies ? companies(in) : login(in);

    // m_tokens maps a token to a user id, and the user is then looked up in the data. An absent
    // header gives an empty string, which ends in the same 401 as an unknown token.
    const QString token = QString::fromUtf8(in.header("x-server-token"));
    const auto tokenIt = m_tokens.constFind(token);
    const User *user = tokenIt == m_tokens.constEnd() ? nullptr : m_data.user(tokenIt.value());
    if (!user)
        return errorReply(401, QStringLiteral("InvalidToken"), QStringLiteral("The account token is missing or not valid."));

    switch (found->route) {
    case Route::Session:
        return session(*user, args.at(0));
    case Route::Settings:
        return settings(*user, args.at(0));
    case Route::Devices:
        return devices(*user);
    case Route::Apps:
        return catalogList(*user, args.at(0), Kind::App, now);
    case Route::Documents:
        return catalogList(*user, args.at(0), Kind::Document, now);
    case Route::Profiles:
        return catalogList(*user, args.at(0), Kind::Profile, now);
    case Route::Wallpapers:
        return wallpapers(*user, args.at(0));
    case Route::CatalogCommand:
        return command(*user, args, false, now);
    case Route::ProfileCommand:
        return command(*user, args, true, now);
    // Companies, Login and Report were answered above and do not get here. A new route with
    // Auth::Header that has no case ends in the 500 below.
    default:
        break;
    }
    return errorReply(500, QStringLiteral("InternalError"), QStringLiteral("Unhandled route."));
}

// Finds schools by a part of their name, without regard to case. It needs the API credentials but
// no user, as it is used before sign-in.
Outgoing ServerCore::companies(const Incoming &in)
{
    Outgoing error;
    const auto form = parseFormBody(in, &error);
    if (!form)
        return error;
    const auto filter = form->value(QStringLiteral("filter"));
    if (!filter)
        return missingField(QStringLiteral("filter"));
    const QString needle = filter->trimmed();
    QJsonArray result;
    // Each name contains the empty text, so without this test a blank filter would list all
    // schools. It gives an empty result instead.
    if (!needle.isEmpty()) {
        for (const School &school : m_data.schools)
            if (school.wire.value(QStringLiteral("name")).toString().contains(needle, Qt::CaseInsensitive))
                result.append(school.wire);
    }
    return jsonReply(QJsonObject{{QStringLiteral("result"), result}});
}

// Exchanges an email and password for an account token. An unknown user, a wrong password and a
// wrong school all get the same 401, so the reply does not tell which one it was.
Outgoing ServerCore::login(const Incoming &in)
{
    Outgoing error;
    const auto form = parseFormBody(in, &error);
    if (!form)
        return error;
    // All three fields are checked first, which is what allows the value() results below to be
    // dereferenced without another test.
    for (const char *name : {"product", "email", "password"}) {
        if (!form->value(QString::fromLatin1(name)))
            return missingField(QString::fromLatin1(name));
    }
    if (*form->value(QStringLiteral("product")) != kProduct)
        return errorReply(400, QStringLiteral("UnknownProduct"), QStringLiteral("The product is not known here."));

    // Optional: without it the user may belong to any school. When it is sent it must be a number
    // and equal the user's school.
    std::optional<qint64> companyId;
    if (const auto text = form->value(QStringLiteral("companyId"))) {
        bool ok = false;
        companyId = text->toLongLong(&ok);
        if (!ok)
            return errorReply(400, QStringLiteral("InvalidField"), QStringLiteral("\"companyId\" must be a decimal number."));
    }

    const User *user = m_data.userByEmail(*form->value(QStringLiteral("email")));
    // The password is checked even for an unknown user, so that both take the same time.
    static const PasswordRecord dummy = PasswordRecord::make(QStringLiteral("no user has this password"), 10000);
    const bool passwordOk = (user ? user->password : dummy).matches(*form->value(QStringLiteral("password")));
    if (!user || !passwordOk || (companyId && *companyId != user->school))
        return errorReply(401, QStringLiteral("InvalidCredentials"), QStringLiteral("The user name or password is wrong."));

    // Ids are written as JSON numbers through double, which holds whole numbers exactly up to
    // 2^53.
    QJsonObject reply{{QStringLiteral("authenticatedAs"), renderUser(*user)},
                      {QStringLiteral("token"), newToken()},
                      {QStringLiteral("teacherToken"), QString()},
                      {QStringLiteral("company"), double(user->school)}};
    // From here on api() accepts the token for this user. Signing in again adds another token and
    // leaves earlier ones valid.
    m_tokens.insert(reply.value(QStringLiteral("token")).toString(), user->id);
    // The teacher token is a second random value that is not entered in m_tokens, so api() does
    // not take it as an account token. Other roles get an empty string, so the key is present for
    // everyone.
    if (user->role == QStringLiteral("teacher"))
        reply.insert(QStringLiteral("teacherToken"), newToken());
    return jsonReply(reply);
}

// Describes the signed-in user with settings, roles and devices in one reply. The last path
// segment must be the known product, otherwise the answer is 404.
Outgoing ServerCore::session(const User &user, const QString &product)
{
    if (product != kProduct)
        return errorReply(404, QStringLiteral("UnknownProduct"), QStringLiteral("The product is not known here."));
    QJsonArray owned;
    const Device *primary = nullptr;
    for (const Device &device : m_data.devices) {
        if (!device.owners.contains(user.id))
            continue;
        owned.append(renderDevice(device));
        // The first owned device marked as primary for this user wins. Devices are not copied: the
        // pointer refers into m_data, which does not change.
        if (device.primaryFor.contains(user.id) && !primary)
            primary = &device;
    }
    // With no device marked, the first owned one in data order stands in. A user without devices
    // gets JSON null for "UDID" and "primaryDevice" and an empty "ownedDevices" list.
    if (!primary) {
        for (const Device &device : m_data.devices)
            if (device.owners.contains(user.id)) {
                primary = &device;
                break;
            }
    }
    // A user whose school is not in the data falls back to the default settings; settings() does
    // the same.
    const School *school = m_data.school(user.school);
    return jsonReply(QJsonObject{
        {QStringLiteral("settings"), school ? school->settings : m_data.defaultSettings},
        {QStringLiteral("isTeacher"), user.role == QStringLiteral("teacher")},
        {QStringLiteral("isParent"), user.role == QStringLiteral("parent")},
        {QStringLiteral("UDID"), primary ? QJsonValue(primary->udid) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("primaryDevice"), primary ? QJsonValue(renderDevice(*primary)) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("ownedDevices"), owned},
        {QStringLiteral("company"), double(user.school)}});
}

Outgoing ServerCore::settings(const User &user, const QString &product)
{
    if (product != kProduct)
        return errorReply(404, QStringLiteral("UnknownProduct"), QStringLiteral("The product is not known here."));
    const School *school = m_data.school(user.school);
    return jsonReply(school ? school->settings : m_data.defaultSettings);
}

Outgoing ServerCore::devices(const User &user)
{
    QJsonArray list;
    for (const Device &device : m_data.devices)
        if (device.owners.contains(user.id))
            list.append(renderDevice(device));
    return jsonReply(list);
}

// Returns null both for an unknown device and for one that belongs to somebody else. Callers
// answer 404 in either case, so a user cannot find out which other devices exist.
const Device *ServerCore::ownedDevice(const User &user, const QString &udid) const
{
    const Device *device = m_data.device(udid);
    return device && device->owners.contains(user.id) ? device : nullptr;
}

// Lists the items of one kind for one device. Fetching is not free of effects: it settles finished
// commands through renderItem() and counts down the switches set by setBusyForFetches().
Outgoing ServerCore::catalogList(const User &user, const QString &udid, Kind kind, Clock::time_point now)
{
    if (!ownedDevice(user, udid))
        return errorReply(404, QStringLiteral("UnknownDevice"), QStringLiteral("This device is not one of the user's."));
    const QList<CatalogItem> &items = kind == Kind::App ? m_data.apps : kind == Kind::Profile ? m_data.profiles : m_data.documents;
    QJsonArray list;
    for (const CatalogItem &item : items) {
        QJsonObject wire = renderItem(udid, kind, item, now);
        // The switch is keyed by kind and item only, not by device, so fetches for different
        // devices and users use up the same count.
        const auto busy = m_busyFetches.find({int(kind), item.id});
        if (busy != m_busyFetches.end()) {
            // Copied out because the entry is erased below, after which the iterator must not be
            // used.
            const int finalStatus = busy->second.finalStatus;
            if (busy->second.left > 0) {
                // Overwrites what renderItem() put in, using the same key per kind. Status 4
                // stands for installing and 5 for removing, as in command().
                wire.insert(kind == Kind::Profile ? QStringLiteral("busy") : QStringLiteral("isBusy"), true);
                wire.insert(QStringLiteral("status"), finalStatus == 2 ? 4 : 5);
                // With a count of 2 and a final status of 2, the first two fetches show status 4
                // and the third shows 2. The second fetch erases the switch and stores the final
                // status, but its own reply still says busy, as wire was filled before.
                if (--busy->second.left == 0) {
                    // From the next fetch on the item shows where it ended, for every device.
                    m_busyFetches.erase(busy);
                    for (auto &[key, state] : m_state) {
                        if (std::get<1>(key) == int(kind) && std::get<2>(key) == item.id) {
                            state.status = finalStatus;
                            // Also ends a timed command on the item, which would otherwise replace
                            // the status set here when its time ran out.
                            state.busyStatus = 0;
                        }
                    }
                    stateOf(udid, kind, item, now).status = finalStatus;
                }
            }
        }
        list.append(wire);
    }
    return jsonReply(list);
}

// Wallpapers are the same for all devices; the device in the path is only checked for ownership.
Outgoing ServerCore::wallpapers(const User &user, const QString &udid)
{
    if (!ownedDevice(user, udid))
        return errorReply(404, QStringLiteral("UnknownDevice"), QStringLiteral("This device is not one of the user's."));
    QJsonArray list;
    // Iterates by value, because the link is rewritten in the copy while the stored data stays
    // relative.
    for (QJsonObject wallpaper : m_data.wallpapers) {
        if (wallpaper.contains(QStringLiteral("url")))
            wallpaper.insert(QStringLiteral("url"), link(wallpaper.value(QStringLiteral("url"))));
        list.append(wallpaper);
    }
    return jsonReply(list);
}

// Starts an install or remove. args holds the device, the action and the item id, as captured by
// both command patterns; profile tells which of the two endpoints was called. The checks run in
// that order and nothing changes until all have passed.
Outgoing ServerCore::command(const User &user, const QStringList &args, bool profile, Clock::time_point now)
{
    const QString &udid = args.at(0);
    const QString &action = args.at(1);
    if (!ownedDevice(user, udid))
        return errorReply(404, QStringLiteral("UnknownDevice"), QStringLiteral("This device is not one of the user's."));
    if (action != QStringLiteral("install") && action != QStringLiteral("remove"))
        return errorReply(400, QStringLiteral("UnknownAction"), QStringLiteral("The action must be install or remove."));
    bool ok = false;
    const qint64 id = args.at(2).toLongLong(&ok);
    if (!ok)
        return errorReply(400, QStringLiteral("InvalidItemId"), QStringLiteral("The item id must be a decimal number."));

    const CatalogItem *item = nullptr;
    Kind kind = Kind::Profile;
    // Takes the first item with the id and ignores later ones, so when an app and a document share
    // an id the app is meant, because apps are searched first.
    auto find = [&](const QList<CatalogItem> &items, Kind k) {
        for (const CatalogItem &candidate : items)
            if (candidate.id == id && !item) {
                item = &candidate;
                kind = k;
            }
    };
    if (profile) {
        find(m_data.profiles, Kind::Profile);
    } else {
        find(m_data.apps, Kind::App);
        find(m_data.documents, Kind::Document);
    }
    if (!item)
        return errorReply(404, QStringLiteral("UnknownItem"), QStringLiteral("There is no such item in the catalog."));

    // stateOf() first settles a command whose time has passed, so the busy test below refuses only
    // commands that are still running.
    ItemState &state = stateOf(udid, kind, *item, now);
    if (state.busyStatus)
        return errorReply(409, QStringLiteral("ItemBusy"), QStringLiteral("A command for this item is still running."));
    const bool install = action == QStringLiteral("install");
    // The item shows the busy status until the time is reached and the final one afterwards. With
    // a duration of 5 s, an install shows 4 when fetched after 3 s and 2 when fetched after 5 s. A
    // duration of 0 settles it at the next lookup.
    state.busyStatus = install ? 4 : 5;
    state.finalStatus = install ? 2 : 3;
    state.until = now + m_busyDuration;

    CommandRecord record;
    record.kind = kind == Kind::App ? QStringLiteral("app") : kind == Kind::Profile ? QStringLiteral("profile") : QStringLiteral("document");
    record.action = action;
    record.deviceUdid = udid;
    record.itemId = id;
    record.userId = user.id;
    record.commandUuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    record.receivedAt = QDateTime::currentDateTimeUtc();
    m_commands.append(record);
    // The reply carries the same UUID as the command record, so a test can match the two.
    return jsonReply(QJsonObject{{QStringLiteral("UUID"), record.commandUuid}, {QStringLiteral("status"), state.busyStatus}});
}

// Takes a location from a device. The token is checked before the body is looked at, so a bad
// token gives 401 even when the form is wrong as well.
Outgoing ServerCore::strayholdReport(const Incoming &in)
{
    const auto query = parseFormText(in.query.toUtf8(), false);
    const auto token = query ? query->value(QStringLiteral("token")) : std::nullopt;
    const Device *device = token ? m_data.deviceByStrayholdToken(*token) : nullptr;
    if (!device)
        return errorReply(401, QStringLiteral("InvalidToken"), QStringLiteral("The Strayhold token is missing or not valid."));

    Outgoing error;
    const auto form = parseFormBody(in, &error);
    if (!form)
        return error;
    // Filled step by step but appended only at the end, so a valid latitude with a bad longitude
    // leaves no half report in the log.
    LocationReport report;
    for (const char *name : {"latitude", "longitude"}) {
        const auto text = form->value(QString::fromLatin1(name));
        if (!text)
            return missingField(QString::fromLatin1(name));
        bool ok = false;
        const double value = text->toDouble(&ok);
        const double limit = qstrcmp(name, "latitude") == 0 ? 90.0 : 180.0;
        if (!ok || !std::isfinite(value) || std::fabs(value) > limit)
            return errorReply(400, QStringLiteral("InvalidField"),
                              QStringLiteral("\"%1\" must be a number from -%2 to %2.").arg(QString::fromLatin1(name)).arg(limit));
        if (qstrcmp(name, "latitude") == 0) {
            report.latitude = value;
            // The text is kept beside the number, so a test can check how the client wrote it,
            // such as the number of decimals.
            report.latitudeText = *text;
        } else {
            report.longitude = value;
            report.longitudeText = *text;
        }
    }
    report.token = *token;
    report.deviceUdid = device->udid;
    report.receivedAt = QDateTime::currentDateTimeUtc();
    m_reports.append(report);
    return jsonReply(QJsonObject{{QStringLiteral("result"), QStringLiteral("recorded")}});
}

// Serves a file from the index. The decoded name is only a key, so "../x" is simply not found and
// no path is put together from the request.
Outgoing ServerCore::file(const Incoming &in, const QString &relative)
{
    if (in.method != "GET" && in.method != "HEAD") {
        Outgoing out = errorReply(405, QStringLiteral("MethodNotAllowed"), QStringLiteral("Files are only read."));
        out.headers.append(qMakePair(QByteArray("Allow"), QByteArray("GET, HEAD")));
        return out;
    }
    const auto decoded = decodeComponent(relative.toUtf8(), false);
    const auto it = decoded ? m_files.constFind(*decoded) : m_files.constEnd();
    if (it == m_files.constEnd())
        return errorReply(404, QStringLiteral("UnknownFile"), QStringLiteral("There is no such file."));
    QFile source(it.value());
    if (!source.open(QIODevice::ReadOnly))
        return errorReply(500, QStringLiteral("FileUnreadable"), QStringLiteral("The file cannot be read."));
    Outgoing out;
    out.body = source.readAll();
    // The type comes from the file name alone, without reading the content. Building the database
    // once avoids doing it again for each file.
    static const QMimeDatabase mimes;
    out.contentType = mimes.mimeTypeForFile(it.key(), QMimeDatabase::MatchExtension).name().toLatin1();
    return out;
}

// Lets a test read and clear the logs and switch faults and timing over HTTP. It asks for no
// credentials. handle() already holds the mutex, so the members are used directly here and not
// through the public accessors.
Outgoing ServerCore::admin(const Incoming &in, const QString &path)
{
    // For "/_admin" without a trailing slash this is empty, matches none of the names below and
    // ends in the 404.
    const QString what = path.mid(QStringLiteral("/_admin/").size());
    const QByteArray &method = in.method;
    // Returns a reply only on failure, so a caller sends it when there is one and goes on with
    // *out when there is none.
    auto parseJson = [&](QJsonValue *out) -> std::optional<Outgoing> {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(in.body, &error);
        if (error.error != QJsonParseError::NoError || document.isNull())
            return errorReply(400, QStringLiteral("InvalidJson"), QStringLiteral("The body is not JSON: %1.").arg(error.errorString()));
        *out = document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
        return std::nullopt;
    };
    auto wrongMethod = [&](const QByteArray &allow) {
        Outgoing out = errorReply(405, QStringLiteral("MethodNotAllowed"), QStringLiteral("Wrong method for this endpoint."));
        out.headers.append(qMakePair(QByteArray("Allow"), QByteArray(allow)));
        return out;
    };

    // DELETE answers with the number of entries removed, counted before clearing. The commands,
    // requests and faults endpoints do the same.
    if (what == QStringLiteral("reports")) {
        if (method == "DELETE") {
            const qsizetype n = m_reports.size();
            m_reports.clear();
            return jsonReply(QJsonObject{{QStringLiteral("cleared"), double(n)}});
        }
        if (method != "GET")
            return wrongMethod("GET, DELETE");
        QJsonArray list;
        // The list names the device but leaves out the token, which is the credential for sending
        // reports. as_const keeps the loop from detaching the shared list.
        for (const LocationReport &r : std::as_const(m_reports))
            list.append(QJsonObject{{QStringLiteral("deviceUdid"), r.deviceUdid},
                                    {QStringLiteral("latitude"), r.latitude},
                                    {QStringLiteral("longitude"), r.longitude},
                                    {QStringLiteral("latitudeText"), r.latitudeText},
                                    {QStringLiteral("longitudeText"), r.longitudeText},
                                    {QStringLiteral("receivedAt"), r.receivedAt.toString(Qt::ISODateWithMs)}});
        return jsonReply(list);
    }
    if (what == QStringLiteral("commands")) {
        if (method == "DELETE") {
            const qsizetype n = m_commands.size();
            m_commands.clear();
            return jsonReply(QJsonObject{{QStringLiteral("cleared"), double(n)}});
        }
        if (method != "GET")
            return wrongMethod("GET, DELETE");
        QJsonArray list;
        for (const CommandRecord &c : std::as_const(m_commands))
            list.append(QJsonObject{{QStringLiteral("kind"), c.kind},
                                    {QStringLiteral("action"), c.action},
                                    {QStringLiteral("deviceUdid"), c.deviceUdid},
                                    {QStringLiteral("itemId"), double(c.itemId)},
                                    {QStringLiteral("userId"), double(c.userId)},
                                    {QStringLiteral("UUID"), c.commandUuid},
                                    {QStringLiteral("receivedAt"), c.receivedAt.toString(Qt::ISODateWithMs)}});
        return jsonReply(list);
    }
    if (what == QStringLiteral("requests")) {
        if (method == "DELETE") {
            const qsizetype n = qsizetype(m_requests.size());
            m_requests.clear();
            return jsonReply(QJsonObject{{QStringLiteral("cleared"), double(n)}});
        }
        if (method != "GET")
            return wrongMethod("GET, DELETE");
        QJsonArray list;
        for (const RecordedRequest &r : m_requests)
            list.append(requestJson(r));
        return jsonReply(list);
    }
    if (what == QStringLiteral("faults")) {
        if (method == "DELETE") {
            const qsizetype n = m_faults.size();
            m_faults.clear();
            return jsonReply(QJsonObject{{QStringLiteral("cleared"), double(n)}});
        }
        if (method == "POST") {
            QJsonValue body;
            if (auto error = parseJson(&body))
                return *error;
            // One fault object or an array of them is accepted; a single one is wrapped, so both
            // take the same path.
            const QJsonArray items = body.isArray() ? body.toArray() : QJsonArray{body};
            // New faults are gathered first and added only when all of them are valid, so one bad
            // entry leaves the active list unchanged.
            QList<Fault> added;
            for (const QJsonValue &item : items) {
                QString error;
                const auto fault = item.isObject() ? Fault::fromJson(item.toObject(), &error) : std::nullopt;
                if (!fault)
                    return errorReply(400, QStringLiteral("InvalidFault"),
                                      error.isEmpty() ? QStringLiteral("A fault must be an object.") : error);
                added.append(*fault);
            }
            m_faults.append(added);
        } else if (method != "GET") {
            return wrongMethod("GET, POST, DELETE");
        }
        // Reached by GET and by a successful POST, so adding faults answers with the complete
        // list, older ones included.
        QJsonArray list;
        for (const Fault &f : std::as_const(m_faults))
            list.append(f.toJson());
        return jsonReply(list);
    }
    if (what == QStringLiteral("settings")) {
        if (method == "POST") {
            QJsonValue body;
            if (auto error = parseJson(&body))
                return *error;
            const QJsonValue seconds = body.toObject().value(QStringLiteral("busySeconds"));
            // An array body or a missing key gives a value that is not a number and ends here too.
            // The upper limit of 86400 seconds is one day.
            if (!seconds.isDouble() || seconds.toDouble() < 0 || seconds.toDouble() > 86400)
                return errorReply(400, QStringLiteral("InvalidField"), QStringLiteral("\"busySeconds\" must be a number from 0 to 86400."));
            // Fractions are kept to the millisecond: 2.5 becomes 2500 ms. Commands already running
            // keep their end time, as it was fixed when they were accepted.
            m_busyDuration = std::chrono::milliseconds(qint64(std::llround(seconds.toDouble() * 1000)));
        } else if (method != "GET") {
            return wrongMethod("GET, POST");
        }
        return jsonReply(QJsonObject{{QStringLiteral("busySeconds"), double(m_busyDuration.count()) / 1000.0}});
    }
    return errorReply(404, QStringLiteral("UnknownEndpoint"), QStringLiteral("There is no such administration endpoint."));
}

// Looks up the state of one item on one device, creating it on first use from the item's
// "installed" flag: 2 when installed, 3 when available. Go through here rather than reading
// m_state directly, since this is where finished commands take effect.
ServerCore::ItemState &ServerCore::stateOf(const QString &udid, Kind kind, const CatalogItem &item, Clock::time_point now)
{
    const StateKey key{udid, int(kind), item.id};
    auto it = m_state.find(key);
    if (it == m_state.end())
        it = m_state.emplace(key, ItemState{item.installed ? 2 : 3, 0, 0, {}}).first;
    ItemState &state = it->second;
    // The end time itself counts as finished. A busyStatus of 0 means that no command is running.
    if (state.busyStatus && now >= state.until) {
        state.status = state.finalStatus;
        state.busyStatus = 0;
    }
    return state;
}

// Combines the fixed part of an item with its state on the device. It works on a copy, so the
// catalog data keeps its relative links and carries no state.
QJsonObject ServerCore::renderItem(const QString &udid, Kind kind, const CatalogItem &item, Clock::time_point now)
{
    const ItemState &state = stateOf(udid, kind, item, now);
    const bool busy = state.busyStatus != 0;
    QJsonObject wire = item.wire;
    if (wire.contains(QStringLiteral("media"))) {
        QJsonObject media = wire.value(QStringLiteral("media")).toObject();
        for (const char *key : {"icon", "url"})
            if (media.contains(QString::fromLatin1(key)))
                media.insert(QString::fromLatin1(key), link(media.value(QString::fromLatin1(key))));
        wire.insert(QStringLiteral("media"), media);
    }
    // Each kind has its own names for the state keys, and an app has no installed flag, so a
    // client reads that from "status". While a command runs, the installed flags still show the
    // state before it.
    switch (kind) {
    case Kind::App:
        wire.insert(QStringLiteral("isBusy"), busy);
        break;
    case Kind::Profile:
        wire.insert(QStringLiteral("busy"), busy);
        wire.insert(QStringLiteral("installed"), state.status == 2);
        break;
    case Kind::Document:
        wire.insert(QStringLiteral("isBusy"), busy);
        wire.insert(QStringLiteral("isInstalled"), state.status == 2);
        break;
    }
    wire.insert(QStringLiteral("status"), busy ? state.busyStatus : state.status);
    return wire;
}

QJsonObject ServerCore::renderDevice(const Device &device) const
{
    return device.wire;
}

QJsonObject ServerCore::renderUser(const User &user) const
{
    QJsonObject wire = user.wire;
    if (wire.contains(QStringLiteral("photo")))
        wire.insert(QStringLiteral("photo"), link(wire.value(QStringLiteral("photo"))));
    return wire;
}

// Turns "icons/a.png" or "/icons/a.png" into the origin followed by "/files/icons/a.png". Values
// that are not strings, are empty or already hold "://" are returned unchanged.
QJsonValue ServerCore::link(const QJsonValue &value) const
{
    // Data files name served files relative to the files folder; replies carry absolute URLs.
    if (!value.isString() || value.toString().isEmpty() || value.toString().contains(QStringLiteral("://")))
        return value;
    QString relative = value.toString();
    while (relative.startsWith(u'/'))
        relative.remove(0, 1);
    return m_origin + QStringLiteral("/files/") + relative;
}

// 32 bytes from the operating system's generator, written as 64 hex digits. The array can start
// uninitialised because generate() fills all of it.
QString ServerCore::newToken()
{
    QByteArray bytes(32, Qt::Uninitialized);
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    return QString::fromLatin1(bytes.toHex());
}

// Finds the first fault, in the order they were added, that fits method and path. Only that one
// applies, so a delay and a status set as two faults on the same path do not add up. An empty
// method in a fault fits all methods.
bool ServerCore::takeFault(const QByteArray &method, const QString &relative, Fault *out)
{
    for (qsizetype i = 0; i < m_faults.size(); ++i) {
        Fault &fault = m_faults[i];
        if (!fault.method.isEmpty() && fault.method.compare(QString::fromLatin1(method), Qt::CaseInsensitive) != 0)
            continue;
        if (!wildcard(fault.pathPattern).match(relative).hasMatch())
            continue;
        *out = fault;
        // The fault was copied to *out before this, as removal ends the life of the reference.
        // With a count of 2 the second match brings it to 0 and removes it, yet still applies to
        // that request. A count of -1 is never reduced.
        if (fault.remaining > 0 && --fault.remaining == 0)
            m_faults.removeAt(i);
        return true;
    }
    return false;
}

// Called for all requests but the administration ones, after the reply is known, so that the
// status can be stored with the request. A dropped connection is stored as 0.
void ServerCore::record(const Incoming &in, const Outgoing &out)
{
    RecordedRequest r;
    r.method = in.method;
    r.path = in.path;
    r.query = in.query;
    r.headers = in.headers;
    r.body = in.body;
    r.status = out.drop ? 0 : out.status;
    r.receivedAt = QDateTime::currentDateTimeUtc();
    m_requests.push_back(std::move(r));
    while (qsizetype(m_requests.size()) > kMaxRecordedRequests)
        m_requests.pop_front();
    if (m_logRequests) {
        // Method, path and status only: the query and the body may carry secrets.
        std::fprintf(stderr, "%s %s %d\n", in.method.constData(), qPrintable(in.path), out.drop ? 0 : out.status);
        std::fflush(stderr);
    }
}

// Needs no lock, because m_data is not changed after construction.
QString ServerCore::machineUdid() const
{
    return m_data.machineUdid;
}

// Takes the plural names used by the busy switches; the singular ones in a command record are not
// accepted. Unknown names give no value.
std::optional<ServerCore::Kind> ServerCore::kindNamed(const QString &kind)
{
    if (kind == QStringLiteral("apps"))
        return Kind::App;
    if (kind == QStringLiteral("profiles"))
        return Kind::Profile;
    if (kind == QStringLiteral("documents"))
        return Kind::Document;
    return std::nullopt;
}

// Sets, replaces or clears a switch that catalogList() counts down. An unknown kind is ignored
// without a message, and the item id is not checked against the catalog.
void ServerCore::setBusyForFetches(const QString &kind, qint64 itemId, int fetches, int finalStatus)
{
    const auto named = kindNamed(kind);
    if (!named)
        return;
    std::lock_guard lock(m_mutex);
    if (fetches <= 0)
        m_busyFetches.erase({int(*named), itemId});
    else
        m_busyFetches[{int(*named), itemId}] = BusyFetches{fetches, finalStatus == 3 ? 3 : 2};
}

int ServerCore::busyFetchesLeft(const QString &kind, qint64 itemId) const
{
    const auto named = kindNamed(kind);
    if (!named)
        return 0;
    std::lock_guard lock(m_mutex);
    const auto it = m_busyFetches.find({int(*named), itemId});
    return it == m_busyFetches.end() ? 0 : it->second.left;
}

// Applies to commands accepted from now on; running ones keep their end time.
void ServerCore::setBusyDuration(std::chrono::milliseconds duration)
{
    std::lock_guard lock(m_mutex);
    m_busyDuration = duration;
}

std::chrono::milliseconds ServerCore::busyDuration() const
{
    std::lock_guard lock(m_mutex);
    return m_busyDuration;
}

// Added at the end, so faults already in the list that match the same request take precedence.
void ServerCore::addFault(const Fault &fault)
{
    std::lock_guard lock(m_mutex);
    m_faults.append(fault);
}

void ServerCore::clearFaults()
{
    std::lock_guard lock(m_mutex);
    m_faults.clear();
}

QList<Fault> ServerCore::faults() const
{
    std::lock_guard lock(m_mutex);
    return m_faults;
}

// Returns a copy made under the lock, so the caller can go through it while new requests arrive.
// The other list getters work the same way.
QList<LocationReport> ServerCore::reports() const
{
    std::lock_guard lock(m_mutex);
    return m_reports;
}

void ServerCore::clearReports()
{
    std::lock_guard lock(m_mutex);
    m_reports.clear();
}

QList<CommandRecord> ServerCore::commands() const
{
    std::lock_guard lock(m_mutex);
    return m_commands;
}

void ServerCore::clearCommands()
{
    std::lock_guard lock(m_mutex);
    m_commands.clear();
}

QList<RecordedRequest> ServerCore::requests() const
{
    std::lock_guard lock(m_mutex);
    // Copied in order, so the oldest request comes first.
    return QList<RecordedRequest>(m_requests.cbegin(), m_requests.cend());
}

void ServerCore::clearRequests()
{
    std::lock_guard lock(m_mutex);
    m_requests.clear();
}

// Gives a token without a password check, for tests that want to skip the sign-in. It is entered
// in m_tokens like one from login(), so api() treats both alike.
QString ServerCore::issueToken(const QString &email)
{
    std::lock_guard lock(m_mutex);
    const User *user = m_data.userByEmail(email);
    if (!user)
        return {};
    const QString token = newToken();
    m_tokens.insert(token, user->id);
    return token;
}

void ServerCore::setRequestLogging(bool on)
{
    std::lock_guard lock(m_mutex);
    m_logRequests = on;
}

} // namespace devserver
