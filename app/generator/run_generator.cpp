// SPDX-License-Identifier: MIT
#include "run_generator.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <sys/stat.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextStream>
#include <QtConcurrent/QtConcurrentMap>

#include "generator_args.h"
#include "ignore_matcher.h"
#include "manifest.h"
#include "manifest_signature.h"
#include "sha256.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

enum class Disposition { EarlierManifest, Ignored, Added };

struct ScannedFile
{
    QString relativePath;
    QString absolutePath;
    Disposition disposition = Disposition::Added;
};

struct Scan
{
    std::vector<ScannedFile> files;
    QString error; // set when the listing broke off after `files`
};

struct Hashed
{
    qint64 size = 0;
    QString sha256;
    QString error;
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
Scan scanRoot(const QString &root, const QString &outputRelative, const QString &signatureRelative,
              const IgnoreMatcher &matcher)
{
    Scan scan;
    QString rootSlashed = root;
    rootSlashed.replace(u'\\', u'/');
    const QString rootPrefix = rootSlashed + u'/';

    std::error_code ec;
    fs::recursive_directory_iterator it(fs::path(QFile::encodeName(root).toStdString()),
                                        fs::directory_options::none, ec);
    if (ec) {
        scan.error = QStringLiteral("cannot list '%1': %2").arg(root, errorText(ec));
        return scan;
    }
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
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
        QString relative = file.absolutePath;
        relative.replace(u'\\', u'/');
        const qsizetype at = relative.indexOf(rootPrefix);
        if (at >= 0)
            relative.remove(at, rootPrefix.size());
        file.relativePath = relative;
        if (relative == outputRelative || (!signatureRelative.isEmpty() && relative == signatureRelative))
            file.disposition = Disposition::EarlierManifest;
        else if (matcher.matches(relative))
            file.disposition = Disposition::Ignored;
        scan.files.push_back(std::move(file));
    }
    if (ec) {
        const QString where = it != fs::recursive_directory_iterator() ? nativeToQString(it->path()) : root;
        scan.error = QStringLiteral("cannot list '%1': %2").arg(where, errorText(ec));
    }
    return scan;
}

Hashed hashFile(const ScannedFile *file)
{
    Hashed result;
    struct stat info {};
    if (::stat(QFile::encodeName(file->absolutePath).constData(), &info) != 0) {
        result.error = QStringLiteral("cannot read '%1': %2")
                           .arg(file->relativePath, QString::fromLocal8Bit(std::strerror(errno)));
        return result;
    }
    result.size = qint64(info.st_size);
    QString error;
    const auto digest = sha256File(file->absolutePath, &error);
    if (!digest)
        result.error = QStringLiteral("cannot read '%1': %2").arg(file->relativePath, error);
    else
        result.sha256 = digest->sha256;
    return result;
}

struct Signing
{
    std::optional<qint64> serial;
    QByteArray keyPem; // empty: no signature is written
    QString error;
};

std::optional<qint64> parseSerial(const QString &text)
{
    if (text.isEmpty() || std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c < u'0' || c > u'9'; }))
        return std::nullopt;
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

// Everything about the signature is settled before the scan, so a bad key or serial costs no
// hashing and leaves no file behind.
Signing prepareSigning(const GeneratorArgs &args, const QString &root)
{
    Signing signing;
    if (args.serial) {
        signing.serial = parseSerial(*args.serial);
        if (!signing.serial) {
            signing.error = QStringLiteral("--serial needs a whole number from 0 to 9223372036854775807, not '%1'")
                                .arg(*args.serial);
            return signing;
        }
    }
    if (!args.signKeyPath)
        return signing;

    const QString &shown = *args.signKeyPath;
    const QString path = QDir(root).absoluteFilePath(shown);
    // A key inside the published folder would be listed in the manifest and uploaded with the release.
    const QString canonicalKey = QFileInfo(path).canonicalFilePath();
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    if (!canonicalKey.isEmpty() && !canonicalRoot.isEmpty() && canonicalKey.startsWith(canonicalRoot + u'/')) {
        signing.error = QStringLiteral("the signing key '%1' lies inside the folder being published; keep it outside")
                            .arg(shown);
        return signing;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        signing.error = QStringLiteral("cannot read the signing key '%1': %2").arg(shown, file.errorString());
        return signing;
    }
    const QByteArray pem = file.read(64 * 1024 + 1);
    const QString problem = signingKeyProblem(pem);
    if (!problem.isEmpty()) {
        signing.error = QStringLiteral("the signing key '%1' cannot sign: %2").arg(shown, problem);
        return signing;
    }
    signing.keyPem = pem;
    if (!signing.serial)
        signing.serial = QDateTime::currentSecsSinceEpoch();
    return signing;
}

