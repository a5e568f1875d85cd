// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <optional>

#include <QString>
#include <QUrl>

namespace korvane {

/// What the host program hands to the application.
struct PlatformServices
{
    /// The per-user application data folder of the updater; nothing when there is none.
    std::function<std::optional<QString>()> applicationSupportDirectory;
    /// Opens an address (or a folder) with the desktop's default handler; the outcome is ignored.
    std::function<void(const QUrl &)> openUrl;
};

} // namespace korvane
