# One CTest entry per GoogleTest suite, one process each, instead of one per
# test case: a sanitizer test program takes about half a second to start, and
# most cases run in a fraction of that.
#
#   grouped_gtest_tests(TARGET PREFIX NAME
#     [DISCOVERY_TIMEOUT SECONDS]
#     [PER_CASE SUITE...]
#     [BATCHES N [SOLO SUITE...]]
#     [PROPERTIES NAME VALUE...])
#
# After each build the program lists its tests (through the target's
# CROSSCOMPILING_EMULATOR, as every entry runs) and a CTest include file adds
# NAME.Suite, running --gtest_filter=Suite.*. Suites named in PER_CASE keep one
# entry per case, NAME.Suite.Case: the long ones, which would otherwise be one
# long serial entry. With BATCHES N the other suites share N entries instead,
# NAME.batchK, each running a set of whole suites balanced by their number of
# cases: a sanitizer test program's start costs more than most suites, and two
# cores gain nothing from more entries than that; suites named in SOLO keep an
# entry of their own (those that need a process with one thread: a suite
# before them may leave worker threads behind). PROPERTIES go to every entry;
# a value that is a list is passed as it is, unescaped.
#
# An entry is skipped when every case in it skipped (gtest then passes none and
# fails none), so one skipped case never hides the others' passes or failures.

