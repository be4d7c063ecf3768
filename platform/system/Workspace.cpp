#include "platform/system/Workspace.h"

#include "platform/system/Applications.h"
#include "platform/system/DesktopBackground.h"

#include "platform/foundation/Dispatch.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

std::mutex &launcherMutex()
{
    static std::mutex mutex;
    return mutex;
}

Workspace::Launcher &installedLauncher()
{
    static Workspace::Launcher launcher;
    return launcher;
}

const QString kOpener = QStringLiteral("xdg-open");
const QString kPageFolderName = QStringLiteral("workspace-pages");
const QString kPagePattern = QStringLiteral("page-*.html");

std::atomic<double> &pageLifetime()
{
    static std::atomic<double> seconds{Workspace::DefaultPrivatePageLifetime};
    return seconds;
}

// The pages this process wrote and has not removed yet; whatever is left goes at exit.
class PageRegistry {
public:
    ~PageRegistry()
    {
        for (const QByteArray &page : std::as_const(m_pages))
            ::unlink(page.constData());
    }
    void add(const QString &path)
    {
        std::lock_guard lock(m_mutex);
        m_pages.insert(QFile::encodeName(path));
    }
    void remove(const QString &path)
    {
        const QByteArray encoded = QFile::encodeName(path);
        std::lock_guard lock(m_mutex);
        if (m_pages.remove(encoded))
            ::unlink(encoded.constData());
    }

private:
    std::mutex m_mutex;
    QSet<QByteArray> m_pages;
};

PageRegistry &pageRegistry()
{
    static PageRegistry registry;
    return registry;
}

QString htmlEscaped(const QString &text)
{
    return text.toHtmlEscaped().replace(QLatin1Char('\''), QStringLiteral("&#39;"));
}

// A JavaScript string literal's contents: letters and digits as they are, anything else as \uXXXX, so
// that nothing in it can end the string or the script element.
QString scriptEscaped(const QString &text)
{
    QString out;
    out.reserve(text.size() * 2);
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9'))
            out += c;
        else
            out += QStringLiteral("\\u%1").arg(uint(u), 4, 16, QLatin1Char('0'));
    }
    return out;
}

// Sends the browser on at once, replacing the page in its history; no referrer goes with it.
QByteArray redirectPage(const QUrl &url)
{
    const QString target = url.toString(QUrl::FullyEncoded);
    return QStringLiteral("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
                          "<meta name=\"referrer\" content=\"no-referrer\">\n"
                          "<meta http-equiv=\"refresh\" content=\"0; url=%1\">\n"
                          "<script>location.replace(\"%2\");</script>\n"
                          "</head><body></body></html>\n")
        .arg(htmlEscaped(target), scriptEscaped(target))
        .toUtf8();
}

// Pages older than their lifetime, left by a process that ended before it removed them.
void removeStalePages(const QString &folder)
{
    const QDateTime oldest =
        QDateTime::currentDateTimeUtc().addMSecs(-qint64(pageLifetime().load() * 1000.0));
    const QFileInfoList pages = QDir(folder).entryInfoList({kPagePattern}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo &page : pages) {
        if (page.lastModified() < oldest)
            QFile::remove(page.absoluteFilePath());
    }
}

} // namespace

Workspace &Workspace::shared()
{
    static Workspace workspace;
    return workspace;
}

void Workspace::setLauncher(Launcher launcher)
{
    std::lock_guard lock(launcherMutex());
    installedLauncher() = std::move(launcher);
}

bool Workspace::launch(const QString &argument)
{
    Launcher launcher;
    {
        std::lock_guard lock(launcherMutex());
        // Copied under the lock and called outside it, so that a launcher may itself call
        // setLauncher() without a deadlock.
        launcher = installedLauncher();
    }
    if (launcher)
        return launcher(kOpener, {argument});
    return QProcess::startDetached(kOpener, {argument});
}

bool Workspace::openUrl(const QUrl &url)
{
    // Without a scheme, as in "page.html", a URL is relative.
    if (!url.isValid() || url.isRelative())
        return false;
    // The encoded form starts with the scheme, so the opener cannot take it for an option.
    return launch(url.toString(QUrl::FullyEncoded));
}

bool Workspace::openFile(const QString &path)
{
    if (path.isEmpty())
        return false;
    const QString absolute = QFileInfo(path).absoluteFilePath(); // starts with "/": never an option
    // Checked here because the opener is detached: its start can succeed even when the path leads
    // nowhere.
    if (!itemExistsAtPath(absolute))
        return false;
    return launch(absolute);
}

QString Workspace::privatePageFolder()
{
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtime.isEmpty())
        return {};
    const QString folder = runtime + QLatin1Char('/') + kPageFolderName;
    const QByteArray path = QFile::encodeName(folder);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return {};
    // Ours and a real folder, not a link; owner only.
    struct stat info {};
    if (::lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return {};
    if ((info.st_mode & 07777) != 0700 && ::chmod(path.constData(), 0700) != 0)
        return {};
    return folder;
}

double Workspace::privatePageLifetime()
{
    return pageLifetime().load();
}

void Workspace::setPrivatePageLifetime(double seconds)
{
    pageLifetime().store(seconds > 0 ? seconds : DefaultPrivatePageLifetime);
}

bool Workspace::openUrlPrivately(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.isRelative() || url.host().isEmpty() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return false;
    const QString folder = privatePageFolder();
    if (folder.isEmpty())
        return false;
    removeStalePages(folder);

    // Made with O_EXCL and mode 0600; removed again unless everything below succeeds.
    QTemporaryFile page(folder + QStringLiteral("/page-XXXXXX.html"));
    if (!page.open())
        return false;
    const QByteArray contents = redirectPage(url);
    if (page.write(contents) != contents.size() || !page.flush())
        return false;
    const QString path = page.fileName();
    page.setAutoRemove(false);
    page.close();
    pageRegistry().add(path);
    if (!launch(path)) {
        pageRegistry().remove(path);
        return false;
    }
    if (QCoreApplication::instance())
        dispatch::after(pageLifetime().load(), [path] { pageRegistry().remove(path); });
    return true;
}

std::optional<QUrl> Workspace::desktopImageURLForMainScreen() const
{
    return DesktopBackground::currentPicture(DesktopBackground::currentDesktop());
}

} // namespace platform
