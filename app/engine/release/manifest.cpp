// SPDX-License-Identifier: MIT
#include "engine/release/manifest.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <vector>

#include <QRegularExpression>
#include <QSet>

#include <nlohmann/json.hpp>

namespace korvane {
namespace {

using Json = nlohmann::ordered_json;

// Unwinds the nested decoders to parseManifest(), which turns it into the returned error.
struct DecodeError
{
    explicit DecodeError(QString text) : description(std::move(text)) {}
    QString description;
};

QString typeName(const Json &value)
{
    if (value.is_number_integer())
        return QStringLiteral("integer");
    if (value.is_number_float())
        return QStringLiteral("number with fraction or exponent");
    return QString::fromUtf8(value.type_name());
}

QString keyPath(const QString &where, const char *key)
{
    const QString name = QString::fromLatin1(key);
    return where.isEmpty() ? name : where + u'.' + name;
}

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
    return QString::fromStdString(value.get_ref<const std::string &>());
}

const Json &requiredArray(const Json &object, const char *key, const QString &where)
{
    const Json &value = required(object, key, where);
    if (!value.is_array())
        throw DecodeError(
            QStringLiteral("Manifest: \"%1\" must be an array, found %2").arg(keyPath(where, key), typeName(value)));
    return value;
}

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

/// Appends value.dump(2) as it reads `indent` spaces in: every line after its first is moved right.
void appendDump(QByteArray &out, const Json &value, int indent)
{
    const std::string text = value.dump(2, ' ', false, Json::error_handler_t::replace);
    std::size_t from = 0;
    for (std::size_t newline = text.find('\n'); newline != std::string::npos; newline = text.find('\n', from)) {
        out.append(text.data() + from, qsizetype(newline + 1 - from));
        out.append(indent, ' ');
        from = newline + 1;
    }
    out.append(text.data() + from, qsizetype(text.size() - from));
}

/// Appends `value` as a JSON string, as dump() writes it. Printable ASCII without a quote or a
/// backslash (nearly every name, path, address and digest) is copied as it is; anything else
/// takes nlohmann's own escaping.
void appendString(QByteArray &out, const QString &value)
{
    const qsizetype start = out.size();
    out.resize(start + value.size() + 2);
    char *to = out.data() + start;
    *to++ = '"';
    for (const QChar c : value) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u >= 0x7f || u == u'"' || u == u'\\') {
            out.truncate(start);
            appendDump(out, Json(value.toStdString()), 0);
            return;
        }
        *to++ = char(u);
    }
    *to = '"';
}

/// Appends one file entry as dump(2) writes it, every line after its first moved right by
/// `indent`: a release of 100,000 files is written without a JSON value for each of them.
void appendFileEntry(QByteArray &out, const FileEntry &entry, int indent)
{
    const QByteArray memberIndent = '\n' + QByteArray(indent + 2, ' ');
    const auto member = [&](const char *key) {
        out += memberIndent;
        out += '"';
        out += key;
        out += "\": ";
    };
    out += '{';
    member("name");
    appendString(out, entry.name);
    out += ',';
    member("fileSize");
    out += QByteArray::number(entry.fileSize);
    out += ',';
    member("path");
    appendString(out, entry.path);
    out += ',';
    member("url");
    appendString(out, entry.url);
    if (entry.sha256) {
        out += ',';
        member("sha256");
        appendString(out, *entry.sha256);
    }
    if (!entry.patches.isEmpty()) {
        Json patches = Json::array();
        for (const PatchOffer &patch : entry.patches) {
            Json offer = Json::object();
            offer["from"] = patch.from.toStdString();
            offer["size"] = patch.size;
            offer["url"] = patch.url.toStdString();
            patches.push_back(std::move(offer));
        }
        out += ',';
        member("patches");
        appendDump(out, patches, indent + 2);
    }
    out += '\n';
    out.append(indent, ' ');
    out += '}';
}

PatchOffer decodePatchOffer(const Json &json, const QString &where)
{
    requireObject(json, where);
    PatchOffer patch;
    patch.from = requiredString(json, "from", where);
    patch.size = integer(required(json, "size", where), "size", where);
    patch.url = requiredString(json, "url", where);
    return patch;
}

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
        entry.sha256 = QString::fromStdString(sha->get_ref<const std::string &>());
    }
    if (const auto patches = json.find("patches"); patches != json.end()) {
        const Json &list = requiredArray(json, "patches", where);
        for (std::size_t i = 0; i < list.size(); ++i)
            entry.patches.append(
                decodePatchOffer(list[i], keyPath(where, "patches") + u'[' + QString::number(i) + u']'));
    }
    return entry;
}

