#include "platform/system/PropertyList.h"

#include <QDateTime>
#include <QFile>
#include <QTimeZone>
#include <QVariantList>

#include <plist/plist.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

const char kBinaryMagic[] = "bplist00";
constexpr std::size_t kBinaryMagicSize = 8;
constexpr std::size_t kTrailerSize = 32;

// Owns a libplist tree.
struct PlistTree {
    plist_t root = nullptr;
    ~PlistTree()
    {
        if (root)
            plist_free(root);
    }
};

// Frees what libplist allocated with malloc.
struct MallocText {
    char *text = nullptr;
    ~MallocText() { std::free(text); }
};

quint64 readBigEndian(const uchar *p, int size)
{
    quint64 value = 0;
    for (int i = 0; i < size; ++i)
        value = (value << 8) | p[i];
    return value;
}

// Walks the object graph of a binary list without building it: objects are addressed through an offset
// table, containers refer to other objects by index, and one object may be referred to from many places.
// Checks every offset and reference, and that the tree the parser would build (each reference counted) is
// acyclic, at most kMaxDepth deep and at most kMaxNodes large.
class BinaryBounds {
public:
    explicit BinaryBounds(const QByteArray &data)
        : m_data(reinterpret_cast<const uchar *>(data.constData())), m_size(std::size_t(data.size()))
    {
    }

    bool acceptable()
    {
        if (m_size < kBinaryMagicSize + kTrailerSize)
            return false;
        const uchar *trailer = m_data + m_size - kTrailerSize;
        m_offsetSize = trailer[6];
        m_refSize = trailer[7];
        const quint64 objectCount = readBigEndian(trailer + 8, 8);
        const quint64 top = readBigEndian(trailer + 16, 8);
        m_tableOffset = readBigEndian(trailer + 24, 8);
        if (m_offsetSize < 1 || m_offsetSize > 8 || m_refSize < 1 || m_refSize > 8)
            return false;
        const quint64 tableLimit = m_size - kTrailerSize;
        if (m_tableOffset < kBinaryMagicSize || m_tableOffset > tableLimit)
            return false;
        if (objectCount == 0 || objectCount > (tableLimit - m_tableOffset) / quint64(m_offsetSize))
            return false;
        if (top >= objectCount)
            return false;
        m_objectCount = objectCount;
        m_nodes.assign(std::size_t(objectCount), kUnknown);
        m_heights.assign(std::size_t(objectCount), 0);
        qint64 total = 0;
        int height = 0;
        return visit(top, 1, total, height) && total <= PropertyList::kMaxNodes;
    }

private:
    static constexpr qint64 kUnknown = -1;
    static constexpr qint64 kVisiting = -2;

    bool offsetOf(quint64 index, quint64 &offset) const
    {
        offset = readBigEndian(m_data + m_tableOffset + index * quint64(m_offsetSize), m_offsetSize);
        return offset >= kBinaryMagicSize && offset < m_tableOffset;
    }

    // The length field of the object at offset (its element count, or its size in characters) and where
    // its contents start.
    bool lengthField(quint64 offset, quint64 &count, quint64 &contents) const
    {
        const uchar marker = m_data[offset];
        const uchar low = marker & 0x0F;
        if (low != 0x0F) {
            count = low;
            contents = offset + 1;
            return true;
        }
        if (offset + 1 >= m_tableOffset)
            return false;
        const uchar intMarker = m_data[offset + 1];
        if ((intMarker & 0xF0) != 0x10 || (intMarker & 0x0F) > 3)
            return false;
        const int size = 1 << (intMarker & 0x0F);
        if (offset + 2 + quint64(size) > m_tableOffset)
            return false;
        count = readBigEndian(m_data + offset + 2, size);
        contents = offset + 2 + quint64(size);
        return true;
    }

    // A dictionary key must be a string (ASCII or UTF-16) without a zero character: the parser's key
    // accessor aborts the process on one.
    bool acceptableKey(quint64 index) const
    {
        quint64 offset = 0;
        if (!offsetOf(index, offset))
            return false;
        const uchar kind = m_data[offset] >> 4;
        if (kind != 0x5 && kind != 0x6)
            return false;
        quint64 length = 0;
        quint64 contents = 0;
        if (!lengthField(offset, length, contents))
            return false;
        const quint64 unit = kind == 0x6 ? 2 : 1;
        if (length > (m_tableOffset - contents) / unit)
            return false;
        for (quint64 i = 0; i < length; ++i) {
            const uchar *c = m_data + contents + i * unit;
            if (c[0] == 0 && (unit == 1 || c[1] == 0))
                return false;
        }
        return true;
    }

