// SPDX-License-Identifier: MIT
#include "generator/ignore_matcher.h"

#include <algorithm>
#include <vector>

namespace korvane {

IgnoreMatcher::IgnoreMatcher(const QStringList &patterns)
{
    m_rules.reserve(std::size_t(patterns.size()));
    for (const QString &given : patterns) {
        const QString pattern = normalise(given);
        if (!isGlob(pattern)) {
            QString bare = pattern;
            bare.remove(u'/');
            m_rules.push_back({Kind::Literal, pattern, bare});
        } else if (pattern.startsWith(u"**/")) {
            m_rules.push_back({Kind::SegmentGlob, pattern.mid(3), QString()});
        } else {
            m_rules.push_back({pattern.contains(u'/') ? Kind::PathGlob : Kind::NameGlob, pattern, QString()});
        }
    }
}

QString IgnoreMatcher::normalise(const QString &pattern)
{
    QString result = pattern;
    // Backslashes turn into "/" before trimming, so patterns written with Windows separators
    // compare against the forward-slash paths that matches() builds.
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
    // This is a dynamic-programming pass, one row per glob unit: time is glob length times text
    // length, memory two rows of n + 1 flags.
    std::vector<char> reachable(std::size_t(n) + 1, 0);
    std::vector<char> next(std::size_t(n) + 1, 0);
    reachable[0] = 1;
    for (const QChar g : glob) {
        std::fill(next.begin(), next.end(), 0);
        if (g == u'*') {
            bool run = false;
            for (qsizetype j = 0; j <= n; ++j) {
                // The test against j > 0 short-circuits when reachable[0] is set, so text[-1] is
                // never read. Example: glob "a*" on "ab/c" leaves {1, 2} reachable, because the
                // "/" at 2 stops the run, and 4 is never reached.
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
    // An empty glob leaves only position 0 reachable, so it matches only empty text.
    return reachable[std::size_t(n)] != 0;
}

bool IgnoreMatcher::ruleMatches(const Rule &rule, const QString &path, QStringView name,
                                const QList<QStringView> &segments)
{
    switch (rule.kind) {
    case Kind::SegmentGlob:
        // The file name is the last segment.
        return std::any_of(segments.cbegin(), segments.cend(),
                           [&rule](QStringView segment) { return globMatch(rule.text, segment); });
    case Kind::PathGlob:
        return globMatch(rule.text, path);
    case Kind::NameGlob:
        return globMatch(rule.text, name);
    case Kind::Literal:
        // Example: the literal "build" matches "build/x.dll", "src/build/y.dll" and a file named
        // "build" anywhere.
        return segments.contains(QStringView(rule.bare)) || path == rule.text || path.startsWith(rule.text + u'/')
            || name == rule.text;
    }
    // This is reached only when the kind holds none of the four enumerators.
    return false;
}

bool IgnoreMatcher::matches(const QString &relativePath) const
{
    QString path = relativePath;
    path.replace(u'\\', u'/');
    const qsizetype slash = path.lastIndexOf(u'/');
    // A path without "/" is its own name.
    const QStringView name = slash < 0 ? QStringView(path) : QStringView(path).mid(slash + 1);
    // The segments include the file name as the last one. The views point into `path`, which
    // outlives them within this call.
    const QList<QStringView> segments = QStringView(path).split(u'/');
    return std::any_of(m_rules.cbegin(), m_rules.cend(),
                       [&](const Rule &rule) { return ruleMatches(rule, path, name, segments); });
}

} // namespace korvane