/// Builds the document like nlohmann's own DOM parser, except that every object of
/// osFileList[*].fileList is decoded into a FileEntry the moment it closes and leaves only a
/// marker (a discarded value) behind: a release of 100,000 files never holds its whole DOM. An
/// entry that does not decode stays as it is, so the walk over the document meets it where the
/// whole-document decoding met it and reports it with its position.
class ManifestReader
{
public:
    using string_t = Json::string_t;

    Json document;
    // Decoded entries of osFileList[k].fileList at k, in order; the array holds their markers.
    QList<QList<FileEntry>> entries;

    bool null() { return store(Json(nullptr)); }
    bool boolean(bool value) { return store(Json(value)); }
    bool number_integer(Json::number_integer_t value)
    {
        if (m_quick.active && m_quick.pending == QuickEntry::FileSize) {
            m_quick.fileSize = value;
            m_quick.fileSizeUnsigned = false;
            m_quick.pending = -1;
            return true;
        }
        return store(Json(value));
    }
    bool number_unsigned(Json::number_unsigned_t value)
    {
        if (m_quick.active && m_quick.pending == QuickEntry::FileSize
            && value <= Json::number_unsigned_t(std::numeric_limits<qint64>::max())) {
            m_quick.fileSize = qint64(value);
            m_quick.fileSizeUnsigned = true;
            m_quick.pending = -1;
            return true;
        }
        return store(Json(value));
    }
    bool number_float(Json::number_float_t value, const string_t & /*text*/) { return store(Json(value)); }
    bool string(string_t &value)
    {
        if (m_quick.active && m_quick.pending >= 0 && m_quick.pending != QuickEntry::FileSize) {
            m_quick.text[std::size_t(m_quick.pending)] = std::move(value);
            m_quick.pending = -1;
            return true;
        }
        return store(Json(std::move(value)));
    }
    bool binary(Json::binary_t &value) { return store(Json(Json::binary_t(std::move(value)))); }

    bool start_object(std::size_t /*elements*/)
    {
        const bool fileEntry = !m_quick.active && enclosingFileList().has_value();
        if (m_quick.active)
            materialize();
        m_open.push_back(place(Json(Json::value_t::object)));
        if (fileEntry) {
            m_quick = QuickEntry();
            m_quick.active = true;
        }
        return true;
    }

    bool key(string_t &name)
    {
        if (m_quick.active) {
            const auto known = std::find(std::cbegin(kQuickKeys), std::cend(kQuickKeys), name);
            const int field = int(known - std::cbegin(kQuickKeys));
            if (known != std::cend(kQuickKeys) && !(m_quick.seen & (1U << field))) {
                m_quick.seen |= 1U << field;
                m_quick.order[std::size_t(m_quick.count++)] = field;
                m_quick.pending = field;
                return true;
            }
            materialize();
        }
        m_member = &m_open.back()->get_ref<Json::object_t &>()[name];
        return true;
    }

    bool end_object()
    {
        Json *closed = m_open.back();
        if (m_quick.active && !quickEntryComplete())
            materialize(); // decoded below, so a missing key is reported as the whole decoding would
        m_open.pop_back();
        if (const std::optional<qsizetype> os = enclosingFileList()) {
            try {
                FileEntry entry = m_quick.active ? quickEntry() : decodeFileEntry(*closed, QString());
                if (!m_paths.contains(entry.path))
                    m_paths.insert(entry.path);
                entry.path = *m_paths.constFind(entry.path); // one copy of each folder's name
                entries[*os].append(std::move(entry));
                *closed = Json(Json::value_t::discarded);
            } catch (const DecodeError &) {
                // Kept whole: the walk reports it in document order.
            }
        }
        m_quick.active = false;
        return true;
    }

    bool start_array(std::size_t /*elements*/)
    {
        if (m_quick.active)
            materialize();
        Json *opened = place(Json(Json::value_t::array));
        m_open.push_back(opened);
        // A list replaced by a later key of the same name starts over.
        if (isOsFileList())
            entries.clear();
        if (const std::optional<qsizetype> os = enclosingFileList()) {
            entries.resize(std::max(entries.size(), *os + 1));
            entries[*os].clear();
        }
        return true;
    }

    bool end_array()
    {
        m_open.pop_back();
        return true;
    }

