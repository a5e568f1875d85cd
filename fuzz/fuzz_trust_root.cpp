// SPDX-License-Identifier: MIT
// root/N.json decoding and signature lines: any bytes either decode or fail with a described error;
// a decoded root survives its own writer, and no line of a signature file counts more than once.
#include <cstddef>
#include <cstdint>

#include <QByteArray>

#include "engine/release/manifest_signature.h"
#include "engine/release/manifest_trust.h"
#include "fuzz_check.h"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), qsizetype(size));
    const korvane::expected<TrustRoot, QString> root = parseTrustRoot(text);
    if (!root) {
        KORVANE_FUZZ_CHECK(!root.error().isEmpty());
    } else {
        KORVANE_FUZZ_CHECK(root->threshold >= 1 && root->threshold <= root->keys.size());
        KORVANE_FUZZ_CHECK(root->keys.size() <= kMaxRootKeys);
        const korvane::expected<TrustRoot, QString> again = parseTrustRoot(root->toJson());
        KORVANE_FUZZ_CHECK(again.has_value());
        KORVANE_FUZZ_CHECK(again->version == root->version && again->threshold == root->threshold
                           && again->keys == root->keys);
    }

    // The same bytes as a signature file, against two fixed keys.
    const QList<QByteArray> keys{QByteArray(kEd25519KeySize, '\x01'), QByteArray(kEd25519KeySize, '\x02')};
    const SignatureTally tally = tallySignatures(keys, QByteArrayLiteral("{}"), text);
    KORVANE_FUZZ_CHECK(tally.signers.size() <= keys.size());
    KORVANE_FUZZ_CHECK(tally.countOf(keys) == tally.signers.size());
    return 0;
}
