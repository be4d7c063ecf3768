#pragma once

#include "API/Entities/QVCompany.h"

#include <QJsonValue>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

using QVCompanyList = QList<std::shared_ptr<QVCompany>>;

// The school search of the sign-in: POST "login/companies" with the search text.
class QVCompanyModel {
public:
    // success, and the matching schools in the server's order (nothing on failure).
    using CompaniesBlock = std::function<void(bool success, std::optional<QVCompanyList> companies)>;

    // The shared instance, made on first use and kept for the life of the process. Holds no state, so
    // any thread may use it.
    static std::shared_ptr<QVCompanyModel> getInstance();

    // Sends the search text (possibly empty) as "filter" and calls back once, on the main queue. Entries of
    // the reply's "result" that cannot be read as a school are left out; a failure is logged and calls
    // back with false and nothing.
    void getCompaniesWithFilter(const QString &filter, CompaniesBlock block) const;

    // The schools of a search reply: the readable entries of its "result", in order. A reply that is no
    // object, or whose "result" is absent or no array, gives an empty list.
    static QVCompanyList companiesFromResponse(const QJsonValue &response);
};
