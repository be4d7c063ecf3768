#pragma once

#include "API/Entities/QVCompany.h"
#include "API/Entities/QVSession.h"

#include <QJsonValue>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

// The user sign-in: POST "login" with the user name (sent as "email") and the password.
class QVUserModel {
public:
    // The reply dictionary and the session made from it on success; the error dictionary of the facade
    // ({"error": error}) and no session on failure; no response but a session without token when a
    // successful request's body parsed to nothing (or to no object).
    using AuthenticateBlock =
        std::function<void(std::optional<QVariantMap> response, std::shared_ptr<QVSession> session)>;

    // The shared instance, made on first use and kept for the life of the process. A model holds no state:
    // the login form makes a new one per sign-in, and any thread may use one.
    static std::shared_ptr<QVUserModel> getInstance();

    // Signs in at a school (none sends the school id 0). The session's school id is the reply's "company".
    // Calls back once, on the main queue.
    void authenticateWithCompany(const std::shared_ptr<QVCompany> &company, const QString &username,
                                 const QString &password, AuthenticateBlock block) const;

    // Signs in at an instance of its own: the domain becomes the first label of the instance host pattern's
    // host, which is set as the base URL of the current configuration for the rest of the process. The
    // session's school id stays 0. A domain that is not a single host label changes nothing and fails as
    // a bad URL. Calls back once, on the main queue.
    void authenticateWithVexa(const QString &domain, const QString &username, const QString &password,
                              AuthenticateBlock block) const;

    // The session of a sign-in reply: the user from "authenticatedAs" and the token from "token"; school id
    // 0. A reply that is no object gives a session without token with an empty user.
    static std::shared_ptr<QVSession> sessionFromResponse(const QJsonValue &response);

    // The API base URL of an instance from the build's instance host pattern; an empty URL when the domain
    // is not a single host label (letters, digits and inner hyphens; international names in their ASCII
    // form).
    static QUrl instanceBaseUrl(const QString &domain);
};
