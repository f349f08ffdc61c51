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
set(VELNOR_RELEASE_KEY "unset" CACHE STRING "Release public key (64 hex digits, or unset)")
set(VELNOR_RELEASE_MIRROR "https://mirror.velnor.invalid/downloads/" CACHE STRING "Release mirror prefix")