    bool visit(quint64 index, int depth, qint64 &nodes, int &height)
    {
        if (depth > PropertyList::kMaxDepth)
            return false;
        qint64 &known = m_nodes[std::size_t(index)];
        if (known == kVisiting)
            return false; // a container that contains itself
        if (known >= 0) {
            nodes = known;
            height = m_heights[std::size_t(index)];
            return depth - 1 + height <= PropertyList::kMaxDepth;
        }
        quint64 offset = 0;
        if (!offsetOf(index, offset))
            return false;
        const uchar kind = m_data[offset] >> 4;
        const bool isDictionary = kind == 0xD;
        const bool isContainer = isDictionary || kind == 0xA || kind == 0xB || kind == 0xC;
        qint64 total = 1;
        int tallest = 0;
        if (isContainer) {
            quint64 count = 0;
            quint64 refs = 0;
            if (!lengthField(offset, count, refs))
                return false;
            const quint64 references = isDictionary ? count * 2 : count;
            if (count > m_tableOffset || references * quint64(m_refSize) > m_tableOffset - refs)
                return false;
            known = kVisiting;
            for (quint64 i = 0; i < references; ++i) {
                const quint64 child = readBigEndian(m_data + refs + i * quint64(m_refSize), m_refSize);
                if (child >= m_objectCount || (isDictionary && i < count && !acceptableKey(child)))
                    return false;
                qint64 childNodes = 0;
                int childHeight = 0;
                if (!visit(child, depth + 1, childNodes, childHeight))
                    return false;
                total += childNodes;
                if (total > PropertyList::kMaxNodes)
                    return false;
                tallest = std::max(tallest, childHeight);
            }
        }
        known = total;
        m_heights[std::size_t(index)] = tallest + 1;
        nodes = total;
        height = tallest + 1;
        return true;
    }

    const uchar *m_data;
    std::size_t m_size;
    int m_offsetSize = 0;
    int m_refSize = 0;
    quint64 m_tableOffset = 0;
    quint64 m_objectCount = 0;
    std::vector<qint64> m_nodes;
    std::vector<int> m_heights;
};

// A look at XML text before the parser sees it, reading markup as XML does: comments, CDATA sections,
// processing instructions and the document type declaration are passed over, attribute values are quoted
// with either kind of quote, and elements must nest properly. Gives false for nesting deeper than the bound,
// too many elements, and for markup the parser could read otherwise than XML does (a "<" in an attribute
// value, a single-quoted value holding '"' or '>', comments or instructions inside the document type's
// internal subset, other declarations), so that the depth seen here is the depth the parser builds.
class XmlBounds {
public:
    explicit XmlBounds(const QByteArray &data) : m_p(data.constData()), m_end(data.constData() + data.size()) {}

    bool acceptable()
    {
        if (!charactersAcceptable())
            return false;
        while (m_p < m_end) {
            const char *lt = static_cast<const char *>(std::memchr(m_p, '<', std::size_t(m_end - m_p)));
            if (!lt)
                break;
            m_p = lt + 1;
            if (!markup())
                return false;
        }
        return m_open.empty();
    }

private:
    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
    static bool isNameStart(char c) { return std::isalpha(uchar(c)) || c == '_' || c == ':' || uchar(c) >= 0x80; }
    static bool isNameChar(char c) { return isNameStart(c) || std::isdigit(uchar(c)) || c == '-' || c == '.'; }

    bool startsWith(const char *text) const
    {
        const std::size_t n = std::strlen(text);
        return std::size_t(m_end - m_p) >= n && std::memcmp(m_p, text, n) == 0;
    }

    bool skipPast(const char *terminator)
    {
        const std::size_t n = std::strlen(terminator);
        for (const char *q = m_p; q + n <= m_end; ++q) {
            if (std::memcmp(q, terminator, n) == 0) {
                m_p = q + n;
                return true;
            }
        }
        return false;
    }

    // Text with a zero character (a zero byte, or a reference to character 0) could reach a key, and the
    // parser's key accessor aborts the process on one.
    bool charactersAcceptable() const
    {
        if (std::memchr(m_p, '\0', std::size_t(m_end - m_p)))
            return false;
        for (const char *q = m_p; (q = static_cast<const char *>(std::memchr(q, '&', std::size_t(m_end - q)))) != nullptr; ++q) {
            const char *r = q + 1;
            if (r >= m_end || *r != '#')
                continue;
            ++r;
            const bool hex = r < m_end && (*r == 'x' || *r == 'X');
            if (hex)
                ++r;
            const char *digits = r;
            quint64 value = 0;
            while (r < m_end && r - digits <= 8 && (hex ? std::isxdigit(uchar(*r)) : std::isdigit(uchar(*r)))) {
                const int digit = std::isdigit(uchar(*r)) ? *r - '0' : (std::tolower(uchar(*r)) - 'a' + 10);
                value = value * (hex ? 16 : 10) + quint64(digit);
                ++r;
            }
            // Character 0, or one that no character has (also digits the parser's number would overflow on).
            if (r > digits && (value == 0 || value > 0x10FFFF || r - digits > 8))
                return false;
        }
        return true;
    }

