// SPDX-License-Identifier: MIT
#include "engine/net/content_decoding.h"

#include <memory>

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <QList>

namespace korvane {
namespace {

using Decoded = expected<QByteArray, DecodingFailure>;

/// Output is produced in steps of this size, so a bomb stops at the cap having held little more.
constexpr qsizetype kStep = 64 * 1024;

// Builds a Broken failure; the reason is English text for the failure's description.
DecodingFailure broken(const QString &reason)
{
    return DecodingFailure{DecodingFailure::Kind::Broken, reason};
}

DecodingFailure tooLarge()
{
    return DecodingFailure{DecodingFailure::Kind::TooLarge, QStringLiteral("response too large")};
}

/// Grows `out` by one step for a decoder to write into; false once the cap is passed.
bool makeRoom(QByteArray &out, qsizetype used, qint64 maxBytes)
{
    // The cap is checked on what was already written, so the decoder may run one step past it.
    // With maxBytes 100, the first call grows `out` to 65536 and the decoder may fill all of it;
    // the next call sees used 65536 > 100 and stops. At most maxBytes + kStep bytes are ever held.
    if (maxBytes >= 0 && used > maxBytes)
        return false;
    // The buffer grows only when less than a full step is free, so each decoder call gets at least
    // kStep bytes to write into.
    if (out.size() - used < kStep)
        out.resize(used + kStep);
    return true;
}

Decoded finished(QByteArray out, qsizetype used, qint64 maxBytes)
{
    // The last decoder call may have crossed the cap with no further makeRoom() to notice, so the
    // cap is checked again here.
    if (maxBytes >= 0 && used > maxBytes)
        return unexpected(tooLarge());
    // Drops the unused room left after the final step.
    out.truncate(used);
    return out;
}

/// gzip (members one after another, as RFC 1952 allows) or zlib's deflate.
Decoded inflateAll(const QByteArray &in, qint64 maxBytes, bool gzip)
{
    // Zero-initialised, so zalloc, zfree and opaque are null and zlib uses its own allocator.
    z_stream stream{};
    // 16 + MAX_WBITS makes zlib expect a gzip header and trailer; plain MAX_WBITS expects the zlib
    // wrapper that HTTP "deflate" uses.
    if (inflateInit2(&stream, gzip ? 16 + MAX_WBITS : MAX_WBITS) != Z_OK)
        return unexpected(broken(QStringLiteral("out of memory")));
    // inflateEnd runs on every return below, early failures included.
    const std::unique_ptr<z_stream, int (*)(z_stream *)> owner(&stream, inflateEnd);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.constData()));
    stream.avail_in = uInt(in.size());
    QByteArray out;
    qsizetype used = 0;
    bool ended = false;
    // The loop runs until the input is used up and the stream has ended. With an empty body,
    // inflate gets no input, returns Z_BUF_ERROR with avail_in 0, and the result is "ends early".
    while (stream.avail_in > 0 || !ended) {
        if (!makeRoom(out, used, maxBytes))
            return unexpected(tooLarge());
        // The stream ended but input remains: only gzip may chain another member, after a reset.
        if (ended) {
            // Another gzip member follows.
            if (!gzip || inflateReset(&stream) != Z_OK)
                return unexpected(broken(QStringLiteral("data after the end of the stream")));
            ended = false;
        }
        stream.next_out = reinterpret_cast<Bytef *>(out.data() + used);
        stream.avail_out = uInt(out.size() - used);
        const int result = inflate(&stream, Z_NO_FLUSH);
        // Derived from what inflate left unfilled, so `used` counts every byte written so far.
        used = out.size() - qsizetype(stream.avail_out);
        if (result == Z_STREAM_END)
            ended = true;
        else if (result == Z_BUF_ERROR && stream.avail_in == 0)
            return unexpected(broken(QStringLiteral("the stream ends early")));
        else if (result != Z_OK)
            return unexpected(broken(QString::fromLatin1(stream.msg ? stream.msg : "invalid data")));
    }
    return finished(std::move(out), used, maxBytes);
}

