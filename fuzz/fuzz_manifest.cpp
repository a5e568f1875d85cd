// SPDX-License-Identifier: MIT
// files.json decoding: any bytes either decode or fail with a described error, and whatever decodes
// survives the generator's writer unchanged (decode → write → decode gives the same value, and
// writing that again gives the same bytes).
#include <cstddef>
#include <cstdint>

#include <QByteArray>

#include "engine/release/manifest.h"
#include "fuzz_check.h"

using namespace korvane;

namespace {

bool sameEntry(const FileEntry &a, const FileEntry &b)
{
    return a.name == b.name && a.fileSize == b.fileSize && a.path == b.path && a.url == b.url && a.sha256 == b.sha256;
}

bool sameRoot(const RootContext &a, const RootContext &b)
{
    if (a.serial != b.serial || a.expires != b.expires || a.app != b.app || a.osFileList.size() != b.osFileList.size())
        return false;
    for (qsizetype i = 0; i < a.osFileList.size(); ++i) {
        const OsFiles &x = a.osFileList[i];
        const OsFiles &y = b.osFileList[i];
        if (x.os != y.os || x.fileList.size() != y.fileList.size())
            return false;
        for (qsizetype j = 0; j < x.fileList.size(); ++j) {
            if (!sameEntry(x.fileList[j], y.fileList[j]))
                return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), qsizetype(size));
    const korvane::expected<RootContext, QString> decoded = parseManifest(text);
    if (!decoded) {
        KORVANE_FUZZ_CHECK(!decoded.error().isEmpty());
        return 0;
    }

    const QByteArray written = writeManifest(*decoded);
    const korvane::expected<RootContext, QString> again = parseManifest(written);
    KORVANE_FUZZ_CHECK(again.has_value()); // the writer's output decodes
    KORVANE_FUZZ_CHECK(sameRoot(*decoded, *again));
    KORVANE_FUZZ_CHECK(writeManifest(*again) == written);
    return 0;
}