    // A quoted literal starting at m_p; m_p ends past its closing quote.
    bool quoted(bool attribute)
    {
        const char quote = *m_p++;
        const char *close = static_cast<const char *>(std::memchr(m_p, quote, std::size_t(m_end - m_p)));
        if (!close)
            return false;
        for (const char *q = m_p; q < close; ++q) {
            if ((attribute && *q == '<') || (quote == '\'' && (*q == '"' || *q == '>')))
                return false;
        }
        m_p = close + 1;
        return true;
    }

    // After "<": one piece of markup.
    bool markup()
    {
        if (m_p >= m_end)
            return false;
        if (startsWith("!--"))
            return skipPast("-->");
        if (startsWith("![CDATA["))
            return skipPast("]]>");
        if (*m_p == '?')
            return skipPast("?>");
        if (startsWith("!DOCTYPE"))
            return doctype();
        if (*m_p == '!')
            return false;
        if (*m_p == '/')
            return endTag();
        return startTag();
    }

    bool doctype()
    {
        if (m_doctypeSeen || !m_open.empty() || m_elements > 0)
            return false;
        m_doctypeSeen = true;
        m_p += std::strlen("!DOCTYPE");
        bool subset = false;
        while (m_p < m_end) {
            const char c = *m_p;
            if (c == '"' || c == '\'') {
                if (!quoted(false))
                    return false;
            } else if (!subset && c == '[') {
                subset = true;
                ++m_p;
            } else if (subset && c == ']') {
                subset = false;
                ++m_p;
            } else if (subset && c == '<') {
                // Markup declarations only; comments and instructions could hide a "]>".
                if (m_end - m_p < 2 || m_p[1] != '!' || startsWith("<!--"))
                    return false;
                m_p += 2;
            } else if (!subset && c == '>') {
                ++m_p;
                return true;
            } else {
                ++m_p;
            }
        }
        return false;
    }

    const char *name()
    {
        if (m_p >= m_end || !isNameStart(*m_p))
            return nullptr;
        const char *start = m_p;
        while (m_p < m_end && isNameChar(*m_p))
            ++m_p;
        return start;
    }

    bool endTag()
    {
        ++m_p;
        const char *start = name();
        if (!start || m_open.empty())
            return false;
        const QByteArray tag(start, m_p - start);
        while (m_p < m_end && isSpace(*m_p))
            ++m_p;
        if (m_p >= m_end || *m_p != '>' || tag != m_open.back())
            return false;
        ++m_p;
        m_open.pop_back();
        return true;
    }

    bool startTag()
    {
        const char *start = name();
        if (!start)
            return false;
        const QByteArray tag(start, m_p - start);
        for (;;) {
            const bool spaced = m_p < m_end && isSpace(*m_p);
            while (m_p < m_end && isSpace(*m_p))
                ++m_p;
            if (m_p >= m_end)
                return false;
            if (*m_p == '>' || (*m_p == '/' && m_end - m_p >= 2 && m_p[1] == '>')) {
                const bool empty = *m_p == '/';
                m_p += empty ? 2 : 1;
                if (++m_elements > PropertyList::kMaxNodes)
                    return false;
                if (!empty) {
                    if (int(m_open.size()) >= PropertyList::kMaxDepth + 1) // + 1 for the plist element around the root
                        return false;
                    m_open.push_back(tag);
                }
                return true;
            }
            // An attribute: name, "=", a quoted value.
            if (!spaced || !name())
                return false;
            while (m_p < m_end && isSpace(*m_p))
                ++m_p;
            if (m_p >= m_end || *m_p != '=')
                return false;
            ++m_p;
            while (m_p < m_end && isSpace(*m_p))
                ++m_p;
            if (m_p >= m_end || (*m_p != '"' && *m_p != '\'') || !quoted(true))
                return false;
        }
    }

    const char *m_p;
    const char *const m_end;
    std::vector<QByteArray> m_open;
    qint64 m_elements = 0;
    bool m_doctypeSeen = false;
};

bool withinBounds(const QByteArray &data)
{
    if (data.isEmpty() || data.size() > PropertyList::kMaxBytes)
        return false;
    if (data.startsWith(QByteArray::fromRawData(kBinaryMagic, kBinaryMagicSize)))
        return BinaryBounds(data).acceptable();
    return XmlBounds(data).acceptable();
}

