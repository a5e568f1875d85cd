// SPDX-License-Identifier: MIT
#include "engine/net/transfer_failure_text.h"

#include "engine/base/run_failure.h"
#include "engine/net/transfer_state.h"

namespace korvane {
namespace {

// The codes reported with the HandshakeException prefix rather than HttpException.
bool isTlsFailure(CURLcode code)
{
    switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return true;
    default:
        return false;
    }
}

} // namespace

QString describeFailure(CURLcode code, const char *errorBuffer, const QString &url, TransferState &t)
{
    // A timeout before the head arrived, with a head limit set, counts as the head deadline; any
    // other timeout falls through to NetworkFailed below.
    if (code == CURLE_OPERATION_TIMEDOUT && t.limits.headLimit.count() > 0 && !t.headDone)
        stopWith(t, TransferEnd::TimedOut);
    // Still Completed here means no callback stopped the transfer, so libcurl's code is the only
    // cause: CURLE_UNSUPPORTED_PROTOCOL under httpsOnlyRedirects means a redirect off https was
    // blocked, and every other code is a network failure.
    if (t.stop == TransferEnd::Completed)
        t.stop = code == CURLE_UNSUPPORTED_PROTOCOL && t.limits.httpsOnlyRedirects ? TransferEnd::RedirectRefused
                                                                                   : TransferEnd::NetworkFailed;
    // A text recorded when the transfer was stopped wins over the generic ones below.
    if (!t.stopError.isEmpty())
        return t.stopError;
    switch (t.stop) {
    case TransferEnd::TimedOut:
        return QStringLiteral("timed out");
    case TransferEnd::Cancelled:
        return cancelledText();
    case TransferEnd::SizeMismatch:
        return QStringLiteral("size mismatch");
    case TransferEnd::TooLarge:
        return QStringLiteral("response too large");
    case TransferEnd::RedirectRefused:
        return QStringLiteral("Exception: Güvenli bağlantıdan şifresiz http adresine yönlendirme reddedildi: %1")
            .arg(url);
    case TransferEnd::Completed:
    case TransferEnd::LocalFailed: // always stopped with its text
    case TransferEnd::NetworkFailed:
        break;
    }
    // libcurl's own message when it filled the error buffer, which is more specific; otherwise the
    // generic text for the code.
    const QString detail = QString::fromUtf8(errorBuffer[0] ? errorBuffer : curl_easy_strerror(code));
    if (isTlsFailure(code))
        return QStringLiteral("HandshakeException: %1, uri = %2").arg(detail, url);
    return QStringLiteral("HttpException: %1, uri = %2").arg(detail, url);
}

QString undecodableBodyText(const QString &reason, const QString &url)
{
    return QStringLiteral("HttpException: Error while processing content unencoding: %1, uri = %2").arg(reason, url);
}

QString closedClientText(const QString &url)
{
    return QStringLiteral("HttpException: client is closed, uri = %1").arg(url);
}

QString outOfMemoryText()
{
    return QStringLiteral("Out of memory");
}

} // namespace korvane
