// SPDX-License-Identifier: MIT
#include "support/release_bytes.h"

#include <QRandomGenerator>

namespace korvane::test {

// The same seed always gives the same bytes, so tests can rebuild any release's content without
// storing it.
QByteArray noiseBytes(quint32 seed, qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(generator.bounded(256));
    return bytes;
}

QByteArray releaseBytes(int version, qsizetype size)
{
    // Every release starts from the same seed-17 base and then replays the rewrites of releases 2
    // through `version` in order, so release N and release N+1 differ only in the regions that
    // release N+1 rewrites.
    QByteArray bytes = noiseBytes(17, size);
    for (int release = 2; release <= version; ++release) {
        // Each release's generator is seeded only from its release number, so its three regions
        // land in the same places whatever `version` is asked for.
        QRandomGenerator generator(quint32(release) * 1000);
        for (int region = 0; region < 3; ++region) {
            const qsizetype length = std::min<qsizetype>(200, size);
            // With the default 262144 bytes, each 200-byte region starts somewhere in [0, 261944).
            // When `size` is 200 or less, the bound becomes 1 and `at` is 0, so the whole buffer
            // is rewritten.
            const qsizetype at = generator.bounded(std::max<qsizetype>(size - length, 1));
            for (qsizetype i = at; i < at + length; ++i)
                bytes[i] = char(generator.bounded(256));
        }
    }
    return bytes;
}

} // namespace korvane::test
