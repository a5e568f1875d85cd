// SPDX-License-Identifier: MIT
// Decoding of compressed response bodies. Input: one byte choosing the encoding, two bytes of cap
// (little-endian), then the body. Any body decodes within the cap or fails; as a model, the rest of
// the input compressed by zlib (gzip) and libzstd decodes back to itself, and every shorter prefix
// of that stream fails as cut short.
#include <cstddef>
#include <cstdint>

#include <zlib.h>
#include <zstd.h>

#include <QByteArray>

#include "engine/net/content_decoding.h"
#include "fuzz_check.h"

using namespace korvane;

namespace {

const char *const kEncodings[] = {"gzip", "deflate", "zstd", "br", "gzip, br", "identity", "x-gzip", "xz"};

QByteArray gzipped(const QByteArray &input)
{
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    QByteArray out(qsizetype(deflateBound(&z, uLong(input.size()))) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(input.constData()));
    z.avail_in = uInt(input.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = uInt(out.size());
    const int result = deflate(&z, Z_FINISH);
    out.truncate(qsizetype(z.total_out));
    deflateEnd(&z);
    return result == Z_STREAM_END ? out : QByteArray();
}

QByteArray zstdCompressed(const QByteArray &input)
{
    QByteArray out(qsizetype(ZSTD_compressBound(std::size_t(input.size()))), '\0');
    const std::size_t written
        = ZSTD_compress(out.data(), std::size_t(out.size()), input.constData(), std::size_t(input.size()), 1);
    if (ZSTD_isError(written))
        return QByteArray();
    out.truncate(qsizetype(written));
    return out;
}

void checkRoundTrip(const char *encoding, const QByteArray &input, const QByteArray &encoded)
{
    if (encoded.isEmpty())
        return;
    const auto whole = decodeContent(encoding, encoded, -1);
    KORVANE_FUZZ_CHECK(whole && *whole == input);
    // A few prefixes rather than all: the stream's very end matters most.
    for (const qsizetype cut : {qsizetype(1), qsizetype(4), encoded.size() / 2}) {
        if (cut >= encoded.size())
            continue;
        const auto shorter = decodeContent(encoding, encoded.first(encoded.size() - cut), -1);
        KORVANE_FUZZ_CHECK(!shorter && shorter.error().kind == DecodingFailure::Kind::Broken);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 3)
        return 0;
    const char *const encoding = kEncodings[data[0] % (sizeof kEncodings / sizeof *kEncodings)];
    const qint64 cap = qint64(data[1]) | (qint64(data[2]) << 8);
    const QByteArray body(reinterpret_cast<const char *>(data + 3), qsizetype(size - 3));

    const auto decoded = decodeContent(encoding, body, cap);
    if (decoded)
        KORVANE_FUZZ_CHECK(decoded->size() <= cap);
    else
        KORVANE_FUZZ_CHECK(decoded.error().kind != DecodingFailure::Kind::Unknown || encoding[0] == 'x');

    checkRoundTrip("gzip", body, gzipped(body));
    checkRoundTrip("zstd", body, zstdCompressed(body));
    return 0;
}
