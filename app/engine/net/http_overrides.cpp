// SPDX-License-Identifier: MIT
#include "engine/net/http_overrides.h"

#include <curl/curl.h>

#include "engine/net/http_client.h"
#include "engine/net/tls_context.h"
#include "engine/net/transfer_pool.h"

namespace korvane {
namespace {

MyHttpOverrides *g_overrides = nullptr;

} // namespace

void MyHttpOverrides::install()
{
    // A second install() does nothing, so curl_global_init runs at most once.
    if (g_overrides)
        return;
    // libcurl's global setup must precede any handle, hence install() before any client is made.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // A function-local static, alive until the process exits, so the pointer never dangles.
    static MyHttpOverrides overrides;
    g_overrides = &overrides;
}

MyHttpOverrides *MyHttpOverrides::current()
{
    return g_overrides;
}

std::shared_ptr<TlsContext> MyHttpOverrides::defaultContext()
{
    // Made on the first call; every later caller shares the same context.
    static const auto context = std::make_shared<TlsContext>();
    return context;
}

std::unique_ptr<HttpClient> MyHttpOverrides::createHttpClient(std::shared_ptr<const TlsContext> context) const
{
    // A null context falls back to the shared default.
    return std::make_unique<HttpClient>(context ? std::move(context) : defaultContext());
}

} // namespace korvane

namespace korvane {

std::unique_ptr<TransferPool> MyHttpOverrides::createTransferPool(std::shared_ptr<const std::atomic<bool>> cancel) const
{
    // Pools always use the default TLS context.
    return std::make_unique<TransferPool>(defaultContext(), std::move(cancel));
}

} // namespace korvane
