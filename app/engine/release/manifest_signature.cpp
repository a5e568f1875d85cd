// SPDX-License-Identifier: MIT
#include "engine/release/manifest_signature.h"

#include <memory>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "engine/base/openssl_handles.h"
#include "engine/build_config.h"

namespace korvane {
namespace {

// Failed parses leave reasons in the thread's OpenSSL error queue; the TLS code on the same worker
// must not find them later.
struct ErrorQueueCleaner
{
    // Clearing runs when the guard leaves scope, so every return of the public functions below
    // empties the queue, early error returns included. lastOpenSslReason() therefore has to be
    // read inside the same function, before this destructor runs.
    ~ErrorQueueCleaner() { ERR_clear_error(); }
};

BioPtr memoryBio(const QByteArray &bytes)
{
    // BIO_new_mem_buf gives a read-only BIO over the array's own buffer, so `bytes` must outlive
    // the handle. The size fits an int because callers refuse anything over kMaxKeyPemSize first.
    // A null handle means allocation failed, and callers treat it like an unreadable key.
    return BioPtr(BIO_new_mem_buf(bytes.constData(), int(bytes.size())));
}

// Never prompt on the terminal for a passphrase: an encrypted key simply fails to load.
int noPassphrase(char *, int, int, void *)
{
    // A negative length tells the PEM reader that no passphrase was supplied.
    return -1;
}

bool isEd25519(EVP_PKEY *key)
{
    // Only Ed25519 passes. An RSA or EC key in valid PEM loads fine but is then refused, with its
    // type name in the message.
    return EVP_PKEY_get_id(key) == EVP_PKEY_ED25519;
}

QString keyTypeName(EVP_PKEY *key)
{
    const char *name = EVP_PKEY_get0_type_name(key);
    // OpenSSL may have no name for a key type; "unknown" keeps the message complete.
    return name ? QString::fromLatin1(name) : QStringLiteral("unknown");
}

QString lastOpenSslReason()
{
    // Peeking leaves the queue as it is; the cleaner empties it later. Code 0 means the queue is
    // empty, which gives "unknown error".
    const unsigned long code = ERR_peek_last_error();
    const char *reason = code ? ERR_reason_error_string(code) : nullptr;
    return reason ? QString::fromLatin1(reason) : QStringLiteral("unknown error");
}

expected<PkeyPtr, QString> loadPublicKey(const QByteArray &pem)
{
    // Trimming makes a key of white space alone count as empty. The size cap stops text far larger
    // than an Ed25519 PEM before OpenSSL parses it.
    if (pem.trimmed().isEmpty() || pem.size() > kMaxKeyPemSize)
        return unexpected(QStringLiteral("the public key is empty or too large"));
    const BioPtr bio = memoryBio(pem);
    PkeyPtr key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, noPassphrase, nullptr) : nullptr);
    if (!key)
        return unexpected(QStringLiteral("the public key is not a PEM public key"));
    if (!isEd25519(key.get()))
        return unexpected(QStringLiteral("the public key is a %1 key, not Ed25519").arg(keyTypeName(key.get())));
    return key;
}

expected<PkeyPtr, QString> loadPrivateKey(const QByteArray &pem)
{
    if (pem.size() > kMaxKeyPemSize)
        return unexpected(QStringLiteral("too large for a PEM key"));
    // This is a plain byte search ahead of OpenSSL. Encrypted PEM keys carry this word in their
    // header lines, so they get their own message instead of the generic one.
    if (pem.contains("ENCRYPTED"))
        return unexpected(
            QStringLiteral("the key is protected by a passphrase; use an unencrypted Ed25519 private key"));
    const BioPtr bio = memoryBio(pem);
    PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr);
    if (!key) {
        // A second BIO is needed because the first read consumed the buffer. If the text reads as
        // a public key, the user is told they passed the wrong half.
        const BioPtr again = memoryBio(pem);
        if (again && PkeyPtr(PEM_read_bio_PUBKEY(again.get(), nullptr, noPassphrase, nullptr)))
            return unexpected(QStringLiteral("this is a public key; signing needs the private key"));
        return unexpected(QStringLiteral("not a PEM private key (make one with: openssl genpkey -algorithm ed25519)"));
    }
    if (!isEd25519(key.get()))
        return unexpected(QStringLiteral("a %1 key; signing needs an Ed25519 key").arg(keyTypeName(key.get())));
    return key;
}

