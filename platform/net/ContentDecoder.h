#pragma once

#include <QByteArray>
#include <memory>

namespace platform::net {

// Undoes the content coding of a reply body as it arrives: none ("identity"), "gzip" (also
// "x-gzip", concatenated members included) or "deflate" (zlib-wrapped or raw). The decoded size is
// bounded as it grows, and a stream that has not ended when the body ends is corrupt, so that a
// body cut short is never taken for a whole one.
class ContentDecoder {
public:
    enum class Result { Ok, Unsupported, Corrupt, TooLarge };

    // `contentEncoding` is the reply's Content-Encoding value; `limit` the most decoded bytes kept
    // (< 0: no bound).
    ContentDecoder(const QByteArray &contentEncoding, qint64 limit);
    ~ContentDecoder();
    ContentDecoder(const ContentDecoder &) = delete;
    ContentDecoder &operator=(const ContentDecoder &) = delete;

    // Unsupported for a coding this decoder does not know (also a list of several).
    Result status() const { return m_status; }
    bool isIdentity() const { return m_identity; }

    // Decodes a piece of the body, appending to `out`; the first failure stays.
    Result feed(const QByteArray &data, QByteArray &out);
    // The body has ended: Corrupt when a compressed stream is incomplete.
    Result finish();

private:
    struct Stream;
    Result fail(Result result);

    Result m_status = Result::Ok;
    bool m_identity = true;
    bool m_gzip = false;
    qint64 m_limit = -1;
    qint64 m_decoded = 0;
    std::unique_ptr<Stream> m_stream;
};

} // namespace platform::net
