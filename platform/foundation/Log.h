#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <mutex>

namespace platform {

// One free-form line per event on the system log (Qt logging: journald when not on a terminal),
// under the program's log name.
void log(const QString &line);

// The name that the program's log lines carry ("quorvane" unless set): the logging category, which
// leads every line on the terminal ("name: line") and which logging rules name. Set it first thing
// in main, before any thread logs.
void setLogName(const QByteArray &name);
QByteArray logName();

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
