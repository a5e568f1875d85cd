// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <mutex>

#include <QByteArray>
#include <QString>

#include "engine/base/expected.h"

typedef struct x509_st X509;
typedef struct ssl_ctx_st SSL_CTX;

namespace korvane {

/// Trust configuration of HTTP clients: the platform's default roots plus certificates added here.
/// Certificates are only ever added, never removed.
class TlsContext final
{
public:
    TlsContext();
    ~TlsContext();
    TlsContext(const TlsContext &) = delete;
    TlsContext &operator=(const TlsContext &) = delete;

    /// Adds every certificate in `bytes` (PEM, possibly several, or one DER). Fails when the bytes
    /// hold no certificate the TLS layer accepts; nothing is added then.
    expected<void, QString> addTrustedCertificates(const QByteArray &bytes);

    /// Puts the added certificates into an OpenSSL context's store, next to the default roots.
    void applyTo(SSL_CTX *context) const;

private:
    struct Certificates; // owned through the OpenSSL handles, which this header does not see
    mutable std::mutex m_mutex;
    std::unique_ptr<Certificates> m_added;
};

/// Reads the certificate assets below `assetRoot` in their fixed order and adds each to `context`
/// before reading the next. Fails at the first asset that cannot be read or is not a certificate;
/// the ones after it are not added.
expected<void, QString> addCertificateAssets(TlsContext &context, const QString &assetRoot);

/// The asset names, in the order they are read (the list the build bundles).
const QStringList &certificateAssetNames();

} // namespace korvane
