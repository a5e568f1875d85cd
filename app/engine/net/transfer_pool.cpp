// SPDX-License-Identifier: MIT
#include "engine/net/transfer_pool.h"

#include <algorithm>
#include <utility>

#include <curl/curl.h>

#include <QPromise>

#include "engine/base/run_failure.h"
#include "engine/base/workers.h"
#include "engine/net/curl_handles.h"
#include "engine/net/streamed_download.h"
#include "engine/net/transfer_failure_text.h"
#include "engine/net/whole_body_fetch.h"

namespace korvane {

struct TransferPool::Job
{
    PooledDownload request;
    Ticket ticket = 0;
    QPromise<DownloadOutcome> promise;
    std::unique_ptr<StreamedDownload> download;
    // A whole-body fetch instead of a download: its outcome goes straight to its own future.
    std::unique_ptr<WholeBodyFetch> fetch;
    QPromise<FetchOutcome> fetchPromise;
    CurlEasy easy; // while it runs; set and cleared under the pool's lock
    std::atomic<bool> cancelled{false};
    bool taken = false;
    std::optional<DownloadOutcome> outcome; // kept until taken or abandoned
};

struct TransferPool::Multi
{
    CurlMulti handle;
};

namespace {

/// How long the loop waits at most for something to happen. Everything the pool is told (a new
/// job, cancel(), shutdown()), bytes on a connection and libcurl's own timers wake it at once; but
/// a raised cancel flag cannot (it is a plain flag the program sets as it ends), and the time
/// limits of a transfer whose server is silent are checked only when the loop drives it.
constexpr int kLookAgainMs = 100;

TransferFailure cancelledFailure()
{
    return TransferFailure{.end = TransferEnd::Cancelled, .description = cancelledText()};
}

DownloadOutcome cancelledOutcome()
{
    return unexpected(cancelledFailure());
}

TransferFailure outOfMemory()
{
    return TransferFailure{.end = TransferEnd::LocalFailed, .description = outOfMemoryText()};
}

} // namespace

TransferPool::TransferPool(std::shared_ptr<const TlsContext> context, std::shared_ptr<const std::atomic<bool>> cancel)
    : TransferPool(std::move(context), std::move(cancel), Limits{})
{}

TransferPool::TransferPool(std::shared_ptr<const TlsContext> context, std::shared_ptr<const std::atomic<bool>> cancel,
                           Limits limits)
    : m_context(std::move(context)), m_cancel(std::move(cancel)), m_limits(limits)
{
    CurlMulti multi{curl_multi_init()};
    if (!multi) {
        m_finished = true;
        m_stopping = true;
        return;
    }
    curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
    // Keep every connection for the next transfers (by default the cache shrinks with the transfers
    // in flight, and a lull between two files would close connections that are opened again next).
    curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, long(std::max(m_limits.transfers, m_limits.connections)));
    // A server that closes a multiplexed connection (nginx does after so many requests) leaves every
    // transfer in flight looking for a new one; each new TLS connection loads the CA store again, so
    // without a cap a busy machine saw tens of them opened at once and 20-30 MB more memory kept.
    curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, long(m_limits.connections));
    m_multi = std::make_unique<Multi>(Multi{std::move(multi)});
    // The engine's pool, so that whoever waits for the engine's work at exit waits for this too.
    startBesideWorkers([this] {
        prepareCurrentWorker();
        m_writer.run();
    });
    startBesideWorkers([this] { loop(); });
}

TransferPool::~TransferPool()
{
    // The loop has removed every easy handle by the time shutdown() returns.
    shutdown();
}

bool TransferPool::stopRequested() const
{
    return m_stopping.load() || (m_cancel && m_cancel->load(std::memory_order_relaxed));
}

void TransferPool::wake()
{
    if (m_multi)
        curl_multi_wakeup(m_multi->handle.get());
}

TransferPool::Ticket TransferPool::start(PooledDownload request)
{
    auto job = std::make_shared<Job>();
    job->request = std::move(request);
    job->promise.start();
    std::unique_lock lock(m_mutex);
    const Ticket ticket = m_nextTicket++;
    job->ticket = ticket;
    m_jobs.insert(ticket, job);
    // Once stopping, the loop may already have emptied the queue for the last time: nobody would
    // complete a job queued now.
    if (m_stopping.load() || m_finished) {
        lock.unlock();
        complete(job, cancelledOutcome());
        return ticket;
    }
    enqueue(job);
    wake();
    return ticket;
}

