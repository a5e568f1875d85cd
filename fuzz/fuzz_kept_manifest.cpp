// SPDX-License-Identifier: MIT
// The kept manifest copy as read back from the work directory: whatever the bytes, parsing ends
// without a crash, and a copy it accepts is written back to bytes that parse to the same copy.
#include <cstddef>
#include <cstdint>

#include <QByteArray>
#include <QByteArrayView>

#include "engine/release/kept_manifest.h"
#include "fuzz_check.h"

using namespace korvane;

namespace {

bool sameResponse(const KeptResponse &a, const KeptResponse &b)
{
    return a.body == b.body && a.contentType == b.contentType && a.etag == b.etag && a.lastModified == b.lastModified;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArrayView input(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::optional<KeptManifest> kept = parseKeptManifest(input);
    if (!kept)
        return 0;
    KORVANE_FUZZ_CHECK(!kept->url.isEmpty());
    const std::optional<KeptManifest> again = parseKeptManifest(serializeKeptManifest(*kept));
    KORVANE_FUZZ_CHECK(again.has_value());
    KORVANE_FUZZ_CHECK(again->url == kept->url);
    KORVANE_FUZZ_CHECK(sameResponse(again->manifest, kept->manifest));
    KORVANE_FUZZ_CHECK(again->signature.has_value() == kept->signature.has_value());
    if (kept->signature)
        KORVANE_FUZZ_CHECK(sameResponse(*again->signature, *kept->signature));
    return 0;
}