    template<class Exception>
    bool parse_error(std::size_t /*position*/, const std::string & /*token*/, const Exception &error)
    {
        throw error;
    }

private:
    /// A file entry read member by member without a JSON value of its own, as long as it holds only
    /// the keys of an entry, once each, with strings and an integer size: a release of 100,000
    /// files spends most of its reading there. Anything else turns it into the value the DOM parser
    /// would have built so far (materialize()), and it is read and decoded as any other value.
    struct QuickEntry
    {
        enum Field {
            Name,
            FileSize,
            Path,
            Url,
            Sha256,
            kFields
        };
        bool active = false;
        int pending = -1; // the field whose value comes next
        unsigned seen = 0;
        std::array<int, kFields> order{}; // the fields in the order they came
        int count = 0;
        std::array<std::string, kFields> text; // the string fields
        qint64 fileSize = 0;
        bool fileSizeUnsigned = false;
    };
    static constexpr std::array<std::string_view, QuickEntry::kFields> kQuickKeys{"name", "fileSize", "path", "url",
                                                                                  "sha256"};

    bool quickEntryComplete() const
    {
        const unsigned required = (1U << QuickEntry::Name) | (1U << QuickEntry::FileSize) | (1U << QuickEntry::Path)
            | (1U << QuickEntry::Url);
        return m_quick.pending < 0 && (m_quick.seen & required) == required;
    }

    /// What decodeFileEntry() gives for the value the quick entry stands for.
    FileEntry quickEntry() const
    {
        FileEntry entry;
        entry.name = QString::fromStdString(m_quick.text[QuickEntry::Name]);
        entry.fileSize = m_quick.fileSize;
        entry.path = QString::fromStdString(m_quick.text[QuickEntry::Path]);
        entry.url = QString::fromStdString(m_quick.text[QuickEntry::Url]);
        if (m_quick.seen & (1U << QuickEntry::Sha256))
            entry.sha256 = QString::fromStdString(m_quick.text[QuickEntry::Sha256]);
        return entry;
    }

    /// Fills the open entry's object with the members read so far, in their order; the member
    /// whose value has not come yet is where the next value goes.
    void materialize()
    {
        Json::object_t &object = m_open.back()->get_ref<Json::object_t &>();
        for (int i = 0; i < m_quick.count; ++i) {
            const int field = m_quick.order[std::size_t(i)];
            Json &member = object[std::string(kQuickKeys[std::size_t(field)])];
            if (field == m_quick.pending)
                m_member = &member;
            else if (field != QuickEntry::FileSize)
                member = Json(std::move(m_quick.text[std::size_t(field)]));
            else if (m_quick.fileSizeUnsigned)
                member = Json(Json::number_unsigned_t(m_quick.fileSize));
            else
                member = Json(Json::number_integer_t(m_quick.fileSize));
        }
        m_quick.active = false;
    }

    /// Puts a value where the parser is: the document, the next array element or the last key's member.
    Json *place(Json &&value)
    {
        if (m_open.empty()) {
            document = std::move(value);
            return &document;
        }
        Json &parent = *m_open.back();
        if (parent.is_array()) {
            Json::array_t &array = parent.get_ref<Json::array_t &>();
            array.push_back(std::move(value));
            return &array.back();
        }
        *m_member = std::move(value);
        return m_member;
    }

    bool store(Json &&value)
    {
        if (m_quick.active)
            materialize(); // a value the quick entry does not take
        place(std::move(value));
        return true;
    }

    /// Whether the innermost open container is the document's osFileList. Containers stay in place
    /// while they are open, so they are told apart by address.
    bool isOsFileList() const
    {
        if (m_open.size() != 2 || !m_open[0]->is_object() || !m_open[1]->is_array())
            return false;
        const auto list = m_open[0]->find("osFileList");
        return list != m_open[0]->end() && &*list == m_open[1];
    }

    /// k when the innermost open container is osFileList[k].fileList.
    std::optional<qsizetype> enclosingFileList() const
    {
        if (m_open.size() != 4 || !m_open[2]->is_object() || !m_open[3]->is_array())
            return std::nullopt;
        if (!m_open[0]->is_object() || !m_open[1]->is_array())
            return std::nullopt;
        const auto osList = m_open[0]->find("osFileList");
        if (osList == m_open[0]->end() || &*osList != m_open[1])
            return std::nullopt;
        const auto list = m_open[2]->find("fileList");
        if (list == m_open[2]->end() || &*list != m_open[3])
            return std::nullopt;
        // The OS entry being read is the last element of osFileList.
        return qsizetype(m_open[1]->size()) - 1;
    }

    std::vector<Json *> m_open; // containers being read, outermost first
    Json *m_member = nullptr;
    QuickEntry m_quick;
    QSet<QString> m_paths;
};

OsFiles decodeOsFiles(const Json &json, qsizetype index, ManifestReader &reader)
{
    const QString where = QStringLiteral("osFileList[%1]").arg(index);
    requireObject(json, where);
    OsFiles files;
    files.os = requiredString(json, "os", where);
    const Json &list = requiredArray(json, "fileList", where);
    // Every element is a marker of a decoded entry, or fails here as the whole decoding would.
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!list[i].is_discarded())
            decodeFileEntry(list[i], keyPath(where, "fileList") + u'[' + QString::number(i) + u']');
    }
    if (index < reader.entries.size())
        files.fileList = std::move(reader.entries[index]);
    return files;
}

