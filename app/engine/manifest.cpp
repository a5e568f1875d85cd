// SPDX-License-Identifier: MIT
#include "engine/manifest.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace korvane {
namespace {

using Json = nlohmann::ordered_json;

// Unwinds the nested decoders to parseManifest(), which turns it into the returned error.
struct DecodeError
{
    // Carries the complete user-facing message, so the catch in parseManifest() returns it
    // unchanged.
    explicit DecodeError(QString text) : description(std::move(text)) {}
    QString description;
};

// nlohmann reports every number as "number"; splitting integers from the rest lets messages tell 3
// apart from 3.0, which parses as a floating-point value.
QString typeName(const Json &value)
{
    if (value.is_number_integer())
        return QStringLiteral("integer");
    if (value.is_number_float())
        return QStringLiteral("number with fraction or exponent");
    return QString::fromUtf8(value.type_name());
}

// For example, where "osFileList[0].fileList[2]" and key "url" give
// "osFileList[0].fileList[2].url"; an empty where gives the key alone.
QString keyPath(const QString &where, const char *key)
{
    const QString name = QString::fromLatin1(key);
    return where.isEmpty() ? name : where + u'.' + name;
}

// A missing key and an explicit null are both rejected, with different messages; the returned
// reference points into object and is valid only as long as object is.
const Json &required(const Json &object, const char *key, const QString &where)
{
    const auto it = object.find(key);
    if (it == object.end())
        throw DecodeError(QStringLiteral("Manifest: required key \"%1\" is missing").arg(keyPath(where, key)));
    if (it->is_null())
        throw DecodeError(QStringLiteral("Manifest: required key \"%1\" is null").arg(keyPath(where, key)));
    return *it;
}

QString requiredString(const Json &object, const char *key, const QString &where)
{
    const Json &value = required(object, key, where);
    if (!value.is_string())
        throw DecodeError(
            QStringLiteral("Manifest: \"%1\" must be a string, found %2").arg(keyPath(where, key), typeName(value)));
    return QString::fromStdString(value.get<std::string>());
}

const Json &requiredArray(const Json &object, const char *key, const QString &where)
{
    const Json &value = required(object, key, where);
    if (!value.is_array())
        throw DecodeError(
            QStringLiteral("Manifest: \"%1\" must be an array, found %2").arg(keyPath(where, key), typeName(value)));
    return value;
}

// An unsigned value above the qint64 maximum, such as 18446744073709551615, is caught first and
// reported as not fitting rather than converted. Floating-point values, including 1.0, fail the
// integer check.
qint64 integer(const Json &value, const char *key, const QString &where)
{
    if (value.is_number_integer() && value.is_number_unsigned()
        && value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max()))
        throw DecodeError(
            QStringLiteral("Manifest: \"%1\" does not fit a signed 64-bit integer").arg(keyPath(where, key)));
    if (!value.is_number_integer())
        throw DecodeError(
            QStringLiteral("Manifest: \"%1\" must be an integer, found %2").arg(keyPath(where, key), typeName(value)));
    return value.get<qint64>();
}

void requireObject(const Json &value, const QString &where)
{
    if (!value.is_object())
        throw DecodeError(QStringLiteral("Manifest: %1 must be an object, found %2").arg(where, typeName(value)));
}

// ordered_json keeps insertion order, so keys are written as name, fileSize, path, url, sha256,
// patches; sha256 and patches are left out when absent or empty.
Json fileEntryJson(const FileEntry &entry)
{
    Json json = Json::object();
    json["name"] = entry.name.toStdString();
    json["fileSize"] = entry.fileSize;
    json["path"] = entry.path.toStdString();
    json["url"] = entry.url.toStdString();
    if (entry.sha256)
        json["sha256"] = entry.sha256->toStdString();
    if (!entry.patches.isEmpty()) {
        Json patches = Json::array();
        for (const PatchOffer &patch : entry.patches) {
            Json offer = Json::object();
            offer["from"] = patch.from.toStdString();
            offer["size"] = patch.size;
            offer["url"] = patch.url.toStdString();
            patches.push_back(std::move(offer));
        }
        json["patches"] = std::move(patches);
    }
    return json;
}

// All three keys are required, and only these are looked up, so any other key in the offer is
// ignored.
PatchOffer decodePatchOffer(const Json &json, const QString &where)
{
    requireObject(json, where);
    PatchOffer patch;
    patch.from = requiredString(json, "from", where);
    patch.size = integer(required(json, "size", where), "size", where);
    patch.url = requiredString(json, "url", where);
    return patch;
}

