// SPDX-License-Identifier: MIT
// The state one transfer's libcurl callbacks share: where its bytes go, its bounds, what its head
// said and why a callback stopped it. Read and written only on the thread that drives the handle.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include <QByteArray>
#include <QString>

#include "engine/disk/block_writer.h"
#include "engine/net/response_head.h"
#include "engine/net/transfer_types.h"

namespace korvane {

class Sha256;

struct TransferState
{
    using Clock = std::chrono::steady_clock;

    // Sinks: exactly one of fd or body is used.
    int fd = -1;
    // Streamed bytes not yet written to fd: one write per TLS record costs far more than the copy.
    std::vector<char> pending;
    QByteArray *body = nullptr;
    qint64 maxBody = -1; // whole-body cap, -1 for none
    QByteArray acceptEncoding; // asked for, and decoded at the end, when not empty
    QByteArray contentEncoding; // what the current head names, other than identity
    bool encodedBody = false; // the current head names a Content-Encoding: its length is not the body's
    qint64 expectedSize = -1; // streamed body: exactly this many bytes, -1 for any
    Sha256 *hash = nullptr;
    // Bytes are hashed as they reach fd rather than as they arrive. While `writer` is set, it
    // writes and hashes them beside this thread.
    bool hashOnWrite = false;
    BlockWriter *writer = nullptr;
    BlockWriter::Stream *writeStream = nullptr;
    TransferProgress *progress = nullptr;
    TransferLimits limits;
    qint64 written = 0;

    TransferEnd stop = TransferEnd::Completed; // why a callback stopped the transfer
    qint64 stopLength = 0; // the length that caused a size mismatch
    bool stoppedEarly = false; // the body was cut off at stopLength: more may have followed
    QString stopError;
    bool writeFailed = false;

    Clock::time_point start = Clock::now();
    Clock::time_point lastByte = start;
    bool headDone = false;
    ResponseHead head;

    // Resuming: the part holds `resumeOffset` bytes; a 206 for them appends, anything else restarts.
    qint64 resumeOffset = 0;
    qint64 resumedFrom = 0;
    const std::function<void(const ResponseHead &)> *onFinalHead = nullptr;
    // Called once before the first byte reaches the file, unless the body is whole by then.
    const std::function<void()> *beforeFirstWrite = nullptr;
    bool wroteBefore = false;
    bool bodyComplete = false;
};

/// Every callback stops the transfer through here; libcurl then returns a write or callback error.
/// The first reason given is the one kept.
void stopWith(TransferState &t, TransferEnd end, const QString &error = QString());

} // namespace korvane
