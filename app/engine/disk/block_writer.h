// SPDX-License-Identifier: MIT
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace korvane {

class Sha256;

/// Writes the blocks of streamed downloads to their part files and feeds them to their running
/// digests, on a thread of its own: the thread that receives and decrypts the bodies does not also
/// write and hash them, so the two halves of the work run side by side. One thread serves every
/// download in turn, so each download's blocks reach its file and its digest in the order given.
class BlockWriter final
{
public:
    /// One download: its part file, its digest, how many of its blocks wait, and the error number
    /// of a write the file system refused (its later blocks are dropped).
    struct Stream
    {
        int fd = -1;
        Sha256 *hash = nullptr;
        int queued = 0;
        int error = 0;
    };

    BlockWriter() = default;
    BlockWriter(const BlockWriter &) = delete;
    BlockWriter &operator=(const BlockWriter &) = delete;

    /// Queues `block` for `stream`; waits while too many bytes wait already (a disk or a digest
    /// slower than the network holds back the transfers instead of memory). `before`, when given,
    /// runs on the writing thread just before the block is written (the receiving thread never
    /// waits for it). The error number of an earlier block's refused write, if any (then `block`
    /// is dropped and `before` never runs).
    int add(Stream &stream, std::vector<char> block, std::function<void()> before = {});
    /// Runs `task` on the writing thread once every block queued before it is written and hashed.
    void post(std::function<void()> task);
    /// An empty buffer for the next block, one that an earlier block used when there is one: the
    /// blocks of a large download cycle through a few buffers instead of fresh memory each time.
    std::vector<char> spareBuffer();
    /// Returns once every block queued for `stream` is written and hashed; the error number of a
    /// refused write, or 0.
    int drain(Stream &stream);

    /// Writes and hashes queued blocks, and runs posted tasks, until stop(); runs on the thread
    /// meant for it.
    void run();
    /// Ends run() once the queue is empty, and waits for it to return (it must have been started).
    void stop();

private:
    struct Block
    {
        Stream *stream = nullptr;
        std::vector<char> bytes;
        std::function<void()> task; // alone, or before the stream's bytes
    };

    /// Enough to ride out a scheduling hiccup of the writing thread.
    static constexpr std::size_t kMaxQueuedBytes = std::size_t(8) << 20;
    /// Buffers kept for reuse: as many blocks as can wait at once, and a few being filled.
    static constexpr std::size_t kMaxSpareBuffers = 16;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Block> m_blocks;
    std::vector<std::vector<char>> m_spare;
    std::size_t m_queuedBytes = 0;
    bool m_stopping = false;
    bool m_done = false;
};

} // namespace korvane
