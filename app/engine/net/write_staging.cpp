// SPDX-License-Identifier: MIT
#include "engine/net/write_staging.h"

#include <functional>
#include <utility>
#include <vector>

#include "engine/base/sha256.h"
#include "engine/base/system_error.h"
#include "engine/base/unique_fd.h"
#include "engine/disk/block_writer.h"
#include "engine/net/transfer_state.h"

namespace korvane {

int flushPending(TransferState &t)
{
    // With nothing held there is nothing to write, and beforeFirstWrite stays unfired until bytes
    // exist.
    if (t.pending.empty())
        return 0;
    std::function<void()> before;
    // wroteBefore is set even when the hook is skipped, so it runs at most once. It never runs
    // when the body was already complete by the first flush.
    if (!t.wroteBefore) {
        t.wroteBefore = true;
        if (!t.bodyComplete && t.beforeFirstWrite && *t.beforeFirstWrite)
            before = *t.beforeFirstWrite;
    }
    if (t.writer) {
        // The block reuses a buffer the writer hands back. After the swap, pending holds that
        // spare and the full block goes to the writer, so no fresh megabyte is allocated per
        // block.
        std::vector<char> block = t.writer->spareBuffer();
        block.reserve(kWriteBlock);
        std::swap(block, t.pending);
        // The step before the first write (the resume record) waits for the disk: on the writer,
        // so the receiving thread goes on reading every transfer meanwhile.
        return t.writer->add(*t.writeStream, std::move(block), std::move(before));
    }
    if (before)
        before();
    // The hash is updated only after a write succeeded, so the digest covers exactly what reached
    // the file.
    const int error = writeAll(t.fd, t.pending.data(), t.pending.size());
    if (error == 0 && t.hashOnWrite)
        t.hash->update(t.pending.data(), qsizetype(t.pending.size()));
    t.pending.clear();
    return error;
}

bool stageForFile(TransferState &t, const char *data, std::size_t length)
{
    // Flushes only when adding would pass kWriteBlock. With 900 KiB held and 200 KiB arriving, the
    // 900 KiB goes out first and the 200 KiB starts the next block. A single piece larger than a
    // block is still kept whole.
    int error = t.pending.size() + length > kWriteBlock ? flushPending(t) : 0;
    if (error == 0)
        t.pending.insert(t.pending.end(), data, data + length);
    if (error != 0) {
        stopWith(t, TransferEnd::LocalFailed, systemErrorText(error));
        // Marks the part on disk as not to be trusted, beyond the stop reason itself.
        t.writeFailed = true;
        return false;
    }
    return true;
}

} // namespace korvane
