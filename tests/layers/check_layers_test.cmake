# Runs the layer check (cmake/check_layers.cmake) on tree/, a few headers whose wrong includes
# are known: the check must fail and name exactly those of expected.txt, each with its line
# and the rule it breaks, and pass over the allowed ones beside them (an include of a lower
# layer, a system header, an indented directive). A check that lets a wrong arrow through
# would leave the build guarding nothing.
#
#   cmake -DQORA_SOURCE_DIR=<root> -P tests/layers/check_layers_test.cmake

cmake_minimum_required(VERSION 3.25)

set(case_dir ${QORA_SOURCE_DIR}/tests/layers)
execute_process(
  COMMAND ${CMAKE_COMMAND} -DQORA_SOURCE_DIR=${case_dir}/tree -P ${QORA_SOURCE_DIR}/cmake/check_layers.cmake
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(result EQUAL 0)
  message(FATAL_ERROR "the layer check passed a tree with wrong includes:\n${output}")
endif()

string(REPLACE "${case_dir}/tree/" "" output "${output}")
string(REGEX MATCHALL "[^\n]+:[0-9]+: [^\n]+" found "${output}")
file(STRINGS ${case_dir}/expected.txt expected)
if(NOT found STREQUAL expected)
  string(REPLACE ";" "\n" found_lines "${found}")
  string(REPLACE ";" "\n" expected_lines "${expected}")
  message(FATAL_ERROR "the layer check named\n${found_lines}\ninstead of\n${expected_lines}\n(its whole output:\n${output})")
endif()
