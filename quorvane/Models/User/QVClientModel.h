#pragma once

#include "API/Entities/QVCompany.h"
#include "API/Entities/QVSession.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

// Outcome of a QVClientModel sign-in.
enum QVClientModelStatus : std::int32_t {
    QVClientModelStatusFailed = 2,        // the request failed; no session
    QVClientModelStatusAuthenticated = 3, // the server accepted the sign-in
};

// A second sign-in model: like QVUserModel's sign-in at a school, but "product" is the configuration's API
// application identifier and the caller gets a status in place of the reply. No state, no shared instance.
class QVClientModel {
public:
    using AuthenticateBlock = std::function<void(std::int32_t status, std::shared_ptr<QVSession> session)>;

    // POST "login" with "product", "email" (the user name), "password" and "companyId" (0 for no school).
    // Calls back once on the main queue: 3 and the session (school id from the reply's "company"), or,
    // logged, 2 and nothing.
    void authenticateWithCompany(const std::shared_ptr<QVCompany> &company, const QString &username,
                                 const QString &password, AuthenticateBlock block) const;
};
