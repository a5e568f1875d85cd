// SPDX-License-Identifier: MIT
#include "engine/net/transfer_state.h"

namespace korvane {

// Completed also stands for "not stopped yet", so once any other end is set, later calls change
// nothing.
void stopWith(TransferState &t, TransferEnd end, const QString &error)
{
    if (t.stop == TransferEnd::Completed) {
        t.stop = end;
        t.stopError = error;
    }
}

} // namespace korvane
