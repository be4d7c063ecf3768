#pragma once

#include "platform/foundation/KeyedArchiver.h"

#include <QByteArray>
#include <memory>

// The keyed-archive steps that the archived records share. Record provides className(),
// encodeWithCoder(KeyedArchiver &) and initWithCoder(const KeyedUnarchiver &), which starts with
// isArchiveOf(coder).
template <class Record> class QVKeyedArchiving {
public:
    // A coder under the record's class name, filled by encodeWithCoder.
    platform::KeyedArchiver archive() const
    {
        platform::KeyedArchiver coder(Record::className());
        static_cast<const Record &>(*this).encodeWithCoder(coder);
        return coder;
    }
    QByteArray archivedData() const { return archive().encodedData(); }
    // nullptr for damaged, truncated or foreign data, or an archive of another class.
    static std::shared_ptr<Record> unarchiveObjectWithData(const QByteArray &data)
    {
        const auto coder = platform::KeyedUnarchiver::fromData(data);
        return coder ? Record::initWithCoder(*coder) : nullptr;
    }

protected:
    static bool isArchiveOf(const platform::KeyedUnarchiver &coder) { return coder.className() == Record::className(); }
};
