// SPDX-License-Identifier: MIT
// The update manifest files.json: records, strict decoding and the generator's layout.
#pragma once

#include <optional>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <nlohmann/json_fwd.hpp>

namespace korvane {

/// Thrown by the fromJson operations; description() names the key and the entry.
class ManifestError final : public std::exception
{
public:
    explicit ManifestError(QString description) : m_description(std::move(description)) {}
    const QString &description() const noexcept { return m_description; }
    const char *what() const noexcept override { return "manifest decoding failed"; }

private:
    QString m_description;
};

struct FileEntry
{
    QString name;
    qint64 fileSize = 0;
    QString path;
    QString url;
    std::optional<QString> sha256;

    /// Decodes one element of fileList; `where` prefixes error descriptions.
    static FileEntry fromJson(const nlohmann::ordered_json &json, const QString &where = QString());
};

struct OsFiles
{
    QString os;
    QList<FileEntry> fileList;
    QStringList runCommands; // written by the generator, never read

    static OsFiles fromJson(const nlohmann::ordered_json &json, const QString &where = QString());
};

struct RootContext
{
    QList<OsFiles> osFileList;
    std::optional<qint64> serial; // release counter of signed manifests; written only when present

    static RootContext fromJson(const nlohmann::ordered_json &json);
};

/// Parses manifest text (UTF-8) and decodes the whole document. Throws ManifestError.
RootContext parseManifest(const QByteArray &utf8Text);

/// The generator's layout: two-space indentation, fixed key order, no newline after the last brace.
QByteArray writeManifest(const RootContext &root);

} // namespace korvane
