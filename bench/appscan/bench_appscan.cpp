// Times QVAppHelper::getAllInstalledApps over a generated Applications folder: half of the bundles with
// XML and half with binary Info.plists, a third of them in subfolders. Prints the first (cold) scan,
// after the generated files have been dropped from the page cache where the kernel allows it, the median
// of warm full scans (a new helper each time, so every Info.plist is read) and the median of rescans of
// the unchanged folder by one helper; with --scaling, both warm figures for several folder sizes; with
// --rescan-only, only the rescans (for a profiler).
//
// The generated files are seconds old, so the helpers' clock runs QVAppHelper::kSettleNs ahead: the
// rescans then see the folder as a scan does once its files have settled.
#include "Helpers/QVAppHelper.h"
#include "plistfixture.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

QVariantMap infoFor(int i)
{
    const QString name = QStringLiteral("Bench App %1").arg(i, 4, 10, QLatin1Char('0'));
    return QVariantMap{
        {"CFBundleIdentifier", QStringLiteral("com.example.bench.app%1").arg(i)},
        {"CFBundleName", name},
        {"CFBundleDisplayName", name},
        {"CFBundleExecutable", QStringLiteral("BenchApp%1").arg(i)},
        {"CFBundleShortVersionString", QStringLiteral("%1.%2.0").arg(1 + i % 9).arg(i % 13)},
        {"CFBundleVersion", QString::number(1000 + i)},
        {"CFBundleIconFile", "AppIcon"},
        {"CFBundlePackageType", "APPL"},
        {"CFBundleInfoDictionaryVersion", "6.0"},
        {"LSMinimumSystemVersion", "11.0"},
        {"LSApplicationCategoryType", "public.app-category.education"},
        {"NSHumanReadableCopyright", QStringLiteral("Copyright %1 Example School Software").arg(2000 + i % 24)},
        {"NSHighResolutionCapable", true},
        {"CFBundleSupportedPlatforms", QVariantList{"Desktop"}},
        {"CFBundleDocumentTypes",
         QVariantList{QVariantMap{{"CFBundleTypeName", "Document"},
                                  {"CFBundleTypeRole", "Editor"},
                                  {"LSItemContentTypes", QVariantList{"public.plain-text", "public.rtf"}}}}},
        {"NSAppTransportSecurity", QVariantMap{{"NSAllowsArbitraryLoads", false}}},
    };
}

// Bundles 0, 3, 6, ... go into one of ten subfolders (one with a space in its name).
void generate(const QString &apps, int count)
{
    for (int i = 0; i < count; ++i) {
        const QString folder = i % 3 == 0 ? apps + QStringLiteral("/Group %1").arg(i % 10) : apps;
        const QString bundle = folder + QStringLiteral("/Bench App %1.app").arg(i, 4, 10, QLatin1Char('0'));
        const QVariantMap info = infoFor(i);
        const bool ok = plistfixture::writeFile(bundle + "/Contents/Info.plist",
                                                i % 2 ? plistfixture::binary(info) : plistfixture::xml(info)) &&
                        plistfixture::writeFile(bundle + "/Contents/bin/" + info.value("CFBundleExecutable").toString(),
                                                QByteArray(512, 'x')) &&
                        plistfixture::writeFile(bundle + "/Contents/Resources/AppIcon.icns", QByteArray(2048, 'i')) &&
                        plistfixture::writeFile(bundle + "/Contents/Resources/en.lproj/InfoPlist.strings", "x = \"y\";");
        if (!ok)
            qFatal("cannot write %s", qPrintable(bundle));
    }
}

// Drops the generated files from the page cache (best effort; directory caches stay).
void dropFilePages(const QString &root)
{
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const int fd = ::open(QFile::encodeName(it.next()).constData(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            ::close(fd);
        }
    }
}

qint64 settledClock()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
               .count() +
           QVAppHelper::kSettleNs;
}

double scanMs(QVAppHelper &helper, qsizetype expected)
{
    QElapsedTimer timer;
    timer.start();
    helper.getAllInstalledApps();
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    if (helper.installedApps().size() != expected)
        qFatal("scan found %lld bundles, expected %lld", qlonglong(helper.installedApps().size()), qlonglong(expected));
    return ms;
}

struct Figures {
    double median = 0;
    double fastest = 0;
};

Figures figures(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times.front()};
}

