// SPDX-License-Identifier: MIT
#pragma once

namespace korvane {

struct TransferState;

/// Decides at the final head whether the part is continued (a 206 that starts exactly at its end)
/// or started over (anything else: the part is cut back to nothing). False when the part could not
/// be cut back; the transfer is then stopped with the reason.
bool takeResumeDecision(TransferState &t);

} // namespace korvane
