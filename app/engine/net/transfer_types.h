// SPDX-License-Identifier: MIT
// What callers of the net room hand to a transfer and get back: plain values, no libcurl.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QList>
#include <QString>

#include "engine/disk/work_dir_fs.h"

namespace korvane {

/// Written by the transfer's worker, read by the UI thread at its own pace.
struct TransferProgress
{
    std::atomic<qint64> received{0};
    std::atomic<qint64> declaredLength{-1}; // Content-Length of the final response, -1 when absent
    std::atomic<qint64> resumedFrom{0}; // the part's length once a 206 continues it there
};

/// Bounds of one request. A zero duration means no limit.
struct TransferLimits
{
    /// Connecting, TLS, redirects and the final response head must complete within this.
    std::chrono::milliseconds headLimit{0};
    /// After the head, a body that delivers no byte for this long is timed out.
    std::chrono::milliseconds stallLimit{0};
    /// Refuse a redirect from https to plain http: for addresses where nothing else vouches for the bytes.
    bool httpsOnlyRedirects = false;
    /// Set by another thread to stop the transfer at its next progress tick (window closed, signal).
    /// Held here, so the flag lives as long as any transfer that looks at it.
    std::shared_ptr<const std::atomic<bool>> cancel;
};

/// How a transfer ended when it did not complete.
enum class TransferEnd {
    Completed,
    NetworkFailed, // no connection, TLS, an error on the way to the server or from it
    LocalFailed, // this side: the file system (`writeFailed` when the part file refused bytes), memory
    RedirectRefused, // a redirect from https to plain http where nothing else vouches for the bytes
    TimedOut, // no head within headLimit, or a body that stalled for stallLimit
    SizeMismatch, // more bytes than expected, or a declared Content-Length that differs
    TooLarge, // a whole-body response beyond its cap
    Cancelled, // the cancel flag was raised
};

/// Why a transfer did not complete.
struct TransferFailure
{
    TransferEnd end = TransferEnd::NetworkFailed;
    QString description;
    /// Writing the downloaded bytes failed (the part on disk is not to be trusted).
    bool writeFailed = false;
    /// For a size mismatch: what the server declared or sent when it was stopped.
    qint64 length = 0;
    /// The body was stopped at `length` bytes, before its end: it is only a lower bound.
    bool lengthAtLeast = false;
};

struct HttpResponse
{
    int status = 0;
    QString contentType;
    QByteArray body;
    QByteArray etag;
    QByteArray lastModified;
};

/// A GET whose whole body is held in memory.
struct FetchRequest
{
    QString url;
    TransferLimits limits;
    /// At most this many body bytes, declared or received; decoded bytes when `compressed`. -1: any.
    qint64 maxBody = -1;
    /// Further request header lines ("If-None-Match: ...").
    QList<QByteArray> headers;
    /// Asks for the body in any encoding decodedEncodings() names; the body handed out is decoded.
    bool compressed = false;
};

/// Where an interrupted download picks up: the part file holds the first `offset` bytes of the
/// same entry. `ifRange` (an ETag or a Last-Modified date) makes the server send the whole file
/// instead when it changed since.
struct DownloadResume
{
    qint64 offset = 0;
    QByteArray ifRange;
};

struct DownloadResult
{
    /// The offset the transfer really continued from: 0 when it started over (no resume asked, or
    /// the server answered 200 instead of 206).
    qint64 resumedFrom = 0;
    /// Bytes in the file.
    qint64 length = 0;
    QString sha256;
    /// The file as it was closed: `sha256` vouches for that file only, not for whatever holds its
    /// name when it is placed. Absent when the result was not streamed to a file here.
    std::optional<FileIdentity> closed = std::nullopt;
};

} // namespace korvane
