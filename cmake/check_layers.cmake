# Checks that every project include points down the layer stack, so a wrong arrow fails the
# build even when the header it names is header-only and would compile and link. Every target
# has the project root on its include path, so the compiler alone cannot tell the layers apart.
#
#   core/util   includes only core/util
#   core        includes only core (never http/ or server/)
#   http        includes only http and core/util
#   server      includes server, http and core
#
# An include is project-owned when its path starts with a top-level folder of the project;
# such a path must name its layer from the root ("core/storage/db.h", never "../db.h" or a bare
# "db.h" that resolves beside the file), so no include can reach around these rules.
#
# Run as a script: cmake -DQORA_SOURCE_DIR=<root> -DQORA_STAMP=<file> -P check_layers.cmake
# It prints one line per wrong include (file:line: the include and the rule it breaks), fails
# when there is any, and touches QORA_STAMP when there is none.

cmake_minimum_required(VERSION 3.25)

if(NOT QORA_SOURCE_DIR)
  message(FATAL_ERROR "check_layers.cmake: QORA_SOURCE_DIR is not set")
endif()

# Top-level folders whose headers a project file may include.
set(project_roots core http server support tests bench)

# The layers, each as: the folder its files live in, the folders it may include, the rule.
# The first folder that holds a file decides its layer, so core/util comes before core.
set(layers util core http server)
set(util_files "core/util")
set(util_allowed "core/util")
set(util_rule "core/util includes only core/util")
set(core_files "core")
set(core_allowed "core")
set(core_rule "core includes only core (never http/ or server/)")
set(http_files "http")
set(http_allowed "http|core/util")
set(http_rule "http includes only http and core/util")
set(server_files "server")
set(server_allowed "server|http|core")
set(server_rule "server includes only server, http and core")

function(layer_of rel out)
  foreach(layer IN LISTS layers)
    if(rel MATCHES "^${${layer}_files}/")
      set(${out} ${layer} PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# Sets `out` to the rule the include `path` breaks in a file of `layer`, or to "" when allowed.
function(broken_rule layer path out)
  if(path MATCHES "(^|/)\\.\\.(/|$)" OR NOT path MATCHES "/")
    set(${out} "a project include names its layer from the project root" PARENT_SCOPE)
  elseif(NOT path MATCHES "^(${${layer}_allowed})/")
    set(${out} "${${layer}_rule}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

file(GLOB_RECURSE files RELATIVE ${QORA_SOURCE_DIR}
  ${QORA_SOURCE_DIR}/core/*.h ${QORA_SOURCE_DIR}/core/*.cpp
  ${QORA_SOURCE_DIR}/http/*.h ${QORA_SOURCE_DIR}/http/*.cpp
  ${QORA_SOURCE_DIR}/server/*.h ${QORA_SOURCE_DIR}/server/*.cpp)

set(include_regex "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">]")
set(violations "")
foreach(rel IN LISTS files)
  layer_of("${rel}" layer)
  # Only the include lines are read first; the whole file is read again for line numbers
  # when one of them breaks a rule, which a clean tree never does.
  file(STRINGS ${QORA_SOURCE_DIR}/${rel} include_lines REGEX "${include_regex}")
  set(bad_lines "")
  foreach(line IN LISTS include_lines)
    string(REGEX MATCH "${include_regex}" _ "${line}")
    set(path "${CMAKE_MATCH_1}")
    set(quoted OFF)
    if(line MATCHES "include[ \t]*\"")
      set(quoted ON)
    endif()
    string(REGEX MATCH "^[^/]*" first "${path}")
    # A system header in angle brackets is no concern of the layers; a quoted include always is.
    if(NOT quoted AND NOT first IN_LIST project_roots)
      continue()
    endif()
    broken_rule(${layer} "${path}" rule)
    if(rule)
      list(APPEND bad_lines "${line}")
      set(rule_of_${path} "${rule}")
    endif()
  endforeach()
  if(bad_lines)
    file(READ ${QORA_SOURCE_DIR}/${rel} content)
    foreach(line IN LISTS bad_lines)
      string(FIND "${content}" "${line}" at)
      string(SUBSTRING "${content}" 0 ${at} before)
      string(REGEX MATCHALL "\n" newlines "${before}")
      list(LENGTH newlines number)
      math(EXPR number "${number} + 1")
      string(REGEX MATCH "${include_regex}" _ "${line}")
      string(APPEND violations
        "${QORA_SOURCE_DIR}/${rel}:${number}: ${CMAKE_MATCH_1}: ${rule_of_${CMAKE_MATCH_1}}\n")
    endforeach()
  endif()
endforeach()

if(violations)
  # NOTICE prints the lines as they are (an error message would be re-wrapped).
  message(NOTICE "${violations}")
  message(FATAL_ERROR "includes point the wrong way between layers (the rules open cmake/check_layers.cmake)")
endif()
if(QORA_STAMP)
  file(TOUCH ${QORA_STAMP})
endif()
