#include "platform/foundation/UserDefaults.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QPointer>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// File format: one JSON object, key → {"<tag>": payload}, where the tag keeps the kind apart.
const QString kString = QStringLiteral("string");
const QString kInteger = QStringLiteral("integer");
const QString kReal = QStringLiteral("real");
const QString kBoolean = QStringLiteral("boolean");
const QString kData = QStringLiteral("data");
const QString kArray = QStringLiteral("array");
const QString kDictionary = QStringLiteral("dictionary");

const QString kFallbackDomain = QStringLiteral("com.quorvane.defaults");
const QString kManagedDirectory = QStringLiteral("/etc/quorvane/managed");

// How long a writer waits for the cross-process lock before it gives up.
constexpr int kLockWaitMs = 15000;
// Outside changes arriving within this window are read once.
constexpr int kCoalesceMs = 50;

// Converts a value to one of the stored kinds; invalid when it has no such form.
QVariant normalized(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::QString:
    case QMetaType::QByteArray:
    case QMetaType::Bool:
    case QMetaType::LongLong:
    case QMetaType::Double:
        return value;
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::Long:
    case QMetaType::SChar:
    case QMetaType::Char:
    case QMetaType::UInt:
    case QMetaType::UShort:
    case QMetaType::UChar:
        return QVariant(value.toLongLong());
    case QMetaType::ULong:
    case QMetaType::ULongLong: {
        const qulonglong u = value.toULongLong();
        if (u > qulonglong(std::numeric_limits<qint64>::max()))
            return {};
        return QVariant(qint64(u));
    }
    case QMetaType::Float:
        return QVariant(double(value.toFloat()));
    case QMetaType::QStringList: {
        QVariantList out;
        const QStringList list = value.toStringList();
        out.reserve(list.size());
        for (const QString &s : list)
            out.append(s);
        return out;
    }
    case QMetaType::QVariantList: {
        QVariantList out;
        const QVariantList list = value.toList();
        out.reserve(list.size());
        for (const QVariant &v : list) {
            QVariant n = normalized(v);
            if (!n.isValid())
                return {};
            out.append(n);
        }
        return out;
    }
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        QVariantMap out;
        const QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it) {
            QVariant n = normalized(it.value());
            if (!n.isValid())
                return {};
            out.insert(it.key(), n);
        }
        return out;
    }
    default:
        return {};
    }
}

QJsonObject tagged(const QString &name, const QJsonValue &payload)
{
    QJsonObject o;
    o.insert(name, payload);
    return o;
}

// `value` must be of a stored kind (see normalized()).
QJsonValue encode(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::QString:
        return tagged(kString, value.toString());
    case QMetaType::LongLong:
        return tagged(kInteger, QJsonValue(value.toLongLong()));
    case QMetaType::Double: {
        const double d = value.toDouble();
        if (std::isnan(d))
            return tagged(kReal, QStringLiteral("nan"));
        if (std::isinf(d))
            return tagged(kReal, d > 0 ? QStringLiteral("inf") : QStringLiteral("-inf"));
        return tagged(kReal, d);
    }
    case QMetaType::Bool:
        return tagged(kBoolean, value.toBool());
    case QMetaType::QByteArray:
        return tagged(kData, QString::fromLatin1(value.toByteArray().toBase64()));
    case QMetaType::QVariantList: {
        QJsonArray a;
        for (const QVariant &v : value.toList())
            a.append(encode(v));
        return tagged(kArray, a);
    }
    case QMetaType::QVariantMap: {
        QJsonObject o;
        const QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            o.insert(it.key(), encode(it.value()));
        return tagged(kDictionary, o);
    }
    default:
        return {};
    }
}

bool isTaggedValue(const QJsonValue &entry)
{
    return entry.isObject() && entry.toObject().size() == 1;
}

