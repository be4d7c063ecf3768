#include "Controllers/QVCatalogList.h"

#include "API/Entities/QVJsonConversion.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/WorkerPool.h"
#include "platform/system/Applications.h"

#include <QHash>
#include <QJsonArray>
#include <QStringMatcher>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

namespace {

const QVCatalogList::Description kDescriptions[] = {
    {"title.apps", "apps", "apps.empty.info"},
    {"title.settings", "profiles", "profiles.empty.info"},
    {"title.files", "documents", "documents.empty.info"},
    {"title.wallpapers", nullptr, nullptr},
};

template <class Record>
QStringList namesOf(const QList<std::shared_ptr<Record>> &list)
{
    QStringList names;
    names.reserve(list.size());
    for (const auto &record : list)
        names.append(QVCatalogItemName(QVCatalogItem(record)));
    return names;
}

char16_t asciiLower(char16_t c)
{
    return c >= u'A' && c <= u'Z' ? char16_t(c + (u'a' - u'A')) : c;
}

// Appends the lower-cased copy of an ASCII text and gives where it begins; nothing and -1 for other text.
qsizetype appendAsciiLower(const QString &text, QByteArray &out)
{
    const qsizetype start = out.size();
    const QChar *in = text.constData();
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (in[i].unicode() >= 0x80) {
            out.truncate(start);
            return -1;
        }
        out.append(char(asciiLower(in[i].unicode())));
    }
    return start;
}

// "self.<name> contains[c] %@" with the text as the value: case-insensitive, accents not folded. The names
// are those of the list's records, in list order. An ASCII value in an ASCII name is looked for in the
// lower-cased copies (the same matches: no other character folds to ASCII).
template <class Record>
QVCatalogItemList matches(const QList<std::shared_ptr<Record>> &list, const QVCatalogList::SearchNames &names,
                          const QString &value)
{
    QVCatalogItemList out;
    const QStringMatcher matcher(value, Qt::CaseInsensitive);
    std::string foldedValue;
    bool asciiValue = true;
    foldedValue.reserve(size_t(value.size()));
    for (const QChar c : value) {
        if (c.unicode() >= 0x80) {
            asciiValue = false;
            break;
        }
        foldedValue.push_back(char(asciiLower(c.unicode())));
    }
    // The lower-cased names lie one after another and are searched in one pass: hit is the first place at
    // or after the start of the name where the value is (or the end), a match when it ends within the name.
    const char *folded = names.folded.constData();
    const qsizetype end = names.folded.size();
    qsizetype hit = -1;
    for (qsizetype i = 0; i < list.size(); ++i) {
        const qsizetype start = names.start[size_t(i)];
        bool match = false;
        if (asciiValue && start >= 0) {
            if (hit < start) {
                const void *found = ::memmem(folded + start, size_t(end - start), foldedValue.data(), foldedValue.size());
                hit = found ? static_cast<const char *>(found) - folded : end;
            }
            match = hit + qsizetype(foldedValue.size()) <= start + names.names.at(i).size();
        } else {
            match = matcher.indexIn(names.names.at(i)) >= 0;
        }
        if (match)
            out.append(QVCatalogItem(list.at(i)));
    }
    return out;
}

// Lets a replaced list go on the global queue: freeing ten thousand records would hold the main thread up
// longer than building them. Records still held elsewhere (the search results) stay alive.
template <class List>
void releaseOffMainThread(List &&list)
{
    if (list.isEmpty())
        return;
    auto doomed = std::make_shared<std::decay_t<List>>(std::forward<List>(list));
    platform::dispatch::asyncGlobal([doomed] {
        doomed->clear();
        // The records' memory goes back to the system, not into the pool thread's arena.
        platform::WorkerPool::releaseFreeMemory();
    });
}

