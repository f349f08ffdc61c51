# Values fixed when the program is built. They reach the code through one
# generated source file (build_settings.cpp) behind base/build_settings.hpp,
# so changing one rebuilds one file.
#
# No real hub, mirror or keys exist for this build: the defaults are
# placeholders. Addresses use the reserved .invalid domain; keys hold the
# text "unset", which every verifier treats as "no key" and refuses.
set(VELNOR_VERSION_TEXT "0.1.38+a9988f8" CACHE STRING "Version text: version, plus sign, short commit")
set(VELNOR_DEFAULT_HUB "https://hub.velnor.invalid" CACHE STRING "Default pool hub address")
set(VELNOR_DEFAULT_RELAY "https://relay.velnor.invalid" CACHE STRING "Default relay server address")
set(VELNOR_HUB_ORDER_KEY "unset" CACHE STRING "Hub order-verification public key (64 hex digits, or unset)")
# The test hub signs its orders with a key whose seed is public
# (client/node/tests/fixtures). A build with the tests and without a hub key
# of its own is set to trust it, so that the tests can drive the real
# program with signed orders; a build without the tests refuses to trust
# it, so no shipped program ever does. Builds for release set
# VELNOR_HUB_ORDER_KEY, or keep "unset", with VELNOR_TESTS=OFF (scripts/run).
file(READ "${PROJECT_SOURCE_DIR}/client/node/tests/fixtures/test_hub_key.hex" _velnor_test_hub_key)
string(STRIP "${_velnor_test_hub_key}" _velnor_test_hub_key)
if(VELNOR_TESTS AND NOT VELNOR_FUZZ AND VELNOR_HUB_ORDER_KEY STREQUAL "unset")
  set_property(CACHE VELNOR_HUB_ORDER_KEY PROPERTY VALUE "${_velnor_test_hub_key}")
  message(STATUS "Test build: trusting the test hub's order key (not for release)")
endif()
if(NOT VELNOR_TESTS AND VELNOR_HUB_ORDER_KEY STREQUAL _velnor_test_hub_key)
  message(FATAL_ERROR
    "VELNOR_HUB_ORDER_KEY is the test hub's key (client/node/tests/fixtures/test_hub_key.hex), "
    "whose seed is public: a build without the tests must not trust it. Set "
    "VELNOR_HUB_ORDER_KEY to the hub's own key, or to \"unset\" for a build that refuses every "
    "order (a build folder configured with VELNOR_TESTS=ON keeps the test key in its cache).")
endif()
set(VELNOR_RELEASE_KEY "unset" CACHE STRING "Release public key (64 hex digits, or unset)")
# The hosted coordinator service: coordinator-mode addresses on this domain
# are reached over https.
set(VELNOR_HOSTED_COORDINATOR_DOMAIN "coordinator.velnor.invalid" CACHE STRING "Domain of the hosted coordinator service")
set(VELNOR_RELEASE_MIRROR "https://mirror.velnor.invalid/downloads/" CACHE STRING "Release mirror prefix")
# The same for the release key: a test build without a release key of its
# own trusts the test release key (client/node/tests/fixtures, its secret is
# public), so that the tests can publish signed releases to the real
# program; a build without the tests refuses it.
file(READ "${PROJECT_SOURCE_DIR}/client/node/tests/fixtures/test_release_key.hex" _velnor_test_release_key)
string(STRIP "${_velnor_test_release_key}" _velnor_test_release_key)
if(VELNOR_TESTS AND NOT VELNOR_FUZZ AND VELNOR_RELEASE_KEY STREQUAL "unset")
  set_property(CACHE VELNOR_RELEASE_KEY PROPERTY VALUE "${_velnor_test_release_key}")
  message(STATUS "Test build: trusting the test release key (not for release)")
endif()
if(NOT VELNOR_TESTS AND VELNOR_RELEASE_KEY STREQUAL _velnor_test_release_key)
  message(FATAL_ERROR
    "VELNOR_RELEASE_KEY is the test release key (client/node/tests/fixtures/test_release_key.hex), "
    "whose secret is public: a build without the tests must not trust it. Set "
    "VELNOR_RELEASE_KEY to the release key, or to \"unset\".")