// The value of one tagged entry; invalid when the tag is unknown or the payload does not fit it.
QVariant decode(const QJsonValue &entry)
{
    if (!isTaggedValue(entry))
        return {};
    const QJsonObject o = entry.toObject();
    const QString name = o.begin().key();
    const QJsonValue payload = o.begin().value();
    if (name == kString) {
        if (payload.isString())
            return payload.toString();
    } else if (name == kInteger) {
        // An integral number: both defaults agree only when the payload is one.
        if (payload.isDouble() && payload.toInteger(0) == payload.toInteger(1))
            return QVariant(payload.toInteger());
    } else if (name == kReal) {
        if (payload.isDouble())
            return QVariant(payload.toDouble());
        const QString s = payload.toString();
        if (s == QLatin1String("nan"))
            return QVariant(std::numeric_limits<double>::quiet_NaN());
        if (s == QLatin1String("inf"))
            return QVariant(std::numeric_limits<double>::infinity());
        if (s == QLatin1String("-inf"))
            return QVariant(-std::numeric_limits<double>::infinity());
    } else if (name == kBoolean) {
        if (payload.isBool())
            return payload.toBool();
    } else if (name == kData) {
        if (payload.isString()) {
            auto r = QByteArray::fromBase64Encoding(payload.toString().toLatin1(),
                                                    QByteArray::AbortOnBase64DecodingErrors);
            if (r)
                return QVariant(*r);
        }
    } else if (name == kArray) {
        if (payload.isArray()) {
            QVariantList out;
            const QJsonArray a = payload.toArray();
            out.reserve(a.size());
            for (const QJsonValue &e : a) {
                QVariant v = decode(e);
                if (!v.isValid())
                    return {};
                out.append(v);
            }
            return out;
        }
    } else if (name == kDictionary) {
        if (payload.isObject()) {
            QVariantMap out;
            const QJsonObject d = payload.toObject();
            for (auto it = d.begin(); it != d.end(); ++it) {
                QVariant v = decode(it.value());
                if (!v.isValid())
                    return {};
                out.insert(it.key(), v);
            }
            return out;
        }
    }
    return {};
}

// Escapes what cannot stand in a file name, so that every domain's file lies in the store folder.
QString fileNameForDomain(const QString &domain)
{
    if (domain.isEmpty())
        return QStringLiteral("%00");
    QString out;
    const QByteArray utf8 = domain.toUtf8();
    for (int i = 0; i < utf8.size(); ++i) {
        const char c = utf8.at(i);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || (c == '.' && i > 0);
        if (plain)
            out.append(QLatin1Char(c));
        else
            out.append(QStringLiteral("%%1").arg(uint(uchar(c)), 2, 16, QLatin1Char('0')).toUpper());
    }
    return out;
}

struct FileRead {
    // Empty: the file holds nothing but white space. Our own saves never leave such a file ("{}" at
    // least), so while good contents are held it is taken for a write in progress.
    // Untrusted: a managed file that is not the administrator's own (see readManagedFile).
    enum Status { Ok, Empty, Missing, Damaged, Unreadable, Untrusted };
    Status status = Ok;
    QJsonObject raw;
    QString reason;
};

FileRead parseStoreBytes(const QByteArray &bytes)
{
    FileRead r;
    if (bytes.trimmed().isEmpty()) {
        r.status = FileRead::Empty; // an empty store
        return r;
    }
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError) {
        r.status = FileRead::Damaged;
        r.reason = QStringLiteral("not JSON (%1 at offset %2)").arg(error.errorString()).arg(error.offset);
        return r;
    }
    if (!doc.isObject()) {
        r.status = FileRead::Damaged;
        r.reason = QStringLiteral("not a JSON object");
        return r;
    }
    const QJsonObject raw = doc.object();
    for (auto it = raw.begin(); it != raw.end(); ++it) {
        if (!isTaggedValue(it.value())) {
            r.status = FileRead::Damaged;
            r.reason = QStringLiteral("the entry \"%1\" is not a tagged value").arg(it.key());
            return r;
        }
    }
    r.raw = raw;
    return r;
}

// Reads and parses an open file (taking over fd); anything but a regular file gives `notRegular`, and so does
// a file that `trusted` (when given) has a reason against.
FileRead readOpenFile(int fd, FileRead::Status notRegular, const std::function<QString(const struct stat &)> &trusted = {})
{
    FileRead r;
    auto failed = [&r](FileRead::Status status, const QString &reason) {
        r.status = status;
        r.reason = reason;
        return r;
    };
    struct stat info {};
    QString why;
    if (::fstat(fd, &info) != 0)
        why = QString::fromLocal8Bit(std::strerror(errno));
    else if (!S_ISREG(info.st_mode))
        why = QStringLiteral("not a regular file");
    else if (trusted)
        why = trusted(info);
    if (!why.isEmpty()) {
        ::close(fd);
        return failed(notRegular, why);
    }
    QFile f;
    if (!f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return failed(FileRead::Unreadable, f.errorString());
    }
    const QByteArray bytes = f.readAll();
    if (f.error() != QFileDevice::NoError)
        return failed(FileRead::Unreadable, f.errorString());
    return parseStoreBytes(bytes);
}

