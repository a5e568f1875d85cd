// SPDX-License-Identifier: MIT
#include "run_generator.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextStream>
#include <QtConcurrent/QtConcurrentMap>

#include "generator_args.h"
#include "ignore_matcher.h"
#include "manifest.h"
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

Scan scanRoot(const QString &root, const QString &outputRelative, const IgnoreMatcher &matcher)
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
        if (relative == outputRelative)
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
    line(QString());

    QString outputRelative = args.outputPath;
    outputRelative.replace(u'\\', u'/');
    const Scan scan = scanRoot(root, outputRelative, matcher);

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

    const QString target = QDir(root).absoluteFilePath(args.outputPath);
    const QString targetDir = QFileInfo(target).absolutePath();
    if (!QDir().mkpath(targetDir))
        return fail(QStringLiteral("cannot create the folder '%1'").arg(targetDir));
    QSaveFile manifest(target);
    if (!manifest.open(QIODevice::WriteOnly))
        return fail(QStringLiteral("cannot write '%1': %2").arg(args.outputPath, manifest.errorString()));
    const QByteArray bytes = writeManifest(document);
    if (manifest.write(bytes) != bytes.size() || !manifest.commit())
        return fail(QStringLiteral("cannot write '%1': %2").arg(args.outputPath, manifest.errorString()));

    line(QStringLiteral("  ✓ Written → ") + args.outputPath);
    line(QString());
    return 0;
}

} // namespace korvane
