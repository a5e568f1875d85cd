// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>

namespace korvane {

/// Decodes a response body by its Content-Type charset (UTF-8, Latin-1 or ASCII; UTF-8 for
/// application/json without one; Latin-1 otherwise). Throws RunFailure on invalid bytes.
QString decodeResponseText(const QByteArray &body, const QString &contentType);

/// decodeResponseText(body, contentType).toUtf8(), without the decoded copy when it cannot differ.
QByteArray decodeResponseUtf8(const QByteArray &body, const QString &contentType);

} // namespace korvane
