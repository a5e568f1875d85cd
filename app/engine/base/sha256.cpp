// SPDX-License-Identifier: MIT
#include "engine/base/sha256.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <QCoreApplication>
#include <QFile>

#include "engine/base/openssl_handles.h"
#include "engine/base/run_failure.h"
#include "engine/base/system_error.h"
#include "engine/base/unique_fd.h"

namespace korvane {

namespace {

// Files are read in pieces small enough to stay in a core's cache between the kernel's copy and
// the digest: with 1 MiB reads the copy took longer than hashing (a 650 MB file: 0.9 s against 0.5 s).
constexpr std::size_t kReadChunk = std::size_t(128) << 10;

// OpenSSL's one-time set-up (configuration loading) runs on the main thread as soon as the
// application object exists. Left to the first worker that hashes, it gives that thread an error
// state which is lost, and reported as a leak, when the thread is still ending at exit.
void setUpOpenSslOnMainThread()
{
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
}

// Fetched once: EVP_sha256() makes every init look the implementation up again, which costs more
// than hashing a small file.
const EVP_MD *sha256Md()
{
    static const EVP_MD *const fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    return fetched ? fetched : EVP_sha256();
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(setUpOpenSslOnMainThread)

struct Sha256::Context
{
    MdCtxPtr ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : m_context(std::make_unique<Context>())
{
    EVP_DigestInit_ex(m_context->ctx.get(), sha256Md(), nullptr);
}

Sha256::~Sha256() = default;

void Sha256::update(const char *data, qsizetype size)
{
    EVP_DigestUpdate(m_context->ctx.get(), data, std::size_t(size));
}

void Sha256::reset()
{
    EVP_DigestInit_ex(m_context->ctx.get(), sha256Md(), nullptr);
}

expected<void, QString> Sha256::updateFromFile(const QString &path, qint64 length)
{
    const UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.isValid())
        return unexpected(systemErrorText(errno));
    return updateFromFd(fd.get(), length);
}

expected<void, QString> Sha256::updateFromFd(int fd, qint64 length)
{
    std::vector<char> buffer(kReadChunk);
    qint64 done = 0;
    while (done < length) {
        const ssize_t n
            = ::pread(fd, buffer.data(), std::size_t(std::min<qint64>(length - done, qint64(buffer.size()))), done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return unexpected(n == 0 ? QStringLiteral("file is shorter than expected") : systemErrorText(errno));
        update(buffer.data(), n);
        done += n;
    }
    return {};
}

QString Sha256::finalHex()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_context->ctx.get(), digest, &length);
    EVP_DigestInit_ex(m_context->ctx.get(), sha256Md(), nullptr);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex());
}

std::array<unsigned char, 32> Sha256::finalBytes()
{
    std::array<unsigned char, 32> digest{};
    unsigned char full[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_context->ctx.get(), full, &length);
    EVP_DigestInit_ex(m_context->ctx.get(), sha256Md(), nullptr);
    std::memcpy(digest.data(), full, std::min<std::size_t>(length, digest.size()));
    return digest;
}

expected<RawFileDigest, int> sha256Fd(int fd, qint64 statSize, const std::atomic<bool> *cancel,
                                      const std::atomic<bool> *stop)
{
    // One buffer and one digest state per worker thread: zeroing a fresh buffer and setting up a
    // digest for each of 100,000 small files cost more than hashing them.
    thread_local std::vector<char> buffer(kReadChunk);
    thread_local Sha256 hash;
    hash.reset();
    RawFileDigest result;
    for (;;) {
        // A run ending on a signal must not wait for the rest of a file of many gigabytes.
        if ((cancel && cancel->load(std::memory_order_relaxed)) || (stop && stop->load(std::memory_order_relaxed)))
            return unexpected(ECANCELED);
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return unexpected(errno);
        }
        hash.update(buffer.data(), got);
        result.size += got;
        // A regular file reads short only at its end: at the size fstat gave, that end is reached.
        if (got < ssize_t(buffer.size()) && result.size == statSize)
            break;
#ifdef POSIX_FADV_SEQUENTIAL
        // A read-ahead hint for files longer than one read; other systems read ahead anyway.
        if (result.size == qint64(kReadChunk))
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    }
    result.bytes = hash.finalBytes();
    return result;
}

bool isHexOf(const std::array<unsigned char, 32> &bytes, QStringView hex)
{
    if (hex.size() != qsizetype(bytes.size()) * 2)
        return false;
    constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char16_t high = hex[qsizetype(2 * i)].unicode();
        const char16_t low = hex[qsizetype(2 * i + 1)].unicode();
        if (high != char16_t(kDigits[bytes[i] >> 4]) || low != char16_t(kDigits[bytes[i] & 0xf]))
            return false;
    }
    return true;
}

QString hexText(const std::array<unsigned char, 32> &bytes)
{
    return QString::fromLatin1(
        QByteArray::fromRawData(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size())).toHex());
}

expected<FileDigest, QString> sha256File(const QString &path, const std::atomic<bool> *cancel,
                                         const std::atomic<bool> *stop)
{
    const UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    if (!fd.isValid())
        return unexpected(systemErrorText(errno));
    const expected<RawFileDigest, int> digest = sha256Fd(fd.get(), -1, cancel, stop);
    if (!digest)
        return unexpected(digest.error() == ECANCELED ? cancelledText() : systemErrorText(digest.error()));
    return FileDigest{.size = digest->size, .sha256 = hexText(digest->bytes)};
}

} // namespace korvane
