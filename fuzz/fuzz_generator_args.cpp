// SPDX-License-Identifier: MIT
// The generator's option parser. Input (UTF-8): one argument per line. Every value in the record
// comes from the arguments, a mode switch in front changes nothing, and the record written back as
// options parses to itself.
#include <cstddef>
#include <cstdint>

#include <QString>
#include <QStringList>

#include "fuzz_check.h"
#include "generator/generator_args.h"

using namespace korvane;

namespace {

bool sameRecord(const GeneratorArgs &a, const GeneratorArgs &b)
{
    return a.ignorePatterns == b.ignorePatterns && a.outputPath == b.outputPath && a.baseUrl == b.baseUrl
        && a.commands == b.commands && a.osLabel == b.osLabel;
}

QStringList asOptions(const GeneratorArgs &args)
{
    // The parser drops one final "/" of the base URL, so give it one to drop.
    QStringList options{QStringLiteral("--output"), args.outputPath, QStringLiteral("--base-url"), args.baseUrl + u'/'};
    for (const QString &pattern : args.ignorePatterns)
        options << QStringLiteral("--ignore") << pattern;
    for (const QString &command : args.commands)
        options << QStringLiteral("--run") << command;
    if (args.osLabel)
        options << QStringLiteral("--os") << *args.osLabel;
    return options;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString input = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const QStringList arguments = input.isEmpty() ? QStringList() : input.split(u'\n');
    const GeneratorArgs args = GeneratorArgs::parse(arguments);

    for (const QString &pattern : args.ignorePatterns) {
        KORVANE_FUZZ_CHECK(!pattern.isEmpty() && pattern == pattern.trimmed() && !pattern.contains(u','));
        bool fromArgument = false;
        for (const QString &argument : arguments)
            fromArgument = fromArgument || argument.contains(pattern);
        KORVANE_FUZZ_CHECK(fromArgument);
    }
    KORVANE_FUZZ_CHECK(args.outputPath == QStringLiteral("files.json") || arguments.contains(args.outputPath));
    KORVANE_FUZZ_CHECK(args.baseUrl == GeneratorArgs::defaultBaseUrl() || arguments.contains(args.baseUrl)
                       || arguments.contains(args.baseUrl + u'/'));
    for (const QString &command : args.commands)
        KORVANE_FUZZ_CHECK(arguments.contains(command));
    KORVANE_FUZZ_CHECK(!args.osLabel || arguments.contains(*args.osLabel));
    // What is warned about was given, and never the mode switch.
    for (const QString &argument : args.passedOver)
        KORVANE_FUZZ_CHECK(arguments.contains(argument) && argument != u"--generate" && argument != u"-g");
    KORVANE_FUZZ_CHECK(!args.optionWithoutValue || arguments.endsWith(*args.optionWithoutValue));

    KORVANE_FUZZ_CHECK(sameRecord(GeneratorArgs::parse(QStringList{QStringLiteral("--generate")} + arguments), args));
    KORVANE_FUZZ_CHECK(sameRecord(GeneratorArgs::parse(QStringList{QStringLiteral("-g")} + arguments), args));
    KORVANE_FUZZ_CHECK(sameRecord(GeneratorArgs::parse(asOptions(args)), args));
    return 0;
}
