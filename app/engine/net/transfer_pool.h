// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <QFuture>
#include <QHash>
#include <QString>

#include "engine/base/expected.h"
#include "engine/disk/block_writer.h"
#include "engine/net/response_head.h"
#include "engine/net/transfer_types.h"

namespace korvane {

class TlsContext;

using DownloadOutcome = expected<DownloadResult, TransferFailure>;
using FetchOutcome = expected<HttpResponse, TransferFailure>;

/// One streamed download for the pool (as HttpClient::download() runs one alone). The callbacks run on the
/// pool's threads: onEnd and beforeFirstWrite on the one that writes the bodies (beforeFirstWrite after
/// onFinalHead has returned), the others on the one that receives.
struct PooledDownload
{
    QString url;
    QString filePath;
    /// The work directory `filePath` lies in: the part is opened through its descriptors.
    QString workDir;
    qint64 expectedSize = 0;
    TransferLimits limits;
    std::optional<DownloadResume> resume;
    /// Awaited at once (the file whose turn it is): it goes before the downloads queued ahead and
    /// may run one beyond the limit, so it never waits behind files after it.
    bool atTurn = false;
    std::shared_ptr<TransferProgress> progress;
    std::function<void(const ResponseHead &)> onFinalHead;
    std::function<void()> beforeFirstWrite;
    /// Once the transfer ended, before anyone sees the outcome.
    std::function<void(const DownloadOutcome &)> onEnd;
    /// Instead of handing the outcome over, when the pool shuts down before anyone took it.
    std::function<void(const DownloadOutcome &)> onAbandoned;
};

/// Streamed downloads that overlap: one thread drives a libcurl multi handle, several transfers at a
/// time (HTTP/2 streams on one connection where the server offers it, a few connections per host
/// otherwise). Downloads start in the order they were queued; each outcome is taken by its ticket,
/// so the caller consumes them in whatever order it needs.
class TransferPool final
{
public:
    struct Limits
    {
        /// Transfers at once once the server multiplexes (HTTP/2): streams on one connection are
        /// cheap, and behind a long round trip many small files need many in flight.
        int transfers = 64;
        /// Transfers at once until then: each needs a connection of its own.
        int connections = 6;
    };

    /// `cancel` (may be null) stops every transfer, as shutdown() does, when it is raised.
    TransferPool(std::shared_ptr<const TlsContext> context, std::shared_ptr<const std::atomic<bool>> cancel,
                 Limits limits);
    TransferPool(std::shared_ptr<const TlsContext> context, std::shared_ptr<const std::atomic<bool>> cancel);
    /// Shuts down and waits for the thread.
    ~TransferPool();
    TransferPool(const TransferPool &) = delete;
    TransferPool &operator=(const TransferPool &) = delete;

    using Ticket = quint64;

    /// Queues a download; once the pool stops, it ends as cancelled at once.
    Ticket start(PooledDownload request);
    /// Stops a queued or running download; its outcome still has to be taken.
    void cancel(Ticket ticket);
    /// The outcome of a download, handed over once; from then on it is the caller's alone.
    QFuture<DownloadOutcome> take(Ticket ticket);

    /// A whole body in memory (the manifest, its signature) on the same connections as the
    /// downloads, so a run needs one TLS handshake. Queued like a download; ends as cancelled when
    /// the pool shuts down first.
    QFuture<FetchOutcome> fetch(FetchRequest request);

    /// Stops everything, hands every outcome nobody took to its onAbandoned, and returns once the
    /// thread is done with them. Later downloads end as cancelled at once.
    void shutdown();

private:
    struct Job;
    /// The libcurl multi handle; only the thread that runs loop() drives it.
    struct Multi;

    void loop();
    // The steps of loop(), on its thread.
    void startQueued();
    void dropCancelledQueued();
    std::shared_ptr<Job> nextToStart();
    void begin(const std::shared_ptr<Job> &job);
    void stopCancelledRunning();
    void reapFinished();
    void end(std::shared_ptr<Job> job, int curlCode);
    void stopAllRunning();
    void stopAndEnd(std::shared_ptr<Job> job);
    void cancelQueued();
    void abandonUntaken();

    void enqueue(const std::shared_ptr<Job> &job); // under m_mutex
    void wake();
    void complete(const std::shared_ptr<Job> &job, DownloadOutcome outcome);
    void finishFetch(const std::shared_ptr<Job> &job, FetchOutcome outcome);
    /// Ends a job that never ran (or is stopped) as cancelled, whichever kind it is.
    void cancelJob(const std::shared_ptr<Job> &job);
    bool stopRequested() const;

    std::shared_ptr<const TlsContext> m_context;
    std::shared_ptr<const std::atomic<bool>> m_cancel;
    Limits m_limits;
    // Null when libcurl could not make one: the pool is stopped from the start.
    std::unique_ptr<Multi> m_multi;

    // Guards m_finished, m_nextTicket, m_jobs, m_queue, and each job's easy handle, `taken` and
    // `outcome`: callers, the receiving thread and the writing thread all reach them.
    mutable std::mutex m_mutex;
    std::condition_variable m_done;
    std::atomic<bool> m_stopping{false};
    bool m_finished = false;
    Ticket m_nextTicket = 1;
    QHash<Ticket, std::shared_ptr<Job>> m_jobs;
    std::deque<std::shared_ptr<Job>> m_queue;
    // Writes and hashes the bodies beside the thread that receives them, and completes downloads.
    BlockWriter m_writer;
    // Only the loop's thread: the jobs whose easy handle is in the multi handle, and whether the
    // server multiplexed a transfer (HTTP/2).
    std::vector<std::shared_ptr<Job>> m_running;
    bool m_multiplexing = false;
};

} // namespace korvane
