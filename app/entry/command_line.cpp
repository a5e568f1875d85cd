// SPDX-License-Identifier: MIT
#include "entry/command_line.h"

#include <algorithm>
#include <array>

#include "entry/entry.h"
#include "generator/generator_help.h"
#include "publish/publish_args.h"

namespace korvane {
namespace {

QString updaterHelpText()
{
    // The exit statuses described here match what runMain and runWindow return, such as 128 + N
    // after signal N.
    return QStringLiteral(
        "Usage: korvane-updater [OPTION]\n"
        "       korvane-updater --generate [OPTION]...\n"
        "       korvane-updater --publish DIR --to s3://BUCKET/PREFIX --endpoint URL [OPTION]...\n"
        "Bring the Korvane e-signature application up to date and start it.\n"
        "\n"
        "Without options the updater window opens: it fetches the update manifest over HTTPS (only when it\n"
        "changed since the last start), checks the files of the per-user work directory\n"
        "(com.velmorant.updater in the user's data folder) by size and SHA-256, downloads what is missing\n"
        "or different, starts the application and exits.\n"
        "\n"
        "  -g, --generate     write the update manifest of the current folder\n"
        "                     (korvane-updater --generate --help lists its options)\n"
        "      --publish DIR  upload a generated release to S3-compatible storage\n"
        "                     (korvane-updater --publish --help lists its options)\n"
        "  -h, --help         show this help and exit\n"
        "      --version      show the version and exit\n"
        "\n"
        "Qt's own options (-platform, -style, -display, ...) are passed on to Qt; any other argument\n"
        "is passed over and the updater starts.\n"
        "\n"
        "Exit status: 0 after a successful update and whenever the window is closed, 1 when the error\n"
        "message's button ends the program, 128 + N when signal N (TERM, INT, HUP) ends it.\n");
}

QString versionText()
{
    // KORVANE_VERSION is joined to the literal at compile time, so it must expand to a string
    // literal.
    return QStringLiteral("korvane-updater " KORVANE_VERSION "\n");
}

// Qt's own command-line options, which QApplication takes out of the list itself; Qt also accepts
// them with two dashes.
constexpr std::array<const char *, 16> kQtOptionsWithValue{
    "platform", "platformpluginpath", "platformtheme", "plugin",  "qwindowgeometry", "geometry", "qwindowtitle",
    "title",    "qwindowicon",        "icon",          "session", "display",         "name",     "visual",
    "style",    "stylesheet"};
// Flags stand alone: only the flag itself is dropped.
constexpr std::array<const char *, 6> kQtFlags{"reverse", "widgetcount", "sync", "nograb", "dograb", "testability"};
// Options whose value follows "=" in the same argument, matched by prefix: "-style=fusion" is
// dropped whole.
constexpr std::array<const char *, 3> kQtJoinedOptions{"style=", "stylesheet=", "qmljsdebugger="};

/// The option's name without its one or two leading dashes; empty for anything else.
QString qtOptionName(const QString &argument)
{
    // Two dashes are tested first, so "--style" gives "style" rather than "-style".
    if (argument.startsWith(QStringLiteral("--")))
        return argument.mid(2);
    if (argument.startsWith(u'-'))
        return argument.mid(1);
    // An empty name matches no list entry, so plain arguments are kept.
    return QString();
}

template<std::size_t N> bool listed(const std::array<const char *, N> &names, const QString &name)
{
    // Exact, case-sensitive match against each listed name.
    return std::any_of(names.begin(), names.end(), [&name](const char *n) { return name == QLatin1StringView(n); });
}

template<std::size_t N> bool startsWithListed(const std::array<const char *, N> &prefixes, const QString &name)
{
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&name](const char *p) { return name.startsWith(QLatin1StringView(p)); });
}

/// The arguments Qt does not take out of the list itself.
QStringList nonQtArguments(const QStringList &arguments)
{
    QStringList rest;
    // An index loop rather than range-for, because an option with a value skips the argument after
    // it.
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        const QString qtName = qtOptionName(argument);
        if (listed(kQtOptionsWithValue, qtName)) {
            // The option's value goes with it: "-platform offscreen --help" leaves only "--help";
            // an option at the very end simply ends the loop.
            ++i;
            continue;
        }
        if (listed(kQtFlags, qtName) || startsWithListed(kQtJoinedOptions, qtName))
            continue;
#ifdef Q_OS_MACOS
        if (argument.startsWith(QStringLiteral("-psn_"))) // process serial number from older Finders
            continue;
#endif
        rest.append(argument);
    }
    return rest;
}

} // namespace

std::optional<CommandLineAnswer> answerCommandLine(const QStringList &arguments)
{
    // Publish mode is tested before generator mode, so it wins when both hold, and "-h" or
    // "--help" anywhere in the list asks for its help.
    if (isPublishMode(arguments)) {
        if (arguments.contains(QStringLiteral("--help")) || arguments.contains(QStringLiteral("-h")))
            return CommandLineAnswer{0, publishHelpText(), QString()};
        // Publish mode gets no version answer here; returning nothing lets the mode run.
        return std::nullopt;
    }
    if (isGeneratorMode(arguments)) {
        if (generatorHelpRequested(arguments))
            return CommandLineAnswer{0, generatorHelpText(), QString()};
        if (generatorVersionRequested(arguments))
            return CommandLineAnswer{0, versionText(), QString()};
        return std::nullopt;
    }
    // Only what Qt would not take counts: in "-style --help" the "--help" is the style's value, so
    // the updater starts.
    for (const QString &argument : nonQtArguments(arguments)) {
        // The first match decides: "--version --help" prints the version.
        if (argument == u"--help" || argument == u"-h")
            return CommandLineAnswer{0, updaterHelpText(), QString()};
        if (argument == u"--version")
            return CommandLineAnswer{0, versionText(), QString()};
    }
    return std::nullopt;
}

QString unknownArgumentsWarning(const QStringList &arguments)
{
    // The console modes read their own arguments, so nothing is reported as passed over.
    if (isGeneratorMode(arguments) || isPublishMode(arguments))
        return QString();
    QString warning;
    // Every argument left after Qt's own gets one line; runMain prints this only when no help or
    // version answer was given.
    for (const QString &argument : nonQtArguments(arguments))
        warning += QStringLiteral("korvane-updater: unrecognised argument '%1' passed over\n").arg(argument);
    return warning;
}

} // namespace korvane
