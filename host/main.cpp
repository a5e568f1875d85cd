// SPDX-License-Identifier: MIT
// The host program: hands the platform's two services to the application and runs it.
#include <QDesktopServices>
#include <QStandardPaths>

#include "entry.h"
#include "home_screen.h"
#include "my_app.h"

namespace {

std::optional<QString> applicationSupportDirectory()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        return std::nullopt;
    return base + QStringLiteral("/com.velmorant.updater");
}

void openUrl(const QUrl &url)
{
    QDesktopServices::openUrl(url); // the result is not used
}

} // namespace

int main(int argc, char **argv)
{
    return korvane::runMain(argc, argv, {applicationSupportDirectory, openUrl});
}
