// SPDX-License-Identifier: MIT
#include "engine/net/tls_context.h"

#include <vector>

#include <QFile>
#include <QStringList>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "engine/base/openssl_handles.h"
#include "engine/build_config.h"

namespace korvane {

// The added certificates, as owning handles; the list only grows, and applyTo() copies all of it
// into each context it is given.
struct TlsContext::Certificates
{
    std::vector<X509Ptr> list;
};

TlsContext::TlsContext() : m_added(std::make_unique<Certificates>()) {}

TlsContext::~TlsContext() = default;

expected<void, QString> TlsContext::addTrustedCertificates(const QByteArray &bytes)
{
    std::vector<X509Ptr> parsed;
    // The PEM marker picks the format: with it, every PEM certificate block is read in turn;
    // without it, the whole buffer is parsed as a single DER certificate.
    if (bytes.contains("-----BEGIN")) {
        const BioPtr bio(BIO_new_mem_buf(bytes.constData(), int(bytes.size())));
        // Reading stops at the first block that does not parse, end of data included, so
        // certificates before a malformed block are kept; a failed memory BIO reads nothing and
        // the call fails.
        while (X509 *certificate = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr)
            parsed.emplace_back(certificate);
    } else {
        const auto *data = reinterpret_cast<const unsigned char *>(bytes.constData());
        if (X509 *certificate = d2i_X509(nullptr, &data, long(bytes.size())))
            parsed.emplace_back(certificate);
    }
    // The failed read that ends the PEM loop, or a failed DER parse, leaves an entry on OpenSSL's
    // per-thread error queue; clearing it keeps a later, unrelated OpenSSL call on this thread
    // from reporting it.
    ERR_clear_error();
    if (parsed.empty())
        return unexpected(QStringLiteral("TlsException: no PEM or DER certificate in the data"));

    // Parsing runs outside the lock; only the append holds it, so applyTo() sees either all
    // certificates of one call or none.
    std::lock_guard lock(m_mutex);
    for (X509Ptr &certificate : parsed)
        m_added->list.push_back(std::move(certificate));
    return {};
}

void TlsContext::applyTo(SSL_CTX *context) const
{
    X509_STORE *store = SSL_CTX_get_cert_store(context);
    std::lock_guard lock(m_mutex);
    for (const X509Ptr &certificate : m_added->list)
        X509_STORE_add_cert(store, certificate.get()); // a duplicate is not an error
    // A duplicate can still push an entry onto the error queue, which is cleared for the same
    // reason as above.
    ERR_clear_error();
}

const QStringList &certificateAssetNames()
{
    // Built once, on first use; the build macro supplies the file names, and each gets the fixed
    // asset folder prefix.
    static const QStringList names = [] {
        QStringList list;
        for (const char *name : {KORVANE_TRUSTED_CERTIFICATES})
            list.append(QStringLiteral("assets/trusted-certs/") + QString::fromUtf8(name));
        return list;
    }();
    return names;
}

expected<void, QString> addCertificateAssets(TlsContext &context, const QString &assetRoot)
{
    for (const QString &name : certificateAssetNames()) {
        QFile file(assetRoot + u'/' + name);
        if (!file.open(QIODevice::ReadOnly))
            return unexpected(QStringLiteral("Unable to load asset: \"%1\" (%2)").arg(name, file.errorString()));
        const expected<void, QString> added = context.addTrustedCertificates(file.readAll());
        if (!added)
            return unexpected(QStringLiteral("%1 (asset \"%2\")").arg(added.error(), name));
    }
    return {};
}

} // namespace korvane
