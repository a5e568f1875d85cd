// SPDX-License-Identifier: MIT
// Ed25519 signatures over the exact bytes of files.json, through OpenSSL.
#pragma once

#include "engine/base/expected.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace korvane {

/// Where a manifest's signatures lie: beside it, its name or address with ".sig" appended.
inline QString signatureFileOf(const QString &manifest)
{
    return manifest + QStringLiteral(".sig");
}

/// The largest PEM key, public or private, taken: an Ed25519 key in PEM is about a hundred bytes.
inline constexpr qsizetype kMaxKeyPemSize = 64 * 1024;

/// A raw Ed25519 public key is 32 bytes; a signature 64.
inline constexpr qsizetype kEd25519KeySize = 32;
inline constexpr qsizetype kEd25519SignatureSize = 64;

/// The PEM public keys built in through KORVANE_MANIFEST_PUBLIC_KEY, one block after another; empty
/// when the build has none, in which case manifests are not signature-checked.
QByteArray builtInManifestPublicKey();

/// How many of the built-in keys must have signed (KORVANE_MANIFEST_THRESHOLD).
int builtInManifestThreshold();

/// The application id signed manifests must name in "app" (KORVANE_APP_ID).
QString builtInAppId();

/// The raw 32-byte keys of the PEM Ed25519 public keys in `pems` (one or more blocks, in order).
expected<QList<QByteArray>, QString> rawPublicKeys(const QByteArray &pems);

/// The raw 32-byte public half of an Ed25519 private key (PEM), or why it cannot sign.
expected<QByteArray, QString> rawPublicKeyOfSigningKey(const QByteArray &privateKeyPem);

/// What the lines of a signature file vouch for. A line counts for one key at most, and a key is
/// counted once however many lines it signed.
struct SignatureTally
{
    QList<QByteArray> signers; ///< raw keys with a line that verifies, each once, in line order
    QStringList ignored; ///< one English reason per line that counted for nothing ("line 2: ...")
    qsizetype wellFormed = 0; ///< lines that are base64 of 64 bytes

    int countOf(const QList<QByteArray> &keys) const;
};

/// Checks every line of `signatureText` (one base64 Ed25519 signature per line; blank lines and
/// white space around a line are ignored) against each of `rawKeys` over exactly `bytes`.
SignatureTally tallySignatures(const QList<QByteArray> &rawKeys, const QByteArray &bytes,
                               const QByteArray &signatureText);

/// Succeeds when `privateKeyPem` is an unencrypted PEM Ed25519 private key, otherwise says why it
/// cannot sign (public key instead of private, another algorithm, not PEM, passphrase).
expected<void, QString> checkSigningKey(const QByteArray &privateKeyPem);

/// Signs `manifestBytes` and returns the .sig body: base64 of the signature followed by "\n".
/// On failure, the reason checkSigningKey() gives.
expected<QByteArray, QString> signManifest(const QByteArray &privateKeyPem, const QByteArray &manifestBytes);

} // namespace korvane
