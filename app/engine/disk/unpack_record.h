// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>

#include <QList>
#include <QString>

#include "engine/base/expected.h"

namespace korvane {

/// A file or link an archive put below its folder, as the unpack record keeps it.
struct UnpackedMember
{
    QString path; // relative to the archive's folder, "/"-separated
    bool isLink = false;
    QString linkTarget;
    qint64 size = 0;
    QString sha256;
    /// Inode and change times of the member in place: while they stay the same, the content has
    /// not been touched and the digest need not be taken again.
    QString fingerprint;
};

/// Lists the files and links below `dir` with the digests of the files (blocking; links are not
/// followed). The run's failure text for a member that cannot be read.
expected<QList<UnpackedMember>, QString> describeMembers(const QString &dir);

/// Takes the fingerprints of `members` where they now lie, below `dir` (blocking).
void fingerprintMembers(QList<UnpackedMember> &members, const QString &dir);

/// The record that the archive with `sha256` is completely unpacked into these members.
QByteArray unpackRecord(const QString &sha256, const QList<UnpackedMember> &members);

enum class UnpackState {
    NotRecorded, // no record, or one of another archive or of an older format
    MemberChanged, // a recorded member is missing or differs
    Current,
};

struct UnpackCheck
{
    UnpackState state = UnpackState::NotRecorded;
    QString member; // the first member that differs
};

/// Checks the record at `recordPath` against the archive's digest and every recorded member below
/// `dir` (blocking). A member whose fingerprint changed is hashed again; hashing stops once
/// `cancel` is set (the result then means nothing). Refreshed fingerprints are written through the
/// descriptors of `workDir`.
UnpackCheck checkUnpackRecord(const QString &recordPath, const QString &dir, const QString &sha256,
                              const std::atomic<bool> *cancel, const QString &workDir);

} // namespace korvane