// Applications ascending by name, compared without regard to case; names that compare equal keep the
// server's order. The case-folded key of an ASCII name is its lower-cased copy in asciiKeys, the others
// are folded texts. Gives the names the search compares, in the new order.
QStringList sortByName(QVAppList &records)
{
    std::vector<QString> keys(size_t(records.size()));
    std::vector<std::pair<qsizetype, qsizetype>> asciiKeySpans; // start and size, start -1 for a folded text
    std::vector<QString> plainNames;
    QByteArray asciiKeys;
    asciiKeys.reserve(records.size() * 24);
    asciiKeySpans.reserve(size_t(records.size()));
    plainNames.reserve(size_t(records.size()));
    for (const auto &app : std::as_const(records)) {
        const QJsonValue &name = app->bundleName();
        plainNames.push_back(name.isString() ? name.toString() : QString());
        const qsizetype start = name.isString() ? appendAsciiLower(plainNames.back(), asciiKeys) : -1;
        if (start < 0)
            keys[asciiKeySpans.size()] = (name.isString() ? plainNames.back() : QVJson::displayText(name)).toCaseFolded();
        asciiKeySpans.emplace_back(start, plainNames.back().size());
    }
    const auto keyLess = [&](qsizetype a, qsizetype b) {
        const auto [startA, sizeA] = asciiKeySpans[size_t(a)];
        const auto [startB, sizeB] = asciiKeySpans[size_t(b)];
        if (startA >= 0 && startB >= 0) {
            return std::string_view(asciiKeys.constData() + startA, size_t(sizeA)) <
                   std::string_view(asciiKeys.constData() + startB, size_t(sizeB));
        }
        if (startA >= 0)
            return QStringView(keys[size_t(b)]).compare(QLatin1StringView(asciiKeys.constData() + startA, sizeA)) > 0;
        if (startB >= 0)
            return QStringView(keys[size_t(a)]).compare(QLatin1StringView(asciiKeys.constData() + startB, sizeB)) < 0;
        return keys[size_t(a)] < keys[size_t(b)];
    };
    std::vector<qsizetype> order(size_t(records.size()));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), keyLess);
    QVAppList sorted;
    QStringList names;
    sorted.reserve(records.size());
    names.reserve(records.size());
    for (qsizetype index : order) {
        sorted.append(records.at(index));
        names.append(std::move(plainNames[size_t(index)]));
    }
    records = std::move(sorted);
    return names;
}

// The records of a list in server order, busy ones installing; counts them.
template <class Record>
QList<std::shared_ptr<Record>> recordsOf(const QJsonArray &list, int &busy)
{
    QList<std::shared_ptr<Record>> records;
    records.reserve(list.size());
    for (const QJsonValue &element : list) {
        if (!element.isObject())
            continue;
        auto record = Record::initWithDictionary(element.toObject());
        if (record->isBusy()) {
            record->setStatus(QVCatalogStatusInstalling);
            ++busy;
        }
        records.append(std::move(record));
    }
    return records;
}

} // namespace

QString QVCatalogItemName(const QVCatalogItem &item)
{
    const QJsonValue name = std::visit(
        [](const auto &record) -> QJsonValue {
            using Record = std::decay_t<decltype(*record)>;
            if constexpr (std::is_same_v<Record, QVApp>)
                return record->bundleName();
            else if constexpr (std::is_same_v<Record, QVProfile>)
                return record->profileName();
            else
                return record->documentName();
        },
        item);
    return name.isString() ? name.toString() : QString();
}

const QVCatalogList::Description *QVCatalogList::describe(qint64 segment)
{
    if (segment < SegmentApps || segment > SegmentWallpapers)
        return nullptr;
    return &kDescriptions[segment];
}

