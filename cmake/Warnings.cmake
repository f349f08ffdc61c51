# Flags shared by every target of the project.
add_compile_options(-Wall -Wextra
  # g++ 12 warns falsely about coroutine frames allocated by Asio.
  -Wno-mismatched-new-delete)
if(VELNOR_WERROR)
  add_compile_options(-Werror)
endif()

if(VELNOR_FUZZ)
  set(VELNOR_TESTS OFF)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(VELNOR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  # Asio keeps small freed blocks (handlers, cancellation slots, coroutine
  # frames) in per-thread caches for reuse, which hides a use after free
  # from AddressSanitizer: give every block back to the allocator.
  add_compile_definitions(BOOST_ASIO_DISABLE_SMALL_BLOCK_RECYCLING)
  add_link_options(-fsanitize=address,undefined)
  # The sanitizers' metadata makes millions of pointers in a program: linked
  # position-independent, the loader relocates each of them at every start,
  # which was most of the start of each `velnor-node` a test runs (2 s of
  # CPU against under 1 s linked at a fixed address).
  add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>")
  # Fifty-odd test programs each carry the node's debug information: kept
  # compressed, a test build takes a third of the disk.
  add_compile_options(-gz)
  add_link_options(-gz)
endif()

# Helper to declare a GoogleTest program with CTest registration.
function(velnor_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} velnor_test_ports GTest::gtest GTest::gtest_main)
  # The nodes a test starts see every disk with room to spare (a test build
  # reads VELNOR_TEST_DISK_FREE_BYTES): what they download must not depend
  # on how full the machine's disk is.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120
               ENVIRONMENT "VELNOR_BIN_DIR=${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
               ENVIRONMENT_MODIFICATION "VELNOR_TEST_DISK_FREE_BYTES=set:10000000000000")
endfunction()

# Declares a libFuzzer target (built only with VELNOR_FUZZ and clang).
function(velnor_fuzz name)
  if(NOT VELNOR_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
