// SPDX-License-Identifier: MIT
#include "engine/net/curl_callbacks.h"

#include <openssl/ssl.h>

#include <QByteArrayView>

#include "engine/base/sha256.h"
#include "engine/net/resume_decision.h"
#include "engine/net/tls_context.h"
#include "engine/net/transfer_failure_text.h"
#include "engine/net/transfer_state.h"
#include "engine/net/write_staging.h"

namespace korvane::curl_callbacks {
namespace {

using Clock = TransferState::Clock;

/// Follows whether the head being received names a Content-Encoding other than identity.
void noteContentEncoding(TransferState &t, QByteArrayView line)
{
    // Every head, interim or redirect, starts with a status line, so an encoding noted in an
    // earlier head does not carry over.
    if (line.startsWith("HTTP/")) {
        t.encodedBody = false;
        t.contentEncoding.clear();
        return;
    }
    constexpr QByteArrayView name = "content-encoding:";
    // The field name is matched case-insensitively; a line shorter than "content-encoding:" cannot
    // match.
    if (line.size() < name.size() || QByteArrayView(line.first(name.size())).compare(name, Qt::CaseInsensitive) != 0)
        return;
    const QByteArray value = line.sliced(name.size()).trimmed().toByteArray().toLower();
    // "Content-Encoding: GZIP\r\n" gives "gzip" and encodedBody true; "identity" or an empty value
    // clears both fields.
    t.encodedBody = !value.isEmpty() && value != "identity";
    t.contentEncoding = t.encodedBody ? value : QByteArray();
}

} // namespace

std::size_t onHeader(char *data, std::size_t size, std::size_t count, void *user)
{
    auto *t = static_cast<TransferState *>(user);
    const std::size_t length = size * count;
    // Lines after the final head are trailers: they neither start a head again (the resume
    // decision would cut a file already written) nor change what the head said.
    if (t->headDone)
        return length;
    try {
        const QByteArrayView line(data, qsizetype(length));
        // Encodings are followed only when this transfer offered some; only then does
        // configureTransfer turn off libcurl's own decoding.
        if (!t->acceptEncoding.isEmpty())
            noteContentEncoding(*t, line);
        // Returning the full length tells libcurl to go on; only the end of a final head gets past
        // here.
        if (!applyHeadLine(t->head, line) || !t->head.isFinal())
            return length;
        t->headDone = true;
        // The stall limit in onProgress counts from here, not from the transfer's start.
        t->lastByte = Clock::now();
        // Returning 0 makes libcurl abort the transfer as a header-callback failure.
        if (!takeResumeDecision(*t))
            return 0;
        if (t->onFinalHead && *t->onFinalHead)
            (*t->onFinalHead)(t->head);
        // The length of the whole file: a 206 declares only the rest.
        const qint64 declared = t->head.contentLength >= 0 ? t->head.contentLength + t->resumedFrom : -1;
        if (t->progress) {
            t->progress->declaredLength.store(declared, std::memory_order_relaxed);
            t->progress->resumedFrom.store(t->resumedFrom, std::memory_order_relaxed);
        }
        if (t->expectedSize >= 0 && declared >= 0 && declared != t->expectedSize) {
            t->stopLength = declared;
            stopWith(*t, TransferEnd::SizeMismatch);
            return 0;
        }
        // An encoded body declares its encoded length; the cap is on the decoded bytes (onBody).
        if (t->maxBody >= 0 && declared > t->maxBody && !t->encodedBody) {
            stopWith(*t, TransferEnd::TooLarge);
            return 0;
        }
    } catch (...) {
        // Allocations while parsing may throw; no exception may cross into libcurl, so it is
        // turned into a failed transfer.
        stopWith(*t, TransferEnd::LocalFailed, outOfMemoryText());
        return 0;
    }
    return length;
}

std::size_t onBody(char *data, std::size_t size, std::size_t count, void *user)
{
    auto *t = static_cast<TransferState *>(user);
    const std::size_t length = size * count;
    // The total after this chunk is checked before the chunk is accepted, so a refused chunk is
    // neither stored nor counted.
    const qint64 total = t->written + qint64(length);
    t->lastByte = Clock::now();
    if (t->progress)
        t->progress->received.store(total, std::memory_order_relaxed);
    if (t->expectedSize >= 0 && total > t->expectedSize) {
        // Not one byte beyond the declared size reaches the disk.
        t->stopLength = total;
        t->stoppedEarly = true;
        stopWith(*t, TransferEnd::SizeMismatch);
        return 0;
    }
    if (t->body) {
        if (t->maxBody >= 0 && total > t->maxBody) {
            stopWith(*t, TransferEnd::TooLarge);
            return 0;
        }
        try {
            t->body->append(data, qsizetype(length));
        } catch (...) {
            stopWith(*t, TransferEnd::LocalFailed, outOfMemoryText());
            return 0;
        }
    } else {
        if (!stageForFile(*t, data, length))
            return 0;
        // This callback feeds the hash only when hashOnWrite is unset.
        if (!t->hashOnWrite)
            t->hash->update(data, qsizetype(length));
    }
    // `written` advances only once the chunk has been kept.
    t->written = total;
    return length;
}

// libcurl also calls this while no data flows, so the cancel flag and time limits are checked
// here. A non-zero return aborts the transfer.
int onProgress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto *t = static_cast<TransferState *>(user);
    if (t->limits.cancel && t->limits.cancel->load(std::memory_order_relaxed)) {
        stopWith(*t, TransferEnd::Cancelled);
        return 1;
    }
    const auto now = Clock::now();
    const auto head = t->limits.headLimit;
    const auto stall = t->limits.stallLimit;
    // Before the final head, headLimit counts from the start; after it, stallLimit counts from the
    // last byte. A zero limit is off. With a stallLimit of 30 s and the last byte at 10 s, the
    // transfer times out at 40 s.
    if ((!t->headDone && head.count() > 0 && now - t->start >= head)
        || (t->headDone && stall.count() > 0 && now - t->lastByte >= stall)) {
        stopWith(*t, TransferEnd::TimedOut);
        return 1;
    }
    return 0;
}

CURLcode onSslContext(CURL *, void *sslContext, void *user)
{
    // `user` is the TlsContext that configureTransfer set as CURLOPT_SSL_CTX_DATA.
    static_cast<const TlsContext *>(user)->applyTo(static_cast<SSL_CTX *>(sslContext));
    return CURLE_OK;
}

} // namespace korvane::curl_callbacks
