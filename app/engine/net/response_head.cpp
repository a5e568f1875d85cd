// SPDX-License-Identifier: MIT
#include "engine/net/response_head.h"

#include <limits>

namespace korvane {
namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

QByteArrayView trimmed(QByteArrayView text)
{
    while (!text.isEmpty() && isBlank(text.front()))
        text = text.sliced(1);
    while (!text.isEmpty() && isBlank(text.back()))
        text.chop(1);
    return text;
}

bool sameNoCase(QByteArrayView a, const char *b)
{
    const QByteArrayView other(b);
    if (a.size() != other.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != other[i])
            return false;
    }
    return true;
}

/// "HTTP/1.1 200 OK", "HTTP/2 404": the three-digit code after the version, 0 when there is none.
int statusCode(QByteArrayView line)
{
    const qsizetype space = line.indexOf(' ');
    if (space < 0)
        return 0;
    const QByteArrayView rest = trimmed(line.sliced(space + 1));
    if (rest.size() < 3)
        return 0;
    int code = 0;
    for (qsizetype i = 0; i < 3; ++i) {
        if (rest[i] < '0' || rest[i] > '9')
            return 0;
        code = code * 10 + (rest[i] - '0');
    }
    if (rest.size() > 3 && rest[3] != ' ')
        return 0;
    return code;
}

} // namespace

qint64 parseContentLength(QByteArrayView value)
{
    value = trimmed(value);
    if (value.isEmpty())
        return -1;
    qint64 result = 0;
    for (const char c : value) {
        if (c < '0' || c > '9')
            return -1;
        const int digit = c - '0';
        if (result > (std::numeric_limits<qint64>::max() - digit) / 10)
            return -1;
        result = result * 10 + digit;
    }
    return result;
}

bool applyHeadLine(ResponseHead &head, QByteArrayView line)
{
    // Only a line holding nothing but its line end ends a head, as for libcurl: a line of blanks
    // is a malformed field, and taking it for the end would decide on a head not yet complete.
    if (line.isEmpty() || line == "\n" || line == "\r\n" || line == "\r")
        return true;
    const QByteArrayView text = trimmed(line);
    if (text.isEmpty())
        return false;
    if (text.startsWith("HTTP/")) {
        head = ResponseHead();
        head.status = statusCode(text);
        return false;
    }
    const qsizetype colon = text.indexOf(':');
    if (colon <= 0)
        return false;
    const QByteArrayView name = text.first(colon);
    const QByteArrayView value = trimmed(text.sliced(colon + 1));
    if (sameNoCase(name, "location")) {
        head.hasLocation = true;
    } else if (sameNoCase(name, "content-length")) {
        const qint64 length = parseContentLength(value);
        // A repeated field must agree with the first one, or the length is unknown.
        head.contentLength = head.lengthFields == 0 || head.contentLength == length ? length : -1;
        ++head.lengthFields;
    } else if (sameNoCase(name, "etag")) {
        head.etag = value.toByteArray();
    } else if (sameNoCase(name, "last-modified")) {
        head.lastModified = value.toByteArray();
    } else if (sameNoCase(name, "content-range")) {
        head.contentRange = value.toByteArray();
    }
    return false;
}

} // namespace korvane
