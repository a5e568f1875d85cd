// SPDX-License-Identifier: MIT
// Response-head parsing, fed the input split into lines as libcurl hands them over (line end kept).
// A small independent model of the rules says what the head must hold after every line: one
// Content-Length, or several that agree, give the length, anything else gives -1; a status line
// starts a new head, a bare line end ends it; Location, ETag and friends come from the current head only.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QByteArrayView>

#include "engine/net/response_head.h"
#include "fuzz_check.h"

using namespace korvane;

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

QByteArray trimmedBlanks(QByteArrayView text)
{
    qsizetype from = 0;
    qsizetype to = text.size();
    while (from < to && isBlank(text[from]))
        ++from;
    while (to > from && isBlank(text[to - 1]))
        --to;
    return text.sliced(from, to - from).toByteArray();
}

bool isDigits(const QByteArray &text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

void checkContentLength(QByteArrayView value)
{
    const qint64 parsed = parseContentLength(value);
    KORVANE_FUZZ_CHECK(parsed >= -1);
    const QByteArray text = trimmedBlanks(value);
    if (!isDigits(text)) {
        KORVANE_FUZZ_CHECK(parsed == -1);
        return;
    }
    qsizetype first = 0;
    while (first + 1 < text.size() && text[first] == '0')
        ++first;
    const QByteArray significant = text.sliced(first);
    if (significant.size() <= 18) // always fits
        KORVANE_FUZZ_CHECK(parsed >= 0 && QByteArray::number(parsed) == significant);
    else if (significant.size() > 19) // never fits
        KORVANE_FUZZ_CHECK(parsed == -1);
    else
        KORVANE_FUZZ_CHECK(parsed == -1 || QByteArray::number(parsed) == significant);
}

/// What the head must hold, kept from the lines alone.
struct Model
{
    std::vector<qint64> lengths;
    bool hasLocation = false;
    QByteArray etag;
    QByteArray lastModified;
    QByteArray contentRange;

    qint64 expectedLength() const
    {
        if (lengths.empty())
            return -1;
        for (const qint64 length : lengths) {
            if (length != lengths.front())
                return -1;
        }
        return lengths.front();
    }
};

void apply(Model &model, ResponseHead &head, QByteArrayView line)
{
    const QByteArray text = trimmedBlanks(line);
    const bool ended = applyHeadLine(head, line);
    // Only a line of nothing but its line end ends a head; a line of blanks is a field.
    KORVANE_FUZZ_CHECK(ended == (line.isEmpty() || line == "\n" || line == "\r\n" || line == "\r"));
    if (text.startsWith("HTTP/")) {
        model = Model();
        KORVANE_FUZZ_CHECK(head.status >= 0 && head.status <= 999);
        if (head.status != 0)
            KORVANE_FUZZ_CHECK(text.contains(QByteArray::number(head.status).rightJustified(3, '0')));
    } else if (const qsizetype colon = text.indexOf(':'); colon > 0) {
        const QByteArray name = text.first(colon).toLower();
        const QByteArray value = trimmedBlanks(QByteArrayView(text).sliced(colon + 1));
        if (name == "content-length") {
            checkContentLength(value);
            model.lengths.push_back(parseContentLength(value));
        } else if (name == "location") {
            model.hasLocation = true;
        } else if (name == "etag") {
            model.etag = value;
        } else if (name == "last-modified") {
            model.lastModified = value;
        } else if (name == "content-range") {
            model.contentRange = value;
        }
    }

    KORVANE_FUZZ_CHECK(head.contentLength >= -1);
    KORVANE_FUZZ_CHECK(head.contentLength == model.expectedLength());
    KORVANE_FUZZ_CHECK(head.lengthFields == qsizetype(model.lengths.size()));
    KORVANE_FUZZ_CHECK(head.hasLocation == model.hasLocation);
    KORVANE_FUZZ_CHECK(head.etag == model.etag);
    KORVANE_FUZZ_CHECK(head.lastModified == model.lastModified);
    KORVANE_FUZZ_CHECK(head.contentRange == model.contentRange);
    KORVANE_FUZZ_CHECK(!head.isFinal() || head.status >= 200);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArrayView input(reinterpret_cast<const char *>(data), qsizetype(size));
    checkContentLength(input);

    ResponseHead head;
    Model model;
    qsizetype start = 0;
    while (start < input.size()) {
        const qsizetype newline = input.indexOf('\n', start);
        const qsizetype end = newline < 0 ? input.size() : newline + 1;
        apply(model, head, input.sliced(start, end - start));
        start = end;
    }
    return 0;
}
