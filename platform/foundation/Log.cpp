#include "platform/foundation/Log.h"

#include <QLoggingCategory>
#include <vector>

Q_LOGGING_CATEGORY(qvLog, "quorvane", QtInfoMsg)

namespace platform {

namespace {
std::mutex &capturesMutex()
{
    static std::mutex m;
    return m;
}
std::vector<LogCapture *> &captures()
{
    static std::vector<LogCapture *> c;
    return c;
}
} // namespace

void log(const QString &line)
{
    {
        std::lock_guard lock(capturesMutex());
        for (LogCapture *c : captures())
            c->append(line);
    }
    qCInfo(qvLog).noquote() << line;
}

LogCapture::LogCapture()
{
    std::lock_guard lock(capturesMutex());
    captures().push_back(this);
}

LogCapture::~LogCapture()
{
    std::lock_guard lock(capturesMutex());
    std::erase(captures(), this);
}

void LogCapture::append(const QString &line)
{
    std::lock_guard lock(m_mutex);
    m_lines.append(line);
}

QStringList LogCapture::lines() const
{
    std::lock_guard lock(m_mutex);
    return m_lines;
}

bool LogCapture::contains(const QString &line) const
{
    return count(line) > 0;
}

int LogCapture::count(const QString &line) const
{
    std::lock_guard lock(m_mutex);
    return int(m_lines.count(line));
}

QStringList LogCapture::linesStartingWith(const QString &prefix) const
{
    std::lock_guard lock(m_mutex);
    QStringList out;
    for (const QString &l : m_lines)
        if (l.startsWith(prefix))
            out.append(l);
    return out;
}

void LogCapture::clear()
{
    std::lock_guard lock(m_mutex);
    m_lines.clear();
}

} // namespace platform
