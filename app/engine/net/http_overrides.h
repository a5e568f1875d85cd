// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <memory>

namespace korvane {

class HttpClient;
class TlsContext;
class TransferPool;

/// The process-wide HTTP client factory. Installed once at the very start of the program; every
/// HTTP client of the program is made by it.
class MyHttpOverrides final
{
public:
    static void install();
    static MyHttpOverrides *current();

    /// The default TLS context: the platform's roots plus whatever start-up added.
    static std::shared_ptr<TlsContext> defaultContext();

    std::unique_ptr<HttpClient> createHttpClient(std::shared_ptr<const TlsContext> context = nullptr) const;

    /// Overlapping downloads; raising `cancel` stops them all.
    std::unique_ptr<TransferPool> createTransferPool(std::shared_ptr<const std::atomic<bool>> cancel) const;
};

} // namespace korvane
