// SPDX-License-Identifier: MIT
#pragma once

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
    const QStringList &patterns() const { return m_patterns; }

    /// The glob must cover the whole text; compared by UTF-16 code unit, case-sensitive.
    static bool globMatch(QStringView glob, QStringView text);
    static bool isGlob(QStringView pattern);

private:
    QStringList m_patterns;
};

} // namespace korvane
