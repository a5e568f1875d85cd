// SPDX-License-Identifier: MIT
#include "engine/release/response_text.h"

#include <algorithm>
#include <optional>

#include <QStringDecoder>
#include <QStringList>

#include "engine/base/run_failure.h"

namespace korvane {

namespace {

// The three charsets decodeResponseText applies; a charset name matching none of them is read as
// Latin-1.
enum class Charset {
    Utf8,
    Latin1,
    Ascii
};

// Matches after trimming and lowercasing, so " UTF-8 " gives Utf8; a name missing from all three
// lists gives nullopt, which the caller turns into Latin-1.
std::optional<Charset> knownCharset(QString name)
{
    name = name.trimmed().toLower();
    static const QStringList utf8{QStringLiteral("utf-8"), QStringLiteral("utf8"), QStringLiteral("csutf8")};
    static const QStringList latin1{
        QStringLiteral("iso-8859-1"), QStringLiteral("iso_8859-1"), QStringLiteral("iso_8859-1:1987"),
        QStringLiteral("iso-ir-100"), QStringLiteral("latin1"),     QStringLiteral("l1"),
        QStringLiteral("ibm819"),     QStringLiteral("cp819"),      QStringLiteral("csisolatin1")};
    static const QStringList ascii{QStringLiteral("us-ascii"),       QStringLiteral("ascii"),
                                   QStringLiteral("iso-ir-6"),       QStringLiteral("ansi_x3.4-1968"),
                                   QStringLiteral("ansi_x3.4-1986"), QStringLiteral("iso_646.irv:1991"),
                                   QStringLiteral("iso646-us"),      QStringLiteral("us"),
                                   QStringLiteral("ibm367"),         QStringLiteral("cp367"),
                                   QStringLiteral("csascii")};
    if (utf8.contains(name))
        return Charset::Utf8;
    if (latin1.contains(name))
        return Charset::Latin1;
    if (ascii.contains(name))
        return Charset::Ascii;
    return std::nullopt;
}

} // namespace

expected<QString, QString> decodeResponseText(const QByteArray &body, const QString &contentType)
{
    // The first part is the media type; for "application/json; charset=\"UTF-8\"" the media type
    // is "application/json" and the charset name is UTF-8 once its quotes are stripped.
    const QStringList parts = contentType.split(u';');
    const QString mediaType = parts.value(0).trimmed().toLower();
    std::optional<QString> charsetName;
    // When several charset parameters appear, the last one wins.
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QString parameter = parts.at(i).trimmed();
        if (parameter.startsWith(QStringLiteral("charset="), Qt::CaseInsensitive)) {
            QString value = parameter.mid(8).trimmed();
            if (value.size() >= 2 && value.startsWith(u'"') && value.endsWith(u'"'))
                value = value.mid(1, value.size() - 2);
            charsetName = value;
        }
    }

    // A named charset always decides, even an unknown one: "application/json; charset=koi8-r" is
    // read as Latin-1, not UTF-8.
    Charset charset = Charset::Latin1;
    if (charsetName)
        charset = knownCharset(*charsetName).value_or(Charset::Latin1);
    else if (mediaType == u"application/json")
        charset = Charset::Utf8;

    switch (charset) {
    case Charset::Utf8: {
        // The whole body is decoded in one call; any invalid sequence sets hasError and fails the
        // body instead of keeping replacement characters.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString text = decoder.decode(body);
        if (decoder.hasError())
            return unexpected(QStringLiteral("FormatException: Invalid UTF-8 byte in the response"));
        return text;
    }
    case Charset::Ascii:
        // The first byte above 0x7f fails with its value and offset: byte 0xe9 at offset 4 gives
        // "Invalid value in input: 233 (at offset 4)".
        for (qsizetype i = 0; i < body.size(); ++i) {
            if (static_cast<unsigned char>(body.at(i)) > 0x7f)
                return unexpected(QStringLiteral("FormatException: Invalid value in input: %1 (at offset %2)")
                                      .arg(static_cast<unsigned char>(body.at(i)))
                                      .arg(i));
        }
        // Every byte is below 0x80 here, so Latin-1 conversion gives the ASCII text.
        return QString::fromLatin1(body);
    case Charset::Latin1:
        break;
    }
    return QString::fromLatin1(body);
}

QByteArray decodeResponseUtf8(const QByteArray &body, const QString &contentType)
{
    // ASCII reads the same in every charset a server may name: a manifest of 15 MiB is parsed from
    // the body itself, not from a decoded copy twice its size and the copy's re-encoding.
    if (std::all_of(body.cbegin(), body.cend(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return body;
    // Only a body holding a byte of 0x80 or more gets here.
    const expected<QString, QString> text = decodeResponseText(body, contentType);
    if (!text)
        throw RunFailure(text.error());
    // Latin-1 bytes from 0x80 to 0xff each become two UTF-8 bytes.
    return text->toUtf8();
}

} // namespace korvane