QFuture<FetchOutcome> TransferPool::fetch(FetchRequest request)
{
    auto job = std::make_shared<Job>();
    job->fetch = std::make_unique<WholeBodyFetch>(std::move(request));
    job->taken = true; // nobody takes it by ticket: its future is handed out here
    job->request.atTurn = true; // the run waits for it
    job->fetchPromise.start();
    QFuture<FetchOutcome> future = job->fetchPromise.future();
    std::unique_lock lock(m_mutex);
    job->ticket = m_nextTicket++;
    m_jobs.insert(job->ticket, job);
    // As in start(): once stopping, nobody would complete a job queued now.
    if (m_stopping.load() || m_finished) {
        lock.unlock();
        cancelJob(job);
        return future;
    }
    enqueue(job);
    wake();
    return future;
}

void TransferPool::enqueue(const std::shared_ptr<Job> &job)
{
    // What the run waits for goes first, after whatever else it waits for already.
    if (!job->request.atTurn) {
        m_queue.push_back(job);
        return;
    }
    const auto firstAhead = std::find_if(m_queue.begin(), m_queue.end(),
                                         [](const std::shared_ptr<Job> &queued) { return !queued->request.atTurn; });
    m_queue.insert(firstAhead, job);
}

void TransferPool::cancel(Ticket ticket)
{
    const std::lock_guard lock(m_mutex);
    if (const std::shared_ptr<Job> job = m_jobs.value(ticket)) {
        job->cancelled = true;
        wake();
    }
}

QFuture<DownloadOutcome> TransferPool::take(Ticket ticket)
{
    const std::lock_guard lock(m_mutex);
    const std::shared_ptr<Job> job = m_jobs.value(ticket);
    if (!job || job->taken) {
        QPromise<DownloadOutcome> none;
        none.start();
        none.addResult(cancelledOutcome());
        none.finish();
        return none.future();
    }
    job->taken = true;
    QFuture<DownloadOutcome> future = job->promise.future();
    if (job->outcome) {
        m_jobs.remove(ticket);
        job->promise.addResult(std::move(*job->outcome));
        job->promise.finish();
    }
    return future;
}

void TransferPool::shutdown()
{
    std::unique_lock lock(m_mutex);
    m_stopping = true;
    wake();
    m_done.wait(lock, [this] { return m_finished; });
}

void TransferPool::cancelJob(const std::shared_ptr<Job> &job)
{
    if (job->fetch)
        finishFetch(job, unexpected(cancelledFailure()));
    else
        complete(job, cancelledOutcome());
}

void TransferPool::finishFetch(const std::shared_ptr<Job> &job, FetchOutcome outcome)
{
    {
        const std::lock_guard lock(m_mutex);
        m_jobs.remove(job->ticket);
    }
    job->fetch.reset();
    job->fetchPromise.addResult(std::move(outcome));
    job->fetchPromise.finish();
}

void TransferPool::complete(const std::shared_ptr<Job> &job, DownloadOutcome outcome)
{
    if (job->request.onEnd)
        job->request.onEnd(outcome);
    std::unique_lock lock(m_mutex);
    if (job->taken) {
        m_jobs.remove(job->ticket);
        lock.unlock();
        job->promise.addResult(std::move(outcome));
        job->promise.finish();
        return;
    }
    job->outcome = std::move(outcome);
}

void TransferPool::loop()
{
    prepareCurrentWorker();
    CURLM *const multi = m_multi->handle.get();
    while (!stopRequested()) {
        startQueued();
        stopCancelledRunning();
        int active = 0;
        curl_multi_perform(multi, &active);
        reapFinished();
        curl_multi_poll(multi, nullptr, 0, kLookAgainMs, nullptr);
    }
    // Everything still running or queued stops here; whatever nobody took is abandoned.
    stopAllRunning();
    // Every transfer has ended and nothing more is queued for the writer: once it has completed
    // them, every outcome is known.
    m_writer.stop();
    cancelQueued();
    abandonUntaken();
    const std::lock_guard lock(m_mutex);
    m_finished = true;
    m_done.notify_all();
}

void TransferPool::startQueued()
{
    dropCancelledQueued();
    while (const std::shared_ptr<Job> job = nextToStart())
        begin(job);
}

void TransferPool::dropCancelledQueued()
{
    std::vector<std::shared_ptr<Job>> dropped;
    {
        const std::lock_guard lock(m_mutex);
        const auto cancelled = std::stable_partition(m_queue.begin(), m_queue.end(),
                                                     [](const std::shared_ptr<Job> &job) { return !job->cancelled; });
        dropped.assign(std::make_move_iterator(cancelled), std::make_move_iterator(m_queue.end()));
        m_queue.erase(cancelled, m_queue.end());
    }
    for (const std::shared_ptr<Job> &job : dropped)
        cancelJob(job);
}

std::shared_ptr<TransferPool::Job> TransferPool::nextToStart()
{
    const std::size_t allowed = m_multiplexing ? m_limits.transfers : m_limits.connections;
    const std::lock_guard lock(m_mutex);
    if (m_queue.empty())
        return nullptr;
    // One beyond the limit for what the run waits for: the transfers ahead may fill it.
    if (m_running.size() >= allowed + (m_queue.front()->request.atTurn ? 1 : 0))
        return nullptr;
    std::shared_ptr<Job> job = std::move(m_queue.front());
    m_queue.pop_front();
    return job;
}

