/*
 * Turns QVariant trees into property lists along two parallel recursive paths: xmlValue() builds
 * text, while node() builds a libplist tree that binaryOf() serialises and frees. Both switch on
 * the exact type id and treat a type without a case as a string, so support for another type
 * belongs in both. RawBinary bypasses them: its caller encodes the objects, and finish() lays them
 * out without checking references, so a test can build broken graphs.
 */
#pragma once

// Writers of fixture property lists: XML written here by hand, binary through libplist's own writer, and a
// raw binary builder for hand-made (also malformed) object graphs.

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QVariantMap>
#include <QVector>

#include <plist/plist.h>

#include <cstdlib>

namespace plistfixture {

inline QByteArray xmlEscaped(const QString &text)
{
    // The ampersand goes first, or it would escape the entities made by the other two: "<" would
    // end up as "&amp;lt;".
    return text.toUtf8().replace('&', "&amp;").replace('<', "&lt;").replace('>', "&gt;");
}

inline QByteArray xmlValue(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool() ? "<true/>" : "<false/>";
    case QMetaType::Int:
    case QMetaType::LongLong:
        return "<integer>" + QByteArray::number(value.toLongLong()) + "</integer>";
    case QMetaType::Double:
        // Seventeen significant digits bring a finite double back exactly; 0.1 is written as
        // 0.10000000000000001.
        return "<real>" + QByteArray::number(value.toDouble(), 'g', 17) + "</real>";
    case QMetaType::QByteArray:
        return "<data>" + value.toByteArray().toBase64() + "</data>";
    case QMetaType::QDateTime:
        return "<date>" + value.toDateTime().toUTC().toString(Qt::ISODate).toUtf8() + "</date>";
    case QMetaType::QVariantList: {
        QByteArray out = "<array>";
        for (const QVariant &item : value.toList())
            out += xmlValue(item);
        return out + "</array>";
    }
    case QMetaType::QVariantMap: {
        QByteArray out = "<dict>";
        const QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            out += "<key>" + xmlEscaped(it.key()) + "</key>" + xmlValue(it.value());
        return out + "</dict>";
    }
    default:
        return "<string>" + xmlEscaped(value.toString()) + "</string>";
    }
}

inline QByteArray xml(const QVariantMap &dictionary)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<plist version=\"1.0\">\n" +
           xmlValue(dictionary) + "\n</plist>\n";
}

inline plist_t node(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return plist_new_bool(value.toBool());
    case QMetaType::Int:
    case QMetaType::LongLong:
        return plist_new_uint(uint64_t(value.toLongLong()));
    case QMetaType::Double:
        return plist_new_real(value.toDouble());
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        return plist_new_data(bytes.constData(), uint64_t(bytes.size()));
    }
    case QMetaType::QDateTime: {
        // libplist takes dates as seconds and microseconds from 2001: 1250 ms after that start
        // becomes 1 and 250000. The 32-bit seconds reach into January 2069.
        const qint64 ms = QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC).msecsTo(value.toDateTime());
        return plist_new_date(int32_t(ms / 1000), int32_t((ms % 1000) * 1000));
    }
    case QMetaType::QVariantList: {
        // The array takes over each appended node, so plist_free() on the root releases the whole
        // tree.
        plist_t array = plist_new_array();
        for (const QVariant &item : value.toList())
            plist_array_append_item(array, node(item));
        return array;
    }
    case QMetaType::QVariantMap: {
        plist_t dict = plist_new_dict();
        const QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            plist_dict_set_item(dict, it.key().toUtf8().constData(), node(it.value()));
        return dict;
    }
    default:
        return plist_new_string(value.toString().toUtf8().constData());
    }
}

inline QByteArray binaryOf(const QVariant &root)
{
    plist_t tree = node(root);
    char *bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(tree, &bytes, &length);
    const QByteArray out(bytes, qsizetype(length));
    std::free(bytes);
    plist_free(tree);
    return out;
}

inline QByteArray binary(const QVariantMap &dictionary)
{
    return binaryOf(dictionary);
}

// A binary list of hand-made objects: add objects, refer to them by index, then finish().
class RawBinary {
public:
    // The index is the position in the offset table, so an object may refer to itself or to one
    // added later.
    int add(const QByteArray &encoded)
    {
        m_objects.append(encoded);
        return int(m_objects.size() - 1);
    }
    static QByteArray integer(quint8 value) { return QByteArray("\x10", 1) + char(value); }
    // The low half of the marker is the length: "abc" starts with 0x53. The value 15 announces a
    // separate length object, so text may have at most 14 bytes.
    static QByteArray ascii(const QByteArray &text) { return char(0x50 | (text.size() & 0x0F)) + text; }
    // An array (0xA) or dictionary (0xD: keys then values) of up to 14 one-byte references.
    static QByteArray container(char kind, const QVector<int> &refs)
    {
        // A dictionary counts pairs: four references give 0xD2, then two keys and two values.
        const int count = kind == 'D' ? int(refs.size() / 2) : int(refs.size());
        QByteArray out(1, char((kind == 'D' ? 0xD0 : 0xA0) | count));
        for (int ref : refs)
            out.append(char(ref));
        return out;
    }
    // Offsets are taken before each object is appended and stored as two big-endian bytes, so the
    // table must start below 65536. With integer(5) alone, the object is at 8, the table at 10,
    // and the whole list has 44 bytes.
    QByteArray finish(int top) const
    {
        QByteArray out("bplist00");
        QVector<int> offsets;
        for (const QByteArray &object : m_objects) {
            offsets.append(int(out.size()));
            out += object;
        }
        const int table = int(out.size());
        for (int offset : offsets) {
            out.append(char(offset >> 8));
            out.append(char(offset & 0xFF));
        }
        // Object count, top index and table offset are eight-byte big-endian fields, of which only
        // the low bytes are set; count and top must therefore stay below 256.
        QByteArray trailer(32, '\0');
        trailer[6] = 2; // offset size
        trailer[7] = 1; // reference size
        trailer[15] = char(m_objects.size());
        trailer[23] = char(top);
        trailer[30] = char(table >> 8);
        trailer[31] = char(table & 0xFF);
        return out + trailer;
    }

private:
    QVector<QByteArray> m_objects;
};

// Replaces an existing file; if the parent folder cannot be made, open() fails and gives false.
inline bool writeFile(const QString &path, const QByteArray &contents)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size();
}

} // namespace plistfixture
