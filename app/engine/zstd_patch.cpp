// SPDX-License-Identifier: MIT
#include "engine/zstd_patch.h"
#include "engine/system_error.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <memory>

#include <zstd.h>
#include <zstd_errors.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#if defined(Q_OS_LINUX)
#include <fcntl.h>
#endif

#include "engine/sha256.h"

namespace korvane {
namespace {

constexpr qint64 kStrongestPatchLimit = 32LL * 1024 * 1024;

using CCtx = std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)>;
using DCtx = std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)>;

QString zstdError(size_t code)
{
    return QString::fromLatin1(ZSTD_getErrorName(code));
}

/// A window that reaches from the end of the new file back to the start of the old one.
int windowLogFor(qint64 referenceSize, qint64 targetSize)
{
    const auto largest = std::uint64_t(std::max<qint64>({referenceSize, targetSize, 1}));
    const int wanted = int(std::bit_width(largest)) + 1;
    const ZSTD_bounds bounds = ZSTD_cParam_getBounds(ZSTD_c_windowLog);
    return std::clamp(wanted, bounds.lowerBound, bounds.upperBound);
}

bool failed(size_t code, QString &reason)
{
    if (!ZSTD_isError(code))
        return false;
    reason = zstdError(code);
    return true;
}

/// Space for the result is claimed up front: a write into a mapping of a sparse file on a full disk
/// would end the process with SIGBUS instead of failing.
expected<void, QString> reserve(QFile &file, qint64 size)
{
#if defined(Q_OS_LINUX)
    const int error = ::posix_fallocate(file.handle(), 0, off_t(size));
    if (error == 0)
        return {};
    if (error != EOPNOTSUPP && error != EINVAL)
        return unexpected(systemErrorText(error));
#endif
    // Portable: real zero bytes, written block by block.
    static constexpr qint64 kBlock = 1 << 20;
    const QByteArray zeros(kBlock, '\0');
    for (qint64 written = 0; written < size;) {
        const qint64 chunk = std::min(kBlock, size - written);
        if (file.write(zeros.constData(), chunk) != chunk)
            return unexpected(file.errorString());
        written += chunk;
    }
    if (!file.flush())
        return unexpected(file.errorString());
    return {};
}

struct FileStamp
{
    qint64 size = -1;
    QDateTime modified;
    bool operator==(const FileStamp &) const = default;
};

FileStamp stampOf(const QString &path)
{
    const QFileInfo info(path);
    return FileStamp{info.size(), info.lastModified()};
}

QByteArrayView mapWhole(QFile &file)
{
    if (file.size() == 0)
        return {};
    const uchar *data = file.map(0, file.size());
    if (!data)
        return QByteArrayView(static_cast<const char *>(nullptr), -1);
    return QByteArrayView(reinterpret_cast<const char *>(data), file.size());
}

} // namespace

int patchLevelFor(qint64 targetSize)
{
    // Measured with bench/delta.sh: on a 14 MB jar level 19 gives a patch 5 % smaller than level 6
    // in 7 s; on a 143 MB runtime archive level 6 is as small as 19 within 2 % in 5 s instead of
    // minutes (its changes are whole deflated members, which long matches find at any level).
    if (targetSize <= kStrongestPatchLimit)
        return 19;
    return 6;
}

expected<std::optional<QByteArray>, QString> makePatch(QByteArrayView reference, QByteArrayView target, qint64 maxSize,
                                                       int level)
{
    const CCtx cctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
    if (!cctx)
        return unexpected(QStringLiteral("out of memory"));
    QString reason;
    if (failed(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level), reason)
        || failed(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, windowLogFor(reference.size(), target.size())),
                  reason)
        || failed(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_enableLongDistanceMatching, 1), reason)
        || failed(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, 1), reason)
        || failed(ZSTD_CCtx_refPrefix(cctx.get(), reference.data(), size_t(reference.size())), reason))
        return unexpected(reason);
    QByteArray patch(qsizetype(std::max<qint64>(maxSize, 0)), Qt::Uninitialized);
    const size_t written
        = ZSTD_compress2(cctx.get(), patch.data(), size_t(patch.size()), target.data(), size_t(target.size()));
    if (ZSTD_isError(written)) {
        if (ZSTD_getErrorCode(written) == ZSTD_error_dstSize_tooSmall)
            return std::optional<QByteArray>();
        return unexpected(zstdError(written));
    }
    patch.truncate(qsizetype(written));
    patch.squeeze();
    return std::optional<QByteArray>(std::move(patch));
}