std::optional<QVCatalogList::Fetched> QVCatalogList::build(int segment, const QJsonValue &reply)
{
    if (!reply.isArray() || !hasList(segment))
        return std::nullopt;
    const QJsonArray list = reply.toArray();
    Fetched fetched;
    fetched.segment = segment;
    switch (segment) {
    case SegmentApps: {
        const QString applications = platform::applicationsDirectory();
        // Made in parts side by side, kept in the reply's order.
        std::vector<std::shared_ptr<QVApp>> made(size_t(list.size()));
        platform::WorkerPool::runInParts(list.size(), 1000, [&](qsizetype begin, qsizetype end) {
            for (qsizetype i = begin; i < end; ++i) {
                const QJsonValue element = list.at(i);
                if (!element.isObject())
                    continue;
                auto app = QVApp::initWithCustomDictionary(element.toObject(), applications);
                const QJsonValue &identifier = app->bundleIdentifier();
                if (!identifier.isString() || identifier.toString() != ownBundleIdentifier)
                    made[size_t(i)] = std::move(app);
            }
        });
        fetched.apps.reserve(list.size());
        for (std::shared_ptr<QVApp> &app : made) {
            if (!app)
                continue;
            // Counted here, marked by the installed match on the main thread.
            fetched.busy += app->isBusy() ? 1 : 0;
            fetched.apps.append(std::move(app));
        }
        fetched.names = searchNamesFrom(sortByName(fetched.apps));
        break;
    }
    case SegmentProfiles:
        fetched.profiles = recordsOf<QVProfile>(list, fetched.busy);
        fetched.names = searchNamesFrom(namesOf(fetched.profiles));
        break;
    default:
        fetched.documents = recordsOf<QVDocument>(list, fetched.busy);
        fetched.names = searchNamesFrom(namesOf(fetched.documents));
        break;
    }
    return fetched;
}

QVCatalogList::QVCatalogList() = default;

QVCatalogList::~QVCatalogList() = default;

int QVCatalogList::adopt(Fetched fetched)
{
    const int segment = fetched.segment;
    if (!hasList(segment))
        return 0;
    if (m_searchNames[segment])
        releaseOffMainThread(std::move(m_searchNames[segment]->names));
    m_searchNames[segment] = std::move(fetched.names);
    switch (segment) {
    case SegmentApps:
        releaseOffMainThread(std::exchange(m_apps, std::move(fetched.apps)));
        return matchInstalled();
    case SegmentProfiles:
        releaseOffMainThread(std::exchange(m_profiles, std::move(fetched.profiles)));
        return fetched.busy;
    default:
        releaseOffMainThread(std::exchange(m_documents, std::move(fetched.documents)));
        return fetched.busy;
    }
}

int QVCatalogList::matchInstalled()
{
    // The last installed bundle of an identifier, in scan order, gives the path.
    QHash<QString, const QJsonValue *> pathByIdentifier;
    pathByIdentifier.reserve(m_installed.size());
    for (const QVApp::Fields &installed : std::as_const(m_installed)) {
        if (installed.bundleIdentifier.isString())
            pathByIdentifier.insert(installed.bundleIdentifier.toString(), &installed.applicationFilePath);
    }
    int busy = 0;
    for (const auto &app : std::as_const(m_apps)) {
        if (app->isBusy()) {
            app->setStatus(QVCatalogStatusInstalling);
            ++busy;
        }
        const QJsonValue &identifier = app->bundleIdentifier();
        if (!identifier.isString())
            continue;
        const auto match = pathByIdentifier.constFind(identifier.toString());
        if (match == pathByIdentifier.constEnd())
            continue;
        app->setApplicationFilePath(**match);
        app->setStatus(QVCatalogStatusInstalled);
    }
    return busy;
}

void QVCatalogList::setApps(QVAppList apps)
{
    releaseOffMainThread(std::exchange(m_apps, std::move(apps)));
    m_searchNames[SegmentApps].reset();
}

void QVCatalogList::setProfiles(QVProfileList profiles)
{
    releaseOffMainThread(std::exchange(m_profiles, std::move(profiles)));
    m_searchNames[SegmentProfiles].reset();
}

void QVCatalogList::setDocuments(QVDocumentList documents)
{
    releaseOffMainThread(std::exchange(m_documents, std::move(documents)));
    m_searchNames[SegmentDocuments].reset();
}

qsizetype QVCatalogList::count(qint64 segment) const
{
    switch (segment) {
    case SegmentApps:
        return m_apps.size();
    case SegmentProfiles:
        return m_profiles.size();
    case SegmentDocuments:
        return m_documents.size();
    default:
        return 0;
    }
}

