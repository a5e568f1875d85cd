// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <span>

#include <QLatin1StringView>
#include <QString>
#include <QStringList>

namespace korvane {

/// The generator's options; nothing is validated, every list yields a record.
struct GeneratorArgs
{
    QStringList ignorePatterns;
    QString outputPath = QStringLiteral("files.json");
    QString baseUrl = defaultBaseUrl();
    QStringList commands;
    std::optional<QString> osLabel;
    QString layout = defaultLayout(); // as typed; checked by the run
    QStringList previousReleases; // earlier releases to make patches from, in the order given

    // Signing: files.json.sig, a line per key, is written beside the output.
    QStringList signKeyPaths; // Ed25519 private keys (PEM)
    std::optional<QString> serial; // as typed; checked by the run, which defaults it to the Unix time when signing
    std::optional<QString> expiresDays; // as typed; checked by the run
    std::optional<QString> appId; // the signed "app"; signing defaults it to the build's application id

    QStringList passedOver; // arguments the walk did not recognise (the mode switch aside), in order
    std::optional<QString> optionWithoutValue; // an option given last, with no value after it

    static QString defaultBaseUrl() { return QStringLiteral("https://download.velmorant.com/app"); }
    static QString defaultOsLabel() { return QStringLiteral("macos"); }
    /// Addresses are BASE/relative/path.
    static QString defaultLayout() { return QStringLiteral("by-path"); }
    /// Addresses are BASE/objects/<sha256>.
    static QString digestLayout() { return QStringLiteral("by-digest"); }

    /// Walks the full argument list once; unknown elements (the mode switch too) are passed over.
    static GeneratorArgs parse(const QStringList &arguments);

    /// One line per argument the walk passed over, for standard error; empty when there is none.
    QString warnings() const;
};

/// An option that takes a value: how the help shows it, and where the parser puts the value.
struct GeneratorValueOption
{
    QLatin1StringView name;
    QLatin1StringView value; // the placeholder the help shows
    QLatin1StringView meaning;
    void (*apply)(GeneratorArgs &args, const QString &value);
};

/// Every option that takes a value, in the order the help lists them.
std::span<const GeneratorValueOption> generatorValueOptions();

} // namespace korvane
