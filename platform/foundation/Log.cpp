/*
 * Sends each line first to the live LogCapture objects and then to Qt logging under the current
 * category. The category is read through an atomic pointer, so logging needs the category mutex
 * only when none has been made yet. The capture list has its own mutex, taken before the mutex of
 * a single capture.
 */
#include "platform/foundation/Log.h"

#include <QLoggingCategory>
#include <atomic>
#include <deque>
#include <vector>

namespace platform {

namespace {

// The categories made so far stay alive: a thread may still log through an earlier one.
struct LogCategories {
    std::mutex mutex;
    std::deque<QByteArray> names;
    // A deque grows without moving its elements, so pointers to earlier categories stay valid.
    // Declared after the names, the categories are destroyed before the text they point to.
    std::deque<QLoggingCategory> categories;
    std::atomic<QLoggingCategory *> current{nullptr};

    // A category of that name becomes the current one; with onlyIfNone, only when there is none yet.
    QLoggingCategory *make(const QByteArray &name, bool onlyIfNone = false)
    {
        std::lock_guard lock(mutex);
        // Checked again under the lock: two threads may both have found no category, and the
        // second must take the one the first made.
        if (QLoggingCategory *existing = current.load(); existing && onlyIfNone)
            return existing;
        names.push_back(name);
        categories.emplace_back(names.back().constData(), QtInfoMsg);
        current.store(&categories.back());
        return &categories.back();
    }
};

LogCategories &logCategories()
{
    static LogCategories c;
    return c;
}

const QLoggingCategory &logCategory()
{
    LogCategories &c = logCategories();
    QLoggingCategory *category = c.current.load();
    return category ? *category : *c.make(QByteArrayLiteral("quorvane"), true);
}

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
        // Held while appending, so that no capture can be destroyed halfway; released before Qt's
        // message handler runs.
        std::lock_guard lock(capturesMutex());
        for (LogCapture *c : captures())
            c->append(line);
    }
    qCInfo(logCategory).noquote() << line;
}

void setLogName(const QByteArray &name)
{
    // Comparing with logName() makes the default category if there is none yet.
    if (!name.isEmpty() && name != logName())
        logCategories().make(name);
}

QByteArray logName()
{
    return QByteArray(logCategory().categoryName());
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
    // Counts exact matches of the whole line, not lines that contain the text.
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
