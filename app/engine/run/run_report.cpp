// SPDX-License-Identifier: MIT
#include "engine/run/run_report.h"

#include <algorithm>

#include "engine/net/transfer_types.h"

namespace korvane {

// Reads the transfer's counters with relaxed loads because each value is only displayed; `shown`
// keeps what was already reported from one call to the next.
void RunReport::downloadProgress(const TransferProgress &progress, const QString &name, qint64 fileSize,
                                 DownloadShown &shown)
{
    const qint64 resumedFrom = progress.resumedFrom.load(std::memory_order_relaxed);
    // The resume line is logged at most once per download, the first time resumedFrom is positive.
    if (resumedFrom > 0 && !shown.resumeLogged) {
        shown.resumeLogged = true;
        m_log->write(QStringLiteral("Kaldığı yerden devam ediliyor: %1 (%2 / %3 bayt)")
                         .arg(name, QString::number(resumedFrom), QString::number(fileSize)));
    }
    const qint64 received = progress.received.load(std::memory_order_relaxed);
    if (received == shown.received || received == 0)
        return;
    shown.received = received;
    const qint64 declared = progress.declaredLength.load(std::memory_order_relaxed);
    // A negative declared length falls back to fileSize, and the divisor is at least 1; e.g.
    // declared -1, fileSize 2000, received 500 gives 0.25.
    const qint64 divisor = std::max<qint64>(declared >= 0 ? declared : fileSize, 1);
    fileProgress(double(received) / double(divisor));
}

} // namespace korvane
