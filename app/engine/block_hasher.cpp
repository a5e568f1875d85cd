// SPDX-License-Identifier: MIT
#include "engine/block_hasher.h"

#include <QtGlobal>

#include "engine/sha256.h"

namespace korvane {

void BlockHasher::add(Stream &stream, std::vector<char> block)
{
    std::unique_lock lock(m_mutex);
    // Waits only while 8 MiB or more already wait; a block is then taken whatever its size, so the
    // queue can pass the limit by one block.
    m_changed.wait(lock, [this] { return m_queuedBytes < kMaxQueuedBytes; });
    m_queuedBytes += block.size();
    ++stream.queued;
    m_blocks.push_back(Block{&stream, std::move(block)});
    m_changed.notify_all();
}

std::vector<char> BlockHasher::spareBuffer()
{
    const std::lock_guard lock(m_mutex);
    if (m_spare.empty())
        return {};
    std::vector<char> buffer = std::move(m_spare.back());
    m_spare.pop_back();
    return buffer;
}

void BlockHasher::drain(Stream &stream)
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&stream] { return stream.queued == 0; });
}

void BlockHasher::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return !m_blocks.empty() || m_stopping; });
        // Reached only once m_stopping is set, and only after the queue is empty, so blocks added
        // before stop() are still hashed.
        if (m_blocks.empty())
            break;
        Block block = std::move(m_blocks.front());
        m_blocks.pop_front();
        // The lock is released while hashing, so add(), spareBuffer() and drain() on other threads
        // go on meanwhile; the block has already left the deque, so only this thread touches it.
        lock.unlock();
        block.stream->hash->update(block.bytes.data(), qsizetype(block.bytes.size()));
        lock.lock();
        m_queuedBytes -= block.bytes.size();
        --block.stream->queued;
        // As many as can wait at once, and one being filled.
        if (m_spare.size() < 16) {
            // clear() keeps the vector's capacity, which is what makes the buffer worth handing
            // out again through spareBuffer().
            block.bytes.clear();
            m_spare.push_back(std::move(block.bytes));
        }
        m_changed.notify_all();
    }
    m_done = true;
    m_changed.notify_all();
}

void BlockHasher::stop()
{
    std::unique_lock lock(m_mutex);
    m_stopping = true;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_done; });
}

} // namespace korvane
