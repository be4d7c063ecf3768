/*
 * Passes a school search on to a temporary QVCompanyModel.
 */
#include "Models/Company/QVCompanyLoginModel.h"

void QVCompanyLoginModel::getCompaniesWithFilter(const QString &filter, CompaniesBlock block) const
{
    QVCompanyModel().getCompaniesWithFilter(filter, std::move(block));
}