// Reads a user's file. Opened without blocking, so that a pipe or device in its place cannot stall the
// reader; a folder cannot be read, anything else but a regular file reads as damaged.
FileRead readStoreFile(const QString &path)
{
    FileRead r;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        r.status = e == ENOENT ? FileRead::Missing : FileRead::Unreadable;
        if (e != ENOENT)
            r.reason = QString::fromLocal8Bit(std::strerror(e));
        return r;
    }
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        ::close(fd);
        r.status = FileRead::Unreadable;
        r.reason = QStringLiteral("a folder");
        return r;
    }
    return readOpenFile(fd, FileRead::Damaged);
}

// Why a folder or file of the managed layer is not the administrator's own; empty when it is (owned by
// root, not writable by group or others).
QString untrustedReason(const struct stat &info, const char *what)
{
    if (info.st_uid != 0)
        return QStringLiteral("the %1 is owned by uid %2, not by root").arg(QLatin1String(what)).arg(info.st_uid);
    if (info.st_mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("the %1 is writable by group or others (mode %2)")
            .arg(QLatin1String(what))
            .arg(uint(info.st_mode & 07777), 4, 8, QLatin1Char('0'));
    return {};
}

// Reads a managed file, <directory>/<name>, used only when the folder and the file are owned by root and
// writable by nobody else, and the file is a regular file, not a link. The checks are made on the open
// folder and file, so that nothing can be swapped in between.
FileRead readManagedFile(const QString &directory, const QString &name)
{
    FileRead r;
    auto failed = [&r](FileRead::Status status, const QString &reason) {
        r.status = status;
        r.reason = reason;
        return r;
    };
    const int dirFd = ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        const int e = errno;
        if (e == ENOENT || e == ENOTDIR)
            return failed(FileRead::Missing, {});
        return failed(FileRead::Unreadable, QString::fromLocal8Bit(std::strerror(e)));
    }
    struct stat info {};
    if (::fstat(dirFd, &info) != 0) {
        const int e = errno;
        ::close(dirFd);
        return failed(FileRead::Unreadable, QString::fromLocal8Bit(std::strerror(e)));
    }
    if (const QString why = untrustedReason(info, "folder"); !why.isEmpty()) {
        ::close(dirFd);
        return failed(FileRead::Untrusted, why);
    }
    const int fd = ::openat(dirFd, QFile::encodeName(name).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const int openErrno = errno;
    ::close(dirFd);
    if (fd < 0) {
        if (openErrno == ENOENT)
            return failed(FileRead::Missing, {});
        if (openErrno == ELOOP)
            return failed(FileRead::Untrusted, QStringLiteral("the file is a symbolic link"));
        return failed(FileRead::Unreadable, QString::fromLocal8Bit(std::strerror(openErrno)));
    }
    return readOpenFile(fd, FileRead::Untrusted, [](const struct stat &file) { return untrustedReason(file, "file"); });
}

// The readable entries of a file's contents, and the keys that are not.
QVariantMap decodeAll(const QJsonObject &raw, QStringList *unreadable)
{
    QVariantMap values;
    for (auto it = raw.begin(); it != raw.end(); ++it) {
        QVariant v = decode(it.value());
        if (v.isValid())
            values.insert(it.key(), v);
        else if (unreadable)
            unreadable->append(it.key());
    }
    return values;
}

// The parent folders of a path, nearest first.
QString nearestExistingFolder(QString path)
{
    while (!path.isEmpty() && path != QLatin1String("/")) {
        path = QFileInfo(path).path();
        if (QFileInfo(path).isDir())
            return path;
    }
    return {};
}

} // namespace

struct UserDefaults::Private {
    UserDefaults *q = nullptr;
    QString domain;
    QString directory;
    QString path;
    // The managed layer over this store: <managedDirectory>/<file name>; empty for the store of the
    // managed file itself (qvdefaults --managed), which has none.
    QString managedDirectory;
    QString managedName;
    // A store of the managed folder: new files and folders readable by everyone.
    bool isManagedStore = false;

    // Serialises the file work of this process (the lock file only excludes other processes), so that the
    // memory copy follows the file in the order of the saves and loads.
    std::mutex fileMutex;

    mutable std::mutex dataMutex;
    QJsonObject raw;    // the file's contents, entries of unknown tags included (a write keeps them)
    QVariantMap values; // the readable entries of raw
    QStringList skipped;
    QJsonObject managedRaw;
    QVariantMap managedValues; // take precedence over values

    // What was last logged about a file that could not be used, so that each state is told once.
    QString userProblem;    // fileMutex
    QString managedProblem; // fileMutex

    std::atomic<bool> watchRequested{false};
    QPointer<QFileSystemWatcher> watcher; // main thread only
    QTimer *coalesce = nullptr;           // main thread only, child of watcher

    QString managedPath() const
    {
        return managedDirectory.isEmpty() ? QString() : managedDirectory + QLatin1Char('/') + managedName;
    }

