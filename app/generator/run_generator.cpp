// SPDX-License-Identifier: MIT
#include "generator/run_generator.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>
#include <QTextStream>
#include <QtConcurrent/QtConcurrentMap>

#include "engine/base/expected.h"
#include "engine/base/sha256.h"
#include "engine/disk/work_dir.h"
#include "engine/release/manifest.h"
#include "engine/release/manifest_signature.h"
#include "generator/generator_args.h"
#include "generator/ignore_matcher.h"
#include "generator/release_patches.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// EarlierManifest files are counted as skipped without a report line; EarlierPatch and Ignored
// files each print a SKIP line.
enum class Disposition {
    EarlierManifest, // also the patches that this run replaces
    EarlierPatch, // a patch of an earlier --previous run, left out of a run without --previous
    Ignored,
    Added
};

struct ScannedFile
{
    QString relativePath;
    QString absolutePath;
    Disposition disposition = Disposition::Added;
};

struct Scan
{
    std::vector<ScannedFile> files;
    // When this is set, `files` holds what was listed before the error. collectEntries still
    // hashes those files and returns this error afterwards.
    std::optional<QString> brokenOff; // why the listing stopped after `files`, when it did
};

QString nativeToQString(const fs::path &path)
{
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
}

QString errorText(const std::error_code &ec)
{
    return QString::fromLocal8Bit(ec.message().c_str());
}

// `signatureRelative` (empty when not signing) is the earlier run's signature, skipped like its manifest.
// `ownPatches` are the generator's own patch files; `replacing` when this run replaces them.
Scan scanRoot(const QString &root, const QString &outputRelative, const QString &signatureRelative,
              const QSet<QString> &ownPatches, bool replacing, const IgnoreMatcher &matcher)
{
    Scan scan;
    const QDir rootDir(root);
    std::error_code ec;
    // Without follow_directory_symlink, linked folders are not descended into.
    fs::recursive_directory_iterator it(fs::path(QFile::encodeName(root).toStdString()), fs::directory_options::none,
                                        ec);
    if (ec) {
        scan.brokenOff = QStringLiteral("cannot list '%1': %2").arg(root, errorText(ec));
        return scan;
    }
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        // This catches an error from the previous increment; on the first pass `ec` is clear,
        // because the constructor's error already returned.
        if (ec)
            break;
        const fs::file_status status = it->symlink_status(ec);
        if (ec)
            break;
        // Links are passed over and never entered; only regular files count.
        if (status.type() != fs::file_type::regular)
            continue;
        ScannedFile file;
        file.absolutePath = nativeToQString(it->path());
        // Separators as the manifest writes them, whatever the platform.
        file.relativePath = rootDir.relativeFilePath(file.absolutePath).replace(u'\\', u'/');
        // Patches belong to the release but are never listed, like the manifest.
        if (file.relativePath == outputRelative
            || (!signatureRelative.isEmpty() && file.relativePath == signatureRelative))
            file.disposition = Disposition::EarlierManifest;
        else if (ownPatches.contains(file.relativePath))
            file.disposition = replacing ? Disposition::EarlierManifest : Disposition::EarlierPatch;
        else if (matcher.matches(file.relativePath))
            file.disposition = Disposition::Ignored;
        scan.files.push_back(std::move(file));
    }
    if (ec) {
        // The error names the entry where iteration stopped, or the root when the iterator is
        // already at its end.
        const QString where = it != fs::recursive_directory_iterator() ? nativeToQString(it->path()) : root;
        scan.brokenOff = QStringLiteral("cannot list '%1': %2").arg(where, errorText(ec));
    }
    return scan;
}

using Hashed = expected<FileDigest, QString>;

// This runs on worker threads and only reads the ScannedFile, which the scan keeps alive until
// hashing has finished.
Hashed hashFile(const ScannedFile *file)
{
    const Hashed digest = sha256File(file->absolutePath);
    if (!digest)
        return unexpected(QStringLiteral("cannot read '%1': %2").arg(file->relativePath, digest.error()));
    return digest;
}

struct SigningKey
{
    QString shown; // as typed
    QByteArray pem;
};

struct Signing
{
    std::optional<qint64> serial;
    std::optional<QDateTime> expires;
    std::optional<QString> app;
    QList<SigningKey> keys; // none: no signature is written
};

