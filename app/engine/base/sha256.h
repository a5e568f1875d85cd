// SPDX-License-Identifier: MIT
#pragma once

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

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};

struct FileDigest
{
    qint64 size = 0;
    QString sha256;
};

/// Streams the file through SHA-256 in 128 KiB reads; the size is what was read. The system's reason otherwise.
/// Once `cancel` or `stop` is set, it stops at the next read with cancelledText().
expected<FileDigest, QString> sha256File(const QString &path, const std::atomic<bool> *cancel = nullptr,
                                         const std::atomic<bool> *stop = nullptr);

} // namespace korvane
