// SPDX-License-Identifier: MIT
// Streamed bytes on their way to the part file: gathered into large blocks, then written here or
// handed to the writer beside the receiving thread.
#pragma once

#include <cstddef>

namespace korvane {

struct TransferState;

/// Bytes gathered before one write to the part file: few system calls for a large body, little
/// memory held per transfer in a pool of many.
constexpr std::size_t kWriteBlock = 1024 * 1024;

/// Writes out what the transfer holds back, or hands it to the writer beside this thread; the
/// error number when the file system refused (this block or, with a writer, an earlier one).
int flushPending(TransferState &t);

/// Takes streamed bytes on their way to the file. False when the file system refused (the
/// transfer is then stopped with the reason).
bool stageForFile(TransferState &t, const char *data, std::size_t length);

} // namespace korvane
