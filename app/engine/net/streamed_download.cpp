// SPDX-License-Identifier: MIT
#include "engine/net/streamed_download.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>

#include <QFileInfo>

#include "engine/base/sha256.h"
#include "engine/base/system_error.h"
#include "engine/base/unique_fd.h"
#include "engine/disk/block_writer.h"
#include "engine/disk/work_dir_fs.h"
#include "engine/net/curl_handles.h"
#include "engine/net/curl_setup.h"
#include "engine/net/transfer_failure_text.h"
#include "engine/net/transfer_state.h"
#include "engine/net/write_staging.h"

namespace korvane {
namespace {

/// Creates `path` afresh for this transfer only: whatever sits there (a part file of a killed run,
/// a planted link) is removed, and the new file is opened exclusively without following links.
expected<UniqueFd, QString> createExclusive(const WorkDirFs &fs, const QString &path)
{
    if (const expected<void, int> removed = fs.removeFile(path); !removed)
        return unexpected(systemErrorText(removed.error()));
    expected<UniqueFd, int> fd = fs.openFile(path, O_WRONLY | O_CREAT | O_EXCL);
    if (!fd)
        return unexpected(systemErrorText(fd.error()));
    return std::move(*fd);
}

/// Opens the part of an interrupted download to append to it: a plain file of exactly `offset`
/// bytes and no other name, whose bytes are fed to `hash`. Nothing when it cannot be continued.
std::optional<UniqueFd> openForResume(const WorkDirFs &fs, const QString &filePath, qint64 offset, Sha256 &hash)
{
    expected<UniqueFd, int> opened = fs.openFile(filePath, O_RDWR | O_APPEND);
    if (!opened)
        return std::nullopt;
    UniqueFd fd = std::move(*opened);
    struct stat info
    {
    };
    // A second name (a hard link, which O_NOFOLLOW does not refuse) may be a file outside the work
    // directory: appending to it, or cutting it when the server sends the whole file, would write there.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 || info.st_size != offset)
        return std::nullopt;
    if (!hash.updateFromFd(fd.get(), offset)) {
        hash.reset();
        return std::nullopt;
    }
    return fd;
}

} // namespace

struct StreamedDownload::State
{
    QString url;
    QString filePath;
    Sha256 hash;
    BlockWriter::Stream writeStream;
    UniqueFd fd;
    TransferState t;
    std::function<void(const ResponseHead &)> onFinalHead;
    std::function<void()> beforeFirstWrite;
    CurlHeaders headers;
    char errorBuffer[CURL_ERROR_SIZE] = {};
};

StreamedDownload::StreamedDownload() : m_state(std::make_unique<State>()) {}

StreamedDownload::~StreamedDownload()
{
    if (m_state->t.writer)
        m_state->t.writer->drain(m_state->writeStream);
}

void StreamedDownload::writeBeside(BlockWriter *writer)
{
    State &s = *m_state;
    s.t.hashOnWrite = writer != nullptr;
    s.t.writer = writer;
    s.writeStream.fd = s.fd.get();
    s.writeStream.hash = &s.hash;
    s.t.writeStream = &s.writeStream;
}

expected<std::unique_ptr<StreamedDownload>, TransferFailure>
StreamedDownload::open(const QString &url, const QString &filePath, qint64 expectedSize, const TransferLimits &limits,
                       TransferProgress *progress, const DownloadResume *resume,
                       std::function<void(const ResponseHead &)> onFinalHead, std::function<void()> beforeFirstWrite,
                       const QString &workDir)
{
    // Opened through the work directory's descriptors, so a folder swapped for a link is never followed.
    const WorkDirFs fs(workDir.isEmpty() ? QFileInfo(filePath).path() : workDir);
    std::unique_ptr<StreamedDownload> download(new StreamedDownload);
    State &s = *download->m_state;
    s.url = url;
    s.filePath = filePath;
    s.onFinalHead = std::move(onFinalHead);
    s.beforeFirstWrite = std::move(beforeFirstWrite);
    if (resume && resume->offset > 0) {
        if (std::optional<UniqueFd> continued = openForResume(fs, filePath, resume->offset, s.hash))
            s.fd = std::move(*continued);
        else
            resume = nullptr;
    } else {
        resume = nullptr;
    }
    if (!s.fd.isValid()) {
        expected<UniqueFd, QString> created = createExclusive(fs, filePath);
        if (!created)
            return unexpected(TransferFailure{
                .end = TransferEnd::LocalFailed,
                .description = fileSystemFailure(QStringLiteral("Cannot open file"), filePath, created.error())});
        s.fd = std::move(*created);
    }
    TransferState &t = s.t;
    t.pending.reserve(std::size_t(std::clamp<qint64>(expectedSize, 0, kWriteBlock)));
    t.fd = s.fd.get();
    t.hash = &s.hash;
    t.progress = progress;
    t.limits = limits;
    t.expectedSize = expectedSize;
    t.onFinalHead = &s.onFinalHead;
    t.beforeFirstWrite = &s.beforeFirstWrite;
    if (resume) {
        t.resumeOffset = resume->offset;
        if (!resume->ifRange.isEmpty()) {
            const QByteArray line = "If-Range: " + resume->ifRange;
            appendHeader(s.headers, line);
        }
        if (progress)
            progress->received.store(resume->offset, std::memory_order_relaxed);
    }
    return download;
}

void StreamedDownload::attach(CURL *curl, const TlsContext *context)
{
    State &s = *m_state;
    configureTransfer(curl, s.errorBuffer, context, s.url, s.t, s.headers.get());
}

void StreamedDownload::cancel()
{
    stopWith(m_state->t, TransferEnd::Cancelled);
}

expected<DownloadResult, TransferFailure> StreamedDownload::finish(CURLcode code)
{
    State &s = *m_state;
    TransferState &t = s.t;
    expected<void, QString> performed;
    if (code != CURLE_OK)
        performed = unexpected(describeFailure(code, s.errorBuffer, s.url, t));
    t.bodyComplete = performed.has_value();
    // The blocks queued for the writer first; the rest is written and hashed here, in order (for a
    // small file, all of it: no hand-over).
    int flushError = 0;
    if (t.writer) {
        flushError = t.writer->drain(s.writeStream);
        t.writer = nullptr;
    }
    // Also after a failure: the part keeps every byte that arrived, for resuming. A disk that
    // refused them is the failure to report, whatever else went wrong.
    if (flushError == 0)
        flushError = flushPending(t);
    if (flushError != 0) {
        t.writeFailed = true;
        return unexpected(TransferFailure{.end = TransferEnd::LocalFailed,
                                          .description = fileSystemFailure(QStringLiteral("Cannot write to file"),
                                                                           s.filePath, systemErrorText(flushError)),
                                          .writeFailed = true,
                                          .length = t.written});
    }
    struct stat info
    {
    };
    std::optional<FileIdentity> identity;
    if (::fstat(s.fd.get(), &info) == 0)
        identity = fileIdentity(info);
    // No fsync: every run verifies size and digest again, so a copy torn by a crash is fetched anew.
    const bool closed = s.fd.close();
    const int closeErrno = errno;
    if (!performed) {
        const QString description = t.writeFailed
            ? fileSystemFailure(QStringLiteral("Cannot write to file"), s.filePath, performed.error())
            : performed.error();
        return unexpected(TransferFailure{.end = t.stop,
                                          .description = description,
                                          .writeFailed = t.writeFailed,
                                          .length = t.stop == TransferEnd::SizeMismatch ? t.stopLength : t.written,
                                          .lengthAtLeast = t.stop == TransferEnd::SizeMismatch && t.stoppedEarly});
    }
    if (!closed)
        return unexpected(TransferFailure{.end = TransferEnd::LocalFailed,
                                          .description = fileSystemFailure(QStringLiteral("Cannot close file"),
                                                                           s.filePath, systemErrorText(closeErrno)),
                                          .writeFailed = true,
                                          .length = t.written});
    return DownloadResult{
        .resumedFrom = t.resumedFrom, .length = t.written, .sha256 = s.hash.finalHex(), .closed = identity};
}

} // namespace korvane
