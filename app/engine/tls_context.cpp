// SPDX-License-Identifier: MIT
#include "tls_context.h"

#include <QFile>
#include <QStringList>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace korvane {

// Collects trusted certificates parsed from PEM or DER bytes and adds them to an OpenSSL SSL_CTX's
// certificate store. The TlsContext owns every parsed X509 and frees each one on destruction. A
// mutex guards the list, so additions, applyTo and addedCount can run on different threads.
// applyTo adds only the certificates held when it is called. addCertificateAssets loads a fixed
// list of bundled certificate files below an asset root and stops at the first file that cannot be
// opened or holds no certificate.
TlsContext::~TlsContext()
{
    for (X509 *certificate : m_certificates)
        X509_free(certificate);
}

QString TlsContext::addTrustedCertificates(const QByteArray &bytes)
{
    std::vector<X509 *> parsed;
    // Bytes containing a PEM armour marker are read as PEM, certificate after certificate until
    // the reader fails; anything else is read as a single DER certificate.
    if (bytes.contains("-----BEGIN")) {
        BIO *bio = BIO_new_mem_buf(bytes.constData(), int(bytes.size()));
        while (X509 *certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr))
            parsed.push_back(certificate);
        BIO_free(bio);
    } else {
        const auto *data = reinterpret_cast<const unsigned char *>(bytes.constData());
        if (X509 *certificate = d2i_X509(nullptr, &data, long(bytes.size())))
            parsed.push_back(certificate);
    }
    // The PEM loop always ends on a read error; clearing the thread's error queue keeps that error
    // from surfacing in a later, unrelated OpenSSL call.
    ERR_clear_error();
    if (parsed.empty())
        return QStringLiteral("TlsException: no PEM or DER certificate in the data");

    std::lock_guard lock(m_mutex);
    m_certificates.insert(m_certificates.end(), parsed.begin(), parsed.end());
    return QString();
}

void TlsContext::applyTo(SSL_CTX *context) const
{
    X509_STORE *store = SSL_CTX_get_cert_store(context);
    std::lock_guard lock(m_mutex);
    for (X509 *certificate : m_certificates)
        X509_STORE_add_cert(store, certificate); // a duplicate is not an error
    ERR_clear_error();
}

int TlsContext::addedCount() const
{
    std::lock_guard lock(m_mutex);
    return int(m_certificates.size());
}

const QStringList &certificateAssetNames()
{
    static const QStringList names{
        QStringLiteral("assets/trusted-certs/lets-encrypt-r3.pem"),
        QStringLiteral("assets/trusted-certs/SectigoRSADomainValidationSecureServerCA.crt"),
        QStringLiteral("assets/trusted-certs/SectigoRSAExtendedValidationSecureServerCA.crt"),
        QStringLiteral("assets/trusted-certs/SectigoRSAOrganizationValidationSecureServerCA.crt"),
    };
    return names;
}

QString addCertificateAssets(TlsContext &context, const QString &assetRoot)
{
    for (const QString &name : certificateAssetNames()) {
        QFile file(assetRoot + u'/' + name);
        // Returning early leaves the certificates of earlier assets added.
        if (!file.open(QIODevice::ReadOnly))
            return QStringLiteral("Unable to load asset: \"%1\" (%2)").arg(name, file.errorString());
        const QString error = context.addTrustedCertificates(file.readAll());
        if (!error.isEmpty())
            return QStringLiteral("%1 (asset \"%2\")").arg(error, name);
    }
    return QString();
}

} // namespace korvane
