// SPDX-License-Identifier: MIT
#include "engine/release/manifest_trust.h"

#include <algorithm>
#include <limits>

#include <QUrl>

#include <nlohmann/json.hpp>
#include <qcoro/qcorofuture.h>

#include "engine/base/run_failure.h"
#include "engine/base/sha256.h"
#include "engine/base/system_error.h"
#include "engine/base/workers.h"
#include "engine/disk/session_log.h"
#include "engine/disk/work_dir.h"
#include "engine/net/response_head.h"
#include "engine/release/manifest_signature.h"
#include "engine/release/response_text.h"
#include "engine/update_run_config.h"

namespace korvane {
namespace {

using Json = nlohmann::json;

QString ownPath(const QString &workDir, const char16_t *name)
{
    // WorkDirFiles names are UTF-16 constants; joining them with '/' gives the file's path inside
    // the work directory.
    return workDir + u'/' + QString::fromUtf16(name);
}

void writeOrFail(const QString &path, const QByteArray &data)
{
    // A root or serial floor that cannot be saved throws instead of being lost. Losing it would
    // let a later start accept what this one refused.
    if (const expected<void, QString> written = writeOwnFile(path, data); !written)
        throw RunFailure(fileSystemFailure(QStringLiteral("Cannot write file"), path, written.error()));
}

expected<qint64, QString> wholeNumber(const Json &object, const char *key, qint64 least)
{
    const auto it = object.find(key);
    // nlohmann stores large positive integers as unsigned. Anything above the qint64 maximum is
    // refused before get<qint64> could wrap it. Floats such as 2.0, strings and a missing key fail
    // is_number_integer. For example, "version": 0 with least 1 yields the error.
    const bool fits = it != object.end() && it->is_number_integer()
        && !(it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max()));
    if (!fits || it->get<qint64>() < least)
        return unexpected(
            QStringLiteral("\"%1\" must be a whole number of %2 or more").arg(QLatin1String(key)).arg(least));
    return it->get<qint64>();
}

QByteArray readSmallFile(const QString &path)
{
    // A missing, unreadable or oversized file reads as empty, which trustedRoot treats as "no
    // stored root".
    return readOwnFile(path, kMaxRootFileBytes).value_or(QByteArray());
}

/// The newest root this work directory took, when it grew from the built-in one.
TrustRoot trustedRoot(const QString &workDir, const TrustRoot &builtIn, SessionLog &log)
{
    const QByteArray stored = readSmallFile(ownPath(workDir, WorkDirFiles::kRoot));
    if (stored.isEmpty())
        return builtIn;
    const expected<TrustRoot, QString> root = parseTrustRoot(stored);
    // parseTrustRoot ignores "anchor", so the text is parsed a second time, without exceptions,
    // just to read that key. Damaged text leaves a discarded value, which is not an object, so
    // `anchored` comes out false.
    const Json json = Json::parse(stored.cbegin(), stored.cend(), nullptr, false);
    const auto anchor = json.is_object() ? json.find("anchor") : json.end();
    const bool anchored = anchor != json.end() && anchor->is_string()
        && QString::fromStdString(anchor->get<std::string>()) == builtIn.fingerprint();
    // Rotated from another build's keys, or damaged: the walk starts again from this build's root.
    if (!root || !anchored || root->version <= builtIn.version) {
        log.write(QStringLiteral("Kayıtlı kök anahtar listesi kullanılmıyor, yerleşik liste ile başlanıyor."));
        return builtIn;
    }
    return *root;
}

// The arguments are moved into the worker lambda, so the worker never refers back to the suspended
// caller's values.
QCoro::Task<SignatureTally> tally(QList<QByteArray> keys, QByteArray bytes, QByteArray signatures)
{
    // A line is tried against every key over the whole manifest: no work for the UI thread.
    QFuture<SignatureTally> counted
        = runOnWorkers([keys = std::move(keys), bytes = std::move(bytes), signatures = std::move(signatures)] {
              return tallySignatures(keys, bytes, signatures);
          });
    co_return co_await counted;
}

void logIgnored(SessionLog &log, const QString &file, const SignatureTally &counted)
{
    // Ignored lines are only logged; whether enough signatures remain is for the caller to decide.
    for (const QString &reason : counted.ignored)
        log.write(QStringLiteral("İmza: %1 %2 (yok sayıldı)").arg(file, reason));
}

/// Takes root/N.json for every N after the trusted version that the server has, at most
/// kMaxRootStepsPerRun of them, each signed by a threshold of the root before it and of its own keys.
QCoro::Task<TrustRoot> walkRoots(TrustRoot trusted, QString anchor, QString workDir, QString manifestUrl,
                                 SessionLog &log, const FetchWhole &fetch)
{
    // The walk is bounded per run, so a longer chain is followed over several starts. Each
    // accepted step is written before the next request, so progress survives a later failure.
    for (int step = 0; step < kMaxRootStepsPerRun; ++step) {
        const qint64 next = trusted.version + 1;
        // For example, a trusted version 3 asks for root/4.json next to the manifest.
        const QString url = rootFileUrl(manifestUrl, next);
        const HttpResponse answer = co_await fetch(url, kMaxRootFileBytes);
        // 404 is the end of the chain; static hosts without a listing right answer 403 instead.
        if (answer.status == HttpStatus::kNotFound || answer.status == HttpStatus::kForbidden
            || answer.status == HttpStatus::kGone)
            break;
        // Marking this failure as network-side makes fetchRelease rethrow it instead of dropping
        // its kept copy for a retry.
        if (answer.status != HttpStatus::kOk)
            throw RunFailure::own(QStringLiteral("Sunucu kök anahtar listesi için %1 yanıtı döndürdü: %2")
                                      .arg(QString::number(answer.status), url))
                .onNetworkSide();
        const HttpResponse signatures = co_await fetch(signatureFileOf(url), kMaxSignatureFileBytes);
        // This failure is not marked network-side.
        if (signatures.status != HttpStatus::kOk)
            throw RunFailure::own(
                QStringLiteral("Kök anahtar listesinin imzası alınamadı (sunucu %1 yanıtı döndürdü): %2")
                    .arg(QString::number(signatures.status), url));
        const expected<TrustRoot, QString> candidate = parseTrustRoot(answer.body);
        if (!candidate)
            throw RunFailure::own(QStringLiteral("Kök anahtar listesi okunamadı (%1): %2").arg(candidate.error(), url));
        // Only exactly trusted.version + 1 is taken. Refusing both older and skipped versions
        // means no root in the chain can be passed over.
        if (candidate->version < next)
            throw RunFailure::own(QStringLiteral("Kök anahtar listesi geriye gidiyor (sürüm %1 beklenirken %2): %3")
                                      .arg(QString::number(next), QString::number(candidate->version), url));
        if (candidate->version > next)
            throw RunFailure::own(QStringLiteral("Kök anahtar listesi sürüm atlıyor (sürüm %1 beklenirken %2): %3")
                                      .arg(QString::number(next), QString::number(candidate->version), url));
        // Old keys come first, then new ones, so each line is tried against both sets in a single
        // pass. A key in both sets counts toward both thresholds.
        QList<QByteArray> keys = trusted.keys;
        for (const QByteArray &key : candidate->keys) {
            if (!keys.contains(key))
                keys.append(key);
        }
        const SignatureTally counted = co_await tally(keys, answer.body, signatures.body);
        logIgnored(log, QStringLiteral("root/%1.json.sig").arg(next), counted);
        // Both halves: the keys in charge vouch for the change, the new keys show they are held.
        if (counted.countOf(trusted.keys) < trusted.threshold)
            throw RunFailure::own(
                QStringLiteral(
                    "Kök anahtar listesi önceki anahtarlarca imzalanmamış (%1 geçerli imza, en az %2 gerekli): %3")
                    .arg(QString::number(counted.countOf(trusted.keys)), QString::number(trusted.threshold), url));
        // Worked example: trusted {A, B} with threshold 2, candidate {B, C} with threshold 2.
        // Signatures by A, B and C give 2 and 2, so the root is accepted. Signatures by A and B
        // alone give the candidate only 1, so it is refused.
        if (counted.countOf(candidate->keys) < candidate->threshold)
            throw RunFailure::own(
                QStringLiteral(
                    "Kök anahtar listesi kendi anahtarlarınca imzalanmamış (%1 geçerli imza, en az %2 gerekli): %3")
                    .arg(QString::number(counted.countOf(candidate->keys)), QString::number(candidate->threshold),
                         url));
        trusted = *candidate;
        // Saved with this build's anchor, so trustedRoot only takes it back under the same
        // built-in root.
        writeOrFail(ownPath(workDir, WorkDirFiles::kRoot), trusted.toJson(anchor));
        log.write(QStringLiteral("Kök anahtar listesi güncellendi: sürüm %1 (%2 anahtar, en az %3 imza)")
                      .arg(QString::number(trusted.version), QString::number(trusted.keys.size()),
                           QString::number(trusted.threshold)));
    }
    // The result is the newest root reached, or the starting one if the first request already
    // ended the chain.
    co_return trusted;
}

QCoro::Task<> checkSignatures(const TrustRoot &root, QString url, QByteArray manifest, SessionLog &log,
                              const FetchWhole &fetch)
{
    // Within fetchRelease, this address returns the signature body already served, so no second
    // request is made.
    const HttpResponse signature = co_await fetch(signatureFileOf(url), kMaxSignatureFileBytes);
    if (signature.status != HttpStatus::kOk)
        throw RunFailure::own(QStringLiteral("Yapılandırma imzası alınamadı (sunucu %1 yanıtı döndürdü): %2")
                                  .arg(QString::number(signature.status), url));
    const SignatureTally counted = co_await tally(root.keys, manifest, signature.body);
    logIgnored(log, QStringLiteral("files.json.sig"), counted);
    const int valid = counted.countOf(root.keys);
    // The failures that follow go from worst to mildest: no well-formed line, then well-formed
    // lines none of which verify, then too few signers. For example, threshold 2 with one valid
    // signer gets the last message with 1 and 2.
    if (valid >= root.threshold)
        co_return;
    if (counted.wellFormed == 0) {
        // A file of blank lines leaves nothing in `ignored`, so this separate log line records why
        // it failed.
        if (counted.ignored.isEmpty())
            log.write(QStringLiteral("İmza: the signature is empty"));
        throw RunFailure::own(QStringLiteral("Yapılandırma imzası bozuk: ") + url);
    }
    if (valid == 0)
        throw RunFailure::own(QStringLiteral("Yapılandırma imzası geçersiz, dosya değiştirilmiş olabilir: ") + url);
    throw RunFailure::own(QStringLiteral("Yapılandırmada yeterli imza yok (%1 geçerli imza, en az %2 gerekli): %3")
                              .arg(QString::number(valid), QString::number(root.threshold), url));
}

struct SerialFloor
{
    // This is the highest serial accepted so far.
    qint64 serial = 0;
    QString root; // fingerprint of the root it was accepted under
};

/// The highest serial accepted, and under which root. A record of one line predates rotation and
/// belongs to the built-in root.
std::optional<SerialFloor> serialFloor(const QString &path, const TrustRoot &builtIn)
{
    // The record is two short lines; a missing file, or one over 256 bytes, means no floor at all.
    const std::optional<QByteArray> stored = readOwnFile(path, 256);
    if (!stored)
        return std::nullopt;
    const QList<QByteArray> lines = stored->split('\n');
    bool ok = false;
    // value() gives an empty array past the end. An empty or non-numeric first line makes
    // toLongLong fail, which again means no floor.
    const qint64 serial = lines.value(0).trimmed().toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    const QByteArray root = lines.value(1).trimmed();
    return SerialFloor{serial, root.isEmpty() ? builtIn.fingerprint() : QString::fromLatin1(root)};
}

void checkApp(const RootContext &release, const QString &appId, const QString &url)
{
    // A signed manifest must carry "app", and it must equal the configured id exactly.
    if (!release.app)
        throw RunFailure::own(QStringLiteral("İmzalı yapılandırmada uygulama kimliği (app) yok: ") + url);
    if (*release.app != appId)
        throw RunFailure::own(
            QStringLiteral("Yapılandırma başka bir uygulama için imzalanmış (app \"%1\", beklenen \"%2\"): %3")
                .arg(*release.app, appId, url));
}

} // namespace

