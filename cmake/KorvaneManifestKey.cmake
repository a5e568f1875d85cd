# SPDX-License-Identifier: MIT
# Reads the Ed25519 public keys that vouch for files.json and turns them into a C string literal body.
# Of each file only the one public-key block is kept, so a file that also holds a private key can never end up in
# the program; anything that is not exactly one Ed25519 public key stops the configure step.

function(korvane_read_manifest_public_key path out_var)
  if(path STREQUAL "")
    set(${out_var} "" PARENT_SCOPE)
    return()
  endif()
  set(hint "make one with: openssl genpkey -algorithm ed25519 -out signing-key.pem && openssl pkey -in signing-key.pem -pubout -out manifest-key.pub.pem")
  if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
    message(FATAL_ERROR "KORVANE_MANIFEST_PUBLIC_KEY: '${path}' does not exist or is not a file.\n${hint}")
  endif()
  file(SIZE "${path}" size)
  if(size GREATER 65536)
    message(FATAL_ERROR "KORVANE_MANIFEST_PUBLIC_KEY: '${path}' is ${size} bytes, far too large for an Ed25519 public key.")
  endif()
  file(READ "${path}" text)
  if(text MATCHES "PRIVATE KEY")
    message(FATAL_ERROR "KORVANE_MANIFEST_PUBLIC_KEY: '${path}' holds a private key. Build with the public key only "
                        "(openssl pkey -in signing-key.pem -pubout -out manifest-key.pub.pem) and keep the private key off build machines.")
  endif()
  string(REGEX MATCHALL "-----BEGIN PUBLIC KEY-----[^-]*-----END PUBLIC KEY-----" blocks "${text}")
  list(LENGTH blocks count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "KORVANE_MANIFEST_PUBLIC_KEY: '${path}' must hold exactly one PEM public key "
                        "(-----BEGIN PUBLIC KEY-----), found ${count}.\n${hint}")
  endif()
  string(REGEX REPLACE "-----(BEGIN|END) PUBLIC KEY-----" "" body "${blocks}")
  string(REGEX REPLACE "[ \t\r\n]" "" body "${body}")
  # Every Ed25519 SubjectPublicKeyInfo is 44 bytes: a fixed 12-byte prefix (OID 1.3.101.112) and
  # the 32-byte key. In base64 that is "MCowBQYDK2VwAyEA", 43 more characters and one "=".
  string(LENGTH "${body}" length)
  if(NOT length EQUAL 60 OR NOT body MATCHES "^MCowBQYDK2VwAyEA[A-Za-z0-9+/]+=$")
    message(FATAL_ERROR "KORVANE_MANIFEST_PUBLIC_KEY: '${path}' is not an Ed25519 public key.\n${hint}")
  endif()
  set(${out_var} "-----BEGIN PUBLIC KEY-----\\n${body}\\n-----END PUBLIC KEY-----\\n" PARENT_SCOPE)
endfunction()

# The built-in root: every key of `paths` (a list; ';' separates files) read as above, one PEM
# block after another (the files, made absolute, in <out_var>_FILES), and a threshold between 1 and
# the number of keys. The same key twice would
# let one signature count for two.
function(korvane_read_manifest_root paths threshold out_var)
  if(NOT threshold MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "KORVANE_MANIFEST_THRESHOLD: '${threshold}' is not a whole number of 1 or more.")
  endif()
  set(pems "")
  set(seen "")
  set(files "")
  set(count 0)
  foreach(path IN LISTS paths)
    if(path STREQUAL "")
      continue()
    endif()
    # A relative path means what it meant on the command line, as a FILEPATH setting would.
    if(NOT IS_ABSOLUTE "${path}")
      set(base "$ENV{PWD}")
      if(base STREQUAL "")
        set(base "${CMAKE_BINARY_DIR}")
      endif()
      get_filename_component(path "${path}" ABSOLUTE BASE_DIR "${base}")
    endif()
    list(APPEND files "${path}")
    korvane_read_manifest_public_key("${path}" pem)
    list(FIND seen "${pem}" earlier)
    if(NOT earlier EQUAL -1)
      message(FATAL_ERROR "KORVANE_MANIFEST_PUBLIC_KEY: '${path}' holds the same key as an earlier file; every key must be another.")
    endif()
    list(APPEND seen "${pem}")
    string(APPEND pems "${pem}")
    math(EXPR count "${count} + 1")
  endforeach()
  if(count GREATER 0 AND threshold GREATER count)
    message(FATAL_ERROR "KORVANE_MANIFEST_THRESHOLD: ${threshold} signatures can never be met by ${count} key(s).")
  endif()
  set(${out_var} "${pems}" PARENT_SCOPE)
  set(${out_var}_FILES "${files}" PARENT_SCOPE)
endfunction()

# The application id goes into a C string and into every signed manifest.
function(korvane_check_app_id id)
  if(NOT id MATCHES "^[A-Za-z0-9._-]+$")
    message(FATAL_ERROR "KORVANE_APP_ID: '${id}' must be letters, digits, '.', '_' or '-' (like com.velmorant.updater).")
  endif()
endfunction()
