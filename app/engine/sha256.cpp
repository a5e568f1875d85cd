// SPDX-License-Identifier: MIT
#include "sha256.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <QFile>

namespace korvane {

// Computes SHA-256 digests through OpenSSL's EVP interface, either from bytes handed in piece by
// piece or by reading a file with POSIX calls. Each Sha256 owns one digest context through
// Context, which is initialised at construction. update feeds bytes in. finalHex returns the
// digest as lowercase hex and re-initialises the context, so the same object can hash again
// without calling reset. updateFromFile feeds exactly a given number of a file's leading bytes,
// while sha256File hashes a file to its end and counts its size.
struct Sha256::Context
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : m_context(std::make_unique<Context>())
{
    EVP_DigestInit_ex(m_context->ctx, EVP_sha256(), nullptr);
}

Sha256::~Sha256() = default;

void Sha256::update(const char *data, qsizetype size)
{
    EVP_DigestUpdate(m_context->ctx, data, std::size_t(size));
}

void Sha256::reset()
{
    EVP_DigestInit_ex(m_context->ctx, EVP_sha256(), nullptr);
}

bool Sha256::updateFromFile(const QString &path, qint64 length, QString *error)
{
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link; O_CLOEXEC
    // keeps the descriptor out of executed child processes.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    std::vector<char> buffer(std::size_t(1) << 20);
    qint64 left = length;
    while (left > 0) {
        // Each read asks for at most the 1 MiB buffer or the bytes still owed, so nothing past
        // `length` is hashed; e.g. 2,500,000 is read as 1,048,576, 1,048,576, then 402,848.
        const ssize_t n = ::read(fd, buffer.data(), std::size_t(std::min<qint64>(left, qint64(buffer.size()))));
        if (n < 0 && errno == EINTR)
            continue;
        // End of file before `length` bytes is a failure; the bytes already fed stay in the
        // context.
        if (n <= 0) {
            *error = n == 0 ? QStringLiteral("file is shorter than expected") : QString::fromLocal8Bit(std::strerror(errno));
            ::close(fd);
            return false;
        }
        update(buffer.data(), n);
        left -= n;
    }
    ::close(fd);
    return true;
}

QString Sha256::finalHex()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_context->ctx, digest, &length);
    // Re-initialising here lets the next update begin a fresh digest.
    EVP_DigestInit_ex(m_context->ctx, EVP_sha256(), nullptr);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex());
}

std::optional<FileDigest> sha256File(const QString &path, QString *error)
{
    const QByteArray native = QFile::encodeName(path);
    // Unlike updateFromFile, this open follows symbolic links.
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    const auto fail = [&](int code) -> std::optional<FileDigest> {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(code));
        return std::nullopt;
    };
    if (fd < 0)
        return fail(errno);
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); // a read-ahead hint; other systems read ahead anyway
#endif

    constexpr std::size_t chunk = std::size_t(1) << 20;
    std::vector<char> buffer(chunk);
    Sha256 hash;
    FileDigest result;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), chunk);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int code = errno;
            ::close(fd);
            return fail(code);
        }
        hash.update(buffer.data(), n);
        // The size counts exactly the bytes hashed, so the size and the digest describe the same
        // read.
        result.size += n;
    }
    ::close(fd);
    result.sha256 = hash.finalHex();
    return result;
}

} // namespace korvane