QString TrustRoot::fingerprint() const
{
    // Sorting raw keys by their bytes makes key order irrelevant, so {B, A} and {A, B} give the
    // same fingerprint. A change of version or threshold still changes it.
    QList<QByteArray> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    Sha256 digest;
    // The anchor is left out of the hashed text, so a stored root and its unanchored form have the
    // same fingerprint.
    const QByteArray text = TrustRoot{version, threshold, sorted}.toJson();
    digest.update(text.constData(), text.size());
    return digest.finalHex();
}

QByteArray TrustRoot::toJson(const QString &anchor) const
{
    // The layout is fixed and built by hand rather than through the JSON library, so the same root
    // always yields the same bytes, which the fingerprint relies on.
    QByteArray out = "{\"version\": " + QByteArray::number(version)
        + ", \"threshold\": " + QByteArray::number(threshold) + ", \"keys\": [";
    for (qsizetype i = 0; i < keys.size(); ++i)
        out += (i == 0 ? "\"" : ", \"") + keys.at(i).toBase64() + '"';
    out += ']';
    // The anchor is written only when given; fingerprint() calls this with none.
    if (!anchor.isEmpty())
        out += ", \"anchor\": \"" + anchor.toLatin1() + '"';
    return out + "}\n";
}

expected<TrustRoot, QString> parseTrustRoot(const QByteArray &text)
{
    // Parsing without exceptions marks a syntax error as a discarded value.
    const Json json = Json::parse(text.cbegin(), text.cend(), nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return unexpected(QStringLiteral("not a JSON object"));
    const expected<qint64, QString> version = wholeNumber(json, "version", 1);
    if (!version)
        return unexpected(version.error());
    const expected<qint64, QString> threshold = wholeNumber(json, "threshold", 1);
    if (!threshold)
        return unexpected(threshold.error());
    const auto keys = json.find("keys");
    if (keys == json.end() || !keys->is_array() || keys->empty() || qsizetype(keys->size()) > kMaxRootKeys)
        return unexpected(QStringLiteral("\"keys\" must list 1 to %1 keys").arg(kMaxRootKeys));
    // The clamp only keeps the int conversion from overflowing. The check against the key count
    // below still uses the unclamped value.
    TrustRoot root{*version, int(std::min<qint64>(*threshold, kMaxRootKeys + 1)), {}};
    for (const Json &key : *keys) {
        // A key that is not a string becomes empty bytes, which then fail the 32-byte size check.
        const QByteArray encoded = key.is_string() ? QByteArray::fromStdString(key.get<std::string>()) : QByteArray();
        const auto raw = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
        // Re-encoding must give back the exact text, so padding variants of the same key are
        // refused, as with signature lines.
        if (raw.decodingStatus != QByteArray::Base64DecodingStatus::Ok || raw.decoded.size() != kEd25519KeySize
            || raw.decoded.toBase64() != encoded)
            return unexpected(
                QStringLiteral("key %1 is not the base64 of a 32-byte Ed25519 key").arg(root.keys.size() + 1));
        // The same key twice would let one signature count for two.
        if (root.keys.contains(raw.decoded))
            return unexpected(QStringLiteral("key %1 is listed twice").arg(root.keys.size() + 1));
        root.keys.append(raw.decoded);
    }
    if (*threshold > root.keys.size())
        return unexpected(QStringLiteral("a threshold of %1 can never be met by %2 key(s)")
                              .arg(QString::number(*threshold), QString::number(root.keys.size())));
    return root;
}

expected<TrustRoot, QString> builtInTrustRoot(const QByteArray &pems, int threshold)
{
    const expected<QList<QByteArray>, QString> keys = rawPublicKeys(pems);
    if (!keys)
        return unexpected(keys.error());
    // The built-in root is always version 1; a stored root has to exceed it to replace it.
    TrustRoot root{1, threshold, {}};
    for (const QByteArray &key : *keys) {
        // Unlike parseTrustRoot, repeated PEM blocks here collapse into one key. The threshold is
        // then checked against distinct keys: the same PEM twice with threshold 2 gives one key
        // and is refused.
        if (!root.keys.contains(key))
            root.keys.append(key);
    }
    if (threshold < 1 || threshold > root.keys.size())
        return unexpected(QStringLiteral("a threshold of %1 can never be met by %2 key(s)")
                              .arg(QString::number(threshold), QString::number(root.keys.size())));
    return root;
}

QString rootFileUrl(const QString &manifestUrl, qint64 version)
{
    // Resolving replaces the manifest's last path segment: dir/files.json gives dir/root/4.json.
    return QUrl(manifestUrl).resolved(QUrl(QStringLiteral("root/%1.json").arg(version))).toString();
}

QCoro::Task<RootContext> acceptSignedManifest(const UpdateRunConfig &config, SessionLog &log, QString workDir,
                                              QString url, QByteArray manifest, FetchWhole fetch)
{
    const expected<TrustRoot, QString> builtIn = builtInTrustRoot(config.manifestPublicKey, config.manifestThreshold);
    if (!builtIn)
        throw RunFailure::own(
            QStringLiteral("Yerleşik imza anahtarı kullanılamıyor (%1): %2").arg(builtIn.error(), url));
    // The anchor ties any root saved during the walk to this build's keys.
    const QString anchor = builtIn->fingerprint();
    // The walk runs before the signatures are checked, so the manifest is judged by the newest
    // root the server offers.
    const TrustRoot root = co_await walkRoots(trustedRoot(workDir, *builtIn, log), anchor, workDir, url, log, fetch);
    // The signatures cover the bytes exactly as served, so they are checked before anything reads them.
    co_await checkSignatures(root, url, manifest, log, fetch);

    // Signed bytes mean what the format says (UTF-8), not what an unsigned header claims.
    const expected<RootContext, QString> decoded
        = parseManifest(decodeResponseUtf8(manifest, QStringLiteral("application/json; charset=utf-8")));
    if (!decoded)
        throw RunFailure(decoded.error());
    const RootContext &release = *decoded;
    // App, serial, floor and expiry are checked only after the signatures pass, on decoded signed
    // bytes.
    checkApp(release, config.appId, url);
    if (!release.serial)
        throw RunFailure::own(QStringLiteral("İmzalı yapılandırmada sürüm numarası (serial) yok: ") + url);
    const QString floorPath = ownPath(workDir, WorkDirFiles::kSerial);
    // The floor is read against the built-in root, so a one-line record from before rotation
    // belongs to it.
    const std::optional<SerialFloor> floor = serialFloor(floorPath, *builtIn);
    // A floor kept under other keys starts again: whoever held those may have signed any serial.
    const bool sameRoot = floor && floor->root == root.fingerprint();
    // An equal serial passes, so the same release is accepted again on the next start.
    if (sameRoot && *release.serial < floor->serial)
        throw RunFailure::own(
            QStringLiteral("Yapılandırma daha eski bir sürüme dönüyor (serial %1, kabul edilen en yeni %2): %3")
                .arg(QString::number(*release.serial), QString::number(floor->serial), url));
    // A manifest is refused from the exact second of "expires" onward.
    if (release.expires && config.clock() >= *release.expires) {
        const QString since = manifestTimeText(*release.expires);
        throw RunFailure::own(QStringLiteral("Yapılandırmanın süresi %1 tarihinde doldu: %2").arg(since, url))
            .startingInstalled(QStringLiteral("Yapılandırmanın süresi %1 tarihinde doldu").arg(since));
    }
    // The floor only rises or moves to a new root. For example, with floor 7 under the same root,
    // serial 7 writes nothing and serial 8 writes 8. With a floor under another root, even serial
    // 3 is written with the new fingerprint. An expired manifest never reaches this line.
    if (!sameRoot || *release.serial > floor->serial)
        writeOrFail(floorPath, QByteArray::number(*release.serial) + '\n' + root.fingerprint().toLatin1() + '\n');
    co_return release;
}

} // namespace korvane
