// SPDX-License-Identifier: MIT
#include "engine/net/resume_decision.h"

#include <cerrno>

#include <unistd.h>

#include <QByteArray>

#include "engine/base/sha256.h"
#include "engine/base/system_error.h"
#include "engine/disk/block_writer.h"
#include "engine/net/transfer_state.h"

namespace korvane {
namespace {

/// The status of a response that continues the part: 206 Partial Content.
constexpr int kPartialContent = 206;

/// "bytes 100-199/200" continues at `offset` when its first position is exactly that.
bool continuesAt(const QByteArray &contentRange, qint64 offset)
{
    const QByteArray prefix = "bytes " + QByteArray::number(offset) + '-';
    return contentRange.startsWith(prefix);
}

} // namespace

bool takeResumeDecision(TransferState &t)
{
    if (t.resumeOffset <= 0 || t.fd < 0)
        return true;
    if (t.head.status == kPartialContent && continuesAt(t.head.contentRange, t.resumeOffset)) {
        t.resumedFrom = t.resumeOffset;
        t.written = t.resumeOffset;
        return true;
    }
    // A server without ranges, or a file that changed: the whole body follows.
    // Nothing of this body is queued yet; whatever an earlier one queued lands before the cut.
    const int queuedError = t.writer ? t.writer->drain(*t.writeStream) : 0;
    if (queuedError != 0 || ::ftruncate(t.fd, 0) != 0) {
        stopWith(t, TransferEnd::LocalFailed, systemErrorText(queuedError != 0 ? queuedError : errno));
        t.writeFailed = true;
        return false;
    }
    t.hash->reset();
    t.written = 0;
    t.resumedFrom = 0;
    return true;
}

} // namespace korvane
