// SPDX-License-Identifier: MIT
#include "publish/release_index.h"

#include <algorithm>

#include <QCryptographicHash>
#include <QHash>
#include <QSet>

#include <nlohmann/json.hpp>

namespace korvane {
namespace {

using Json = nlohmann::ordered_json;

// The "format" written by toJson and required by parse; a document with any other value, or none
// (read as 0), is rejected.
constexpr int kFormat = 1;

QString timeText(const QDateTime &time)
{
    // Converting to UTC first makes the ISO text end in "Z" whatever the local zone is.
    return time.toUTC().toString(Qt::ISODate);
}

// Throws on a non-list or a non-text item; ReleaseIndex::parse catches the exception and returns
// its message as the error.
QStringList stringList(const Json &array, const char *what)
{
    if (!array.is_array())
        throw std::runtime_error(std::string(what) + " is not a list");
    QStringList list;
    for (const Json &item : array) {
        if (!item.is_string())
            throw std::runtime_error(std::string(what) + " holds something other than text");
        list.append(QString::fromStdString(item.get<std::string>()));
    }
    return list;
}

// Any ISO date Qt reads, offsets included, is normalised to UTC, so planPrune compares times in
// one zone.
QDateTime parseTime(const Json &value, const char *what)
{
    if (!value.is_string())
        throw std::runtime_error(std::string(what) + " is not a time");
    const QDateTime time = QDateTime::fromString(QString::fromStdString(value.get<std::string>()), Qt::ISODate);
    if (!time.isValid())
        throw std::runtime_error(std::string(what) + " is not a time");
    return time.toUTC();
}

// "manifest" and "published" are required; a missing "published" reaches parseTime as null and
// throws. A missing "superseded" leaves an invalid time, which marks the served release. Missing
// lists become empty.
PublishedRelease parseRelease(const Json &item)
{
    if (!item.is_object() || !item.contains("manifest") || !item.at("manifest").is_string())
        throw std::runtime_error("a release has no manifest digest");
    PublishedRelease release;
    release.manifestSha256 = QString::fromStdString(item.at("manifest").get<std::string>());
    release.published = parseTime(item.value("published", Json()), "published");
    if (item.contains("superseded"))
        release.superseded = parseTime(item.at("superseded"), "superseded");
    release.signatures = stringList(item.value("signatures", Json::array()), "signatures");
    release.objects = stringList(item.value("objects", Json::array()), "objects");
    return release;
}

Json strings(const QStringList &list)
{
    Json array = Json::array();
    for (const QString &item : list)
        array.push_back(item.toStdString());
    return array;
}

} // namespace

QString manifestDigest(const QByteArray &manifest)
{
    return QString::fromLatin1(QCryptographicHash::hash(manifest, QCryptographicHash::Sha256).toHex());
}

// Malformed JSON makes nlohmann throw an exception derived from std::exception, and the helpers
// throw runtime_error. Both become the returned error text. A missing "releases" gives an empty
// index.
expected<ReleaseIndex, QString> ReleaseIndex::parse(const QByteArray &json)
{
    try {
        const Json document = Json::parse(json.constBegin(), json.constEnd());
        if (!document.is_object() || document.value("format", 0) != kFormat)
            return unexpected(QStringLiteral("not an index of format %1").arg(kFormat));
        ReleaseIndex index;
        for (const Json &item : document.value("releases", Json::array()))
            index.releases.append(parseRelease(item));
        return index;
    } catch (const std::exception &e) {
        return unexpected(QString::fromUtf8(e.what()));
    }
}

// ordered_json keeps the keys in insertion order. "superseded" is written only while valid,
// matching parseRelease, which reads its absence as an invalid time.
QByteArray ReleaseIndex::toJson() const
{
    Json releasesJson = Json::array();
    for (const PublishedRelease &release : releases) {
        Json item;
        item["manifest"] = release.manifestSha256.toStdString();
        item["published"] = timeText(release.published).toStdString();
        if (release.superseded.isValid())
            item["superseded"] = timeText(release.superseded).toStdString();
        item["signatures"] = strings(release.signatures);
        item["objects"] = strings(release.objects);
        releasesJson.push_back(std::move(item));
    }
    Json document;
    document["format"] = kFormat;
    document["releases"] = std::move(releasesJson);
    return QByteArray::fromStdString(document.dump(1)) + '\n';
}

const PublishedRelease *ReleaseIndex::find(const QString &manifestSha256) const
{
    // Searches from the newest record, because a manifest published again after another gets a
    // second record and the latest one should win.
    for (auto it = releases.crbegin(); it != releases.crend(); ++it) {
        if (it->manifestSha256 == manifestSha256)
            return &*it;
    }
    return nullptr;
}

// Only the last record is compared. Republishing A after B therefore appends a new A record and
// marks B superseded at A's new time.
void ReleaseIndex::record(PublishedRelease release)
{
    if (!releases.isEmpty() && releases.last().manifestSha256 == release.manifestSha256)
        return;
    if (!releases.isEmpty())
        releases.last().superseded = release.published;
    release.superseded = QDateTime();
    releases.append(std::move(release));
}

PrunePlan planPrune(const ReleaseIndex &index, int keep, int graceDays, const QDateTime &now)
{
    // keep is raised to at least 1. For example, with 5 records and keep 3, firstKept is 2, so
    // records 0 and 1 are the older ones.
    const qsizetype firstKept = std::max<qsizetype>(0, index.releases.size() - std::max(keep, 1));
    QSet<QString> kept;
    for (qsizetype i = firstKept; i < index.releases.size(); ++i) {
        for (const QString &key : index.releases.at(i).objects)
            kept.insert(key);
    }
    // When each older object was last named: the latest time a release naming it was replaced.
    QHash<QString, QDateTime> unnamedSince;
    // Keys in first-seen order, so plan.remove does not depend on QHash iteration order.
    QStringList order;
    for (qsizetype i = 0; i < firstKept; ++i) {
        const PublishedRelease &release = index.releases.at(i);
        for (const QString &key : release.objects) {
            if (kept.contains(key))
                continue;
            auto found = unnamedSince.find(key);
            if (found == unnamedSince.end()) {
                unnamedSince.insert(key, release.superseded);
                order.append(key);
            } else if (release.superseded > *found) {
                *found = release.superseded;
            }
        }
    }
    PrunePlan plan;
    QSet<QString> removed;
    for (const QString &key : order) {
        const QDateTime since = unnamedSince.value(key);
        // A record without a replacement time cannot tell how long it has been unnamed: keep it.
        if (since.isValid() && since.addDays(graceDays) <= now) {
            plan.remove.append(key);
            removed.insert(key);
        }
    }
    // Kept releases are copied whole. An older record loses its removed keys and stays only while
    // one of its remaining objects is outside the kept set, that is, still waiting out its grace.
    // An older record whose objects are all named by kept releases is dropped at once.
    for (qsizetype i = 0; i < index.releases.size(); ++i) {
        PublishedRelease release = index.releases.at(i);
        if (i < firstKept) {
            release.objects.removeIf([&removed](const QString &key) { return removed.contains(key); });
            const bool waiting = std::any_of(release.objects.cbegin(), release.objects.cend(),
                                             [&kept](const QString &key) { return !kept.contains(key); });
            if (!waiting)
                continue;
        }
        plan.after.releases.append(std::move(release));
    }
    return plan;
}

QStringList signatureLines(const QByteArray &text)
{
    QStringList lines;
    for (const QByteArray &line : text.split('\n')) {
        // trimmed() also strips '\r', so CRLF signature files give the same lines; base64 text is
        // ASCII, so Latin-1 decoding loses nothing.
        const QString trimmed = QString::fromLatin1(line.trimmed());
        if (!trimmed.isEmpty())
            lines.append(trimmed);
    }
    return lines;
}

QByteArray mergeSignatureLines(const QStringList &newLines, const QStringList &servedLines)
{
    QStringList merged;
    // The new lines go first, and the first occurrence of each line wins, so duplicates within
    // either list collapse too. With both lists empty the result is just "\n".
    for (const QStringList *lines : {&newLines, &servedLines}) {
        for (const QString &line : *lines) {
            if (!merged.contains(line))
                merged.append(line);
        }
    }
    return merged.join(u'\n').toLatin1() + '\n';
}

QByteArray signatureFileFor(const QStringList &newLines, const QByteArray &newManifest, const ServedRelease &served,
                            const ReleaseIndex &index)
{
    QStringList servedLines;
    // Identical bytes keep every served line. A different served manifest contributes only the
    // lines of its own record, or all served lines when it has no record. Nothing served (an empty
    // manifest) leaves only the new lines.
    if (served.manifest == newManifest) {
        servedLines = signatureLines(served.signatureText);
    } else if (!served.manifest.isEmpty()) {
        const PublishedRelease *record = index.find(manifestDigest(served.manifest));
        servedLines = record ? record->signatures : signatureLines(served.signatureText);
    }
    return mergeSignatureLines(newLines, servedLines);
}

} // namespace korvane
