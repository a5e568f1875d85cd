// SPDX-License-Identifier: MIT
// The texts a failed transfer is described with, as the log and the error dialog show them.
#pragma once

#include <curl/curl.h>

#include <QString>

namespace korvane {

struct TransferState;

/// The failure's description; sets `t.stop` where libcurl's code is all that tells it.
QString describeFailure(CURLcode code, const char *errorBuffer, const QString &url, TransferState &t);

/// A compressed body that could not be decoded, for `reason` (DecodingFailure's).
QString undecodableBodyText(const QString &reason, const QString &url);

/// A request on an HttpClient after close().
QString closedClientText(const QString &url);

/// Memory ran out on this side.
QString outOfMemoryText();

} // namespace korvane
