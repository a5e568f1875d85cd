// SPDX-License-Identifier: MIT
// Response charset decoding. Input: the Content-Type value up to the first newline, the body after it.
// Bytes are never lost or invented: ASCII bodies always decode to themselves, a Latin-1 result has
// one character per byte, a UTF-8 result encodes back to the body; refusing a body is only possible
// when it has a byte above 0x7f.
#include <cstddef>
#include <cstdint>

#include <QByteArray>
#include <QString>

#include "engine/release/response_text.h"
#include "fuzz_check.h"

using namespace korvane;

namespace {

bool isAscii(const QByteArray &bytes)
{
    for (const char c : bytes) {
        if (static_cast<unsigned char>(c) > 0x7f)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype newline = input.indexOf('\n');
    // Header values reach us as bytes; libcurl hands them over undecoded.
    const QString contentType = QString::fromLatin1(newline < 0 ? input : input.first(newline));
    const QByteArray body = newline < 0 ? QByteArray() : input.sliced(newline + 1);

    const expected<QString, QString> decoded = decodeResponseText(body, contentType);
    if (!decoded) {
        KORVANE_FUZZ_CHECK(!isAscii(body));
        KORVANE_FUZZ_CHECK(decoded.error().startsWith(QStringLiteral("FormatException: ")));
        return 0;
    }
    const QString &text = *decoded;

    if (isAscii(body)) {
        KORVANE_FUZZ_CHECK(text == QString::fromLatin1(body));
        return 0;
    }
    const bool asLatin1 = text == QString::fromLatin1(body);
    // The UTF-8 decoder may drop one initial byte-order mark.
    const QByteArray encoded = text.toUtf8();
    const bool asUtf8 = encoded == body || (body.startsWith("\xef\xbb\xbf") && encoded == body.sliced(3));
    KORVANE_FUZZ_CHECK(asLatin1 || asUtf8);
    return 0;
}