    // Replaces the memory copy; true when it changed.
    bool adopt(const QJsonObject &fresh)
    {
        std::lock_guard lock(dataMutex);
        if (fresh == raw)
            return false;
        raw = fresh;
        QStringList unreadable;
        values = decodeAll(raw, &unreadable);
        if (unreadable != skipped) {
            skipped = unreadable;
            if (!unreadable.isEmpty())
                log(QStringLiteral("UserDefaults: %1 skips entries of unknown kind: %2")
                        .arg(path, unreadable.join(QStringLiteral(", "))));
        }
        return true;
    }

    bool adoptManaged(const QJsonObject &fresh)
    {
        std::lock_guard lock(dataMutex);
        if (fresh == managedRaw)
            return false;
        managedRaw = fresh;
        managedValues = decodeAll(managedRaw, nullptr);
        return true;
    }

    // Logs a problem of a file once, until the file is good again (an empty `problem`).
    static void tellOnce(QString &told, const QString &problem)
    {
        if (problem == told)
            return;
        told = problem;
        if (!problem.isEmpty())
            log(problem);
    }

    // Renames a damaged file out of the way before a write replaces it; the caller holds the lock file.
    void moveAside(const QString &reason)
    {
        const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
        QString target = path + QStringLiteral(".damaged-") + stamp;
        for (int n = 2; QFileInfo::exists(target); ++n)
            target = path + QStringLiteral(".damaged-") + stamp + QLatin1Char('-') + QString::number(n);
        if (QFile::rename(path, target))
            log(QStringLiteral("UserDefaults: damaged file %1 (%2) moved aside to %3 before a write; the write "
                               "starts from an empty domain")
                    .arg(path, reason, target));
        else
            log(QStringLiteral("UserDefaults: damaged file %1 (%2) could not be moved aside; the write starts from "
                               "an empty domain")
                    .arg(path, reason));
    }

    // Takes the cross-process lock, retrying briefly until kLockWaitMs have passed.
    bool lock(QLockFile &file, const QString &consequence)
    {
        QDeadlineTimer deadline(kLockWaitMs);
        for (;;) {
            if (file.tryLock(0))
                return true;
            if (file.error() != QLockFile::LockFailedError || deadline.hasExpired()) {
                log(QStringLiteral("UserDefaults: could not lock %1 (%2); %3")
                        .arg(file.fileName(),
                             file.error() == QLockFile::PermissionError ? QStringLiteral("permission denied")
                             : file.error() == QLockFile::LockFailedError ? QStringLiteral("held by another process")
                                                                          : QStringLiteral("unknown error"),
                             consequence));
                return false;
            }
            QThread::usleep(1000 + QRandomGenerator::global()->bounded(4000));
        }
    }

    // Makes the store folder; a managed one (and what is made above it) readable by everyone.
    bool makeDirectory()
    {
        if (QFileInfo(directory).isDir())
            return true;
        if (!isManagedStore)
            return QDir().mkpath(directory);
        QStringList made;
        for (QString d = directory; !d.isEmpty() && !QFileInfo(d).exists(); d = QFileInfo(d).path())
            made.prepend(d);
        if (!QDir().mkpath(directory))
            return false;
        for (const QString &d : made)
            QFile::setPermissions(d, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                         QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                         QFileDevice::ExeOther);
        return true;
    }