/// Digits only, no sign or space; nothing when the text is not such a number or it overflows.
std::optional<qint64> parseWholeNumber(const QString &text)
{
    // "+5", " 5" and "-1" are rejected here. "9223372036854775808" passes this test, but
    // toLongLong then reports overflow.
    if (text.isEmpty() || std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c < u'0' || c > u'9'; }))
        return std::nullopt;
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

// A century: beyond it an expiry protects nothing, and the date stays within four digits.
constexpr qint64 kMaxExpiryDays = 36500;

expected<SigningKey, QString> readSigningKey(const QString &shown, const QString &root)
{
    // A relative key path is taken from the release root.
    const QString path = QDir(root).absoluteFilePath(shown);
    // A key inside the published folder would be listed in the manifest and uploaded with the release.
    const QString canonicalKey = QFileInfo(path).canonicalFilePath();
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    // If either path cannot be canonicalised (for example, a missing key), this test is skipped
    // and the open below reports the problem.
    if (!canonicalKey.isEmpty() && !canonicalRoot.isEmpty() && canonicalKey.startsWith(canonicalRoot + u'/'))
        return unexpected(
            QStringLiteral("the signing key '%1' lies inside the folder being published; keep it outside").arg(shown));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return unexpected(QStringLiteral("cannot read the signing key '%1': %2").arg(shown, file.errorString()));
    const QByteArray pem = file.read(kMaxKeyPemSize + 1); // one byte more shows a key too large
    const expected<void, QString> usable = checkSigningKey(pem);
    if (!usable)
        return unexpected(QStringLiteral("the signing key '%1' cannot sign: %2").arg(shown, usable.error()));
    return SigningKey{shown, pem};
}

// Everything about the signature is settled before the scan, so a bad key, serial or expiry costs
// no hashing and leaves no file behind.
expected<Signing, QString> prepareSigning(const GeneratorArgs &args, const QString &root)
{
    Signing signing;
    if (args.serial) {
        signing.serial = parseWholeNumber(*args.serial);
        if (!signing.serial)
            return unexpected(QStringLiteral("--serial needs a whole number from 0 to 9223372036854775807, not '%1'")
                                  .arg(*args.serial));
    }
    if (args.expiresDays) {
        const std::optional<qint64> days = parseWholeNumber(*args.expiresDays);
        if (!days || *days < 1 || *days > kMaxExpiryDays)
            return unexpected(QStringLiteral("--expires needs a whole number of days from 1 to %1, not '%2'")
                                  .arg(kMaxExpiryDays)
                                  .arg(*args.expiresDays));
        // The current time is truncated to whole seconds in UTC before the days are added.
        const QDateTime now = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC);
        signing.expires = now.addDays(*days);
    }
    if (args.appId) {
        if (args.appId->isEmpty() || hasControlCharacter(*args.appId))
            return unexpected(
                QStringLiteral("--app needs an application id such as %1, not '%2'").arg(builtInAppId(), *args.appId));
        signing.app = args.appId;
    }
    QList<QByteArray> publicKeys;
    for (const QString &shown : args.signKeyPaths) {
        const expected<SigningKey, QString> key = readSigningKey(shown, root);
        if (!key)
            return unexpected(key.error());
        // Duplicates are found by comparing derived public keys, so one key saved in two files is
        // caught.
        const QByteArray publicKey = rawPublicKeyOfSigningKey(key->pem).value_or(QByteArray());
        // Two lines by one key would still count once.
        if (const qsizetype earlier = publicKeys.indexOf(publicKey); earlier >= 0)
            return unexpected(QStringLiteral("the signing keys '%1' and '%2' are the same key")
                                  .arg(signing.keys.at(earlier).shown, shown));
        publicKeys.append(publicKey);
        signing.keys.append(*key);
    }
    // The defaults apply only when signing; an unsigned manifest carries a serial or app only if
    // one was given.
    if (!signing.keys.isEmpty()) {
        if (!signing.serial)
            signing.serial = QDateTime::currentSecsSinceEpoch();
        if (!signing.app)
            signing.app = builtInAppId();
    }
    return signing;
}

