// SPDX-License-Identifier: MIT
// Another local user listening on a socket name of ours first (a shared temporary folder).
#pragma once

#include <memory>

#include <QByteArray>
#include <QProcess>
#include <QString>

namespace korvane::test {

/// Listens on the Unix socket `path` (mode 0777) as the user "nobody", answering every request
/// with `answer`; its folder must let that user in. Nothing when this process cannot act as
/// another user (only root can) or the listener did not come up.
std::unique_ptr<QProcess> listenAsAnotherUser(const QString &path, const QByteArray &answer);

} // namespace korvane::test
