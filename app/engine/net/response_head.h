// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QByteArrayView>

namespace korvane {

/// The HTTP statuses the updater tells apart.
namespace HttpStatus {
constexpr int kOk = 200;
constexpr int kPartialContent = 206; // a range answered: the part continues where it stopped
constexpr int kNotModified = 304; // a conditional request: the kept copy is still the served one
constexpr int kForbidden = 403;
constexpr int kNotFound = 404;
constexpr int kGone = 410;
} // namespace HttpStatus

/// What the transfer needs from one HTTP response head. libcurl hands over every head of a
/// request (redirects, 100 Continue, the final one), one line at a time.
struct ResponseHead
{
    int status = 0;
    bool hasLocation = false;
    qint64 contentLength = -1; // -1 when absent, malformed or declared twice with different values
    QByteArray etag;
    QByteArray lastModified;
    QByteArray contentRange;
    int lengthFields = 0;

    /// A head that carries the body we asked for: no interim (1xx) and no redirect followed by libcurl.
    bool isFinal() const { return status >= 200 && !(status >= 300 && status < 400 && hasLocation); }
};

/// Applies one header line (with or without its line end) to `head`. A status line starts a new head;
/// returns true for the empty line that ends a head. Pure: no I/O, no allocation beyond the fields.
bool applyHeadLine(ResponseHead &head, QByteArrayView line);

/// Parses an HTTP Content-Length value: decimal digits only, no sign, no overflow; -1 otherwise.
qint64 parseContentLength(QByteArrayView value);

} // namespace korvane
