# Runs protocol_golden over every fixture below this folder and compares its
# standard output with the expected text.
#
#   <kind>/<case>.json (or .toml)   the input, fed on standard input
#   <kind>/<case>.out               the expected output
#
# cmake -DTOOL=<protocol_golden> -DDIR=<this folder> [-DUPDATE=ON] -P run_golden.cmake
# With UPDATE=ON the expected files are rewritten from the tool's output
# (review the diff before keeping it).
if(NOT TOOL OR NOT DIR)
  message(FATAL_ERROR "TOOL and DIR are required")
endif()

file(GLOB kinds LIST_DIRECTORIES true RELATIVE "${DIR}" "${DIR}/*")
set(cases 0)
set(failures 0)
foreach(kind IN LISTS kinds)
  if(NOT IS_DIRECTORY "${DIR}/${kind}")
    continue()
  endif()
  file(GLOB inputs "${DIR}/${kind}/*.json" "${DIR}/${kind}/*.toml")
  foreach(input IN LISTS inputs)
    get_filename_component(stem "${input}" NAME_WLE)
    set(expected_file "${DIR}/${kind}/${stem}.out")
    execute_process(COMMAND "${TOOL}" "${kind}"
      INPUT_FILE "${input}"
      OUTPUT_VARIABLE actual
      ERROR_VARIABLE errors
      RESULT_VARIABLE status)
    math(EXPR cases "${cases} + 1")
    if(NOT status STREQUAL "0" AND NOT status STREQUAL "1")
      message(SEND_ERROR "${kind}/${stem}: the tool ended with ${status}\n${errors}")
      math(EXPR failures "${failures} + 1")
      continue()
    endif()
    if(UPDATE)
      file(WRITE "${expected_file}" "${actual}")
      continue()
    endif()
    if(NOT EXISTS "${expected_file}")
      message(SEND_ERROR "${kind}/${stem}: no ${stem}.out; the tool printed:\n${actual}")
      math(EXPR failures "${failures} + 1")
      continue()
    endif()
    file(READ "${expected_file}" expected)
    if(NOT actual STREQUAL expected)
      message(SEND_ERROR "${kind}/${stem}:\n  expected: ${expected}  actual:   ${actual}")
      math(EXPR failures "${failures} + 1")
    endif()
  endforeach()
endforeach()

if(cases EQUAL 0)
  message(FATAL_ERROR "no golden cases found under ${DIR}")
endif()
message(STATUS "${cases} golden cases, ${failures} failed")
