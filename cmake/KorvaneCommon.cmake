# SPDX-License-Identifier: MIT
# One interface target carries the language level, warnings and strict Qt defines; every target links it.
add_library(korvane_common_cfg INTERFACE)
# Includes name their layer: "engine/release/manifest.h", "screen/home_screen.h" (the build folder holds the
# generated "engine/build_config.h").
target_include_directories(korvane_common_cfg INTERFACE ${PROJECT_SOURCE_DIR}/app ${PROJECT_BINARY_DIR}/app)
target_compile_features(korvane_common_cfg INTERFACE cxx_std_23)
target_compile_definitions(korvane_common_cfg INTERFACE
  # Tests (target property KORVANE_TEST) may build QStrings from string literals, nothing looser.
  $<IF:$<BOOL:$<TARGET_PROPERTY:KORVANE_TEST>>,QT_RESTRICTED_CAST_FROM_ASCII,QT_NO_CAST_FROM_ASCII>
  QT_NO_CAST_TO_ASCII
  QT_NO_CAST_FROM_BYTEARRAY
  QT_NO_URL_CAST_FROM_STRING
  QT_NO_CONTEXTLESS_CONNECT
  QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
  QT_NO_FOREACH
  QT_DISABLE_DEPRECATED_UP_TO=0x060400
  QT_USE_QSTRINGBUILDER)
target_compile_options(korvane_common_cfg INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual
  -Wimplicit-fallthrough)
if(KORVANE_WARNINGS_AS_ERRORS)
  target_compile_options(korvane_common_cfg INTERFACE -Werror)
endif()
if(KORVANE_SANITIZE)
  target_compile_options(korvane_common_cfg INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  target_link_options(korvane_common_cfg INTERFACE -fsanitize=address,undefined)
endif()
# Hardening as Debian builds its packages: libc calls whose buffer sizes the optimiser knows are
# bounds-checked (needs optimisation, so not in Debug), and relocations are resolved at start and
# then made read-only.
target_compile_definitions(korvane_common_cfg INTERFACE $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
target_link_options(korvane_common_cfg INTERFACE LINKER:-z,relro LINKER:-z,now)

# The certificate assets (assets/trusted-certs) the program bundles and trusts, in the order they are
# added: the resources (app/entry) and the engine's list are both made from this one list.
set(KORVANE_TRUSTED_CERTIFICATES
  lets-encrypt-r3.pem
  SectigoRSADomainValidationSecureServerCA.crt
  SectigoRSAExtendedValidationSecureServerCA.crt
  SectigoRSAOrganizationValidationSecureServerCA.crt)
