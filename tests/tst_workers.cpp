// SPDX-License-Identifier: MIT
// The engine's workers: a loop that runs beside them (the transfers' poll loop) takes no worker's
// place, so two digests still run at once while it waits.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <QFuture>
#include <QScopeGuard>
#include <QTest>
#include <QThreadPool>

#include "engine/base/workers.h"

using namespace korvane;
using namespace std::chrono_literals;

namespace {

/// Two parties meet here, or give up after a generous wait: only tasks running at once can meet.
class Meeting
{
public:
    bool arrive()
    {
        std::unique_lock lock(m_mutex);
        ++m_arrived;
        m_changed.notify_all();
        return m_changed.wait_for(lock, 30s, [this] { return m_arrived >= 2; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_arrived = 0;
};

/// Holds a loop beside the workers until released, or for a generous while at most. Shared with
/// the loop's thread, which may outlive a test that failed early.
class HeldLoop
{
public:
    void run()
    {
        std::unique_lock lock(m_mutex);
        m_running = true;
        m_changed.notify_all();
        m_changed.wait_for(lock, 60s, [this] { return m_released; });
    }

    bool waitRunning()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 30s, [this] { return m_running; });
    }

    void release()
    {
        const std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_running = false;
    bool m_released = false;
};

/// Whether two tasks on the workers ran at the same time.
bool twoTasksMeet()
{
    auto meeting = std::make_shared<Meeting>();
    QFuture<bool> first = runOnWorkers([meeting] { return meeting->arrive(); });
    QFuture<bool> second = runOnWorkers([meeting] { return meeting->arrive(); });
    return first.result() && second.result();
}

} // namespace

class TestWorkers final : public QObject
{
    Q_OBJECT

private slots:
    void loopsBesideWorkersTakeNoWorkersPlace()
    {
        QVERIFY(twoTasksMeet());
        const int workers = engineWorkers()->maxThreadCount();

        // Two loops, as when one run's transfers end while the next run's begin.
        const auto a = std::make_shared<HeldLoop>();
        const auto b = std::make_shared<HeldLoop>();
        const auto releaseOnFailure = qScopeGuard([a, b] {
            a->release();
            b->release();
        });
        startBesideWorkers([a] { a->run(); });
        startBesideWorkers([b] { b->run(); });
        QVERIFY(a->waitRunning());
        QVERIFY(b->waitRunning());
        QVERIFY(twoTasksMeet());

        a->release();
        b->release();
        QTRY_COMPARE_WITH_TIMEOUT(engineWorkers()->maxThreadCount(), workers, 30000);
        QVERIFY(twoTasksMeet());
        QVERIFY(engineWorkers()->waitForDone(30000));
    }
};

QTEST_GUILESS_MAIN(TestWorkers)
#include "tst_workers.moc"
