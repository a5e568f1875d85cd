// SPDX-License-Identifier: MIT
#include "generator/generator_help.h"

#include "engine/release/manifest_signature.h"
#include "generator/generator_args.h"

namespace korvane {
namespace {

// This reads the same table the parser uses, so help detection and parsing agree on which options
// consume the next element.
bool takesValue(const QString &argument)
{
    for (const GeneratorValueOption &option : generatorValueOptions()) {
        if (argument == option.name)
            return true;
    }
    return false;
}

// Walks the list as the option parser does, so a value is never mistaken for a switch.
bool standsAlone(const QStringList &arguments, const QStringList &names)
{
    // A value is skipped just as the parser skips it. For ["--output", "--help"], "--help" is the
    // output path, and this returns false, so no help is shown.
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        if (takesValue(arguments.at(i)))
            ++i;
        else if (names.contains(arguments.at(i)))
            return true;
    }
    return false;
}

// The defaults come from a freshly built GeneratorArgs. --os is special because osLabel starts
// empty, so its shown default comes from defaultOsLabel. Names not listed return an empty string,
// and no default line is printed for them.
QString defaultOf(QLatin1StringView name)
{
    const GeneratorArgs defaults;
    if (name == QLatin1StringView("--os"))
        return GeneratorArgs::defaultOsLabel();
    if (name == QLatin1StringView("--base-url"))
        return defaults.baseUrl;
    if (name == QLatin1StringView("--output"))
        return defaults.outputPath;
    if (name == QLatin1StringView("--layout"))
        return defaults.layout;
    if (name == QLatin1StringView("--app"))
        return builtInAppId();
    return QString();
}

} // namespace

QString generatorHelpText()
{
    QString text = QStringLiteral("Usage: korvane-updater --generate [OPTION]...\n"
                                  "Scan the current folder and write the update manifest that the updater reads.\n"
                                  "\n");
    // Each head is padded to 19 characters and followed by a space, so descriptions start at
    // column 20. For example, "  --sign-key PATH" (17 characters) gets two spaces of padding.
    // leftJustified does not truncate, so a longer head would push its description further right.
    constexpr qsizetype kColumn = 20;
    for (const GeneratorValueOption &option : generatorValueOptions()) {
        const QString head = QStringLiteral("  ") + option.name + u' ' + option.value;
        text += head.leftJustified(kColumn - 1) + u' ' + option.meaning + u'\n';
        // The default line is indented by kColumn spaces, so it sits under the description above
        // it.
        if (const QString value = defaultOf(option.name); !value.isEmpty())
            text += QString(kColumn, u' ') + QStringLiteral("(default: ") + value + QStringLiteral(")\n");
    }
    text += QStringLiteral(
        "  -h, --help        show this help and exit\n"
        "      --version     show the version and exit\n"
        "\n"
        "An option and its value are two arguments (\"--os linux\", not \"--os=linux\"); a value is\n"
        "taken as typed, even when it begins with '-'. Other arguments are passed over, each\n"
        "with a warning on standard error.\n"
        "Patches (--previous) are zstd frames with the old file as reference: level 19 for files\n"
        "up to 32 MB, level 6 above; files under 64 KB and patches not smaller than half their\n"
        "file are left out. Upload patches/ beside the release.\n"
        "Signing (--sign-key, once per key) writes \"serial\", \"expires\" (with --expires) and \"app\"\n"
        "at the top and OUTPUT.sig with one base64 Ed25519 signature per line. The updater accepts\n"
        "the manifest when at least its threshold of root keys signed it (other lines are ignored),\n"
        "\"app\" is its own, the serial is not below the newest it took and the manifest has not\n"
        "expired. Before the expiry, sign the unchanged release again (a new serial, same files).\n"
        "Keys rotate without a new build: publish root/N.json (the next version, its keys and\n"
        "threshold) beside files.json with root/N.json.sig signed by a threshold of the keys before\n"
        "and of the new keys; the updater then starts its serial floor again. With openssl:\n"
        "  a key for \"keys\":  openssl pkey -pubin -in KEY.pub.pem -outform DER | tail -c 32 | base64\n"
        "  a signature line:  openssl pkeyutl -sign -rawin -inkey KEY.pem -in FILE | base64 -w0; echo\n"
        "Exit status: 0 when the manifest was written, 1 after an error (printed on standard error;\n"
        "the previous manifest is left in place).\n");
    return text;
}

bool generatorHelpRequested(const QStringList &arguments)
{
    // Only -h or --help standing as its own argument counts, never the value of an option.
    return standsAlone(arguments, {QStringLiteral("--help"), QStringLiteral("-h")});
}

bool generatorVersionRequested(const QStringList &arguments)
{
    return standsAlone(arguments, {QStringLiteral("--version")});
}

} // namespace korvane