QString roundedDecimal(qint64 bytes, qint64 unit, qint64 scale)
{
    // Exact half-up rounding of bytes / unit to 1/scale, in integers (no overflow up to 2^63).
    const qint64 units = (bytes / unit) * scale + ((bytes % unit) * scale * 2 + unit) / (unit * 2);
    const int decimals = scale == 10 ? 1 : 2;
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

int runGenerator(const QStringList &arguments, const QString &rootDir, QTextStream &out, QTextStream &err)
{
    const GeneratorArgs args = GeneratorArgs::parse(arguments);
    const IgnoreMatcher matcher(args.ignorePatterns);
    const QString osLabel = args.osLabel.value_or(GeneratorArgs::defaultOsLabel());
    const QString root = rootDir;

    const auto line = [&out](const QString &text) { out << text << '\n' << Qt::flush; };
    const auto fail = [&](const QString &message) {
        out.flush();
        err << "Error: " << message << '\n' << Qt::flush;
        return 1;
    };

    const Signing signing = prepareSigning(args, root);
    if (!signing.error.isEmpty())
        return fail(signing.error);
    const bool signs = !signing.keyPem.isEmpty();

    line(QString());
    line(QStringLiteral("╔══════════════════════════════════════════════╗"));
    line(QStringLiteral("║   Korvane Updater — JSON Generator           ║"));
    line(QStringLiteral("╚══════════════════════════════════════════════╝"));
    line(QString());
    line(QStringLiteral("  Root dir : ") + root);
    line(QStringLiteral("  OS label : ") + osLabel);
    line(QStringLiteral("  Base URL : ") + args.baseUrl);
    line(QStringLiteral("  Output   : ") + args.outputPath);
    if (!args.ignorePatterns.isEmpty())
        line(QStringLiteral("  Ignoring : ") + args.ignorePatterns.join(QStringLiteral(", ")));
    if (!args.commands.isEmpty())
        line(QStringLiteral("  Commands : ") + args.commands.join(QStringLiteral(" | ")));
    if (signing.serial)
        line(QStringLiteral("  Serial   : ") + QString::number(*signing.serial));
    if (signs)
        line(QStringLiteral("  Sign key : ") + *args.signKeyPath);
    line(QString());

    QString outputRelative = args.outputPath;
    outputRelative.replace(u'\\', u'/');
    const Scan scan = scanRoot(root, outputRelative, signs ? outputRelative + QStringLiteral(".sig") : QString(), matcher);

    // Digests are computed on every core, but taken and printed strictly in listing order, so the
    // report and the manifest are exactly what a one-file-at-a-time run produces.
    std::vector<const ScannedFile *> toHash;
    for (const ScannedFile &file : scan.files) {
        if (file.disposition == Disposition::Added)
            toHash.push_back(&file);
    }
    QFuture<Hashed> hashing = QtConcurrent::mapped(toHash, hashFile);

    OsFiles os;
    os.os = osLabel;
    os.runCommands = args.commands;
    int added = 0;
    int skipped = 0;
    int hashIndex = 0;
    for (const ScannedFile &file : scan.files) {
        if (file.disposition == Disposition::EarlierManifest) {
            ++skipped;
            continue;
        }
        if (file.disposition == Disposition::Ignored) {
            line(QStringLiteral("  SKIP  ") + file.relativePath);
            ++skipped;
            continue;
        }
        const Hashed hashed = hashing.resultAt(hashIndex++);
        if (!hashed.error.isEmpty()) {
            hashing.cancel();
            hashing.waitForFinished();
            return fail(hashed.error);
        }
        const qsizetype slash = file.relativePath.lastIndexOf(u'/');
        FileEntry entry;
        entry.name = slash < 0 ? file.relativePath : file.relativePath.mid(slash + 1);
        entry.fileSize = hashed.size;
        entry.path = slash < 0 ? QString() : file.relativePath.left(slash);
        entry.url = args.baseUrl + u'/' + file.relativePath;
        entry.sha256 = hashed.sha256;
        os.fileList.append(std::move(entry));
        line(QStringLiteral("  ADD   ") + file.relativePath + QStringLiteral("  (") + formatSize(hashed.size) + u')');
        ++added;
    }
    hashing.waitForFinished();
    if (!scan.error.isEmpty())
        return fail(scan.error);

    line(QString());
    line(QStringLiteral("  Scanned : %1 file(s)").arg(added));
    line(QStringLiteral("  Ignored : %1 file(s)").arg(skipped));
    line(QString());

    RootContext document;
    document.osFileList.append(std::move(os));
    document.serial = signing.serial;
    const QByteArray bytes = writeManifest(document);
    QByteArray signature;
    if (signs) {
        QString error;
        const auto signedText = signManifest(signing.keyPem, bytes, &error);
        if (!signedText)
            return fail(QStringLiteral("cannot sign the manifest: %1").arg(error));
        signature = *signedText;
    }

    const QString target = QDir(root).absoluteFilePath(args.outputPath);
    const QString targetDir = QFileInfo(target).absolutePath();
    if (!QDir().mkpath(targetDir))
        return fail(QStringLiteral("cannot create the folder '%1'").arg(targetDir));
    QSaveFile manifest(target);
    if (!manifest.open(QIODevice::WriteOnly) || manifest.write(bytes) != bytes.size())
        return fail(QStringLiteral("cannot write '%1': %2").arg(args.outputPath, manifest.errorString()));
    // Both files are complete in their temporary copies before either replaces the earlier one.
    const QString signatureShown = args.outputPath + QStringLiteral(".sig");
    QSaveFile signatureFile(target + QStringLiteral(".sig"));
    if (signs && (!signatureFile.open(QIODevice::WriteOnly) || signatureFile.write(signature) != signature.size()))
        return fail(QStringLiteral("cannot write '%1': %2").arg(signatureShown, signatureFile.errorString()));
    if (!manifest.commit())
        return fail(QStringLiteral("cannot write '%1': %2").arg(args.outputPath, manifest.errorString()));
    if (signs && !signatureFile.commit())
        return fail(QStringLiteral("cannot write '%1': %2 (the new '%3' does not match it; sign again)")
                        .arg(signatureShown, signatureFile.errorString(), args.outputPath));

    line(QStringLiteral("  ✓ Written → ") + args.outputPath);
    if (signs)
        line(QStringLiteral("  ✓ Signed  → ") + signatureShown);
    line(QString());
    return 0;
}

} // namespace korvane
