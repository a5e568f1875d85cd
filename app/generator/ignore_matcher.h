// SPDX-License-Identifier: MIT
#pragma once

#include <vector>

#include <QString>
#include <QStringList>
#include <QStringView>

namespace korvane {

/// Decides which scanned files stay out of the manifest. Globs know "*" and "?" (neither crosses
/// "/"), a leading "**/" tests single segments, and literals match whole segments or path prefixes.
class IgnoreMatcher final
{
public:
    explicit IgnoreMatcher(const QStringList &patterns);

    static QString normalise(const QString &pattern);
    bool matches(const QString &relativePath) const;

    /// The glob must cover the whole text; compared by UTF-16 code unit, case-sensitive.
    static bool globMatch(QStringView glob, QStringView text);
    static bool isGlob(QStringView pattern);

private:
    enum class Kind {
        SegmentGlob, // "**/glob": any one segment
        PathGlob, // a glob with "/": the whole path
        NameGlob, // a glob without "/": the file name
        Literal, // a whole segment (slashes dropped), the whole path, a folder prefix or the file name
    };
    struct Rule
    {
        Kind kind;
        QString text; // the glob (without "**/") or the literal
        QString bare; // Literal: the text without slashes
    };
    static bool ruleMatches(const Rule &rule, const QString &path, QStringView name,
                            const QList<QStringView> &segments);

    std::vector<Rule> m_rules;
};

} // namespace korvane
