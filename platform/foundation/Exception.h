/*
 * Pairs a programming error's name and reason with a separate std::string, because what() has to
 * return a C string that the exception itself owns.
 */
#pragma once

#include <QString>
#include <exception>
#include <string>

namespace platform {

// A programming error with a name ("NSInvalidArgumentException") and a fixed reason.
class Exception : public std::exception {
public:
    Exception(QString name, QString reason);

    const QString &name() const noexcept { return m_name; }
    const QString &reason() const noexcept { return m_reason; }
    const char *what() const noexcept override { return m_what.c_str(); }

private:
    QString m_name;
    QString m_reason;
    // The pointer from what() refers to this string and is valid only while the exception lives.
    std::string m_what;
};

inline constexpr const char *InvalidArgumentException = "NSInvalidArgumentException";
inline constexpr const char *InternalInconsistencyException = "NSInternalInconsistencyException";

} // namespace platform
