// SPDX-License-Identifier: MIT
#include "engine/disk/zstd_patch.h"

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
#if defined(Q_OS_UNIX)
#include <csetjmp>
#include <csignal>
#include <mutex>
#endif

#include "engine/base/sha256.h"
#include "engine/base/system_error.h"
#include "engine/disk/work_dir_fs.h"

namespace korvane {
namespace {

// Files up to this size get zstd's strongest level (see patchLevelFor).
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

/// The mappings a guarded read looks at; a fault in one of them names it.
enum class Mapping {
    None = -1,
    Reference,
    Patch,
    Output
};
constexpr int kMappings = 3;

#if defined(Q_OS_UNIX)
/// A file that shrinks under its mapping (another process truncates it) raises SIGBUS at the next
/// access past its new end. Reads of the mappings run under this guard, so such a fault ends the
/// read as a failure instead of ending the process.
struct BusGuard
{
    sigjmp_buf jump;
    const char *begin[kMappings] = {};
    const char *end[kMappings] = {};
    volatile Mapping faulted = Mapping::None; // written by the handler, read after the jump
};

thread_local BusGuard *t_busGuard = nullptr;
struct sigaction g_previousBusAction;

void onBusError(int number, siginfo_t *info, void *context)
{
    BusGuard *const guard = t_busGuard;
    if (guard) {
        const auto *address = static_cast<const char *>(info->si_addr);
        for (int i = 0; i < kMappings; ++i) {
            if (address >= guard->begin[i] && address < guard->end[i]) {
                t_busGuard = nullptr;
                guard->faulted = Mapping(i);
                siglongjmp(guard->jump, 1);
            }
        }
    }
    // Not one of ours: as if this handler were not there.
    if ((g_previousBusAction.sa_flags & SA_SIGINFO) && g_previousBusAction.sa_sigaction) {
        g_previousBusAction.sa_sigaction(number, info, context);
        return;
    }
    if (!(g_previousBusAction.sa_flags & SA_SIGINFO) && g_previousBusAction.sa_handler != SIG_DFL
        && g_previousBusAction.sa_handler != SIG_IGN) {
        g_previousBusAction.sa_handler(number);
        return;
    }
    ::signal(SIGBUS, SIG_DFL); // the access runs again and ends the process as it always did
}

void installBusHandler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action
        {
        };
        action.sa_sigaction = onBusError;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO;
        sigaction(SIGBUS, &action, &g_previousBusAction);
    });
}

/// Runs `read` with the mappings guarded; the mapping that lost its pages meanwhile, if one did.
/// `read` makes plain C calls only and keeps its results outside: a fault leaves it at once,
/// without running destructors.
template<typename Read>
Mapping guardedRead(QByteArrayView reference, QByteArrayView patch, const char *out, qint64 outSize, Read &&read)
{
    installBusHandler();
    BusGuard guard;
    guard.begin[int(Mapping::Reference)] = reference.data();
    guard.end[int(Mapping::Reference)] = reference.data() + std::max<qsizetype>(reference.size(), 0);
    guard.begin[int(Mapping::Patch)] = patch.data();
    guard.end[int(Mapping::Patch)] = patch.data() + std::max<qsizetype>(patch.size(), 0);
    guard.begin[int(Mapping::Output)] = out;
    guard.end[int(Mapping::Output)] = out + outSize;
    if (sigsetjmp(guard.jump, 1) != 0)
        return guard.faulted;
    t_busGuard = &guard;
    read();
    t_busGuard = nullptr;
    return Mapping::None;
}
#else
template<typename Read> Mapping guardedRead(QByteArrayView, QByteArrayView, const char *, qint64, Read &&read)
{
    read();
    return Mapping::None;
}
#endif

QString changedWhileRead(Mapping mapping)
{
    switch (mapping) {
    case Mapping::Reference:
        return QStringLiteral("eski dosya okunurken değişti");
    case Mapping::Patch:
        return QStringLiteral("yama okunurken değişti");
    case Mapping::Output:
    case Mapping::None:
        break;
    }
    return QStringLiteral("sonuç dosyası yazılırken değişti");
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
    size_t frameSize = 0;
    unsigned long long declared = 0;
    Mapping faulted = guardedRead(reference, patch, out, outSize, [&] {
        frameSize = ZSTD_findFrameCompressedSize(patch.data(), size_t(patch.size()));
        if (!ZSTD_isError(frameSize))
            declared = ZSTD_getFrameContentSize(patch.data(), size_t(patch.size()));
    });
    if (faulted != Mapping::None)
        return unexpected(changedWhileRead(faulted));
    if (ZSTD_isError(frameSize))
        return unexpected(QStringLiteral("bozuk yama (%1)").arg(zstdError(frameSize)));
    if (frameSize != size_t(patch.size()))
        return unexpected(QStringLiteral("yama tek bir zstd çerçevesi değil"));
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
    size_t produced = 0;
    ZSTD_DCtx *const context = dctx.get();
    faulted = guardedRead(reference, patch, out, outSize, [&] {
        produced = ZSTD_decompressDCtx(context, out, size_t(outSize), patch.data(), size_t(patch.size()));
    });
    if (faulted != Mapping::None)
        return unexpected(changedWhileRead(faulted));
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

expected<QString, QString> applyPatchFile(const WorkDirFs &fs, const QString &oldPath, const QString &patchPath,
                                          const QString &outPath, qint64 size)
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

    (void)fs.removeFile(outPath);
    // Exclusive: never through a link or into a file that someone else holds open.
    expected<UniqueFd, int> created = fs.openFile(outPath, O_RDWR | O_CREAT | O_EXCL);
    if (!created)
        return unexpected(QStringLiteral("%1 yazılamadı (%2)").arg(outPath, systemErrorText(created.error())));
    QFile out;
    if (!out.open(created->release(), QIODevice::ReadWrite, QFileDevice::AutoCloseHandle))
        return unexpected(QStringLiteral("%1 yazılamadı (%2)").arg(outPath, out.errorString()));
    const auto fail = [&out, &fs, &outPath](const QString &reason) {
        out.close();
        (void)fs.removeFile(outPath);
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
    const char *const result = reinterpret_cast<const char *>(target);
    const Mapping faulted = guardedRead({}, {}, result, size, [&] {
        for (qint64 done = 0; done < size; done += kHashBlock)
            hash.update(result + done, qsizetype(std::min(kHashBlock, size - done)));
    });
    if (faulted != Mapping::None)
        return fail(changedWhileRead(faulted));
    out.unmap(target);
    if (!out.flush())
        return fail(QStringLiteral("%1 yazılamadı (%2)").arg(outPath, out.errorString()));
    out.close();
    if (stampOf(oldPath) != before)
        return fail(changedWhileRead(Mapping::Reference));
    return hash.finalHex();
}

} // namespace korvane