    bool save(const QJsonObject &contents)
    {
        const bool isNew = !QFileInfo::exists(path);
        QSaveFile f(path);
        if (!f.open(QIODevice::WriteOnly)) {
            log(QStringLiteral("UserDefaults: could not save %1 (%2)").arg(path, f.errorString()));
            return false;
        }
        if (isManagedStore) // read by every user's programs, written by the administrator only
            f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                             QFileDevice::ReadOther);
        else if (isNew) // the domain may hold account data: owner only
            f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        f.write(QJsonDocument(contents).toJson(QJsonDocument::Indented));
        if (!f.commit()) {
            log(QStringLiteral("UserDefaults: could not save %1 (%2)").arg(path, f.errorString()));
            return false;
        }
        return true;
    }

    // Applies a change to the file's current contents under the lock. `saved` tells whether it reached the
    // file; the result tells whether the memory copy changed.
    bool modify(const std::function<void(QJsonObject &)> &change, bool &saved)
    {
        std::lock_guard files(fileMutex);
        saved = false;
        QLockFile lockFile(path + QStringLiteral(".lock"));
        QJsonObject fresh;
        bool canSave = makeDirectory();
        if (!canSave)
            log(QStringLiteral("UserDefaults: could not create the folder %1; the change to %2 is kept in memory only")
                    .arg(directory, domain));
        else
            canSave = lock(lockFile, QStringLiteral("the change is kept in memory only"));
        if (canSave) {
            FileRead r = readStoreFile(path);
            if (r.status == FileRead::Damaged) {
                // The write replaces the file: the damaged one is kept aside, not overwritten.
                moveAside(r.reason);
            } else if (r.status == FileRead::Unreadable) {
                log(QStringLiteral("UserDefaults: could not read %1 (%2); the change is kept in memory only")
                        .arg(path, r.reason));
                canSave = false;
            }
            fresh = r.raw;
        }
        if (!canSave) {
            std::lock_guard data(dataMutex);
            fresh = raw;
        }
        QJsonObject updated = fresh;
        change(updated);
        if (canSave) {
            saved = updated == fresh || this->save(updated);
            if (saved)
                userProblem.clear();
        }
        if (lockFile.isLocked())
            lockFile.unlock();
        return adopt(updated);
    }

    // Re-reads the files; true when what the store gives changed.
    bool reload()
    {
        std::lock_guard files(fileMutex);
        return reloadLocked();
    }

    // As reload(), with fileMutex held by the caller. A reader never moves or rewrites a file: a damaged
    // file (another process writing it in place, a half-written edit) leaves the last good contents in
    // use, is logged once, and is read again at the next change; before any good contents, the domain
    // reads as empty.
    bool reloadLocked()
    {
        bool changed = false;
        const FileRead r = readStoreFile(path);
        switch (r.status) {
        case FileRead::Ok:
        case FileRead::Missing:
            tellOnce(userProblem, {});
            changed = adopt(r.raw);
            break;
        case FileRead::Empty: {
            bool holding = false;
            {
                std::lock_guard data(dataMutex);
                holding = !raw.isEmpty();
            }
            if (holding) {
                tellOnce(userProblem, QStringLiteral("UserDefaults: %1 is empty, as while another process writes "
                                                     "it; the last good contents stay in use until it changes")
                                          .arg(path));
            } else {
                tellOnce(userProblem, {});
            }
            break;
        }
        case FileRead::Damaged:
        case FileRead::Untrusted: {
            bool holding = false;
            {
                std::lock_guard data(dataMutex);
                holding = !raw.isEmpty();
            }
            tellOnce(userProblem, QStringLiteral("UserDefaults: damaged file %1 (%2); %3")
                                      .arg(path, r.reason,
                                           holding ? QStringLiteral("the last good contents stay in use until it "
                                                                    "changes")
                                                   : QStringLiteral("the domain reads as empty until it changes")));
            break;
        }
        case FileRead::Unreadable:
            tellOnce(userProblem, QStringLiteral("UserDefaults: could not read %1 (%2)").arg(path, r.reason));
            break;
        }
        return reloadManagedLocked() || changed;
    }

    // The managed layer, read with the same rules; a folder or file that is not the administrator's own is
    // ignored (the layer is then empty).
    bool reloadManagedLocked()
    {
        if (managedDirectory.isEmpty())
            return false;
        const QString file = managedPath();
        const FileRead r = readManagedFile(managedDirectory, managedName);
        switch (r.status) {
        case FileRead::Ok:
        case FileRead::Missing:
            tellOnce(managedProblem, {});
            return adoptManaged(r.raw);
        case FileRead::Empty: {
            bool holding = false;
            {
                std::lock_guard data(dataMutex);
                holding = !managedRaw.isEmpty();
            }
            if (!holding)
                tellOnce(managedProblem, {});
            else
                tellOnce(managedProblem, QStringLiteral("UserDefaults: the managed file %1 is empty, as while it is "
                                                        "written; the last good contents stay in use until it changes")
                                             .arg(file));
            return false;
        }
        case FileRead::Untrusted:
            tellOnce(managedProblem,
                     QStringLiteral("UserDefaults: the managed file %1 is ignored (%2)").arg(file, r.reason));
            return adoptManaged({});
        case FileRead::Damaged:
            tellOnce(managedProblem, QStringLiteral("UserDefaults: damaged managed file %1 (%2); the last good "
                                                    "contents stay in use until it changes")
                                         .arg(file, r.reason));
            return false;
        case FileRead::Unreadable:
            tellOnce(managedProblem,
                     QStringLiteral("UserDefaults: could not read the managed file %1 (%2)").arg(file, r.reason));
            return false;
        }
        return false;
    }

    void post()
    {
        NotificationCenter::defaultCenter().post(UserDefaultsDidChangeNotification, q);
    }

    // A change made here: applied to the file, announced when the memory copy changed; true when it
    // reached the file.
    bool write(const std::function<void(QJsonObject &)> &change)
    {
        ensureWatcher();
        bool saved = false;
        if (modify(change, saved))
            post();
        return saved;
    }

    // Outside writers are seen through a watcher of the folder (atomic saves replace the file) and of the
    // file (writes in place), living on the main thread; the same for the managed folder and file (or,
    // while the managed folder does not exist, the nearest folder above it). Without an application
    // object there is none.
    void ensureWatcher()
    {
        if (watchRequested.load(std::memory_order_acquire))
            return;
        QCoreApplication *app = QCoreApplication::instance();
        if (!app || watchRequested.exchange(true))
            return;
        auto setUp = [this, app] {
            if (!isManagedStore)
                QDir().mkpath(directory);
            auto *w = new QFileSystemWatcher(app);
            coalesce = new QTimer(w);
            coalesce->setSingleShot(true);
            coalesce->setInterval(kCoalesceMs);
            QObject::connect(coalesce, &QTimer::timeout, w, [this] { outsideChange(); });
            auto poke = [this] {
                if (!coalesce->isActive())
                    coalesce->start();
            };
            QObject::connect(w, &QFileSystemWatcher::directoryChanged, w, poke);
            QObject::connect(w, &QFileSystemWatcher::fileChanged, w, poke);
            // Goes with the application object; a later one gets a watcher of its own.
            QObject::connect(w, &QObject::destroyed, [this] { watchRequested.store(false); });
            watcher = w;
            updateWatches();
            // A write between the first load and now would otherwise go unseen.
            coalesce->start();
        };
        if (QThread::currentThread() == app->thread())
            setUp();
        else
            QMetaObject::invokeMethod(app, setUp, Qt::QueuedConnection);
    }

    // Main thread: watches what stands at the watched paths now; true when the watched folders changed.
    bool updateWatches()
    {
        QStringList folders;
        if (QFileInfo(directory).isDir())
            folders.append(directory);
        QStringList files{path};
        if (!managedDirectory.isEmpty()) {
            if (QFileInfo(managedDirectory).isDir()) {
                folders.append(managedDirectory);
                files.append(managedPath());
            } else if (const QString above = nearestExistingFolder(managedDirectory); !above.isEmpty()) {
                folders.append(above);
            }
        }
        const QStringList watchedFolders = watcher->directories();
        bool foldersChanged = false;
        for (const QString &d : watchedFolders) {
            if (!folders.contains(d)) {
                watcher->removePath(d);
                foldersChanged = true;
            }
        }
        for (const QString &d : std::as_const(folders)) {
            if (!watchedFolders.contains(d)) {
                watcher->addPath(d);
                foldersChanged = true;
            }
        }
        // A file may have been replaced; watch the one that stands there now.
        const QStringList watchedFiles = watcher->files();
        for (const QString &f : watchedFiles)
            watcher->removePath(f);
        for (const QString &f : std::as_const(files)) {
            if (QFileInfo::exists(f))
                watcher->addPath(f);
        }
        return foldersChanged;
    }

    // Main thread: a watched folder or file changed.
    void outsideChange()
    {
        if (!watcher)
            return;
        // A folder that appeared (the managed folder made) is watched from now on; look once more, for
        // what was made in it before the watch began.
        const bool moved = updateWatches();
        // A writer of this process is busy with the file (it may be waiting for the lock of another
        // process): it reads the file afresh itself, so look again later rather than block this thread.
        std::unique_lock files(fileMutex, std::try_to_lock);
        if (!files.owns_lock()) {
            coalesce->start();
            return;
        }
        const bool changed = reloadLocked();
        files.unlock();
        if (moved && !coalesce->isActive())
            coalesce->start();
        if (changed)
            post();
    }
};

