// SPDX-License-Identifier: MIT
// Path-style requests to an S3-compatible store, signed with AWS Signature V4 by libcurl.
#pragma once

#include "engine/base/expected.h"

#include <QByteArray>
#include <QString>

namespace korvane {

/// Taken from the environment only; never printed.
struct S3Credentials
{
    QByteArray accessKeyId;
    QByteArray secretAccessKey;
    QByteArray sessionToken; // empty for long-term keys

    static expected<S3Credentials, QString> fromEnvironment();
};

struct S3Response
{
    long status = 0;
    QByteArray body; // error documents and GET bodies; empty for HEAD
    qint64 contentLength = -1; // as declared; -1 when not
    QString errorCode; // S3's <Code> from an error document, when there is one
    QString errorMessage; // S3's <Message>

    /// "403 SignatureDoesNotMatch (the signature does not match)", or just the status.
    QString describe() const;
};

/// What a PUT sends besides the bytes.
struct S3PutHeaders
{
    QString contentType;
    QString cacheControl;
};

class S3Client final
{
public:
    S3Client(QString endpoint, QString bucket, QString region, S3Credentials credentials);

    /// A transport failure (no connection, cut off, time-out) is the error; every HTTP answer is a value.
    expected<S3Response, QString> get(const QString &key, qint64 maxBytes) const;
    expected<S3Response, QString> head(const QString &key) const;
    expected<S3Response, QString> putBytes(const QString &key, const QByteArray &bytes,
                                           const S3PutHeaders &headers) const;
    /// Streams the file; `sha256` (of its `size` bytes) is the signed payload digest, so a file that
    /// changes while it is sent is refused by the store instead of published.
    expected<S3Response, QString> putFile(const QString &key, const QString &path, qint64 size, const QString &sha256,
                                          const S3PutHeaders &headers) const;
    expected<S3Response, QString> remove(const QString &key) const;

    /// "s3://bucket/key", for messages.
    QString shown(const QString &key) const;

private:
    struct Request;
    expected<S3Response, QString> perform(const Request &request) const;

    QString m_endpoint;
    QString m_bucket;
    QString m_region;
    S3Credentials m_credentials;
};

} // namespace korvane
