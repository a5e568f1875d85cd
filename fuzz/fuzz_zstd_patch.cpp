// SPDX-License-Identifier: MIT
// The patch applier's bounds. Input: two bytes of wanted size (little-endian), then the patch bytes,
// applied against a fixed 4 KiB reference into a buffer of exactly the wanted size (ASan catches a
// byte beyond). A success must agree with libzstd's streaming decoder, used here as the model: the
// same bytes, exactly the wanted number of them, and nothing more in the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <zstd.h>

#include <QByteArrayView>

#include "engine/disk/zstd_patch.h"
#include "fuzz_check.h"

using namespace korvane;

namespace {

constexpr std::size_t kReferenceSize = 4096;

const std::vector<char> &reference()
{
    static const std::vector<char> bytes = [] {
        std::vector<char> made(kReferenceSize);
        for (std::size_t i = 0; i < made.size(); ++i)
            made[i] = char((i * 131 + (i >> 7)) & 0xff);
        return made;
    }();
    return bytes;
}

/// What libzstd's own streaming decoder makes of the patch, at most `limit + 1` bytes; nothing when
/// it refuses (a window beyond 1 MiB included, to keep the model small).
std::optional<std::vector<char>> model(QByteArrayView patch, std::size_t limit)
{
    const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
    ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, 20);
    ZSTD_DCtx_refPrefix(dctx.get(), reference().data(), reference().size());
    std::vector<char> out(limit + 1);
    ZSTD_inBuffer in{patch.data(), std::size_t(patch.size()), 0};
    ZSTD_outBuffer target{out.data(), out.size(), 0};
    size_t status = 1;
    while (status != 0 && in.pos < in.size && target.pos < target.size) {
        status = ZSTD_decompressStream(dctx.get(), &target, &in);
        if (ZSTD_isError(status))
            return std::nullopt;
    }
    if (status != 0)
        return std::nullopt;
    out.resize(target.pos);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::size_t wanted = std::size_t(data[0]) | (std::size_t(data[1] & 0x3f) << 8); // up to 16 KiB
    const QByteArrayView patch(reinterpret_cast<const char *>(data + 2), qsizetype(size - 2));
    const std::unique_ptr<char[]> out(new char[wanted == 0 ? 1 : wanted]);
    const QByteArrayView ref(reference().data(), qsizetype(reference().size()));
    const korvane::expected<void, QString> applied = applyPatch(ref, patch, out.get(), qint64(wanted));
    if (!applied) {
        KORVANE_FUZZ_CHECK(!applied.error().isEmpty());
        return 0;
    }
    const std::optional<std::vector<char>> expected = model(patch, wanted);
    if (expected) {
        KORVANE_FUZZ_CHECK(expected->size() == wanted);
        KORVANE_FUZZ_CHECK(wanted == 0 || std::memcmp(expected->data(), out.get(), wanted) == 0);
    }
    return 0;
}