expected<QByteArray, QString> rawKeyOf(EVP_PKEY *key)
{
    // The buffer is sized to 32 and `length` goes in and out. Any length OpenSSL writes back other
    // than 32 is refused, so a short key never reaches a key list.
    QByteArray raw(kEd25519KeySize, '\0');
    std::size_t length = std::size_t(raw.size());
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char *>(raw.data()), &length) != 1
        || length != std::size_t(kEd25519KeySize))
        return unexpected(QStringLiteral("OpenSSL could not read the public key: %1").arg(lastOpenSslReason()));
    return raw;
}

bool verifies(EVP_PKEY *key, const QByteArray &signature, const QByteArray &bytes)
{
    const MdCtxPtr context(EVP_MD_CTX_new());
    // Ed25519 signing and verifying is one-shot in OpenSSL: Init with a null digest, then a single
    // EVP_DigestVerify over the whole message. A context that could not be allocated counts as
    // "does not verify".
    return context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key) == 1
        && EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                            std::size_t(signature.size()), reinterpret_cast<const unsigned char *>(bytes.constData()),
                            std::size_t(bytes.size()))
        == 1;
}

/// The 64 bytes of one signature line, or why the line is none.
expected<QByteArray, QString> decodeSignatureLine(const QByteArray &line)
{
    // Decoding aborts at the first character outside the base64 alphabet.
    const auto decoded = QByteArray::fromBase64Encoding(line, QByteArray::AbortOnBase64DecodingErrors);
    // Only the canonical text of some bytes counts: padding as base64 writes it.
    if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok || decoded.decoded.toBase64() != line)
        return unexpected(QStringLiteral("not base64 text"));
    // For example, a line that decodes to 48 bytes is reported as "holds 48 bytes".
    if (decoded.decoded.size() != kEd25519SignatureSize)
        return unexpected(QStringLiteral("holds %1 bytes, an Ed25519 signature 64").arg(decoded.decoded.size()));
    return decoded.decoded;
}

} // namespace

QByteArray builtInManifestPublicKey()
{
    // The value is fixed at build time; callers treat an empty result as "no signature check".
    return QByteArray(KORVANE_MANIFEST_PUBLIC_KEY_PEM);
}

int builtInManifestThreshold()
{
    return KORVANE_MANIFEST_THRESHOLD;
}

QString builtInAppId()
{
    return QString::fromUtf8(KORVANE_APP_ID);
}

expected<QList<QByteArray>, QString> rawPublicKeys(const QByteArray &pems)
{
    const ErrorQueueCleaner cleaner;
    // The 24-byte END line marks each block boundary. Each slice runs from just after the previous
    // END line to the end of this one, so text between blocks is handed to the PEM reader along
    // with the block. Text after the last END line is never read.
    static constexpr QByteArrayView kEnd = "-----END PUBLIC KEY-----";
    QList<QByteArray> keys;
    qsizetype from = 0;
    for (qsizetype end = pems.indexOf(kEnd); end >= 0; end = pems.indexOf(kEnd, from)) {
        const expected<PkeyPtr, QString> key = loadPublicKey(pems.mid(from, end + kEnd.size() - from));
        if (!key)
            return unexpected(QStringLiteral("key %1: %2").arg(keys.size() + 1).arg(key.error()));
        const expected<QByteArray, QString> raw = rawKeyOf(key->get());
        if (!raw)
            return unexpected(raw.error());
        keys.append(*raw);
        from = end + kEnd.size();
    }
    // Text with no END line at all yields no key.
    if (keys.isEmpty())
        return unexpected(QStringLiteral("the public key is not a PEM public key"));
    return keys;
}

expected<QByteArray, QString> rawPublicKeyOfSigningKey(const QByteArray &privateKeyPem)
{
    const ErrorQueueCleaner cleaner;
    const expected<PkeyPtr, QString> key = loadPrivateKey(privateKeyPem);
    if (!key)
        return unexpected(key.error());
    return rawKeyOf(key->get());
}

int SignatureTally::countOf(const QList<QByteArray> &keys) const
{
    // Because `signers` holds each key once, this is the size of the overlap. For example, signers
    // {A, B} with keys {B, C} gives 1.
    int count = 0;
    for (const QByteArray &signer : signers)
        count += keys.contains(signer) ? 1 : 0;
    return count;
}

