// Feeds arbitrary bytes to the property-list reader, as XML and as binary lists (an Info.plist found in
// an application bundle is outside input). It must give a dictionary or nothing, never crash, hang or
// run out of memory; a dictionary it gives holds only the documented value kinds, within the nesting
// and size bounds, and reading the same bytes again gives the same dictionary.
#include "platform/system/PropertyList.h"

#include <QByteArray>
#include <QDateTime>
#include <QVariantList>
#include <QVariantMap>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace {

using platform::PropertyList;

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

void check(bool condition, const char *what)
{
    if (!condition)
        fail(what);
}

// Checks the kinds and the depth of a value; returns how many values it holds, itself included.
qint64 inspect(const QVariant &value, int depth)
{
    check(depth <= PropertyList::kMaxDepth, "nesting beyond the bound");
    switch (value.typeId()) {
    case QMetaType::QString:
    case QMetaType::LongLong:
    case QMetaType::Double:
    case QMetaType::Bool:
    case QMetaType::QByteArray:
        return 1;
    case QMetaType::QDateTime:
        check(value.toDateTime().isValid(), "invalid date");
        return 1;
    case QMetaType::QVariantList: {
        qint64 count = 1;
        for (const QVariant &item : value.toList())
            count += inspect(item, depth + 1);
        return count;
    }
    case QMetaType::QVariantMap: {
        qint64 count = 1;
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            count += 1 + inspect(it.value(), depth + 1);
        return count;
    }
    default:
        fail("a value of an undocumented kind");
    }
}

// Equality in which a NaN equals a NaN.
bool same(const QVariant &a, const QVariant &b)
{
    if (a.typeId() != b.typeId())
        return false;
    switch (a.typeId()) {
    case QMetaType::Double: {
        const double x = a.toDouble();
        const double y = b.toDouble();
        return x == y || (x != x && y != y);
    }
    case QMetaType::QVariantList: {
        const QVariantList l = a.toList();
        const QVariantList r = b.toList();
        if (l.size() != r.size())
            return false;
        for (qsizetype i = 0; i < l.size(); ++i) {
            if (!same(l[i], r[i]))
                return false;
        }
        return true;
    }
    case QMetaType::QVariantMap: {
        const QVariantMap l = a.toMap();
        const QVariantMap r = b.toMap();
        if (l.keys() != r.keys())
            return false;
        for (auto it = l.cbegin(); it != l.cend(); ++it) {
            if (!same(it.value(), r.value(it.key())))
                return false;
        }
        return true;
    }
    default:
        return a == b;
    }
}

void run(const QByteArray &data)
{
    const std::optional<QVariantMap> first = PropertyList::dictionaryFromData(data);
    if (!first)
        return;
    const qint64 values = inspect(*first, 1);
    check(values <= PropertyList::kMaxNodes, "more values than the bound");
    const std::optional<QVariantMap> second = PropertyList::dictionaryFromData(data);
    check(second.has_value() && same(QVariant(*second), QVariant(*first)), "reading the same bytes twice differs");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > size_t(PropertyList::kMaxBytes) + 16)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    run(bytes);
    // The same bytes behind the binary magic, so that mutations of the object graph are explored even
    // when the input does not start with it.
    if (!bytes.startsWith("bplist00"))
        run(QByteArray("bplist00") + bytes);
    return 0;
}
