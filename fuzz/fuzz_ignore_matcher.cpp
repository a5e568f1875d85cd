// SPDX-License-Identifier: MIT
// The generator's ignore matcher. Input (UTF-8): one pattern per line, the last line is the path.
// Checks the glob against a plain backtracking matcher, and the list against its own rules: a list
// matches when one of its patterns does, "\" in a path is "/", normalising twice changes nothing,
// a literal matches itself and a one-segment glob matches a name it spells out.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <QString>
#include <QStringList>
#include <QStringView>

#include "fuzz_check.h"
#include "generator/ignore_matcher.h"

using namespace korvane;

namespace {

/// "*" is any run of units other than "/", "?" one unit other than "/", anything else itself.
class ReferenceGlob
{
public:
    ReferenceGlob(QStringView glob, QStringView text)
        : m_glob(glob), m_text(text), m_memo(std::size_t((glob.size() + 1) * (text.size() + 1)), Unknown)
    {}

    bool matches() { return from(0, 0); }

private:
    enum : char {
        Unknown,
        No,
        Yes
    };

    bool from(qsizetype g, qsizetype t)
    {
        char &memo = m_memo[std::size_t(g * (m_text.size() + 1) + t)];
        if (memo != Unknown)
            return memo == Yes;
        bool result = false;
        if (g == m_glob.size()) {
            result = t == m_text.size();
        } else if (m_glob[g] == u'*') {
            result = from(g + 1, t) || (t < m_text.size() && m_text[t] != u'/' && from(g, t + 1));
        } else if (t < m_text.size()) {
            const bool unit = m_glob[g] == u'?' ? m_text[t] != u'/' : m_text[t] == m_glob[g];
            result = unit && from(g + 1, t + 1);
        }
        memo = result ? Yes : No;
        return result;
    }

    QStringView m_glob;
    QStringView m_text;
    std::vector<char> m_memo;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Globs cost length times length by design; real patterns and paths are far shorter than this.
    if (size > 1024)
        return 0;
    const QString input = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    QStringList patterns = input.split(u'\n');
    const QString path = patterns.takeLast();

    const IgnoreMatcher matcher(patterns);
    const bool matched = matcher.matches(path);

    bool anyAlone = false;
    for (const QString &pattern : patterns) {
        const QString normal = IgnoreMatcher::normalise(pattern);
        KORVANE_FUZZ_CHECK(IgnoreMatcher::normalise(normal) == normal);
        anyAlone = anyAlone || IgnoreMatcher({pattern}).matches(path);

        KORVANE_FUZZ_CHECK(IgnoreMatcher::globMatch(normal, path) == ReferenceGlob(normal, path).matches());
        if (normal.isEmpty())
            continue;
        if (!IgnoreMatcher::isGlob(normal)) {
            KORVANE_FUZZ_CHECK(IgnoreMatcher({pattern}).matches(normal));
        } else if (!normal.contains(u'/')) {
            QString spelled = normal;
            spelled.remove(u'*').replace(u'?', u'x');
            KORVANE_FUZZ_CHECK(IgnoreMatcher({pattern}).matches(QStringLiteral("dir/") + spelled));
        }
    }
    KORVANE_FUZZ_CHECK(matched == anyAlone);

    QString slashed = path;
    slashed.replace(u'\\', u'/');
    KORVANE_FUZZ_CHECK(matcher.matches(slashed) == matched);
    return 0;
}