void QVCatalogList::setInstalled(QList<QVApp::Fields> installed)
{
    releaseOffMainThread(std::exchange(m_installed, std::move(installed)));
    if (m_installedApps)
        releaseOffMainThread(std::move(*m_installedApps));
    m_installedApps.reset();
}

const QVAppList &QVCatalogList::installedApps() const
{
    if (!m_installedApps) {
        QVAppList apps;
        apps.reserve(m_installed.size());
        for (const QVApp::Fields &fields : m_installed)
            apps.append(QVApp::initWithFields(fields));
        m_installedApps = std::move(apps);
    }
    return *m_installedApps;
}

void QVCatalogList::setInstalledApps(const QVAppList &apps)
{
    QList<QVApp::Fields> installed;
    installed.reserve(apps.size());
    for (const auto &app : apps)
        installed.append(app->fields());
    setInstalled(std::move(installed));
    m_installedApps = apps;
}

int QVCatalogList::rowCount() const
{
    return int(m_searchActive ? m_searchResults.size() : count(m_selectedSegment));
}

std::optional<QVCatalogItem> QVCatalogList::itemAt(int row) const
{
    if (row < 0 || row >= rowCount())
        return std::nullopt;
    if (m_searchActive)
        return m_searchResults.at(row);
    switch (m_selectedSegment) {
    case SegmentApps:
        return QVCatalogItem(m_apps.at(row));
    case SegmentProfiles:
        return QVCatalogItem(m_profiles.at(row));
    default:
        return QVCatalogItem(m_documents.at(row));
    }
}

void QVCatalogList::filter(const QString &value)
{
    m_searchActive = true;
    if (value.isEmpty()) {
        m_searchActive = false;
        return;
    }
    QVCatalogItemList results;
    switch (m_selectedSegment) {
    case SegmentApps:
        results = matches(m_apps, searchNames(SegmentApps), value);
        break;
    case SegmentProfiles:
        results = matches(m_profiles, searchNames(SegmentProfiles), value);
        break;
    case SegmentDocuments:
        results = matches(m_documents, searchNames(SegmentDocuments), value);
        break;
    default:
        return;
    }
    // The results of a search over a list that has been replaced since hold its last records.
    releaseOffMainThread(std::exchange(m_searchResults, std::move(results)));
}

QVCatalogList::SearchNames QVCatalogList::searchNamesFrom(QStringList names)
{
    SearchNames result;
    result.start.reserve(size_t(names.size()));
    qsizetype total = 0;
    for (const QString &name : std::as_const(names))
        total += name.size();
    result.folded.resize(total);
    char *out = result.folded.data();
    qsizetype used = 0;
    for (const QString &name : std::as_const(names)) {
        const QChar *in = name.constData();
        const qsizetype size = name.size();
        qsizetype i = 0;
        for (; i < size && in[i].unicode() < 0x80; ++i)
            out[used + i] = char(asciiLower(in[i].unicode()));
        result.start.push_back(i == size ? used : -1);
        if (i == size)
            used += size;
    }
    result.folded.truncate(used);
    result.names = std::move(names);
    return result;
}

const QVCatalogList::SearchNames &QVCatalogList::searchNames(int segment)
{
    std::optional<SearchNames> &names = m_searchNames[segment];
    // The names of the records as they are now; made again when the list was replaced.
    if (!names || names->names.size() != count(segment)) {
        if (segment == SegmentApps)
            names = searchNamesFrom(namesOf(m_apps));
        else if (segment == SegmentProfiles)
            names = searchNamesFrom(namesOf(m_profiles));
        else
            names = searchNamesFrom(namesOf(m_documents));
    }
    return *names;
}

void QVCatalogList::emptyLists()
{
    setApps({});
    setProfiles({});
    setDocuments({});
}

void QVCatalogList::close()
{
    m_open = false;
    emptyLists();
    releaseOffMainThread(std::exchange(m_searchResults, {}));
    setInstalled({});
}

void QVCatalogList::open()
{
    m_open = true;
}
