#pragma once

// Property lists built to break a reader: nesting far deeper than any real list, in forms that a naive
// look at the markup miscounts, well under the reader's size cap.

#include <QByteArray>
#include <QVector>

namespace hostileplist {

// A root dictionary whose key "a" holds `levels` arrays, one in the other, each opening tag written as
// `open` (for example `<array x="/>">`, an attribute that looks like the end of an empty element).
inline QByteArray nestedXml(int levels, const QByteArray &open = "<array>")
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>a</key>" +
           open.repeated(levels) + QByteArray("</array>").repeated(levels) + "</dict></plist>\n";
}

// A binary list whose root dictionary's key "a" holds `levels` arrays, one in the other, around an
// integer. Four-byte offsets and references, so any depth fits.
inline QByteArray nestedBinary(int levels)
{
    QByteArray out("bplist00");
    QVector<quint32> offsets;
    const auto be = [&out](quint32 value) {
        for (int shift = 24; shift >= 0; shift -= 8)
            out.append(char((value >> shift) & 0xFF));
    };
    offsets.append(quint32(out.size()));
    out += QByteArray("\x51" "a", 2); // 0: the key
    offsets.append(quint32(out.size()));
    out += QByteArray("\x10\x01", 2); // 1: the leaf
    for (int i = 0; i < levels; ++i) { // 2 + i: an array holding the object before it
        offsets.append(quint32(out.size()));
        out.append(char(0xA1));
        be(quint32(i + 1));
    }
    const quint32 top = quint32(offsets.size());
    offsets.append(quint32(out.size()));
    out.append(char(0xD1));
    be(0);
    be(top - 1);
    const quint32 table = quint32(out.size());
    for (quint32 offset : std::as_const(offsets))
        be(offset);
    QByteArray trailer(32, '\0');
    trailer[6] = 4; // offset size
    trailer[7] = 4; // reference size
    const auto put = [&trailer](int at, quint32 value) {
        for (int i = 0; i < 4; ++i)
            trailer[at + i] = char((value >> (24 - 8 * i)) & 0xFF);
    };
    put(12, quint32(offsets.size()));
    put(20, top);
    put(28, table);
    return out + trailer;
}

} // namespace hostileplist
