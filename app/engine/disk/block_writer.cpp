// SPDX-License-Identifier: MIT
#include "engine/disk/block_writer.h"

#include <QtGlobal>

#include "engine/base/sha256.h"
#include "engine/base/unique_fd.h"

namespace korvane {

int BlockWriter::add(Stream &stream, std::vector<char> block, std::function<void()> before)
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_queuedBytes < kMaxQueuedBytes; });
    // Checked after the wait, since the writing thread may have recorded a refused write
    // meanwhile; the block is then dropped and is not counted in the queue or the stream.
    if (stream.error != 0)
        return stream.error;
    m_queuedBytes += block.size();
    ++stream.queued;
    m_blocks.push_back(Block{.stream = &stream, .bytes = std::move(block), .task = std::move(before)});
    m_changed.notify_all();
    return 0;
}

void BlockWriter::post(std::function<void()> task)
{
    const std::lock_guard lock(m_mutex);
    // A task has no stream, so it counts against neither the byte limit nor any stream's queue,
    // and it runs in order with the blocks queued around it.
    m_blocks.push_back(Block{.stream = nullptr, .bytes = {}, .task = std::move(task)});
    m_changed.notify_all();
}

std::vector<char> BlockWriter::spareBuffer()
{
    const std::lock_guard lock(m_mutex);
    if (m_spare.empty())
        return {};
    std::vector<char> buffer = std::move(m_spare.back());
    m_spare.pop_back();
    return buffer;
}

int BlockWriter::drain(Stream &stream)
{
    std::unique_lock lock(m_mutex);
    // The error is read under the same lock that run() records it under, after the stream's last
    // block has been counted down.
    m_changed.wait(lock, [&stream] { return stream.queued == 0; });
    return stream.error;
}

void BlockWriter::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return !m_blocks.empty() || m_stopping; });
        if (m_blocks.empty())
            break;
        Block block = std::move(m_blocks.front());
        m_blocks.pop_front();
        if (!block.stream) {
            lock.unlock();
            block.task();
            lock.lock();
            continue;
        }
        Stream &stream = *block.stream;
        // The error is copied under the lock; once a write has failed, the stream's later blocks
        // skip their task, write and hash, but they still count down the queue so that drain()
        // returns.
        int error = stream.error;
        lock.unlock();
        if (error == 0 && block.task)
            block.task();
        if (error == 0)
            error = writeAll(stream.fd, block.bytes.data(), block.bytes.size());
        if (error == 0)
            stream.hash->update(block.bytes.data(), qsizetype(block.bytes.size()));
        lock.lock();
        stream.error = error;
        m_queuedBytes -= block.bytes.size();
        --stream.queued;
        // Buffers are kept only up to kMaxSpareBuffers; beyond that, a buffer is freed along with
        // its block.
        if (m_spare.size() < kMaxSpareBuffers) {
            block.bytes.clear();
            m_spare.push_back(std::move(block.bytes));
        }
        m_changed.notify_all();
    }
    m_done = true;
    m_changed.notify_all();
}

void BlockWriter::stop()
{
    std::unique_lock lock(m_mutex);
    m_stopping = true;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_done; });
}

} // namespace korvane