// Example: 1536 bytes in KB gives 1 * 10 + (512 * 20 + 1024) / 2048 = 15, so "1.5". And 1,048,575
// bytes gives 10240, so "1024.0 KB".
QString roundedDecimal(qint64 bytes, qint64 unit, qint64 scale)
{
    // Exact half-up rounding of bytes / unit to 1/scale, in integers (no overflow up to 2^63).
    const qint64 units = (bytes / unit) * scale + ((bytes % unit) * scale * 2 + unit) / (unit * 2);
    const int decimals = scale == 10 ? 1 : 2;
    // The remainder is zero-padded, so 5 at scale 100 prints as ".05".
    return QString::number(units / scale) + u'.'
        + QStringLiteral("%1").arg(units % scale, decimals, 10, QLatin1Char('0'));
}

} // namespace

QString formatSize(qint64 bytes)
{
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" B");
    if (bytes < 1048576)
        return roundedDecimal(bytes, 1024, 10) + QStringLiteral(" KB");
    return roundedDecimal(bytes, 1048576, 100) + QStringLiteral(" MB");
}

namespace {

class Report final
{
public:
    explicit Report(QTextStream &out) : m_out(out) {}
    // Every line is flushed so progress shows while hashing and patching are still running.
    void line(const QString &text) { m_out << text << '\n' << Qt::flush; }

private:
    QTextStream &m_out;
};

void printHeader(Report &report, const GeneratorArgs &args, const QString &root, const QString &osLabel,
                 const Signing &signing)
{
    report.line(QString());
    report.line(QStringLiteral("╔══════════════════════════════════════════════╗"));
    report.line(QStringLiteral("║   Korvane Updater — JSON Generator           ║"));
    report.line(QStringLiteral("╚══════════════════════════════════════════════╝"));
    report.line(QString());
    report.line(QStringLiteral("  Root dir : ") + root);
    report.line(QStringLiteral("  OS label : ") + osLabel);
    report.line(QStringLiteral("  Base URL : ") + args.baseUrl);
    report.line(QStringLiteral("  Output   : ") + args.outputPath);
    if (args.layout != GeneratorArgs::defaultLayout())
        report.line(QStringLiteral("  Layout   : ") + args.layout);
    if (!args.ignorePatterns.isEmpty())
        report.line(QStringLiteral("  Ignoring : ") + args.ignorePatterns.join(QStringLiteral(", ")));
    if (!args.commands.isEmpty())
        report.line(QStringLiteral("  Commands : ") + args.commands.join(QStringLiteral(" | ")));
    if (signing.serial)
        report.line(QStringLiteral("  Serial   : ") + QString::number(*signing.serial));
    if (signing.expires)
        report.line(QStringLiteral("  Expires  : ") + manifestTimeText(*signing.expires));
    if (signing.app)
        report.line(QStringLiteral("  App      : ") + *signing.app);
    for (const SigningKey &key : signing.keys)
        report.line(QStringLiteral("  Sign key : ") + key.shown);
    if (!args.previousReleases.isEmpty())
        report.line(QStringLiteral("  Previous : ") + args.previousReleases.join(QStringLiteral(", ")));
    report.line(QString());
}

/// Where the manifest sends the updater for a file.
struct Addressing
{
    QString baseUrl;
    bool byDigest = false; // BASE/objects/<sha256>: an address never names other bytes later
};

FileEntry entryFor(const ScannedFile &file, const FileDigest &digest, const Addressing &addressing)
{
    // Example: "bin/app.exe" gives name "app.exe" and path "bin"; a top-level file gets an empty
    // path.
    const qsizetype slash = file.relativePath.lastIndexOf(u'/');
    FileEntry entry;
    entry.name = slash < 0 ? file.relativePath : file.relativePath.mid(slash + 1);
    entry.fileSize = digest.size;
    entry.path = slash < 0 ? QString() : file.relativePath.left(slash);
    // In the digest layout, files with identical bytes share one URL.
    entry.url = addressing.baseUrl + u'/'
        + (addressing.byDigest ? QStringLiteral("objects/") + digest.sha256 : file.relativePath);
    entry.sha256 = digest.sha256;
    return entry;
}

/// Hashes the added files and reports every listed one; fills `os` and prints the counts.
expected<void, QString> collectEntries(Report &report, const Scan &scan, const Addressing &addressing, OsFiles &os)
{
    // Digests are computed on every core, but taken and printed strictly in listing order, so the
    // report and the manifest are exactly what a one-file-at-a-time run produces.
    std::vector<const ScannedFile *> toHash;
    // The pointers point into `scan`, which outlives the hashing, because every return below first
    // waits for it to finish.
    for (const ScannedFile &file : scan.files) {
        if (file.disposition == Disposition::Added)
            toHash.push_back(&file);
    }
    // The results are indexed in the order of `toHash`, whatever order the threads finish in.
    QFuture<Hashed> hashing = QtConcurrent::mapped(toHash, hashFile);

    int added = 0;
    int skipped = 0;
    int hashIndex = 0;
    for (const ScannedFile &file : scan.files) {
        if (file.disposition == Disposition::EarlierManifest) {
            ++skipped;
            continue;
        }
        if (file.disposition == Disposition::Ignored) {
            report.line(QStringLiteral("  SKIP  ") + file.relativePath);
            ++skipped;
            continue;
        }
        if (file.disposition == Disposition::EarlierPatch) {
            report.line(QStringLiteral("  SKIP  ") + file.relativePath
                        + QStringLiteral("  (a patch an earlier --previous run wrote)"));
            ++skipped;
            continue;
        }
        // resultAt blocks until this file's digest is ready. hashIndex advances only for Added
        // files, so it stays aligned with `toHash`.
        const Hashed hashed = hashing.resultAt(hashIndex++);
        if (!hashed) {
            // Waiting here ensures no worker still reads the scan after this returns.
            hashing.cancel();
            hashing.waitForFinished();
            return unexpected(hashed.error());
        }
        os.fileList.append(entryFor(file, *hashed, addressing));
        report.line(QStringLiteral("  ADD   ") + file.relativePath + QStringLiteral("  (") + formatSize(hashed->size)
                    + u')');
        ++added;
    }
    hashing.waitForFinished();
    // A listing error is reported only after every file listed before it has been hashed and
    // printed.
    if (scan.brokenOff)
        return unexpected(*scan.brokenOff);

    report.line(QString());
    report.line(QStringLiteral("  Scanned : %1 file(s)").arg(added));
    // This count includes the earlier manifest, signature and replaced patches, which printed no
    // SKIP line.
    report.line(QStringLiteral("  Ignored : %1 file(s)").arg(skipped));
    report.line(QString());
    return {};
}

/// Writes the manifest and, when signing, its signature; neither replaces the earlier one until both
/// are complete in their temporary copies.
expected<void, QString> writeOutputs(const QString &root, const QString &outputPath, const QByteArray &bytes,
                                     const std::optional<QByteArray> &signature)
{
    const QString target = QDir(root).absoluteFilePath(outputPath);
    const QString targetDir = QFileInfo(target).absolutePath();
    if (!QDir().mkpath(targetDir))
        return unexpected(QStringLiteral("cannot create the folder '%1'").arg(targetDir));
    // Nothing replaces the existing manifest until commit. An uncommitted QSaveFile discards its
    // temporary file when destroyed, so earlier failures leave the old files intact.
    QSaveFile manifest(target);
    if (!manifest.open(QIODevice::WriteOnly) || manifest.write(bytes) != bytes.size())
        return unexpected(QStringLiteral("cannot write '%1': %2").arg(outputPath, manifest.errorString()));
    const QString signatureShown = signatureFileOf(outputPath);
    // Constructing the QSaveFile creates nothing on disk; it is opened only when there is a
    // signature.
    QSaveFile signatureFile(signatureFileOf(target));
    if (signature
        && (!signatureFile.open(QIODevice::WriteOnly) || signatureFile.write(*signature) != signature->size()))
        return unexpected(QStringLiteral("cannot write '%1': %2").arg(signatureShown, signatureFile.errorString()));
    // The manifest is committed only after the signature's bytes are fully written, which narrows
    // the gap in which the two could disagree.
    if (!manifest.commit())
        return unexpected(QStringLiteral("cannot write '%1': %2").arg(outputPath, manifest.errorString()));
    if (signature && !signatureFile.commit())
        return unexpected(QStringLiteral("cannot write '%1': %2 (the new '%3' does not match it; sign again)")
                              .arg(signatureShown, signatureFile.errorString(), outputPath));
    return {};
}

/// Signs the manifest with every key (a line each) and writes both files.
expected<void, QString> signAndWrite(const QString &root, const QString &outputPath, const QByteArray &manifest,
                                     const Signing &signing)
{
    std::optional<QByteArray> signature;
    for (const SigningKey &key : signing.keys) {
        // Every key signs the same manifest bytes, and the lines are joined in the order the keys
        // were given.
        const expected<QByteArray, QString> line = signManifest(key.pem, manifest);
        if (!line)
            return unexpected(QStringLiteral("cannot sign the manifest: %1").arg(line.error()));
        // With no keys, `signature` stays empty, and writeOutputs writes and commits no signature
        // file.
        signature = signature.value_or(QByteArray()) + *line;
    }
    return writeOutputs(root, outputPath, manifest, signature);
}

// Every check that can fail without touching the disk runs before the scan: signing options,
// layout, previous releases and patch folders. Patches are made after hashing, the manifest is
// written next, and the patch folder is swapped in last.
expected<void, QString> generate(const GeneratorArgs &args, const QString &root, Report &report)
{
    const expected<Signing, QString> signing = prepareSigning(args, root);
    if (!signing)
        return unexpected(signing.error());
    const bool signs = !signing->keys.isEmpty();
    if (args.layout != GeneratorArgs::defaultLayout() && args.layout != GeneratorArgs::digestLayout())
        return unexpected(QStringLiteral("--layout is %1 or %2, not '%3'")
                              .arg(GeneratorArgs::defaultLayout(), GeneratorArgs::digestLayout(), args.layout));
    if (const expected<void, QString> previous = checkPreviousReleases(root, args.previousReleases); !previous)
        return previous;
    QString outputRelative = args.outputPath;
    outputRelative.replace(u'\\', u'/');
    // When not signing, no signature path is excluded from the scan.
    const QString signatureRelative = signs ? signatureFileOf(outputRelative) : QString();
    const bool patches = !args.previousReleases.isEmpty();
    // The output and its signature are passed over, so a manifest kept inside a patch folder does
    // not by itself make that folder foreign.
    const expected<QSet<QString>, QString> ownPatches
        = ownPatchFiles(root, args.outputPath, {outputRelative, signatureRelative}, patches);
    if (!ownPatches)
        return unexpected(ownPatches.error());
    OsFiles os;
    os.os = args.osLabel.value_or(GeneratorArgs::defaultOsLabel());
    os.runCommands = args.commands;
    printHeader(report, args, root, os.os, *signing);

    const IgnoreMatcher matcher(args.ignorePatterns);
    const Scan scan = scanRoot(root, outputRelative, signatureRelative, *ownPatches, patches, matcher);
    const expected<void, QString> collected
        = collectEntries(report, scan, Addressing{args.baseUrl, args.layout == GeneratorArgs::digestLayout()}, os);
    if (!collected)
        return collected;
    if (patches) {
        const expected<void, QString> made = makeReleasePatches(root, args.previousReleases, args.baseUrl, os,
                                                                [&report](const QString &line) { report.line(line); });
        if (!made)
            return made;
        report.line(QString());
        // Patches can take minutes: the folder they replace is checked again before the manifest is.
        if (const expected<QSet<QString>, QString> still = ownPatchFiles(root, args.outputPath, {}, true); !still) {
            discardReleasePatches(root);
            return unexpected(still.error());
        }
    }

    RootContext document;
    document.osFileList.append(std::move(os));
    document.serial = signing->serial;
    document.expires = signing->expires;
    document.app = signing->app;
    const expected<void, QString> written = signAndWrite(root, args.outputPath, writeManifest(document), *signing);
    // If writing fails, the staging patches are discarded, so the published patch folder still
    // matches the earlier manifest.
    if (!written) {
        discardReleasePatches(root);
        return written;
    }
    if (patches) {
        if (const expected<void, QString> published = publishReleasePatches(root); !published)
            return published;
    }

    report.line(QStringLiteral("  ✓ Written → ") + args.outputPath);
    if (signs)
        report.line(QStringLiteral("  ✓ Signed  → ") + signatureFileOf(args.outputPath));
    report.line(QString());
    return {};
}

} // namespace

int runGenerator(const QStringList &arguments, const QString &rootDir, QTextStream &out, QTextStream &err)
{
    Report report(out);
    const GeneratorArgs args = GeneratorArgs::parse(arguments);
    // Parser warnings go to the error stream before the run, and are printed even when generation
    // later fails.
    err << args.warnings() << Qt::flush;
    return consoleExitCode(generate(args, rootDir, report), out, err);
}

int consoleExitCode(const expected<void, QString> &done, QTextStream &out, QTextStream &err)
{
    if (done)
        return 0;
    // The report is flushed first, so when both streams share a terminal the error line comes
    // after it.
    out.flush();
    err << "Error: " << done.error() << '\n' << Qt::flush;
    return 1;
}

} // namespace korvane
