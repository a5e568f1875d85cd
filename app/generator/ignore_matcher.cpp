// SPDX-License-Identifier: MIT
#include "ignore_matcher.h"

#include <vector>

namespace korvane {

IgnoreMatcher::IgnoreMatcher(const QStringList &patterns)
{
    m_patterns.reserve(patterns.size());
    for (const QString &pattern : patterns)
        m_patterns.append(normalise(pattern));
}

QString IgnoreMatcher::normalise(const QString &pattern)
{
    QString result = pattern;
    result.replace(u'\\', u'/');
    return result.trimmed();
}

bool IgnoreMatcher::isGlob(QStringView pattern)
{
    return pattern.contains(u'*') || pattern.contains(u'?');
}

bool IgnoreMatcher::globMatch(QStringView glob, QStringView text)
{
    // Anchored match where "*" is [^/]* and "?" is [^/]; every other unit stands for itself.
    // reachable[j]: the glob prefix consumed so far can end at text position j.
    const qsizetype n = text.size();
    std::vector<char> reachable(std::size_t(n) + 1, 0);
    std::vector<char> next(std::size_t(n) + 1, 0);
    reachable[0] = 1;
    for (const QChar g : glob) {
        std::fill(next.begin(), next.end(), 0);
        if (g == u'*') {
            bool run = false;
            for (qsizetype j = 0; j <= n; ++j) {
                run = reachable[std::size_t(j)] || (run && text[j - 1] != u'/');
                next[std::size_t(j)] = run ? 1 : 0;
            }
        } else {
            for (qsizetype j = 0; j < n; ++j) {
                if (!reachable[std::size_t(j)])
                    continue;
                const QChar t = text[j];
                if (g == u'?' ? t != u'/' : t == g)
                    next[std::size_t(j) + 1] = 1;
            }
        }
        reachable.swap(next);
    }
    return reachable[std::size_t(n)] != 0;
}

bool IgnoreMatcher::matches(const QString &relativePath) const
{
    QString path = relativePath;
    path.replace(u'\\', u'/');
    const qsizetype slash = path.lastIndexOf(u'/');
    const QStringView base = slash < 0 ? QStringView(path) : QStringView(path).mid(slash + 1);
    const auto segments = QStringView(path).split(u'/');

    for (const QString &pattern : m_patterns) {
        if (isGlob(pattern)) {
            if (pattern.startsWith(u"**/")) {
                const QStringView rest = QStringView(pattern).mid(3);
                if (globMatch(rest, base))
                    return true;
                for (const QStringView segment : segments) {
                    if (globMatch(rest, segment))
                        return true;
                }
            } else if (globMatch(pattern, pattern.contains(u'/') ? QStringView(path) : base)) {
                return true;
            }
            continue;
        }
        QString bare = pattern;
        bare.remove(u'/');
        for (const QStringView segment : segments) {
            if (segment == bare)
                return true;
        }
        if (path == pattern || path.startsWith(pattern + u'/') || base == pattern)
            return true;
    }
    return false;
}

} // namespace korvane