void TransferPool::begin(const std::shared_ptr<Job> &job)
{
    CurlEasy easy{curl_easy_init()};
    if (job->fetch) {
        if (!easy) {
            finishFetch(job, unexpected(outOfMemory()));
            return;
        }
        job->fetch->attach(easy.get(), m_context.get());
    } else {
        PooledDownload &r = job->request;
        expected<std::unique_ptr<StreamedDownload>, TransferFailure> opened
            = StreamedDownload::open(r.url, r.filePath, r.expectedSize, r.limits, r.progress.get(),
                                     r.resume ? &*r.resume : nullptr, r.onFinalHead, r.beforeFirstWrite, r.workDir);
        if (!easy || !opened) {
            complete(job, unexpected(opened ? outOfMemory() : opened.error()));
            return;
        }
        job->download = std::move(*opened);
        job->download->writeBeside(&m_writer);
        job->download->attach(easy.get(), m_context.get());
    }
    CURL *const handle = easy.get();
    // Wait for the first connection to tell whether it multiplexes before opening another.
    curl_easy_setopt(handle, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(handle, CURLOPT_PRIVATE, job.get());
    {
        const std::lock_guard lock(m_mutex);
        job->easy = std::move(easy);
    }
    curl_multi_add_handle(m_multi->handle.get(), handle);
    m_running.push_back(job);
}

void TransferPool::stopCancelledRunning()
{
    std::vector<std::shared_ptr<Job>> cancelled;
    for (const std::shared_ptr<Job> &job : m_running)
        if (job->cancelled)
            cancelled.push_back(job);
    for (const std::shared_ptr<Job> &job : cancelled)
        stopAndEnd(job);
}

void TransferPool::reapFinished()
{
    int left = 0;
    while (CURLMsg *message = curl_multi_info_read(m_multi->handle.get(), &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        Job *finished = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &finished);
        const CURLcode code = message->data.result;
        const auto running
            = std::find_if(m_running.begin(), m_running.end(),
                           [finished](const std::shared_ptr<Job> &job) { return job.get() == finished; });
        if (running != m_running.end())
            end(*running, code);
    }
}

void TransferPool::end(std::shared_ptr<Job> job, int curlCode)
{
    const auto code = static_cast<CURLcode>(curlCode);
    std::erase(m_running, job);
    CurlEasy ended;
    {
        const std::lock_guard lock(m_mutex);
        ended = std::move(job->easy);
    }
    curl_multi_remove_handle(m_multi->handle.get(), ended.get());
    long version = 0;
    if (code == CURLE_OK && curl_easy_getinfo(ended.get(), CURLINFO_HTTP_VERSION, &version) == CURLE_OK
        && version == CURL_HTTP_VERSION_2_0)
        m_multiplexing = true;
    if (job->fetch) {
        FetchOutcome fetched = job->fetch->finish(code, ended.get());
        ended.reset();
        finishFetch(job, std::move(fetched));
        return;
    }
    ended.reset();
    // The writer completes the download once the last of its body is written and hashed; this
    // thread goes on receiving the others meanwhile.
    m_writer.post([this, job, code] {
        DownloadOutcome outcome = job->download->finish(code);
        job->download.reset();
        complete(job, std::move(outcome));
    });
}

void TransferPool::stopAllRunning()
{
    while (!m_running.empty())
        stopAndEnd(m_running.back());
}

void TransferPool::stopAndEnd(std::shared_ptr<Job> job)
{
    if (job->fetch)
        job->fetch->cancel();
    else
        job->download->cancel();
    end(std::move(job), CURLE_ABORTED_BY_CALLBACK);
}

void TransferPool::cancelQueued()
{
    std::deque<std::shared_ptr<Job>> rest;
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
        rest.swap(m_queue);
    }
    for (const std::shared_ptr<Job> &job : rest)
        cancelJob(job);
}

void TransferPool::abandonUntaken()
{
    // Whoever takes one of them later learns that it was cancelled: the abandoned part is not theirs.
    std::vector<std::pair<std::shared_ptr<Job>, DownloadOutcome>> untaken;
    {
        const std::lock_guard lock(m_mutex);
        for (const std::shared_ptr<Job> &job : std::as_const(m_jobs)) {
            if (!job->taken && job->outcome) {
                untaken.emplace_back(job, std::move(*job->outcome));
                job->outcome = cancelledOutcome();
            }
        }
    }
    for (const auto &[job, outcome] : untaken) {
        if (job->request.onAbandoned)
            job->request.onAbandoned(outcome);
    }
}

} // namespace korvane
