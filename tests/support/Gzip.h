/*
 * Builds gzip bodies in memory with zlib, either from given data in a single call or from a run of
 * zeros fed in pieces. Both functions return an empty array when compression fails.
 */
#pragma once

#include <QByteArray>
#include <zlib.h>

namespace nettest {

// The gzip stream (RFC 1952) of `data`.
inline QByteArray gzip(const QByteArray &data)
{
    z_stream stream{};
    // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead
    // of its own.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    // deflateBound gives an upper limit, so one Z_FINISH call has room to complete; the array is
    // cut to the real length afterwards.
    QByteArray out(int(deflateBound(&stream, uLong(data.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return result == Z_STREAM_END ? out : QByteArray();
}

// The gzip stream of `size` zero bytes, made piece by piece: a small body that inflates to `size`.
inline QByteArray gzipOfZeros(qint64 size)
{
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    const QByteArray zeros(1 << 20, '\0');
    QByteArray out;
    char buffer[1 << 16];
    qint64 left = size;
    int result = Z_OK;
    do {
        const qint64 n = std::min<qint64>(left, zeros.size());
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.constData()));
        stream.avail_in = uInt(n);
        left -= n;
        // The last piece must carry Z_FINISH: 2.5 MiB goes in as 1 MiB, 1 MiB and 0.5 MiB, the
        // third one finishing. A size of 0 still runs once and gives a valid empty stream.
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            stream.next_out = reinterpret_cast<Bytef *>(buffer);
            stream.avail_out = sizeof buffer;
            result = deflate(&stream, flush);
            // A completely filled buffer may mean more output is pending, so deflate is called
            // again before next_in is reset.
            out.append(buffer, qsizetype(sizeof buffer - stream.avail_out));
        } while (stream.avail_out == 0);
    } while (left > 0);
    deflateEnd(&stream);
    return result == Z_STREAM_END ? out : QByteArray();
}

} // namespace nettest
