// SPDX-License-Identifier: MIT
// The host program: hands the platform's two services to the application and runs it.
#include <QDesktopServices>

#include "engine/run/update_run.h"
#include "entry/entry.h"
#include "entry/platform_services.h"

namespace {

std::optional<QString> applicationSupportDirectory()
{
    return korvane::UpdateRunConfig::defaultWorkDir();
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