SignatureTally tallySignatures(const QList<QByteArray> &rawKeys, const QByteArray &bytes,
                               const QByteArray &signatureText)
{
    const ErrorQueueCleaner cleaner;
    std::vector<PkeyPtr> keys;
    keys.reserve(std::size_t(rawKeys.size()));
    // A raw key OpenSSL rejects becomes a null entry. This keeps indexes aligned with rawKeys, and
    // the null entry is skipped at verification, so that key never verifies anything.
    for (const QByteArray &raw : rawKeys)
        keys.emplace_back(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                      reinterpret_cast<const unsigned char *>(raw.constData()),
                                                      std::size_t(raw.size())));
    SignatureTally tally;
    QList<QByteArray> seen;
    const QList<QByteArray> lines = signatureText.split('\n');
    for (qsizetype lineIndex = 0; lineIndex < lines.size(); ++lineIndex) {
        // Splitting on '\n' and then trimming makes CRLF files read the same as LF ones.
        const QByteArray line = lines.at(lineIndex).trimmed(); // ASCII white space, CR included
        if (line.isEmpty())
            continue;
        // Blank lines are counted too, so the number matches the file's own line numbering.
        const QString where = QStringLiteral("line %1: ").arg(lineIndex + 1);
        const expected<QByteArray, QString> signature = decodeSignatureLine(line);
        if (!signature) {
            tally.ignored.append(where + signature.error());
            continue;
        }
        // Repeated lines are counted here as well, before the repeat check. checkSignatures uses
        // this count to tell a file of junk from one whose signatures are wrong.
        ++tally.wellFormed;
        // The same text twice would cost a verification per key for nothing.
        if (seen.contains(*signature)) {
            tally.ignored.append(where + QStringLiteral("repeats an earlier line"));
            continue;
        }
        seen.append(*signature);
        qsizetype signer = -1;
        // A line is credited to the first key that verifies it and to no other.
        for (std::size_t keyIndex = 0; keyIndex < keys.size() && signer < 0; ++keyIndex) {
            if (keys[keyIndex] && verifies(keys[keyIndex].get(), *signature, bytes))
                signer = qsizetype(keyIndex);
        }
        if (signer < 0)
            tally.ignored.append(where + QStringLiteral("verifies with none of the keys"));
        else if (tally.signers.contains(rawKeys.at(signer)))
            tally.ignored.append(where + QStringLiteral("a second signature by key %1").arg(signer + 1));
        else
            tally.signers.append(rawKeys.at(signer));
    }
    return tally;
}

expected<void, QString> checkSigningKey(const QByteArray &privateKeyPem)
{
    const ErrorQueueCleaner cleaner;
    // The key is loaded only to learn whether it loads; nothing is kept.
    const expected<PkeyPtr, QString> key = loadPrivateKey(privateKeyPem);
    if (!key)
        return unexpected(key.error());
    return {};
}

expected<QByteArray, QString> signManifest(const QByteArray &privateKeyPem, const QByteArray &manifestBytes)
{
    const ErrorQueueCleaner cleaner;
    const expected<PkeyPtr, QString> key = loadPrivateKey(privateKeyPem);
    if (!key)
        return unexpected(key.error());
    const MdCtxPtr context(EVP_MD_CTX_new());
    // As in rawKeyOf, `length` goes in and out, and anything other than 64 bytes is refused.
    QByteArray signature(kEd25519SignatureSize, '\0');
    std::size_t length = std::size_t(signature.size());
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key->get()) != 1
        || EVP_DigestSign(context.get(), reinterpret_cast<unsigned char *>(signature.data()), &length,
                          reinterpret_cast<const unsigned char *>(manifestBytes.constData()),
                          std::size_t(manifestBytes.size()))
            != 1
        || length != std::size_t(kEd25519SignatureSize))
        return unexpected(QStringLiteral("OpenSSL could not sign: %1").arg(lastOpenSslReason()));
    // The 64 bytes encode to 88 base64 characters with one '=' of padding. This is the canonical
    // form decodeSignatureLine demands, and its trimming drops the newline.
    return signature.toBase64() + '\n';
}

} // namespace korvane
