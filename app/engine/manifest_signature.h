// SPDX-License-Identifier: MIT
// Ed25519 signatures over the exact bytes of files.json, through OpenSSL.
#pragma once

#include "engine/expected.h"

#include <QByteArray>
#include <QString>

namespace korvane {

/// Outcome of checking a manifest signature. Only Status::Valid vouches for the bytes; every other
/// status carries an English `detail` for the log (the caller words what the user sees).
struct SignatureCheck
{
    enum class Status {
        Valid, ///< the signature was made over exactly these bytes with the key's private half
        Malformed, ///< the .sig text is empty, not base64 or does not decode to 64 bytes
        Mismatch, ///< well-formed, but not a signature of these bytes by this key
        UnusableKey, ///< the public key is not a PEM Ed25519 public key (a build defect)
    };

    Status status = Status::Mismatch;
    QString detail; ///< empty when Valid

    bool isValid() const { return status == Status::Valid; }
};

/// The largest PEM key, public or private, taken: an Ed25519 key in PEM is about a hundred bytes.
inline constexpr qsizetype kMaxKeyPemSize = 64 * 1024;

/// The PEM public key built in through KORVANE_MANIFEST_PUBLIC_KEY; empty when the build has none,
/// in which case manifests are not signature-checked.
QByteArray builtInManifestPublicKey();

/// Checks `signatureText` (a .sig body: base64 of a 64-byte Ed25519 signature, optionally surrounded
/// by ASCII white space such as a final newline) against `manifestBytes` exactly as served.
SignatureCheck verifyManifestSignature(const QByteArray &publicKeyPem, const QByteArray &manifestBytes,
                                       const QByteArray &signatureText);

/// Succeeds when `privateKeyPem` is an unencrypted PEM Ed25519 private key, otherwise says why it
/// cannot sign (public key instead of private, another algorithm, not PEM, passphrase).
expected<void, QString> checkSigningKey(const QByteArray &privateKeyPem);

/// Signs `manifestBytes` and returns the .sig body: base64 of the signature followed by "\n".
/// On failure, the reason checkSigningKey() gives.
expected<QByteArray, QString> signManifest(const QByteArray &privateKeyPem, const QByteArray &manifestBytes);

} // namespace korvane