UserDefaults::UserDefaults(const QString &domain, const QString &directory, const QString &managedDirectory,
                           bool isManagedStore)
    : d(std::make_unique<Private>())
{
    d->q = this;
    d->domain = domain;
    d->directory = directory;
    d->path = directory + QLatin1Char('/') + fileNameForDomain(domain) + QStringLiteral(".json");
    d->isManagedStore = isManagedStore;
    if (!isManagedStore) {
        d->managedDirectory = managedDirectory;
        d->managedName = fileNameForDomain(domain) + QStringLiteral(".json");
    }
    d->reload();
    d->ensureWatcher();
}

UserDefaults::~UserDefaults()
{
    if (d->watcher) {
        QObject::disconnect(d->watcher, nullptr, nullptr, nullptr);
        if (d->coalesce)
            QObject::disconnect(d->coalesce, nullptr, nullptr, nullptr);
        if (QThread::currentThread() == d->watcher->thread())
            delete d->watcher.data();
        else
            d->watcher->deleteLater();
    }
}

UserDefaults &UserDefaults::standard()
{
    QString domain = Bundle::main().bundleIdentifier();
    if (domain.isEmpty()) {
        domain = QCoreApplication::applicationName();
        if (domain.isEmpty())
            domain = kFallbackDomain;
        static std::mutex m;
        static std::set<QString> told;
        std::lock_guard lock(m);
        if (told.insert(domain).second)
            log(QStringLiteral("UserDefaults: the bundle has no identifier; the standard domain is \"%1\"").arg(domain));
    }
    return forDomain(domain);
}

