# Checks that the folders of the node's pool code include each other in one
# direction only. Run as `cmake -DSRC=<client/node/src> -P check_layers.cmake`.
#
# The folders of src/pool, lowest first: a file may include headers of its
# own folder and of folders before it in this list, never after. The files
# directly in src/pool (the pool run) may include any folder; nothing in a
# folder may include them. Code in src/net knows nothing of the pool.
set(layers
  stream
  models
  quic
  seed
  engine
  host
  head
  updates
  p2p
  link
  node
  dispatch
  session
  roles
  local_api)

if(NOT SRC)
  message(FATAL_ERROR "check_layers: pass -DSRC=<the node's src folder>")
endif()

get_filename_component(SRC "${SRC}" ABSOLUTE)
set(faults "")
file(GLOB_RECURSE files RELATIVE "${SRC}" "${SRC}/pool/*.hpp" "${SRC}/pool/*.cpp"
     "${SRC}/net/*.hpp" "${SRC}/net/*.cpp")
foreach(file IN LISTS files)
  set(in_folder "")
  if(file MATCHES "^pool/([a-z_0-9]+)/")
    set(in_folder "${CMAKE_MATCH_1}")
  endif()
  if(file MATCHES "^net/")
    set(own "net")
    set(own_rank -1)
  elseif(in_folder)
    set(own "${in_folder}")
    list(FIND layers "${own}" own_rank)
    if(own_rank EQUAL -1)
      list(APPEND faults "${file}: the folder pool/${own} has no place in the layers")
      continue()
    endif()
  else()
    set(own "pool")  # the pool run: above every folder
    list(LENGTH layers own_rank)
  endif()
  file(STRINGS "${SRC}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"pool/")
  foreach(line IN LISTS includes)
    string(REGEX MATCH "\"(pool/[^\"]+)\"" _ "${line}")
    set(target "${CMAKE_MATCH_1}")
    if(target MATCHES "^pool/([a-z_0-9]+)/")
      set(to "${CMAKE_MATCH_1}")
      list(FIND layers "${to}" to_rank)
    else()
      set(to "pool")
      list(LENGTH layers to_rank)
    endif()
    if(own STREQUAL "net")
      list(APPEND faults "${file} includes ${target}: net/ knows nothing of the pool")
    elseif(NOT to STREQUAL own AND (to_rank EQUAL -1 OR to_rank GREATER own_rank))
      list(APPEND faults "${file} includes ${target}: ${own} lies below ${to}")
    endif()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "Folders of the pool code include each other against their layers "
                      "(cmake/check_layers.cmake):\n  ${text}")
endif()