const QDateTime &referenceDate()
{
    static const QDateTime date(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
    return date;
}

bool convert(plist_t node, int depth, QVariant &out);

bool convertDictionary(plist_t node, int depth, QVariantMap &out)
{
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(node, &iter);
    if (!iter)
        return plist_dict_get_size(node) == 0;
    bool ok = true;
    for (;;) {
        MallocText key;
        plist_t value = nullptr;
        plist_dict_next_item(node, iter, &key.text, &value);
        if (!value)
            break;
        QVariant converted;
        if (!key.text || !convert(value, depth + 1, converted)) {
            ok = false;
            break;
        }
        out.insert(QString::fromUtf8(key.text), converted);
    }
    std::free(iter);
    return ok;
}

bool convert(plist_t node, int depth, QVariant &out)
{
    if (!node || depth > PropertyList::kMaxDepth)
        return false;
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t value = 0;
        plist_get_bool_val(node, &value);
        out = bool(value != 0);
        return true;
    }
    case PLIST_UINT: {
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        out = qint64(int64_t(value)); // libplist keeps negative integers in their two's complement form
        return true;
    }
    case PLIST_UID: {
        uint64_t value = 0;
        plist_get_uid_val(node, &value);
        out = qint64(int64_t(value));
        return true;
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        out = value;
        return true;
    }
    case PLIST_STRING: {
        // The pointer form: the copying getter asserts on strings that hold a zero byte.
        uint64_t length = 0;
        const char *text = plist_get_string_ptr(node, &length);
        if (!text || length > uint64_t(PropertyList::kMaxBytes))
            return false;
        out = QString::fromUtf8(text, qsizetype(length));
        return true;
    }
    case PLIST_DATA: {
        uint64_t length = 0;
        const char *bytes = plist_get_data_ptr(node, &length);
        if (length > uint64_t(PropertyList::kMaxBytes) || (length > 0 && !bytes))
            return false;
        out = QByteArray(bytes, qsizetype(length));
        return true;
    }
    case PLIST_DATE: {
        int32_t seconds = 0;
        int32_t microseconds = 0;
        plist_get_date_val(node, &seconds, &microseconds);
        // libplist hands the date out in 32-bit seconds; one outside that range (over 68 years from 2001)
        // comes out as the lowest value, which would read as a wrong date: the list is refused instead.
        if (seconds == std::numeric_limits<int32_t>::min())
            return false;
        // The microseconds are the fraction's size, truncated (.607 as 606999): rounded to the nearest
        // millisecond, and counted back for a date before the reference date.
        const qint64 fraction = (qint64(microseconds) + 500) / 1000;
        out = referenceDate().addMSecs(qint64(seconds) * 1000 + (seconds < 0 ? -fraction : fraction));
        return true;
    }
    case PLIST_ARRAY: {
        QVariantList list;
        const uint32_t size = plist_array_get_size(node);
        list.reserve(qsizetype(std::min<uint32_t>(size, 4096)));
        for (uint32_t i = 0; i < size; ++i) {
            QVariant item;
            if (!convert(plist_array_get_item(node, i), depth + 1, item))
                return false;
            list.append(item);
        }
        out = list;
        return true;
    }
    case PLIST_DICT: {
        QVariantMap map;
        if (!convertDictionary(node, depth, map))
            return false;
        out = map;
        return true;
    }
    case PLIST_KEY: // only ever a dictionary's key, never a value
    case PLIST_NONE:
        break;
    }
    return false;
}

} // namespace

std::optional<QVariantMap> PropertyList::dictionaryFromData(const QByteArray &data)
{
    if (!withinBounds(data))
        return std::nullopt;
    PlistTree tree;
    plist_from_memory(data.constData(), uint32_t(data.size()), &tree.root);
    if (!tree.root || plist_get_node_type(tree.root) != PLIST_DICT)
        return std::nullopt;
    QVariantMap map;
    if (!convertDictionary(tree.root, 1, map))
        return std::nullopt;
    return map;
}

std::optional<QVariantMap> PropertyList::dictionaryWithContentsOfFile(const QString &path)
{
    if (path.isEmpty())
        return std::nullopt;
    // Non-blocking, so that a pipe or device put where a file belongs cannot stall the caller.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    QByteArray data;
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 && info.st_size <= kMaxBytes;
    if (ok) {
        data.resize(qsizetype(info.st_size));
        qsizetype done = 0;
        while (done < data.size()) {
            const ssize_t n = ::read(fd, data.data() + done, std::size_t(data.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += n;
        }
        data.truncate(done); // a file that shrank while being read is parsed as far as it went
        ok = done > 0;
    }
    ::close(fd);
    if (!ok)
        return std::nullopt;
    return dictionaryFromData(data);
}

} // namespace platform