namespace {

UserDefaults &storeFor(const QString &key, const std::function<UserDefaults *()> &make)
{
    static std::mutex m;
    static std::map<QString, std::unique_ptr<UserDefaults>> stores;
    std::lock_guard lock(m);
    auto it = stores.find(key);
    if (it == stores.end())
        it = stores.emplace(key, std::unique_ptr<UserDefaults>(make())).first;
    return *it->second;
}

} // namespace

UserDefaults &UserDefaults::forDomain(const QString &domain)
{
    const QString directory = storeDirectory();
    const QString managed = managedDirectory();
    UserDefaults &store = storeFor(QStringLiteral("user\n") + directory + QLatin1Char('\n') + managed +
                                       QLatin1Char('\n') + domain,
                                   [&] { return new UserDefaults(domain, directory, managed, false); });
    store.d->ensureWatcher();
    return store;
}

UserDefaults &UserDefaults::managedForDomain(const QString &domain)
{
    const QString directory = managedDirectory();
    UserDefaults &store = storeFor(QStringLiteral("managed\n") + directory + QLatin1Char('\n') + domain,
                                   [&] { return new UserDefaults(domain, directory, QString(), true); });
    store.d->ensureWatcher();
    return store;
}

QString UserDefaults::storeDirectory()
{
    QString dir = qEnvironmentVariable("QV_DEFAULTS_DIR");
    if (dir.isEmpty())
        dir = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/quorvane/defaults");
    return QDir::cleanPath(QDir(dir).absolutePath());
}

QString UserDefaults::managedDirectory()
{
    // Only root can make a folder that the layer accepts, so only root's processes (the tests, an
    // administrator trying a folder out) may name another one; a user's session cannot steer it away
    // from the administrator's folder.
    const QString dir = qEnvironmentVariable("QV_MANAGED_DEFAULTS_DIR");
    if (dir.isEmpty() || ::getuid() != 0 || ::geteuid() != 0)
        return kManagedDirectory;
    return QDir::cleanPath(QDir(dir).absolutePath());
}

bool UserDefaults::isValidValue(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::QString:
    case QMetaType::QByteArray:
    case QMetaType::Bool:
    case QMetaType::LongLong:
    case QMetaType::Double:
        return true;
    case QMetaType::QVariantList: {
        const QVariantList list = value.toList();
        return std::all_of(list.begin(), list.end(), [](const QVariant &v) { return isValidValue(v); });
    }
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        return std::all_of(map.begin(), map.end(), [](const QVariant &v) { return isValidValue(v); });
    }
    default:
        return false;
    }
}

const QString &UserDefaults::domain() const
{
    return d->domain;
}

QString UserDefaults::filePath() const
{
    return d->path;
}

QVariant UserDefaults::object(const QString &key) const
{
    std::lock_guard lock(d->dataMutex);
    const auto forced = d->managedValues.constFind(key);
    return forced != d->managedValues.constEnd() ? *forced : d->values.value(key);
}

bool UserDefaults::contains(const QString &key) const
{
    std::lock_guard lock(d->dataMutex);
    return d->managedValues.contains(key) || d->values.contains(key);
}

bool UserDefaults::isManaged(const QString &key) const
{
    std::lock_guard lock(d->dataMutex);
    return d->managedValues.contains(key);
}

std::optional<QString> UserDefaults::string(const QString &key) const
{
    const QVariant v = object(key);
    switch (v.typeId()) {
    case QMetaType::QString:
        return v.toString();
    case QMetaType::LongLong:
        return QString::number(v.toLongLong());
    case QMetaType::Double:
        return QString::number(v.toDouble(), 'g', QLocale::FloatingPointShortest);
    default:
        return std::nullopt;
    }
}