// The "file entry" fallback is used only in the object check; the key messages use where as given.
// sha256 is optional, but when present it must be a string, and a null value is rejected.
FileEntry decodeFileEntry(const Json &json, const QString &where)
{
    requireObject(json, where.isEmpty() ? QStringLiteral("file entry") : where);
    FileEntry entry;
    entry.name = requiredString(json, "name", where);

    entry.fileSize = integer(required(json, "fileSize", where), "fileSize", where);

    entry.path = requiredString(json, "path", where);
    entry.url = requiredString(json, "url", where);

    const auto sha = json.find("sha256");
    if (sha != json.end()) {
        if (!sha->is_string())
            throw DecodeError(QStringLiteral("Manifest: \"%1\" must be a string, found %2")
                                  .arg(keyPath(where, "sha256"), typeName(*sha)));
        entry.sha256 = QString::fromStdString(sha->get<std::string>());
    }
    // The find only tests presence; requiredArray then rejects a null or non-array value with its
    // own message.
    if (const auto patches = json.find("patches"); patches != json.end()) {
        const Json &list = requiredArray(json, "patches", where);
        for (std::size_t i = 0; i < list.size(); ++i)
            entry.patches.append(
                decodePatchOffer(list[i], keyPath(where, "patches") + u'[' + QString::number(i) + u']'));
    }
    return entry;
}

// runCommands is never read here, so after decoding it is always empty.
OsFiles decodeOsFiles(const Json &json, const QString &where)
{
    requireObject(json, where.isEmpty() ? QStringLiteral("OS entry") : where);
    OsFiles files;
    files.os = requiredString(json, "os", where);
    const Json &list = requiredArray(json, "fileList", where);
    files.fileList.reserve(qsizetype(list.size()));
    for (std::size_t i = 0; i < list.size(); ++i)
        files.fileList.append(decodeFileEntry(list[i], keyPath(where, "fileList") + u'[' + QString::number(i) + u']'));
    return files;
}

// With SerialKey::Ignored, a serial of any type passes and root.serial stays empty; other unknown
// top-level keys are always ignored.
RootContext decodeRoot(const Json &json, SerialKey serialKey)
{
    requireObject(json, QStringLiteral("the top-level value"));
    RootContext root;
    if (const auto serial = json.find("serial"); serialKey == SerialKey::Read && serial != json.end())
        root.serial = integer(*serial, "serial", QString());
    const Json &list = requiredArray(json, "osFileList", QString());
    root.osFileList.reserve(qsizetype(list.size()));
    for (std::size_t i = 0; i < list.size(); ++i)
        root.osFileList.append(decodeOsFiles(list[i], QStringLiteral("osFileList[%1]").arg(i)));
    return root;
}

} // namespace

// Two stages: a JSON syntax error from nlohmann becomes "FormatException: ...", and a structural
// error thrown as DecodeError is returned with its "Manifest: ..." text.
std::expected<RootContext, QString> parseManifest(const QByteArray &utf8Text, SerialKey serial)
{
    Json json;
    try {
        json = Json::parse(utf8Text.cbegin(), utf8Text.cend());
    } catch (const Json::exception &e) {
        return std::unexpected(QStringLiteral("FormatException: %1").arg(QString::fromUtf8(e.what())));
    }
    try {
        return decodeRoot(json, serial);
    } catch (const DecodeError &e) {
        return std::unexpected(e.description);
    }
}

// serial comes first when set, and runCommands is always written, even when empty. The replace
// handler substitutes U+FFFD for invalid UTF-8 instead of throwing, and dump() adds no trailing
// newline.
QByteArray writeManifest(const RootContext &root)
{
    Json osList = Json::array();
    for (const OsFiles &os : root.osFileList) {
        Json files = Json::array();
        for (const FileEntry &entry : os.fileList)
            files.push_back(fileEntryJson(entry));
        Json commands = Json::array();
        for (const QString &command : os.runCommands)
            commands.push_back(command.toStdString());
        Json osJson = Json::object();
        osJson["os"] = os.os.toStdString();
        osJson["fileList"] = std::move(files);
        osJson["runCommands"] = std::move(commands);
        osList.push_back(std::move(osJson));
    }
    Json document = Json::object();
    if (root.serial)
        document["serial"] = *root.serial;
    document["osFileList"] = std::move(osList);
    const std::string text = document.dump(2, ' ', false, Json::error_handler_t::replace);
    return QByteArray(text.data(), qsizetype(text.size()));
}

} // namespace korvane
