// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>

#include "engine/base/expected.h"

namespace korvane {

/// Decodes a response body by its Content-Type charset (UTF-8, Latin-1 or ASCII; UTF-8 for
/// application/json without one; Latin-1 otherwise). Invalid bytes give the failure text
/// ("FormatException: ...").
expected<QString, QString> decodeResponseText(const QByteArray &body, const QString &contentType);

/// decodeResponseText(body, contentType) in UTF-8, without the decoded copy when it cannot differ.
/// For the update run: throws RunFailure on invalid bytes.
QByteArray decodeResponseUtf8(const QByteArray &body, const QString &contentType);

} // namespace korvane
