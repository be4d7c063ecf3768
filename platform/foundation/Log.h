#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <mutex>

namespace platform {

// One free-form line per event on the system log (Qt logging: journald when not on a terminal).
void log(const QString &line);

// Collects every line logged while it exists, from any thread. For tests.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList lines() const;
    bool contains(const QString &line) const;
    int count(const QString &line) const;
    // Lines that start with the given prefix.
    QStringList linesStartingWith(const QString &prefix) const;
    void clear();

private:
    friend void log(const QString &line);
    void append(const QString &line);
    mutable std::mutex m_mutex;
    QStringList m_lines;
};

} // namespace platform
