#include "platform/net/ContentDecoder.h"

#include <zlib.h>

namespace platform::net {

struct ContentDecoder::Stream {
    z_stream z{};
    bool open = false;
    bool ended = false;    // the current stream reached its end
    bool started = false;  // some input was given to the current stream
    QByteArray head;       // the first bytes of a deflate body, until its wrapping is known

    ~Stream() { close(); }
    bool init(int windowBits)
    {
        close();
        z = z_stream{};
        open = inflateInit2(&z, windowBits) == Z_OK;
        ended = false;
        started = false;
        return open;
    }
    void close()
    {
        if (open)
            inflateEnd(&z);
        open = false;
    }
};

ContentDecoder::ContentDecoder(const QByteArray &contentEncoding, qint64 limit) : m_limit(limit)
{
    const QByteArray coding = contentEncoding.trimmed().toLower();
    if (coding.isEmpty() || coding == "identity")
        return;
    m_identity = false;
    m_stream = std::make_unique<Stream>();
    if (coding == "gzip" || coding == "x-gzip") {
        m_gzip = true;
        if (!m_stream->init(15 + 16))
            m_status = Result::Unsupported;
    } else if (coding != "deflate") {
        m_status = Result::Unsupported;
    }
}

ContentDecoder::~ContentDecoder() = default;

ContentDecoder::Result ContentDecoder::fail(Result result)
{
    if (m_status == Result::Ok)
        m_status = result;
    if (m_stream)
        m_stream->close();
    return m_status;
}

ContentDecoder::Result ContentDecoder::feed(const QByteArray &data, QByteArray &out)
{
    if (m_status != Result::Ok || data.isEmpty())
        return m_status;
    if (m_identity) {
        if (m_limit >= 0 && m_decoded + data.size() > m_limit)
            return fail(Result::TooLarge);
        m_decoded += data.size();
        out.append(data);
        return m_status;
    }
    Stream &s = *m_stream;
    QByteArray input = data;
    if (!m_gzip && !s.open) {
        // "deflate" is meant to be zlib-wrapped (RFC 9110), but raw streams are common.
        s.head.append(input);
        if (s.head.size() < 2)
            return m_status;
        const uchar b0 = uchar(s.head[0]);
        const uchar b1 = uchar(s.head[1]);
        const bool zlibWrapped = (b0 & 0x0f) == Z_DEFLATED && ((b0 << 8) | b1) % 31 == 0;
        if (!s.init(zlibWrapped ? 15 : -15))
            return fail(Result::Unsupported);
        input = std::exchange(s.head, QByteArray());
    }
    s.z.next_in = reinterpret_cast<Bytef *>(input.data());
    s.z.avail_in = uInt(input.size());
    char buffer[64 * 1024];
    for (;;) {
        if (s.ended) {
            if (s.z.avail_in == 0)
                break;
            // Only another gzip member may follow the end of one.
            if (!m_gzip || s.z.avail_in < 2 || uchar(s.z.next_in[0]) != 0x1f || uchar(s.z.next_in[1]) != 0x8b ||
                inflateReset(&s.z) != Z_OK)
                return fail(Result::Corrupt);
            s.ended = false;
        }
        s.started = true;
        s.z.next_out = reinterpret_cast<Bytef *>(buffer);
        s.z.avail_out = sizeof buffer;
        const int result = inflate(&s.z, Z_NO_FLUSH);
        if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
            return fail(Result::Corrupt);
        const qint64 produced = qint64(sizeof buffer - s.z.avail_out);
        if (m_limit >= 0 && m_decoded + produced > m_limit)
            return fail(Result::TooLarge);
        m_decoded += produced;
        out.append(buffer, qsizetype(produced));
        if (result == Z_STREAM_END)
            s.ended = true;
        else if (s.z.avail_out != 0)
            break; // all input taken; the rest of the stream is still to come
    }
    return m_status;
}

ContentDecoder::Result ContentDecoder::finish()
{
    if (m_status != Result::Ok || m_identity)
        return m_status;
    const Stream &s = *m_stream;
    // An empty body is no stream at all; anything else must have reached its end.
    if (!s.started && s.head.isEmpty())
        return m_status;
    if (!s.ended)
        return fail(Result::Corrupt);
    return m_status;
}

} // namespace platform::net