Decoded unzstd(const QByteArray &in, qint64 maxBytes)
{
    // ZSTD_freeDStream releases the stream on every return.
    const std::unique_ptr<ZSTD_DStream, size_t (*)(ZSTD_DStream *)> stream(ZSTD_createDStream(), ZSTD_freeDStream);
    if (!stream)
        return unexpected(broken(QStringLiteral("out of memory")));
    ZSTD_inBuffer input{in.constData(), std::size_t(in.size()), 0};
    QByteArray out;
    qsizetype used = 0;
    // ZSTD_decompressStream returns 0 only when a frame is complete and fully flushed; otherwise
    // it returns a positive hint.
    std::size_t hint = 1; // 0 once a frame is whole
    for (;;) {
        if (!makeRoom(out, used, maxBytes))
            return unexpected(tooLarge());
        // Writing starts at `used`, so each call appends after the earlier output.
        ZSTD_outBuffer output{out.data(), std::size_t(out.size()), std::size_t(used)};
        hint = ZSTD_decompressStream(stream.get(), &output, &input);
        if (ZSTD_isError(hint))
            return unexpected(broken(QString::fromLatin1(ZSTD_getErrorName(hint))));
        used = qsizetype(output.pos);
        // Done when all input is taken and nothing more comes out.
        if (input.pos == input.size && output.pos < output.size)
            break;
    }
    // A non-zero hint after all input was taken means the last frame was cut short.
    if (hint != 0)
        return unexpected(broken(QStringLiteral("the stream ends early")));
    return finished(std::move(out), used, maxBytes);
}

Decoded unbrotli(const QByteArray &in, qint64 maxBytes)
{
    const std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState *)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
    if (!state)
        return unexpected(broken(QStringLiteral("out of memory")));
    // The decoder advances nextIn and availableIn itself as it consumes input.
    std::size_t availableIn = std::size_t(in.size());
    const auto *nextIn = reinterpret_cast<const uint8_t *>(in.constData());
    QByteArray out;
    qsizetype used = 0;
    for (;;) {
        if (!makeRoom(out, used, maxBytes))
            return unexpected(tooLarge());
        std::size_t availableOut = std::size_t(out.size() - used);
        auto *nextOut = reinterpret_cast<uint8_t *>(out.data() + used);
        const BrotliDecoderResult result
            = BrotliDecoderDecompressStream(state.get(), &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
        used = out.size() - qsizetype(availableOut);
        // SUCCESS means the stream reached its end; any input left after it is refused.
        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            if (availableIn > 0)
                return unexpected(broken(QStringLiteral("data after the end of the stream")));
            break;
        }
        // All input was given and the stream is still incomplete. NEEDS_MORE_OUTPUT falls through,
        // and the loop grows the buffer.
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
            return unexpected(broken(QStringLiteral("the stream ends early")));
        if (result == BROTLI_DECODER_RESULT_ERROR)
            return unexpected(
                broken(QString::fromLatin1(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())))));
    }
    return finished(std::move(out), used, maxBytes);
}

} // namespace

expected<QByteArray, DecodingFailure> decodeContent(QByteArrayView encoding, const QByteArray &body, qint64 maxBytes)
{
    // "GZIP, br" becomes "gzip" and " br"; the names are trimmed one by one below.
    QList<QByteArray> names = encoding.toByteArray().toLower().split(',');
    QByteArray bytes = body;
    // The last encoding named was applied last.
    for (auto it = names.crbegin(); it != names.crend(); ++it) {
        const QByteArray name = it->trimmed();
        Decoded decoded = bytes;
        // Empty names, for instance from a trailing comma, and identity pass the bytes through
        // unchanged.
        if (name.isEmpty() || name == "identity")
            continue;
        if (name == "gzip" || name == "x-gzip")
            decoded = inflateAll(bytes, maxBytes, true);
        else if (name == "deflate")
            decoded = inflateAll(bytes, maxBytes, false);
        else if (name == "zstd")
            decoded = unzstd(bytes, maxBytes);
        else if (name == "br")
            decoded = unbrotli(bytes, maxBytes);
        else
            return unexpected(DecodingFailure{
                DecodingFailure::Kind::Unknown,
                QStringLiteral("Unrecognized content encoding type: %1").arg(QString::fromLatin1(name))});
        // The first failing layer's failure is returned as it is; outer layers are not tried.
        if (!decoded)
            return decoded;
        bytes = std::move(*decoded);
    }
    // Covers a body that no decoder saw. With an encoding of "identity", maxBytes 100 and a
    // 150-byte body, the result is TooLarge.
    if (maxBytes >= 0 && bytes.size() > maxBytes)
        return unexpected(tooLarge());
    return bytes;
}

// deflate is decoded by decodeContent() but not offered here.
QByteArray decodedEncodings()
{
    // Best first: zstd and brotli pack JSON tighter than gzip.
    return "zstd, br, gzip";
}

} // namespace korvane