expected<void, QString> applyPatch(QByteArrayView reference, QByteArrayView patch, char *out, qint64 outSize)
{
    // One frame, whole, declaring exactly the wanted size: anything else is not a patch we made.
    const size_t frameSize = ZSTD_findFrameCompressedSize(patch.data(), size_t(patch.size()));
    if (ZSTD_isError(frameSize))
        return unexpected(QStringLiteral("bozuk yama (%1)").arg(zstdError(frameSize)));
    if (frameSize != size_t(patch.size()))
        return unexpected(QStringLiteral("yama tek bir zstd çerçevesi değil"));
    const unsigned long long declared = ZSTD_getFrameContentSize(patch.data(), size_t(patch.size()));
    if (declared == ZSTD_CONTENTSIZE_ERROR || declared == ZSTD_CONTENTSIZE_UNKNOWN)
        return unexpected(QStringLiteral("yama sonucun boyutunu bildirmiyor"));
    if (declared != static_cast<unsigned long long>(outSize))
        return unexpected(QStringLiteral("yamanın sonucu %1 bayt, beklenen %2")
                              .arg(QString::number(declared), QString::number(outSize)));

    const DCtx dctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
    if (!dctx)
        return unexpected(QStringLiteral("bellek yetersiz"));
    QString reason;
    if (failed(ZSTD_DCtx_refPrefix(dctx.get(), reference.data(), size_t(reference.size())), reason))
        return unexpected(reason);
    // One call into the whole output: the decoder matches against the output itself, so it needs no
    // window buffer however large the file is, and it never writes past `outSize`.
    const size_t produced = ZSTD_decompressDCtx(dctx.get(), out, size_t(outSize), patch.data(), size_t(patch.size()));
    if (ZSTD_isError(produced)) {
        if (ZSTD_getErrorCode(produced) == ZSTD_error_memory_allocation)
            return unexpected(QStringLiteral("bellek yetersiz"));
        return unexpected(QStringLiteral("bozuk yama (%1)").arg(zstdError(produced)));
    }
    if (produced != size_t(outSize))
        return unexpected(
            QStringLiteral("sonuç %1 bayt, beklenen %2").arg(QString::number(produced), QString::number(outSize)));
    return {};
}

expected<QString, QString> applyPatchFile(const QString &oldPath, const QString &patchPath, const QString &outPath,
                                          qint64 size)
{
    if (size <= 0)
        return unexpected(QStringLiteral("boş dosyaya yama uygulanmaz"));
    const FileStamp before = stampOf(oldPath);
    QFile old(oldPath);
    if (!old.open(QIODevice::ReadOnly))
        return unexpected(QStringLiteral("eski dosya açılamadı (%1)").arg(old.errorString()));
    const QByteArrayView reference = mapWhole(old);
    if (reference.size() < 0)
        return unexpected(QStringLiteral("eski dosya eşlenemedi (%1)").arg(old.errorString()));
    QFile patchFile(patchPath);
    if (!patchFile.open(QIODevice::ReadOnly))
        return unexpected(QStringLiteral("yama açılamadı (%1)").arg(patchFile.errorString()));
    const QByteArrayView patch = mapWhole(patchFile);
    if (patch.size() < 0)
        return unexpected(QStringLiteral("yama eşlenemedi (%1)").arg(patchFile.errorString()));

    QFile::remove(outPath);
    QFile out(outPath);
    // NewOnly: never through a link or into a file that someone else holds open.
    if (!out.open(QIODevice::ReadWrite | QIODevice::NewOnly))
        return unexpected(QStringLiteral("%1 yazılamadı (%2)").arg(outPath, out.errorString()));
    const auto fail = [&out](const QString &reason) {
        out.close();
        out.remove();
        return unexpected(reason);
    };
    if (const expected<void, QString> reserved = reserve(out, size); !reserved)
        return fail(QStringLiteral("%1 için yer ayrılamadı (%2)").arg(outPath, reserved.error()));
    uchar *target = out.map(0, size);
    if (!target)
        return fail(QStringLiteral("%1 eşlenemedi (%2)").arg(outPath, out.errorString()));
    const expected<void, QString> applied = applyPatch(reference, patch, reinterpret_cast<char *>(target), size);
    if (!applied)
        return fail(applied.error());

    Sha256 hash;
    static constexpr qint64 kHashBlock = 1 << 20;
    for (qint64 done = 0; done < size; done += kHashBlock)
        hash.update(reinterpret_cast<const char *>(target) + done, qsizetype(std::min(kHashBlock, size - done)));
    out.unmap(target);
    if (!out.flush())
        return fail(QStringLiteral("%1 yazılamadı (%2)").arg(outPath, out.errorString()));
    out.close();
    if (stampOf(oldPath) != before) {
        QFile::remove(outPath);
        return unexpected(QStringLiteral("eski dosya okunurken değişti"));
    }
    return hash.finalHex();
}

} // namespace korvane
