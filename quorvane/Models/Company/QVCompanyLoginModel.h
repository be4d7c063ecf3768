#pragma once

#include "API/Entities/QVCompanyModel.h"

#include <QString>

// A second school-search model: the search of QVCompanyModel without a shared instance.
class QVCompanyLoginModel {
public:
    using CompaniesBlock = QVCompanyModel::CompaniesBlock;

    // POST "login/companies" with "filter"; calls back once on the main queue with true and the readable
    // schools of the reply in order, or, logged, false and nothing.
    void getCompaniesWithFilter(const QString &filter, CompaniesBlock block) const;
};
