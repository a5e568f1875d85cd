// SPDX-License-Identifier: MIT
// Response bodies sent with a Content-Encoding, decoded here rather than by libcurl: libcurl takes
// a compressed stream that stops short of its end as whole, and a body without a declared length
// (one that ends where the connection closes) is then cut off unnoticed.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include "engine/base/expected.h"

namespace korvane {

struct DecodingFailure
{
    enum class Kind {
        TooLarge, // more than the allowed decoded bytes
        Broken, // not the named encoding, or cut short of its end
        Unknown, // an encoding this program does not decode
    };
    Kind kind;
    QString reason; // English, for the failure's description
};

/// `body` decoded by the Content-Encoding value `encoding` (a comma-separated list, applied in
/// order: decoded last first). At most `maxBytes` decoded bytes (-1: any); every stream must end
/// where the body does.
expected<QByteArray, DecodingFailure> decodeContent(QByteArrayView encoding, const QByteArray &body, qint64 maxBytes);

/// The Accept-Encoding value naming what decodeContent() decodes (zstd, br, gzip).
QByteArray decodedEncodings();

} // namespace korvane
