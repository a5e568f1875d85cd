// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <atomic>
#include <memory>

#include <QByteArray>
#include <QString>

#include "engine/base/expected.h"

namespace korvane {

/// Incremental SHA-256 through OpenSSL's EVP interface.
class Sha256 final
{
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void update(const char *data, qsizetype size);
    /// Feeds the first `length` bytes of a file (links are not followed); why not otherwise.
    expected<void, QString> updateFromFile(const QString &path, qint64 length);
    /// The same for an open file, read from its start whatever its offset.
    expected<void, QString> updateFromFd(int fd, qint64 length);
    /// Starts over as if nothing had been fed.
    void reset();
    /// Lower-case hexadecimal digest; the object is reset afterwards.
    QString finalHex();
    /// The digest's bytes; the object is reset afterwards.
    std::array<unsigned char, 32> finalBytes();

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};

struct FileDigest
{
    qint64 size = 0;
    QString sha256;
};

/// A digest as bytes and the number of bytes it covers.
struct RawFileDigest
{
    qint64 size = 0;
    std::array<unsigned char, 32> bytes{};
};

/// Streams the open file `fd` from where it stands to its end through SHA-256 in 128 KiB reads.
/// `statSize`, the size fstat gave for it, lets a short read that reaches it end the file without
/// one more read (a small file costs one read, not two). An errno value on failure; ECANCELED once
/// `cancel` or `stop` is set.
expected<RawFileDigest, int> sha256Fd(int fd, qint64 statSize = -1, const std::atomic<bool> *cancel = nullptr,
                                      const std::atomic<bool> *stop = nullptr);

/// Whether `hex` is exactly the lower-case hexadecimal text of `bytes`, as finalHex() writes it.
bool isHexOf(const std::array<unsigned char, 32> &bytes, QStringView hex);
/// The lower-case hexadecimal text of `bytes`.
QString hexText(const std::array<unsigned char, 32> &bytes);

/// Streams the file through SHA-256 in 128 KiB reads; the size is what was read. The system's reason otherwise.
/// Once `cancel` or `stop` is set, it stops at the next read with cancelledText().
expected<FileDigest, QString> sha256File(const QString &path, const std::atomic<bool> *cancel = nullptr,
                                         const std::atomic<bool> *stop = nullptr);

} // namespace korvane
