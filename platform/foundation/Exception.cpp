/*
 * Stores an exception's name and reason and joins them once, as "name: reason".
 */
#include "platform/foundation/Exception.h"

namespace platform {

Exception::Exception(QString name, QString reason)
    : m_name(std::move(name)), m_reason(std::move(reason)),
      m_what((m_name + QStringLiteral(": ") + m_reason).toStdString())
{
}

} // namespace platform
