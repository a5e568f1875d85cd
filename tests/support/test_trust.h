// SPDX-License-Identifier: MIT
// The engine's HTTP factory, trusting the test CA that signs the scripted server's certificate.
#pragma once

#include <QFile>

#include "engine/net/http_overrides.h"
#include "engine/net/tls_context.h"
#include "support/scripted_https_server.h"

namespace korvane::test {

/// Installs the engine's HTTP factory (once) and adds the test CA to its trust store; false when
/// the CA cannot be read or added.
inline bool trustScriptedServer()
{
    MyHttpOverrides::install();
    QFile ca(ScriptedHttpsServer::pkiPath(QStringLiteral("ca.pem")));
    return ca.open(QIODevice::ReadOnly) && MyHttpOverrides::defaultContext()->addTrustedCertificates(ca.readAll());
}

} // namespace korvane::test