QDateTime manifestTime(const Json &value, const char *key)
{
    static const QRegularExpression shape(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"));
    const QString text = value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
    QDateTime time;
    if (shape.match(text).hasMatch())
        time = QDateTime::fromString(text, Qt::ISODate);
    // The round trip refuses dates Qt would roll over, such as February 30.
    if (!time.isValid() || manifestTimeText(time) != text)
        throw DecodeError(QStringLiteral("Manifest: \"%1\" must be a UTC time written YYYY-MM-DDTHH:MM:SSZ, found %2")
                              .arg(QString::fromLatin1(key),
                                   QString::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace))));
    return time;
}

RootContext decodeRoot(const Json &json, SerialKey serialKey, ManifestReader &reader)
{
    requireObject(json, QStringLiteral("the top-level value"));
    RootContext root;
    if (serialKey == SerialKey::Read) {
        if (const auto serial = json.find("serial"); serial != json.end())
            root.serial = integer(*serial, "serial", QString());
        if (const auto expires = json.find("expires"); expires != json.end())
            root.expires = manifestTime(*expires, "expires");
        if (json.contains("app"))
            root.app = requiredString(json, "app", QString());
    }
    const Json &list = requiredArray(json, "osFileList", QString());
    root.osFileList.reserve(qsizetype(list.size()));
    for (std::size_t i = 0; i < list.size(); ++i)
        root.osFileList.append(decodeOsFiles(list[i], qsizetype(i), reader));
    return root;
}

} // namespace

expected<RootContext, QString> parseManifest(const QByteArray &utf8Text, SerialKey serial)
{
    ManifestReader reader;
    try {
        Json::sax_parse(utf8Text.cbegin(), utf8Text.cend(), &reader);
    } catch (const Json::exception &e) {
        return unexpected(QStringLiteral("FormatException: %1").arg(QString::fromUtf8(e.what())));
    }
    try {
        return decodeRoot(reader.document, serial, reader);
    } catch (const DecodeError &e) {
        return unexpected(e.description);
    }
}

QString manifestTimeText(const QDateTime &time)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss'Z'"));
}

void writeManifest(const RootContext &root, const ByteSink &sink)
{
    // Written entry by entry in the layout dump(2) gives the whole document, and handed on in
    // pieces: a release of 100,000 files is never held as a second, JSON-shaped copy.
    PieceWriter writer(sink);
    QByteArray &out = writer.buffer();
    out += "{\n";
    if (root.serial)
        out += "  \"serial\": " + QByteArray::number(*root.serial) + ",\n";
    if (root.expires)
        out += "  \"expires\": \"" + manifestTimeText(*root.expires).toLatin1() + "\",\n";
    if (root.app) {
        out += "  \"app\": ";
        appendDump(out, Json(root.app->toStdString()), 0);
        out += ",\n";
    }
    out += "  \"osFileList\": [";
    for (qsizetype o = 0; o < root.osFileList.size(); ++o) {
        const OsFiles &os = root.osFileList.at(o);
        out += o == 0 ? "\n    {\n" : ",\n    {\n";
        out += "      \"os\": ";
        appendDump(out, Json(os.os.toStdString()), 0);
        out += ",\n      \"fileList\": [";
        for (qsizetype i = 0; i < os.fileList.size(); ++i) {
            out += i == 0 ? "\n        " : ",\n        ";
            appendFileEntry(out, os.fileList.at(i), 8);
            writer.partDone();
        }
        out += os.fileList.isEmpty() ? "]" : "\n      ]";
        Json commands = Json::array();
        for (const QString &command : os.runCommands)
            commands.push_back(command.toStdString());
        out += ",\n      \"runCommands\": ";
        appendDump(out, commands, 6);
        out += "\n    }";
        writer.partDone();
    }
    out += root.osFileList.isEmpty() ? "]" : "\n  ]";
    out += "\n}";
    writer.flush();
}

QByteArray writeManifest(const RootContext &root)
{
    qsizetype estimate = 64;
    for (const OsFiles &os : root.osFileList) {
        for (const FileEntry &entry : os.fileList)
            estimate += 3 * (entry.name.size() + entry.path.size() + entry.url.size()) / 2 + 200
                + entry.patches.size() * 200;
    }
    return gathered([&root](const ByteSink &sink) { writeManifest(root, sink); }, estimate);
}

} // namespace korvane
