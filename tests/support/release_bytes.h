// SPDX-License-Identifier: MIT
// Contents of consecutive releases of one binary, for patch tests.
#pragma once

#include <QByteArray>

namespace korvane::test {

/// Release `version` (1, 2, …) of a binary of `size` bytes: one pseudo-random base, with a few
/// short regions rewritten in every later release, as between two builds of a jar.
QByteArray releaseBytes(int version, qsizetype size = 256 * 1024);

/// `size` pseudo-random bytes from `seed`: nothing in them matches another seed's.
QByteArray noiseBytes(quint32 seed, qsizetype size);

} // namespace korvane::test