// Full scans, each by a new helper.
Figures fullScans(qsizetype expected, int runs)
{
    std::vector<double> times;
    for (int r = 0; r < runs; ++r) {
        QVAppHelper helper(settledClock);
        times.push_back(scanMs(helper, expected));
    }
    return figures(std::move(times));
}

// Rescans by one helper that has scanned the folder once; reads counts the Info.plists they read.
Figures rescans(qsizetype expected, int runs, qint64 *reads = nullptr)
{
    QVAppHelper helper(settledClock);
    scanMs(helper, expected);
    const qint64 before = helper.infoPlistReads();
    std::vector<double> times;
    for (int r = 0; r < runs; ++r)
        times.push_back(scanMs(helper, expected));
    if (reads)
        *reads = helper.infoPlistReads() - before;
    return figures(std::move(times));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int count = 2000;
    int runs = 10;
    bool scaling = false;
    bool rescanOnly = false;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--count" && i + 1 < args.size())
            count = args[++i].toInt();
        else if (args[i] == "--runs" && i + 1 < args.size())
            runs = std::max(1, args[++i].toInt());
        else if (args[i] == "--scaling")
            scaling = true;
        else if (args[i] == "--rescan-only")
            rescanOnly = true;
        else {
            std::fprintf(stderr, "usage: bench_appscan [--count N] [--runs R] [--scaling] [--rescan-only]\n");
            return 2;
        }
    }
    QTextStream out(stdout);
    QTemporaryDir dir;
    const QString apps = dir.path() + "/Applications";
    qputenv("QV_APPLICATIONS_DIR", QFile::encodeName(apps));

    generate(apps, count);
    if (rescanOnly) {
        // For profiling the rescan alone: one full scan, then the rescans.
        qint64 reads = 0;
        const Figures again = rescans(count, runs, &reads);
        out << QStringLiteral("appscan: %1 bundles, rescan, unchanged (median of %2): %3 ms (fastest %4 ms, %5 "
                              "Info.plists read)\n")
                   .arg(count)
                   .arg(runs)
                   .arg(again.median, 0, 'f', 1)
                   .arg(again.fastest, 0, 'f', 1)
                   .arg(reads);
        return 0;
    }
    ::sync();
    dropFilePages(apps);
    QVAppHelper helper(settledClock);
    const double cold = scanMs(helper, count);
    const Figures full = fullScans(count, runs);
    qint64 reads = 0;
    const Figures again = rescans(count, runs, &reads);
    out << "appscan: " << count << " bundles (" << (count + 1) / 2 << " XML, " << count / 2 << " binary Info.plists, "
        << (count + 2) / 3 << " in subfolders)\n"
        << QStringLiteral("  cold (first scan, file pages dropped): %1 ms\n").arg(cold, 0, 'f', 1)
        << QStringLiteral("  full scan (warm, median of %1):        %2 ms (fastest %3 ms, %4 us per bundle)\n")
               .arg(runs)
               .arg(full.median, 0, 'f', 1)
               .arg(full.fastest, 0, 'f', 1)
               .arg(full.median * 1000 / count, 0, 'f', 1)
        << QStringLiteral("  rescan, unchanged (median of %1):      %2 ms (fastest %3 ms, %4 us per bundle, "
                          "%5 Info.plists read)\n")
               .arg(runs)
               .arg(again.median, 0, 'f', 1)
               .arg(again.fastest, 0, 'f', 1)
               .arg(again.median * 1000 / count, 0, 'f', 1)
               .arg(reads);
    out.flush();

    if (scaling) {
        out << "scaling (warm medians):\n";
        for (int n : {count / 4, count / 2, count, count * 2}) {
            QTemporaryDir other;
            const QString folder = other.path() + "/Applications";
            generate(folder, n);
            qputenv("QV_APPLICATIONS_DIR", QFile::encodeName(folder));
            const double ms = fullScans(n, runs).median;
            const double re = rescans(n, runs).median;
            out << QStringLiteral("  %1 bundles: full %2 ms, rescan %3 ms (%4 and %5 us per bundle)\n")
                       .arg(n, 5)
                       .arg(ms, 8, 'f', 1)
                       .arg(re, 8, 'f', 1)
                       .arg(ms * 1000 / n, 0, 'f', 1)
                       .arg(re * 1000 / n, 0, 'f', 1);
            out.flush();
        }
    }
    return 0;
}
