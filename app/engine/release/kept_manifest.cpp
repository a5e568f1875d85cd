// SPDX-License-Identifier: MIT
#include "engine/release/kept_manifest.h"

#include <limits>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include "engine/base/sha256.h"
#include "engine/disk/work_dir.h"

namespace korvane {

namespace {

// The kept file is this line, then one compact JSON line describing the bodies, then the manifest
// body and the optional signature body back to back with no separator.
constexpr QByteArrayView kVersionLine = "korvane-kept-manifest 1\n";
/// The JSON line holds an address and a few validators; anything longer is not ours.
constexpr qsizetype kMaxHeadBytes = 64 * 1024;
/// A detached signature file is small; the fetch refuses larger ones too.
constexpr qint64 kMaxSignatureBytes = 64 * 1024;

// A hex SHA-256 digest. It is compared as text against the sha256 the head recorded.
QString digestOf(QByteArrayView bytes)
{
    Sha256 hash;
    hash.update(bytes.data(), bytes.size());
    return hash.finalHex();
}

// The size and digest let parseWhole check each body's length and content. The content type and
// validators are what load() restores into the response.
QJsonObject describe(const KeptResponse &response)
{
    return QJsonObject{
        {QStringLiteral("size"), qint64(response.body.size())},
        {QStringLiteral("sha256"), digestOf(response.body)},
        {QStringLiteral("contentType"), response.contentType},
        {QStringLiteral("etag"), QString::fromLatin1(response.etag)},
        {QStringLiteral("lastModified"), QString::fromLatin1(response.lastModified)},
    };
}

/// One body as the head describes it, before its bytes are read.
struct Described
{
    // Only the metadata; size and sha256 are what the body must match once it is read.
    KeptResponse response; // body empty
    qint64 size = -1;
    QString sha256;
};

// A missing or non-integer size becomes -1 and is refused.
std::optional<Described> described(const QJsonValue &value, qint64 maxSize)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    Described result;
    result.size = object.value(QStringLiteral("size")).toInteger(-1);
    result.sha256 = object.value(QStringLiteral("sha256")).toString();
    result.response.contentType = object.value(QStringLiteral("contentType")).toString();
    result.response.etag = object.value(QStringLiteral("etag")).toString().toLatin1();
    result.response.lastModified = object.value(QStringLiteral("lastModified")).toString().toLatin1();
    // The sha256 must be 64 characters, the length of a hex SHA-256 digest; its characters are not
    // checked here, but a wrong one can never match digestOf.
    if (result.size < 0 || result.size > maxSize || result.sha256.size() != 64)
        return std::nullopt;
    return result;
}

struct Head
{
    QString url;
    Described manifest;
    std::optional<Described> signature;
    // Bodies start here: the version line, the JSON line and its newline.
    qsizetype length = 0; // bytes before the bodies
};

/// The version line and the JSON line at the start of `bytes`.
std::optional<Head> parseHead(QByteArrayView bytes, qint64 maxManifestBytes)
{
    if (!bytes.startsWith(kVersionLine))
        return std::nullopt;
    // The search starts after the version line. A file cut off inside the JSON line has no newline
    // there and is refused.
    const qsizetype end = bytes.indexOf('\n', kVersionLine.size());
    if (end < 0)
        return std::nullopt;
    const QByteArrayView line = bytes.sliced(kVersionLine.size(), end - kVersionLine.size());
    // Compact JSON escapes newlines inside strings, so the first newline after the version line
    // ends the JSON line.
    const QJsonDocument document = QJsonDocument::fromJson(line.toByteArray());
    if (!document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    Head head;
    head.url = object.value(QStringLiteral("url")).toString();
    const std::optional<Described> manifest = described(object.value(QStringLiteral("manifest")), maxManifestBytes);
    if (head.url.isEmpty() || !manifest)
        return std::nullopt;
    head.manifest = *manifest;
    // A signature entry that is present but malformed refuses the whole head rather than being
    // dropped.
    if (object.contains(QStringLiteral("signature"))) {
        head.signature = described(object.value(QStringLiteral("signature")), kMaxSignatureBytes);
        if (!head.signature)
            return std::nullopt;
    }
    // For example, the 24-byte version line plus a 200-byte JSON line puts the newline at index
    // 224, so the bodies start at 225.
    head.length = end + 1;
    return head;
}

// Copies the described responses with their bodies still empty; parseWhole fills them in
// afterwards.
KeptManifest withoutBodies(const Head &head)
{
    KeptManifest kept{.url = head.url, .manifest = head.manifest.response, .signature = std::nullopt};
    if (head.signature)
        kept.signature = head.signature->response;
    return kept;
}

/// Whether the body at `offset` is exactly what the head describes.
bool holdsBody(QByteArrayView bytes, qsizetype offset, const Described &described)
{
    // The size is checked first, so sliced() never reaches past the end of the bytes.
    return bytes.size() - offset >= described.size
        && digestOf(bytes.sliced(offset, qsizetype(described.size))) == described.sha256;
}

/// The whole copy in `bytes`, whose manifest body is cut out of them in place: the 16 MiB body of
/// a large release is not copied a second time.
std::optional<KeptManifest> parseWhole(QByteArray bytes, qint64 maxManifestBytes)
{
    const std::optional<Head> head = parseHead(bytes, maxManifestBytes);
    if (!head)
        return std::nullopt;
    // The total must match exactly, so trailing bytes and a short file are both refused.
    const qint64 signatureSize = head->signature ? head->signature->size : 0;
    if (bytes.size() != head->length + head->manifest.size + signatureSize)
        return std::nullopt;
    const qsizetype signatureAt = head->length + qsizetype(head->manifest.size);
    if (!holdsBody(bytes, head->length, head->manifest)
        || (head->signature && !holdsBody(bytes, signatureAt, *head->signature)))
        return std::nullopt;
    // The signature body is sliced out before truncate() cuts it off. The head is then removed
    // from the front, which leaves only the manifest body in the same buffer.
    KeptManifest kept = withoutBodies(*head);
    if (head->signature)
        kept.signature->body = bytes.sliced(signatureAt, qsizetype(signatureSize));
    bytes.truncate(signatureAt);
    bytes.remove(0, head->length);
    kept.manifest.body = std::move(bytes);
    return kept;
}

} // namespace

// Both lines are sent when both validators are known.
QList<QByteArray> KeptResponse::conditionalHeaders() const
{
    QList<QByteArray> lines;
    // A server that knows the ETag decides by it; Last-Modified serves those that send none.
    if (!etag.isEmpty())
        lines.append("If-None-Match: " + etag);
    if (!lastModified.isEmpty())
        lines.append("If-Modified-Since: " + lastModified);
    return lines;
}

void writeKeptManifest(const KeptManifest &kept, const ByteSink &sink)
{
    QJsonObject head{
        {QStringLiteral("url"), kept.url},
        {QStringLiteral("manifest"), describe(kept.manifest)},
    };
    if (kept.signature)
        head.insert(QStringLiteral("signature"), describe(*kept.signature));
    // The trailing newline is what parseHead looks for to find the end of the JSON line.
    const QByteArray headLines = kVersionLine.toByteArray() + QJsonDocument(head).toJson(QJsonDocument::Compact) + '\n';
    sink(headLines);
    sink(kept.manifest.body);
    if (kept.signature)
        sink(kept.signature->body);
}

QByteArray serializeKeptManifest(const KeptManifest &kept)
{
    return gathered([&kept](const ByteSink &sink) { writeKeptManifest(kept, sink); });
}

std::optional<KeptManifest> parseKeptManifest(QByteArrayView bytes)
{
    // No cap on the manifest size: the caller already holds the bytes.
    return parseWhole(bytes.toByteArray(), std::numeric_limits<qint64>::max());
}

KeptManifestStore::KeptManifestStore(QString workDir)
    : m_path(std::move(workDir) + u'/' + QString::fromUtf16(WorkDirFiles::kKeptManifest))
{}

std::optional<KeptManifest> KeptManifestStore::validators(const QString &url) const
{
    // Only the head is parsed here. The bodies are not checked against their digests, unlike in
    // load().
    const std::optional<QByteArray> start = readOwnFile(m_path, kMaxHeadBytes);
    if (!start)
        return std::nullopt;
    // The manifest size is not capped here, since no body is read.
    const std::optional<Head> head = parseHead(*start, std::numeric_limits<qint64>::max());
    if (!head || head->url != url)
        return std::nullopt;
    return withoutBodies(*head);
}

std::optional<KeptManifest> KeptManifestStore::load(const QString &url, qint64 maxManifestBytes) const
{
    // For a 16 MiB cap this is 64 KiB + 16 MiB + 64 KiB, the largest a valid head and both bodies
    // can add up to.
    const qint64 largest = kMaxHeadBytes + maxManifestBytes + kMaxSignatureBytes;
    struct stat info
    {
    };
    std::optional<QByteArray> bytes = readOwnFile(m_path, largest, &info);
    // The file's own size is checked as well, so a larger file is refused instead of being parsed.
    if (!bytes || qint64(info.st_size) > largest)
        return std::nullopt;
    std::optional<KeptManifest> kept = parseWhole(std::move(*bytes), maxManifestBytes);
    // A copy kept for another address is not used for this one.
    if (!kept || kept->url != url)
        return std::nullopt;
    return kept;
}

expected<void, QString> KeptManifestStore::keep(const KeptManifest &kept) const
{
    return writeOwnFile(m_path, [&kept](const ByteSink &sink) { writeKeptManifest(kept, sink); });
}

void KeptManifestStore::drop() const
{
    QFile::remove(m_path);
}

void KeptManifestStore::removeStaleTemporaries() const
{
    // The link-safe save writes "<name>.XXXXXX" (mkstemp) and renames it; a kill in between leaves
    // a copy of up to the manifest's size that nothing else would ever remove.
    const QFileInfo kept(m_path);
    // "?" matches exactly one character, so only names with six characters after the dot are
    // removed. Hidden and System make such a leftover show up whatever its attributes.
    const QFileInfoList left = kept.dir().entryInfoList({kept.fileName() + QStringLiteral(".??????")},
                                                        QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo &file : left)
        QFile::remove(file.filePath());
}

} // namespace korvane