if(CMAKE_SCRIPT_MODE_FILE)
  # Runs after the build: lists the program's tests and writes the entries.
  cmake_minimum_required(VERSION 3.25)
  execute_process(
    COMMAND ${EMULATOR} ${EXECUTABLE} --gtest_list_tests
    WORKING_DIRECTORY "${WORKING_DIRECTORY}"
    TIMEOUT ${DISCOVERY_TIMEOUT}
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE listing_errors
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${EXECUTABLE} --gtest_list_tests failed (${status}):\n${listing}${listing_errors}")
  endif()

  # A parameter's or type's description follows "  # "; only names are kept.
  string(REGEX REPLACE "  # [^\n]*" "" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")

  set(command)
  foreach(arg IN LISTS EMULATOR ITEMS ${EXECUTABLE})
    string(APPEND command " [==[${arg}]==]")
  endforeach()

  set(script "")
  set(names)
  set(suite "")
  set(suites)
  set(cases 0)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.$")
      set(suite "${CMAKE_MATCH_1}")
      list(APPEND suites "${suite}")
      set(suite_cases_${suite} 0)
      if(NOT suite IN_LIST PER_CASE AND (NOT BATCHES OR suite IN_LIST SOLO))
        list(APPEND names "${PREFIX}.${suite}")
        string(APPEND script "add_test([==[${PREFIX}.${suite}]==]${command} [==[--gtest_filter=${suite}.*]==])\n")
      endif()
    elseif(line MATCHES "^  ([A-Za-z_][A-Za-z0-9_/]*)$")
      if(suite STREQUAL "")
        message(FATAL_ERROR "${EXECUTABLE}: a test case before any suite: ${line}")
      endif()
      math(EXPR cases "${cases} + 1")
      math(EXPR suite_cases_${suite} "${suite_cases_${suite}} + 1")
      if(suite IN_LIST PER_CASE)
        set(name "${PREFIX}.${suite}.${CMAKE_MATCH_1}")
        list(APPEND names "${name}")
        string(APPEND script "add_test([==[${name}]==]${command} [==[--gtest_filter=${suite}.${CMAKE_MATCH_1}]==])\n")
      endif()
    elseif(line MATCHES "^ ")
      # Never drop a case silently: a name this cannot read stops the build.
      message(FATAL_ERROR "${EXECUTABLE}: cannot read the test listing's line: ${line}")
    endif()
  endforeach()
  foreach(suite IN LISTS PER_CASE SOLO)
    if(NOT suite IN_LIST suites)
      message(FATAL_ERROR "${EXECUTABLE} has no suite ${suite} (named in PER_CASE or SOLO)")
    endif()
  endforeach()
  if(BATCHES)
    # The largest suites first, each into the batch with the fewest cases so
    # far (the first such batch on a tie): the same listing gives the same
    # batches.
    set(ranked)
    foreach(suite IN LISTS suites)
      if(NOT suite IN_LIST PER_CASE AND NOT suite IN_LIST SOLO)
        string(LENGTH "${suite_cases_${suite}}" digits)
        string(SUBSTRING "000000${suite_cases_${suite}}" ${digits} 6 key)
        list(APPEND ranked "${key}:${suite}")
      endif()
    endforeach()
    list(SORT ranked COMPARE STRING ORDER DESCENDING)
    foreach(k RANGE 1 ${BATCHES})
      set(batch_cases_${k} 0)
      set(batch_filter_${k} "")
    endforeach()
    foreach(item IN LISTS ranked)
      string(REGEX REPLACE "^[0-9]+:" "" suite "${item}")
      set(best 1)
      foreach(k RANGE 1 ${BATCHES})
        if(batch_cases_${k} LESS batch_cases_${best})
          set(best ${k})
        endif()
      endforeach()
      math(EXPR batch_cases_${best} "${batch_cases_${best}} + ${suite_cases_${suite}}")
      if(batch_filter_${best} STREQUAL "")
        set(batch_filter_${best} "${suite}.*")
      else()
        string(APPEND batch_filter_${best} ":${suite}.*")
      endif()
    endforeach()
    foreach(k RANGE 1 ${BATCHES})
      if(NOT batch_filter_${k} STREQUAL "")
        list(APPEND names "${PREFIX}.batch${k}")
        string(APPEND script "add_test([==[${PREFIX}.batch${k}]==]${command} [==[--gtest_filter=${batch_filter_${k}}]==])\n")
      endif()
    endforeach()
  endif()
  string(APPEND script "set(${PREFIX}_gtest_entries [==[${names}]==])\n")
  file(WRITE "${TESTS_FILE}" "${script}")
  list(LENGTH names entries)
  message(STATUS "${PREFIX}: ${cases} test cases in ${entries} CTest entries")
  return()
endif()

set(_grouped_gtest_module "${CMAKE_CURRENT_LIST_FILE}")

function(grouped_gtest_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PREFIX;DISCOVERY_TIMEOUT;BATCHES" "PER_CASE;SOLO;PROPERTIES")
  if(NOT arg_PREFIX)
    message(FATAL_ERROR "grouped_gtest_tests(${target}): PREFIX is required")
  endif()
  if(NOT arg_DISCOVERY_TIMEOUT)
    set(arg_DISCOVERY_TIMEOUT 5)
  endif()
  get_property(emulator TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR)
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}_grouped")

  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS "${base}_tests.cmake"
    COMMAND "${CMAKE_COMMAND}"
            -D "EXECUTABLE=$<TARGET_FILE:${target}>"
            -D "EMULATOR=${emulator}"
            -D "PREFIX=${arg_PREFIX}"
            -D "PER_CASE=${arg_PER_CASE}"
            -D "BATCHES=${arg_BATCHES}"
            -D "SOLO=${arg_SOLO}"
            -D "WORKING_DIRECTORY=${CMAKE_CURRENT_BINARY_DIR}"
            -D "DISCOVERY_TIMEOUT=${arg_DISCOVERY_TIMEOUT}"
            -D "TESTS_FILE=${base}_tests.cmake"
            -P "${_grouped_gtest_module}"
    VERBATIM)

  # The properties are written here, at configure time, each value as one
  # bracket argument, so that a list value (ENVIRONMENT) keeps its parts.
  set(properties "")
  foreach(value IN LISTS arg_PROPERTIES)
    string(APPEND properties " [==[${value}]==]")
  endforeach()
  # gtest's closing lines when every case skipped: none passed, the skipped
  # ones listed, and nothing after them (no failures, no sanitizer report).
  set(all_skipped "\\[  PASSED  \\] 0 tests\\.\n\\[  SKIPPED \\] [0-9]+ tests?, listed below:\n(\\[  SKIPPED \\] [^\n]+\n)+$")
  file(WRITE "${base}_include.cmake"
    "if(EXISTS [==[${base}_tests.cmake]==])\n"
    "  include([==[${base}_tests.cmake]==])\n"
    "  if(${arg_PREFIX}_gtest_entries)\n"
    "    set_tests_properties(\${${arg_PREFIX}_gtest_entries} PROPERTIES\n"
    "      WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==]\n"
    "      SKIP_REGULAR_EXPRESSION [==[${all_skipped}]==]${properties})\n"
    "  endif()\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()
