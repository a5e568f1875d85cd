// SPDX-License-Identifier: MIT
#include "publish/run_publish.h"

#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QTextStream>
#include <QtConcurrent/QtConcurrentMap>

#include "engine/base/sha256.h"
#include "engine/release/manifest.h"
#include "engine/release/manifest_signature.h"
#include "generator/release_patches.h"
#include "generator/run_generator.h"
#include "publish/publish_args.h"
#include "publish/release_index.h"
#include "publish/s3_client.h"

namespace korvane {
namespace {

// The manifest is read under this name from the release folder and is served under the same name
// below the prefix. Deriving the signature name from it with signatureFileOf keeps the signature
// beside the manifest in both places.
const QString kManifestName = QStringLiteral("files.json");
const QString kSignatureName = signatureFileOf(kManifestName);
// This is the store's record of published releases. run reads it first, records the new release in
// it, and rewrites it only when it changed. prune plans its deletes from it.
const QString kIndexName = QStringLiteral("published.json");

// Objects never change under their name, so every cache may keep them; the manifest and its
// signature are asked for again on every start.
const QString kImmutable = QStringLiteral("public, max-age=31536000, immutable");
// putSmall sends this on the manifest, the signature file and the index, the three names that are
// overwritten in place.
const QString kNoCache = QStringLiteral("no-cache");

// Matches the updater's own cap on a manifest; the index may name many releases of such.
constexpr qint64 kMaxManifestBytes = 16 * 1024 * 1024;
// readIndex caps its GET of published.json at this size. The limit is well above the manifest's
// because the index lists every kept release.
constexpr qint64 kMaxIndexBytes = 256 * 1024 * 1024;
// This one limit applies both to the local signature file and to the served one that
// publishSignatures fetches.
constexpr qint64 kMaxSignatureBytes = 64 * 1024;

constexpr long kHttpOk = 200;
constexpr long kHttpNoContent = 204;
// For a GET, served() treats 404 as absence. For a DELETE, prune treats it as already removed.
constexpr long kHttpNotFound = 404;

/// One object of the release: an entry's file under objects/ or a patch under patches/.
struct ReleaseObject
{
    // The store key of the object, such as objects/<sha256> or patches/<name>. The same string is
    // recorded in the index and passed to prune.
    QString relative; // key below the prefix
    QString localPath;
    QString shown; // the file's path in the release, for the progress line
    // The size that files.json declares. checkObjects compares the bytes actually read against it,
    // and putFile streams exactly this many bytes.
    qint64 size = 0;
    QString sha256; // expected (entries); empty until hashed (patches)
};

// Holds what loadRelease read from the folder. The manifest bytes are kept verbatim, so run can
// compare them byte for byte with the served copy and take their digest for the index.
struct LocalRelease
{
    QByteArray manifest;
    QStringList signatures; // empty for an unsigned release
    std::vector<ReleaseObject> objects;
};

// Accepts exactly 64 lowercase hex characters, so an upper-case digest does not count as digest
// addressing.
const QRegularExpression kSha256(QStringLiteral("^[0-9a-f]{64}$"));

// Reads at most limit + 1 bytes, so an oversized file is caught without reading all of it. With
// limit 65536, a 70000-byte file yields 65537 bytes and is refused, while a file of exactly 65536
// bytes passes.
expected<QByteArray, QString> readSmallFile(const QString &path, qint64 limit)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return unexpected(QStringLiteral("cannot read '%1': %2").arg(path, file.errorString()));
    const QByteArray bytes = file.read(limit + 1);
    if (bytes.size() > limit)
        return unexpected(QStringLiteral("'%1' is larger than %2 bytes").arg(path).arg(limit));
    return bytes;
}

// Checks one manifest entry and appends its file object and its patches to objects. The seen set
// is keyed by store key, so two entries with the same digest yield one object, and that object
// keeps the first entry's local path. A repeated patch name is added once.
expected<void, QString> addEntryObjects(const QString &dir, const FileEntry &entry, std::vector<ReleaseObject> &objects,
                                        QSet<QString> &seen)
{
    const QString relativePath = entry.relativePath();
    // Only files inside the release folder are read, whatever the manifest names.
    if (relativePath.isEmpty() || relativePath.startsWith(u'/') || relativePath.contains(u'\\')
        || relativePath.split(u'/').contains(QStringLiteral("..")))
        return unexpected(
            QStringLiteral("files.json names '%1', which is not a path inside the release folder").arg(relativePath));
    // The entry's URL must end in /objects/<its own sha256>. That is the only layout whose store
    // keys never change content, and kImmutable relies on it.
    if (!entry.sha256 || !kSha256.match(*entry.sha256).hasMatch()
        || !entry.url.endsWith(QStringLiteral("/objects/") + *entry.sha256))
        return unexpected(QStringLiteral("'%1' is not addressed by its digest in files.json; generate the release "
                                         "with --layout by-digest")
                              .arg(relativePath));
    // The object lives under its digest, while localPath still points at the entry's place in the
    // folder.
    const QString relative = QStringLiteral("objects/") + *entry.sha256;
    if (!seen.contains(relative)) {
        seen.insert(relative);
        objects.push_back({relative, QDir(dir).filePath(relativePath), relativePath, entry.fileSize, *entry.sha256});
    }
    for (const PatchOffer &patch : entry.patches) {
        const QString name = patch.url.section(u'/', -1);
        if (!isPatchFileName(name) || !patch.url.endsWith(QStringLiteral("/patches/") + name))
            return unexpected(
                QStringLiteral("the patch address '%1' in files.json is not BASE/patches/FROM-TO.zst").arg(patch.url));
        const QString patchRelative = QStringLiteral("patches/") + name;
        if (seen.contains(patchRelative))
            continue;
        seen.insert(patchRelative);
        // A patch starts with an empty sha256 because the manifest gives no digest for it here;
        // checkObjects fills one in.
        objects.push_back({patchRelative, QDir(dir).filePath(patchRelative), patchRelative, patch.size, QString()});
    }
    return {};
}

// The steps run in order: the folder must exist, files.json must read within its limit and parse,
// then the optional signature file is read, then every entry of every OS list is added. The first
// failure ends the load.
expected<LocalRelease, QString> loadRelease(const QString &dir)
{
    if (!QFileInfo(dir).isDir())
        return unexpected(QStringLiteral("'%1' is not a folder").arg(dir));
    LocalRelease release;
    const expected<QByteArray, QString> manifest = readSmallFile(QDir(dir).filePath(kManifestName), kMaxManifestBytes);
    if (!manifest)
        return unexpected(manifest.error());
    release.manifest = *manifest;
    const expected<RootContext, QString> decoded = parseManifest(release.manifest);
    if (!decoded)
        return unexpected(
            QStringLiteral("'%1' is not a manifest: %2").arg(QDir(dir).filePath(kManifestName), decoded.error()));
    const QString signaturePath = QDir(dir).filePath(kSignatureName);
    // A missing signature file means an unsigned release. A signature file that is present but
    // yields no signature lines is an error rather than being treated as unsigned.
    if (QFileInfo::exists(signaturePath)) {
        const expected<QByteArray, QString> text = readSmallFile(signaturePath, kMaxSignatureBytes);
        if (!text)
            return unexpected(text.error());
        release.signatures = signatureLines(*text);
        if (release.signatures.isEmpty())
            return unexpected(QStringLiteral("'%1' holds no signature").arg(signaturePath));
    }
    // One set shared by all OS lists, so a file that several OSes share is uploaded and recorded
    // once.
    QSet<QString> seen;
    for (const OsFiles &os : decoded->osFileList) {
        for (const FileEntry &entry : os.fileList) {
            if (const expected<void, QString> added = addEntryObjects(dir, entry, release.objects, seen); !added)
                return unexpected(added.error());
        }
    }
    return release;
}

using Hashed = expected<FileDigest, QString>;

/// Every object's bytes are read before anything is sent: a folder that no longer matches its
/// manifest would publish a release no updater can install.
expected<void, QString> checkObjects(std::vector<ReleaseObject> &objects)
{
    // Hashes every file in parallel on Qt's global thread pool and blocks until all are done. The
    // results come back in the same order as objects, which is why index i below matches
    // objects[i].
    const auto digests = QtConcurrent::blockingMapped<QList<Hashed>>(
        objects, [](const ReleaseObject &object) -> Hashed { return sha256File(object.localPath); });
    // The first bad object, in vector order, stops publishing before any network request is made.
    for (std::size_t i = 0; i < objects.size(); ++i) {
        ReleaseObject &object = objects[i];
        const Hashed &digest = digests.at(qsizetype(i));
        if (!digest)
            return unexpected(QStringLiteral("cannot read '%1': %2").arg(object.shown, digest.error()));
        if (digest->size != object.size)
            return unexpected(QStringLiteral("'%1' has %2 bytes but files.json says %3; generate the release again")
                                  .arg(object.shown)
                                  .arg(digest->size)
                                  .arg(object.size));
        // Patches have an empty expected digest, so only their size is checked here.
        if (!object.sha256.isEmpty() && digest->sha256 != object.sha256)
            return unexpected(
                QStringLiteral("'%1' does not have the SHA-256 files.json names; generate the release again")
                    .arg(object.shown));
        // For patches this stores the freshly computed digest, which uploadObjects passes to
        // putFile as the signed payload digest. For entries it rewrites the same value.
        object.sha256 = digest->sha256;
    }
    return {};
}

// Carries one publish run against the store. run is the only entry point and fixes the order of
// steps. The counters collect the totals for the closing summary.
class Publisher final
{
public:
    // now is kept in UTC, both for the index record and for planPrune's grace periods.
    Publisher(const PublishArgs &args, S3Client client, QTextStream &out, const QDateTime &now)
        : m_args(args), m_client(std::move(client)), m_out(out), m_now(now.toUTC())
    {}

