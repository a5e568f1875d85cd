// SPDX-License-Identifier: MIT
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace korvane {

class Sha256;

/// Feeds the blocks of streamed downloads to their running digests on a thread of its own, so the
/// thread that receives and writes a body does not also hash it: the two run side by side. One
/// thread serves every download in turn, so each download's blocks are hashed in the order given.
class BlockHasher final
{
public:
    /// The digest of one download and how many of its blocks wait.
    struct Stream
    {
        Sha256 *hash = nullptr;
        int queued = 0;
    };

    BlockHasher() = default;
    BlockHasher(const BlockHasher &) = delete;
    BlockHasher &operator=(const BlockHasher &) = delete;

    /// Queues `block` for `stream`; waits while too many bytes wait already (a hasher slower than the
    /// network holds back the transfers instead of memory).
    void add(Stream &stream, std::vector<char> block);
    /// An empty buffer for the next block, one that an earlier block used when there is one: the
    /// blocks of a large download cycle through a few buffers instead of fresh memory each time.
    std::vector<char> spareBuffer();
    /// Returns once every block queued for `stream` is hashed.
    void drain(Stream &stream);

    /// Hashes queued blocks until stop(); runs on the thread meant for it.
    void run();
    /// Ends run() once the queue is empty, and waits for it to return (it must have been started).
    void stop();

private:
    struct Block
    {
        Stream *stream;
        std::vector<char> bytes;
    };

    /// Enough to ride out a scheduling hiccup of the hashing thread.
    static constexpr std::size_t kMaxQueuedBytes = std::size_t(8) << 20;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Block> m_blocks;
    std::vector<std::vector<char>> m_spare; // buffers of hashed blocks, for reuse
    std::size_t m_queuedBytes = 0;
    bool m_stopping = false;
    bool m_done = false;
};

} // namespace korvane
