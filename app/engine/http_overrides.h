// SPDX-License-Identifier: MIT
#pragma once

#include <memory>

namespace korvane {

class HttpClient;
class TlsContext;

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
};

} // namespace korvane
