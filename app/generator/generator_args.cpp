// SPDX-License-Identifier: MIT
#include "generator/generator_args.h"

namespace korvane {

GeneratorArgs GeneratorArgs::parse(const QStringList &arguments)
{
    GeneratorArgs args;
    qsizetype i = 0;
    while (i < arguments.size()) {
        const QString &option = arguments.at(i);
        const bool known = option == u"--ignore" || option == u"--output" || option == u"--base-url"
            || option == u"--run" || option == u"--os" || option == u"--sign-key" || option == u"--serial"
            || option == u"--previous";
        if (!known) {
            ++i;
            continue;
        }
        if (i + 1 >= arguments.size())
            break;
        const QString &value = arguments.at(i + 1);
        if (option == u"--ignore") {
            for (const QString &piece : value.split(u',')) {
                const QString trimmed = piece.trimmed();
                if (!trimmed.isEmpty())
                    args.ignorePatterns.append(trimmed);
            }
        } else if (option == u"--output") {
            args.outputPath = value;
        } else if (option == u"--base-url") {
            args.baseUrl = value.endsWith(u'/') ? value.chopped(1) : value;
        } else if (option == u"--run") {
            args.commands.append(value);
        } else if (option == u"--os") {
            args.osLabel = value;
        } else if (option == u"--previous") {
            args.previousReleases.append(value);
        } else if (option == u"--sign-key") {
            args.signKeyPath = value;
        } else {
            args.serial = value;
        }
        i += 2;
    }
    return args;
}

} // namespace korvane