qint64 UserDefaults::integer(const QString &key) const
{
    const QVariant v = object(key);
    switch (v.typeId()) {
    case QMetaType::LongLong:
        return v.toLongLong();
    case QMetaType::Bool:
        return v.toBool() ? 1 : 0;
    case QMetaType::Double: {
        const double x = v.toDouble();
        if (std::isnan(x))
            return 0;
        if (x >= 9.2233720368547758e18)
            return std::numeric_limits<qint64>::max();
        if (x <= -9.2233720368547758e18)
            return std::numeric_limits<qint64>::min();
        return qint64(x);
    }
    case QMetaType::QString: {
        const QString s = v.toString().trimmed();
        bool ok = false;
        const qint64 i = s.toLongLong(&ok);
        if (ok)
            return i;
        const double x = s.toDouble(&ok);
        if (ok && std::isfinite(x) && std::fabs(x) < 9.2e18)
            return qint64(x);
        return 0;
    }
    default:
        return 0;
    }
}

double UserDefaults::real(const QString &key) const
{
    const QVariant v = object(key);
    switch (v.typeId()) {
    case QMetaType::Double:
        return v.toDouble();
    case QMetaType::LongLong:
        return double(v.toLongLong());
    case QMetaType::Bool:
        return v.toBool() ? 1.0 : 0.0;
    case QMetaType::QString: {
        bool ok = false;
        const double x = v.toString().trimmed().toDouble(&ok);
        return ok ? x : 0.0;
    }
    default:
        return 0.0;
    }
}

bool UserDefaults::boolean(const QString &key) const
{
    const QVariant v = object(key);
    switch (v.typeId()) {
    case QMetaType::Bool:
        return v.toBool();
    case QMetaType::LongLong:
        return v.toLongLong() != 0;
    case QMetaType::Double:
        return v.toDouble() != 0.0;
    case QMetaType::QString: {
        const QString s = v.toString().trimmed();
        if (s.compare(QLatin1String("yes"), Qt::CaseInsensitive) == 0 ||
            s.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
            return true;
        bool ok = false;
        const double x = s.toDouble(&ok);
        return ok && x != 0.0;
    }
    default:
        return false;
    }
}

std::optional<QByteArray> UserDefaults::data(const QString &key) const
{
    const QVariant v = object(key);
    if (v.typeId() == QMetaType::QByteArray)
        return v.toByteArray();
    return std::nullopt;
}

std::optional<QVariantList> UserDefaults::array(const QString &key) const
{
    const QVariant v = object(key);
    if (v.typeId() == QMetaType::QVariantList)
        return v.toList();
    return std::nullopt;
}

std::optional<QVariantMap> UserDefaults::dictionary(const QString &key) const
{
    const QVariant v = object(key);
    if (v.typeId() == QMetaType::QVariantMap)
        return v.toMap();
    return std::nullopt;
}

QVariantMap UserDefaults::dictionaryRepresentation() const
{
    std::lock_guard lock(d->dataMutex);
    QVariantMap all = d->values;
    for (auto it = d->managedValues.cbegin(); it != d->managedValues.cend(); ++it)
        all.insert(it.key(), it.value());
    return all;
}

QVariantMap UserDefaults::fileDictionary() const
{
    std::lock_guard lock(d->dataMutex);
    return d->values;
}

QVariantMap UserDefaults::managedDictionary() const
{
    std::lock_guard lock(d->dataMutex);
    return d->managedValues;
}

QString UserDefaults::managedFilePath() const
{
    return d->managedPath();
}

bool UserDefaults::setObject(const QString &key, const QVariant &value)
{
    if (!value.isValid())
        return remove(key);
    const QVariant n = normalized(value);
    if (!n.isValid()) {
        log(QStringLiteral("UserDefaults: refused a value of kind %1 for the key \"%2\" of %3")
                .arg(QString::fromLatin1(value.metaType().name() ? value.metaType().name() : "unknown"), key,
                     d->domain));
        return false;
    }
    const QJsonValue entry = encode(n);
    return d->write([&](QJsonObject &contents) { contents.insert(key, entry); });
}

bool UserDefaults::setString(const QString &key, const QString &value)
{
    return setObject(key, QVariant(value));
}

bool UserDefaults::setInteger(const QString &key, qint64 value)
{
    return setObject(key, QVariant(value));
}

bool UserDefaults::setReal(const QString &key, double value)
{
    return setObject(key, QVariant(value));
}

bool UserDefaults::setBool(const QString &key, bool value)
{
    return setObject(key, QVariant(value));
}

bool UserDefaults::setData(const QString &key, const QByteArray &value)
{
    return setObject(key, QVariant(value));
}

bool UserDefaults::remove(const QString &key)
{
    return d->write([&](QJsonObject &contents) { contents.remove(key); });
}

bool UserDefaults::removeAll()
{
    return d->write([](QJsonObject &contents) { contents = QJsonObject(); });
}

void UserDefaults::synchronize()
{
    d->ensureWatcher();
    if (d->reload())
        d->post();
}

} // namespace platform
