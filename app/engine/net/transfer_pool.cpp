// SPDX-License-Identifier: MIT
#include "engine/net/transfer_pool.h"

#include <algorithm>
#include <vector>

#include <curl/curl.h>

#include <QPromise>
#include <QThreadPool>

#include "engine/net/curl_handles.h"
#include "engine/base/run_failure.h"
#include "engine/base/workers.h"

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

namespace {

TransferFailure cancelledFailure()
{
    return TransferFailure{.end = TransferEnd::Cancelled, .description = cancelledText()};
}

DownloadOutcome cancelledOutcome()
{
    return unexpected(cancelledFailure());
}

} // namespace

TransferPool::TransferPool(std::shared_ptr<const TlsContext> context, std::shared_ptr<const std::atomic<bool>> cancel)
    : TransferPool(std::move(context), std::move(cancel), Limits{})
{}

TransferPool::TransferPool(std::shared_ptr<const TlsContext> context, std::shared_ptr<const std::atomic<bool>> cancel,
                           Limits limits)
    : m_context(std::move(context)), m_cancel(std::move(cancel)), m_limits(limits), m_multi(curl_multi_init())
{
    if (!m_multi) {
        m_finished = true;
        m_stopping = true;
        return;
    }
    curl_multi_setopt(m_multi, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
    // Keep every connection for the next transfers (by default the cache shrinks with the transfers
    // in flight, and a lull between two files would close connections that are opened again next).
    curl_multi_setopt(m_multi, CURLMOPT_MAXCONNECTS, long(std::max(m_limits.transfers, m_limits.connections)));
    // A server that closes a multiplexed connection (nginx does after so many requests) leaves every
    // transfer in flight looking for a new one; each new TLS connection loads the CA store again, so
    // without a cap a busy machine saw tens of them opened at once and 20-30 MB more memory kept.
    curl_multi_setopt(m_multi, CURLMOPT_MAX_HOST_CONNECTIONS, long(m_limits.connections));
    // The engine's pool, so that whoever waits for the engine's work at exit waits for this too.
    startBesideWorkers([this] {
        prepareCurrentWorker();
        m_writer.run();
    });
    startBesideWorkers([this] { loop(); });
}

TransferPool::~TransferPool()
{
    shutdown();
    if (m_multi)
        curl_multi_cleanup(m_multi);
}

bool TransferPool::stopRequested() const
{
    return m_stopping.load() || (m_cancel && m_cancel->load(std::memory_order_relaxed));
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
    curl_multi_wakeup(m_multi);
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
    curl_multi_wakeup(m_multi);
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
        if (m_multi)
            curl_multi_wakeup(m_multi);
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
    if (m_multi)
        curl_multi_wakeup(m_multi);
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

void TransferPool::startQueued(void *multi)
{
    const int allowed = m_multiplexing ? m_limits.transfers : m_limits.connections;
    std::vector<std::shared_ptr<Job>> dropped;
    {
        const std::lock_guard lock(m_mutex);
        for (auto it = m_queue.begin(); it != m_queue.end();) {
            if ((*it)->cancelled) {
                dropped.push_back(*it);
                it = m_queue.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const std::shared_ptr<Job> &job : dropped)
        cancelJob(job);
    for (;;) {
        std::shared_ptr<Job> job;
        {
            const std::lock_guard lock(m_mutex);
            int running = 0;
            for (const std::shared_ptr<Job> &j : std::as_const(m_jobs))
                running += j->easy ? 1 : 0;
            // One beyond the limit for what the run waits for: the transfers ahead may fill it.
            if (m_queue.empty() || running >= allowed + (m_queue.front()->request.atTurn ? 1 : 0))
                return;
            job = m_queue.front();
            m_queue.pop_front();
        }
        CurlEasy easy{curl_easy_init()};
        const TransferFailure outOfMemory{.end = TransferEnd::LocalFailed,
                                          .description = QStringLiteral("Out of memory")};
        if (job->fetch) {
            if (!easy) {
                finishFetch(job, unexpected(outOfMemory));
                continue;
            }
            job->fetch->attach(easy.get(), m_context.get());
        } else {
            PooledDownload &r = job->request;
            expected<std::unique_ptr<StreamedDownload>, TransferFailure> opened
                = StreamedDownload::open(r.url, r.filePath, r.expectedSize, r.limits, r.progress.get(),
                                         r.resume ? &*r.resume : nullptr, r.onFinalHead, r.beforeFirstWrite, r.workDir);
            if (!easy || !opened) {
                complete(job,
                         opened ? DownloadOutcome(unexpected(outOfMemory))
                                : DownloadOutcome(unexpected(opened.error())));
                continue;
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
        curl_multi_add_handle(static_cast<CURLM *>(multi), handle);
    }
}

void TransferPool::loop()
{
    prepareCurrentWorker();
    auto *multi = static_cast<CURLM *>(m_multi);
    std::vector<std::shared_ptr<Job>> running;
    const auto end = [&](const std::shared_ptr<Job> &job, int code) {
        CurlEasy ended;
        {
            const std::lock_guard lock(m_mutex);
            ended = std::move(job->easy);
        }
        curl_multi_remove_handle(multi, ended.get());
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
    };
    const auto stop = [](const std::shared_ptr<Job> &job) {
        if (job->fetch)
            job->fetch->cancel();
        else
            job->download->cancel();
    };
    const auto runningJobs = [&] {
        running.clear();
        const std::lock_guard lock(m_mutex);
        for (const std::shared_ptr<Job> &job : std::as_const(m_jobs))
            if (job->easy)
                running.push_back(job);
    };

    for (;;) {
        if (stopRequested())
            break;
        startQueued(multi);
        runningJobs();
        for (const std::shared_ptr<Job> &job : running) {
            if (job->cancelled) {
                stop(job);
                end(job, CURLE_ABORTED_BY_CALLBACK);
            }
        }
        int active = 0;
        curl_multi_perform(multi, &active);
        int left = 0;
        while (CURLMsg *message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            Job *raw = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &raw);
            const CURLcode code = message->data.result;
            runningJobs();
            for (const std::shared_ptr<Job> &job : running)
                if (job.get() == raw)
                    end(job, code);
        }
        // A short poll: the progress callbacks check the time limits and the cancel flag.
        curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }

    // Everything still running or queued stops here; whatever nobody took is abandoned.
    runningJobs();
    for (const std::shared_ptr<Job> &job : running) {
        stop(job);
        end(job, CURLE_ABORTED_BY_CALLBACK);
    }
    // Every transfer has ended and nothing more is queued for the writer: once it has completed
    // them, every outcome is known.
    m_writer.stop();
    std::vector<std::shared_ptr<Job>> rest;
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
        for (const std::shared_ptr<Job> &job : m_queue)
            rest.push_back(job);
        m_queue.clear();
    }
    for (const std::shared_ptr<Job> &job : rest)
        cancelJob(job);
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
    const std::lock_guard lock(m_mutex);
    m_finished = true;
    m_done.notify_all();
}

} // namespace korvane
