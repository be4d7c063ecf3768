#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>
#include <optional>

namespace platform {

// Property lists (XML and binary) read through libplist. Only a list whose root is a dictionary gives a
// result. Values become QString (strings), qint64 (integers, UIDs), double (reals), bool, QByteArray
// (data), QDateTime (dates, UTC), QVariantList (arrays) and QVariantMap (dictionaries).
//
// Input from outside is bounded before the parser sees it: at most kMaxBytes, containers nested at most
// kMaxDepth deep, and at most kMaxNodes values in all (a binary list that reuses one object from many
// places counts each use, so a small file cannot expand into a huge tree). Damaged, truncated or
// oversized input gives nothing. Safe from any thread.
class PropertyList {
public:
    static constexpr qsizetype kMaxBytes = 8 * 1024 * 1024;
    static constexpr int kMaxDepth = 64;
    static constexpr qint64 kMaxNodes = 500000;

    static std::optional<QVariantMap> dictionaryFromData(const QByteArray &data);

    // Reads a regular file (following links); anything else (missing, a folder, a device, a pipe, too
    // large, unreadable) gives nothing.
    static std::optional<QVariantMap> dictionaryWithContentsOfFile(const QString &path);
};

} // namespace platform