endif()
# Test builds let the tests move the release mirror to a loopback server and
# shorten the mark-good tick through the environment
# (VELNOR_TEST_RELEASE_MIRROR, VELNOR_TEST_MARK_GOOD_TICK_MS); other builds
# have no such variables.
if(VELNOR_TESTS AND NOT VELNOR_FUZZ)
  set(VELNOR_TEST_HOOKS 1)
else()
  set(VELNOR_TEST_HOOKS 0)
endif()

# Sources and digests of the built-in model catalog's files. Every file has
# three sources: the operator's mirror and its bucket's object-storage address
# (both with the path "/models/<file>"), then an upstream host. The digests
# below are placeholders; a real build sets each to the SHA-256 of the
# published file.
set(VELNOR_MODEL_MIRROR "https://models.velnor.invalid" CACHE STRING "Model mirror: scheme and host")
set(VELNOR_MODEL_STORAGE "https://velnor-models.storage.invalid" CACHE STRING "Model mirror bucket at its object-storage provider")
set(VELNOR_MODEL_HUB "https://model-hub.invalid" CACHE STRING "Upstream public model hub (publishers' repositories)")
set(VELNOR_MODEL_REGISTRY "https://model-registry.invalid" CACHE STRING "Upstream model registry (blobs named by digest)")
set(VELNOR_MODEL_SHA256_FLASH_NEXT_1 "0000000000000000000000000000000000000000000000000000000000000001" CACHE STRING "SHA-256 of qwen3.8-flash-next-ud-iq3_xxs-00001-of-00004.gguf")
set(VELNOR_MODEL_SHA256_FLASH_NEXT_2 "0000000000000000000000000000000000000000000000000000000000000002" CACHE STRING "SHA-256 of qwen3.8-flash-next-ud-iq3_xxs-00002-of-00004.gguf")
set(VELNOR_MODEL_SHA256_FLASH_NEXT_3 "0000000000000000000000000000000000000000000000000000000000000003" CACHE STRING "SHA-256 of qwen3.8-flash-next-ud-iq3_xxs-00003-of-00004.gguf")
set(VELNOR_MODEL_SHA256_FLASH_NEXT_4 "0000000000000000000000000000000000000000000000000000000000000004" CACHE STRING "SHA-256 of qwen3.8-flash-next-ud-iq3_xxs-00004-of-00004.gguf")
set(VELNOR_MODEL_SHA256_Q8 "0000000000000000000000000000000000000000000000000000000000000005" CACHE STRING "SHA-256 of qwen3.6-35b-a3b-q8_0.gguf")
set(VELNOR_MODEL_SHA256_Q6 "0000000000000000000000000000000000000000000000000000000000000006" CACHE STRING "SHA-256 of qwen3.6-35b-a3b-ud-q6_k.gguf")
# The built-in catalog is refused at start when a digest is malformed; refuse
# the build instead.
foreach(_digest FLASH_NEXT_1 FLASH_NEXT_2 FLASH_NEXT_3 FLASH_NEXT_4 Q8 Q6)
  if(NOT VELNOR_MODEL_SHA256_${_digest} MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "VELNOR_MODEL_SHA256_${_digest} must be 64 lower-case hexadecimal digits")
  endif()
  string(LENGTH "${VELNOR_MODEL_SHA256_${_digest}}" _length)
  if(NOT _length EQUAL 64)
    message(FATAL_ERROR "VELNOR_MODEL_SHA256_${_digest} must be 64 lower-case hexadecimal digits")
  endif()
endforeach()

# The tray app's self-updater: the address template of its update
# descriptions ({{target}} and {{arch}} filled in at run time) and the
# minisign public key (standard base64 of the key file) that signs them.
set(VELNOR_TRAY_UPDATE_ENDPOINT "https://downloads.velnor.invalid/downloads/updates/{{target}}-{{arch}}.json" CACHE STRING "Tray app update description address template")
set(VELNOR_TRAY_UPDATE_PUBKEY "unset" CACHE STRING "Tray app update public key (minisign, base64), or unset")