    expected<void, QString> run(const LocalRelease &release);

private:
    // Each line is flushed so progress shows while uploads are still running.
    void line(const QString &text) { m_out << text << '\n' << Qt::flush; }
    // Maps a key relative to the release, such as objects/<sha>, to the full store key through
    // PublishArgs::keyOf.
    QString key(const QString &relative) const { return m_args.keyOf(relative); }
    QString failure(const QString &what, const QString &relative, const S3Response &response) const;

    expected<ReleaseIndex, QString> readIndex();
    expected<void, QString> uploadObjects(const std::vector<ReleaseObject> &objects);
    expected<QByteArray, QString> served(const QString &relative, qint64 limit);
    expected<void, QString> publishSignatures(const LocalRelease &release, const ReleaseIndex &index);
    expected<void, QString> publishManifest(const LocalRelease &release);
    expected<void, QString> putSmall(const QString &relative, const QByteArray &bytes, const QString &type);
    expected<void, QString> putIndex(const ReleaseIndex &index);
    expected<void, QString> prune(ReleaseIndex &index);

    // This is held by reference, so the PublishArgs must outlive the Publisher, as it does in
    // publish().
    const PublishArgs &m_args;
    S3Client m_client;
    QTextStream &m_out;
    QDateTime m_now;
    // run sets this before publishSignatures and publishManifest read it.
    QByteArray m_servedManifest; // empty when none is served yet
    int m_uploaded = 0;
    qint64 m_uploadedBytes = 0;
    int m_present = 0;
    int m_pruned = 0;
};

// A NoSuchBucket code replaces the whole message, since the key is then beside the point. A 401 or
// 403 keeps the message and adds a hint about credentials.
QString Publisher::failure(const QString &what, const QString &relative, const S3Response &response) const
{
    QString text = QStringLiteral("%1 %2 refused: %3").arg(what, m_client.shown(key(relative)), response.describe());
    if (response.errorCode == u"NoSuchBucket")
        text = QStringLiteral("the bucket '%1' does not exist at %2").arg(m_args.bucket, m_args.endpoint);
    else if (response.status == 401 || response.status == 403)
        text += QStringLiteral("; check AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN and --region");
    return text;
}

// Returns the body on 200 and an empty array on a plain 404, so callers cannot tell an absent
// object from an empty one. A 404 carrying NoSuchBucket, and every other status, becomes an error.
expected<QByteArray, QString> Publisher::served(const QString &relative, qint64 limit)
{
    const expected<S3Response, QString> got = m_client.get(key(relative), limit);
    if (!got)
        return unexpected(got.error());
    if (got->status == kHttpOk)
        return got->body;
    if (got->status == kHttpNotFound && got->errorCode != u"NoSuchBucket")
        return QByteArray();
    return unexpected(failure(QStringLiteral("GET"), relative, *got));
}

// An absent index starts a fresh one. An index that fails to parse stops the run before any write.
expected<ReleaseIndex, QString> Publisher::readIndex()
{
    const expected<QByteArray, QString> bytes = served(kIndexName, kMaxIndexBytes);
    if (!bytes)
        return unexpected(bytes.error());
    if (bytes->isEmpty())
        return ReleaseIndex();
    const expected<ReleaseIndex, QString> index = ReleaseIndex::parse(*bytes);
    if (!index)
        return unexpected(QStringLiteral("%1 cannot be read (%2); nothing was changed")
                              .arg(m_client.shown(key(kIndexName)), index.error()));
    return index;
}

// Handles objects one at a time. The test is HEAD first, then PUT unless the store already holds
// the key with the same length. For example, a 1024-byte object is skipped on a 200 with
// Content-Length 1024, but is sent again when the length is 1000 or undeclared (-1).
expected<void, QString> Publisher::uploadObjects(const std::vector<ReleaseObject> &objects)
{
    for (const ReleaseObject &object : objects) {
        const QString shownSize = formatSize(object.size);
        const expected<S3Response, QString> head = m_client.head(key(object.relative));
        if (!head)
            return unexpected(head.error());
        if (head->status == kHttpOk && head->contentLength == object.size) {
            line(QStringLiteral("  HAVE  %1  %2 (%3)").arg(object.relative, object.shown, shownSize));
            ++m_present;
            continue;
        }
        // Anything else (404, or 403 from a store that hides absence without list rights) means
        // "send it"; the PUT tells a real refusal.
        const expected<S3Response, QString> put
            = m_client.putFile(key(object.relative), object.localPath, object.size, object.sha256,
                               {QStringLiteral("application/octet-stream"), kImmutable});
        if (!put)
            return unexpected(put.error());
        // Only 200 counts as stored. Any other status ends the run with the store's error text.
        if (put->status != kHttpOk)
            return unexpected(failure(QStringLiteral("PUT"), object.relative, *put));
        line(QStringLiteral("  PUT   %1  %2 (%3)").arg(object.relative, object.shown, shownSize));
        ++m_uploaded;
        m_uploadedBytes += object.size;
    }
    return {};
}

// Used for the three names that are overwritten in place. no-cache makes a cache revalidate them
// instead of serving an old copy.
expected<void, QString> Publisher::putSmall(const QString &relative, const QByteArray &bytes, const QString &type)
{
    const expected<S3Response, QString> put = m_client.putBytes(key(relative), bytes, {type, kNoCache});
    if (!put)
        return unexpected(put.error());
    if (put->status != kHttpOk)
        return unexpected(failure(QStringLiteral("PUT"), relative, *put));
    return {};
}

expected<void, QString> Publisher::putIndex(const ReleaseIndex &index)
{
    return putSmall(kIndexName, index.toJson(), QStringLiteral("application/json"));
}

// Leaves an unsigned release's served signature file untouched. Otherwise it merges the new
// signature lines with the served file, using signatureFileFor with the served manifest and the
// index, and sends nothing when the result equals what is served.
expected<void, QString> Publisher::publishSignatures(const LocalRelease &release, const ReleaseIndex &index)
{
    const expected<QByteArray, QString> servedText = served(kSignatureName, kMaxSignatureBytes);
    if (!servedText)
        return unexpected(servedText.error());
    if (release.signatures.isEmpty()) {
        if (!servedText->isEmpty())
            line(QStringLiteral("  NOTE  the release is not signed; %1 is left as it is").arg(kSignatureName));
        return {};
    }
    const QByteArray merged
        = signatureFileFor(release.signatures, release.manifest, {m_servedManifest, *servedText}, index);
    if (merged == *servedText) {
        line(QStringLiteral("  SAME  %1").arg(kSignatureName));
        return {};
    }
    if (const expected<void, QString> put = putSmall(kSignatureName, merged, QStringLiteral("text/plain")); !put)
        return put;
    // The earlier count is the merged line count minus the new lines. For example, 1 new line in a
    // merged file of 3 prints "1 new and 2 earlier".
    line(QStringLiteral("  PUT   %1  (%2 new and %3 earlier signature line(s))")
             .arg(kSignatureName)
             .arg(release.signatures.size())
             .arg(signatureLines(merged).size() - release.signatures.size()));
    return {};
}

// Runs after uploadObjects and publishSignatures. By the time the manifest changes, every object
// it names has either been found or stored with a 200, and the signature file has been written.
expected<void, QString> Publisher::publishManifest(const LocalRelease &release)
{
    if (m_servedManifest == release.manifest) {
        line(QStringLiteral("  SAME  %1").arg(kManifestName));
        return {};
    }
    if (const expected<void, QString> put
        = putSmall(kManifestName, release.manifest, QStringLiteral("application/json"));
        !put)
        return put;
    line(QStringLiteral("  PUT   %1  (%2)").arg(kManifestName, formatSize(release.manifest.size())));
    return {};
}

// Deletes every key that planPrune lists for keep and graceDays at m_now, then writes the index
// only if the plan changed it. The deletes come before the index write, so a run cut off between
// them leaves the old index, and the next run plans the same deletes again.
expected<void, QString> Publisher::prune(ReleaseIndex &index)
{
    const PrunePlan plan = planPrune(index, m_args.keep, m_args.graceDays, m_now);
    for (const QString &relative : plan.remove) {
        const expected<S3Response, QString> removed = m_client.remove(key(relative));
        if (!removed)
            return unexpected(removed.error());
        // Gone already (an earlier run cut short after its deletes) is what was wanted.
        if (removed->status != kHttpNoContent && removed->status != kHttpOk && removed->status != kHttpNotFound)
            return unexpected(failure(QStringLiteral("DELETE"), relative, *removed));
        line(QStringLiteral("  DEL   %1").arg(relative));
        ++m_pruned;
    }
    if (plan.after == index)
        return {};
    index = plan.after;
    return putIndex(index);
}

// The order matters: read the index and manifest, upload objects, write signatures, write the
// manifest, record the release, then prune. Any failure stops at that step.
expected<void, QString> Publisher::run(const LocalRelease &release)
{
    // Read first: refused credentials or a wrong bucket stop here, before any byte is sent.
    expected<ReleaseIndex, QString> index = readIndex();
    if (!index)
        return unexpected(index.error());
    // An absent manifest comes back empty, so publishManifest then always sends the local one.
    const expected<QByteArray, QString> servedManifest = served(kManifestName, kMaxManifestBytes);
    if (!servedManifest)
        return unexpected(servedManifest.error());
    m_servedManifest = *servedManifest;

    if (const expected<void, QString> uploaded = uploadObjects(release.objects); !uploaded)
        return uploaded;
    if (const expected<void, QString> signatures = publishSignatures(release, *index); !signatures)
        return signatures;
    if (const expected<void, QString> manifest = publishManifest(release); !manifest)
        return manifest;

    // The record lists every store key of this release, which is what planPrune works from.
    PublishedRelease record;
    record.manifestSha256 = manifestDigest(release.manifest);
    record.published = m_now;
    record.signatures = release.signatures;
    for (const ReleaseObject &object : release.objects)
        record.objects.append(object.relative);
    // The copy shows whether record changed anything. If it did not, no PUT of the index is made.
    const ReleaseIndex before = *index;
    index->record(std::move(record));
    if (*index != before) {
        if (const expected<void, QString> put = putIndex(*index); !put)
            return put;
    }
    // Pruning runs after recording, so the release just published is in the index that planPrune
    // sees.
    if (const expected<void, QString> pruned = prune(*index); !pruned)
        return pruned;

    line(QString());
    line(QStringLiteral("  Uploaded : %1 object(s), %2").arg(m_uploaded).arg(formatSize(m_uploadedBytes)));
    line(QStringLiteral("  Present  : %1 object(s)").arg(m_present));
    line(QStringLiteral("  Pruned   : %1 object(s)").arg(m_pruned));
    line(QStringLiteral("  ✓ Published → %1").arg(m_client.shown(key(kManifestName))));
    line(QString());
    return {};
}

// Arguments, then credentials, then the folder are checked before anything is printed or hashed.
// Objects are then hashed before a client is built, so a mismatched folder never reaches the
// store.
expected<void, QString> publish(const QStringList &arguments, QTextStream &out, const QDateTime &now)
{
    const expected<PublishArgs, QString> args = PublishArgs::parse(arguments);
    if (!args)
        return unexpected(args.error());
    const expected<S3Credentials, QString> credentials = S3Credentials::fromEnvironment();
    if (!credentials)
        return unexpected(credentials.error());
    expected<LocalRelease, QString> release = loadRelease(args->releaseDir);
    if (!release)
        return unexpected(release.error());
    out << "\n  Release  : " << args->releaseDir << "\n  Target   : s3://" << args->bucket << '/' << args->prefix
        << "\n  Endpoint : " << args->endpoint << " (" << args->region << ")\n  Objects  : " << release->objects.size()
        << "\n\n"
        << Qt::flush;
    if (const expected<void, QString> checked = checkObjects(release->objects); !checked)
        return checked;
    // Publisher keeps a reference to *args, which lives in this scope until run returns.
    Publisher publisher(*args, S3Client(args->endpoint, args->bucket, args->region, *credentials), out, now);
    return publisher.run(*release);
}

} // namespace

// consoleExitCode turns the result into the exit code, writing to err on failure.
int runPublish(const QStringList &arguments, QTextStream &out, QTextStream &err, const QDateTime &now)
{
    return consoleExitCode(publish(arguments, out, now), out, err);
}

} // namespace korvane
