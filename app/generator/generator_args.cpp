// SPDX-License-Identifier: MIT
#include "generator/generator_args.h"

namespace korvane {

namespace {

constexpr GeneratorValueOption kValueOptions[] = {
    {QLatin1StringView("--os"), QLatin1StringView("LABEL"),
     QLatin1StringView("OS entry the manifest describes (linux, macos, windows)"),
     [](GeneratorArgs &args, const QString &value) { args.osLabel = value; }},
    {QLatin1StringView("--base-url"), QLatin1StringView("URL"),
     QLatin1StringView("download addresses are URL/relative/path (one trailing '/' is dropped)"),
     [](GeneratorArgs &args, const QString &value) { args.baseUrl = value.endsWith(u'/') ? value.chopped(1) : value; }},
    {QLatin1StringView("--ignore"), QLatin1StringView("LIST"),
     QLatin1StringView("comma-separated patterns of files to leave out; may be repeated"),
     [](GeneratorArgs &args, const QString &value) {
         // "--ignore ' a, ,b,'" adds "a" and "b": each piece is trimmed and empty pieces are
         // dropped, so stray spaces and trailing commas add no pattern.
         for (const QString &piece : value.split(u',')) {
             const QString trimmed = piece.trimmed();
             if (!trimmed.isEmpty())
                 args.ignorePatterns.append(trimmed);
         }
     }},
    {QLatin1StringView("--run"), QLatin1StringView("CMD"),
     QLatin1StringView("command written into runCommands; may be repeated"),
     [](GeneratorArgs &args, const QString &value) { args.commands.append(value); }},
    {QLatin1StringView("--output"), QLatin1StringView("PATH"),
     QLatin1StringView("where to write the manifest, relative to the current folder"),
     [](GeneratorArgs &args, const QString &value) { args.outputPath = value; }},
    {QLatin1StringView("--sign-key"), QLatin1StringView("PATH"),
     QLatin1StringView("Ed25519 private key (PEM): sign into OUTPUT.sig, a line per key (may be repeated)"),
     [](GeneratorArgs &args, const QString &value) { args.signKeyPaths.append(value); }},
    {QLatin1StringView("--serial"), QLatin1StringView("N"),
     QLatin1StringView("the manifest's serial; signed manifests default to the Unix time"),
     [](GeneratorArgs &args, const QString &value) { args.serial = value; }},
    {QLatin1StringView("--expires"), QLatin1StringView("DAYS"),
     QLatin1StringView("the manifest expires DAYS days from now (UTC); sign again before then"),
     [](GeneratorArgs &args, const QString &value) { args.expiresDays = value; }},
    {QLatin1StringView("--app"), QLatin1StringView("ID"),
     QLatin1StringView("the application the manifest is for; signing writes the build's id unless given"),
     [](GeneratorArgs &args, const QString &value) { args.appId = value; }},
    {QLatin1StringView("--previous"), QLatin1StringView("DIR"),
     QLatin1StringView("an earlier release as uploaded; patches from it go to patches/ (may be repeated)"),
     [](GeneratorArgs &args, const QString &value) { args.previousReleases.append(value); }},
    {QLatin1StringView("--layout"), QLatin1StringView("NAME"),
     QLatin1StringView("by-path: addresses are URL/relative/path; by-digest: URL/objects/SHA256"),
     [](GeneratorArgs &args, const QString &value) { args.layout = value; }},
};

// This is the same pair that isGeneratorMode accepts, so the switch that chose generator mode is
// never reported as unrecognised.
bool isModeSwitch(const QString &argument)
{
    return argument == u"--generate" || argument == u"-g";
}

const GeneratorValueOption *valueOption(const QString &argument)
{
    // This is an exact, case-sensitive match, so "--os=linux" finds no option and lands in
    // passedOver.
    for (const GeneratorValueOption &option : kValueOptions) {
        if (argument == option.name)
            return &option;
    }
    return nullptr;
}

} // namespace

std::span<const GeneratorValueOption> generatorValueOptions()
{
    return kValueOptions;
}

GeneratorArgs GeneratorArgs::parse(const QStringList &arguments)
{
    GeneratorArgs args;
    qsizetype i = 0;
    // The element after an option is always taken as its value, even when it begins with '-'. For
    // ["--output", "--os", "x"], outputPath becomes "--os" and "x" is passed over.
    while (i < arguments.size()) {
        const GeneratorValueOption *option = valueOption(arguments.at(i));
        if (!option) {
            // The mode switch is skipped wherever it appears. Any other unknown element is kept in
            // order for warnings().
            if (!isModeSwitch(arguments.at(i)))
                args.passedOver.append(arguments.at(i));
            ++i;
            continue;
        }
        // Only the last element can lack a value, so at most one such option is recorded and the
        // walk ends there.
        if (i + 1 >= arguments.size()) {
            args.optionWithoutValue = arguments.at(i);
            break;
        }
        option->apply(args, arguments.at(i + 1));
        i += 2;
    }
    return args;
}

QString GeneratorArgs::warnings() const
{
    // A mistyped option would otherwise pass silently (an unsigned manifest for "--sing-key").
    QString text;
    // Passed-over arguments come first, in the order given, and any option without a value comes
    // last. Both lead to a warning only; neither stops the run.
    for (const QString &argument : passedOver)
        text += QStringLiteral("korvane-updater: unrecognised argument '%1' passed over\n").arg(argument);
    if (optionWithoutValue)
        text += QStringLiteral("korvane-updater: option '%1' has no value; passed over\n").arg(*optionWithoutValue);
    return text;
}

} // namespace korvane
