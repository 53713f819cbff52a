# lumora_module(<name> [DEPS <targets...>] [PRIVATE_DEPS <targets...>] [TEST_DEPS <targets...>]
#               [EXCLUDE <files...>] [TEST_LAUNCHER <command...>] [TEST_SHARDS <n>])
#
# One folder, one static library: every .cpp/.c in the folder except *_test.cpp (and the files
# named in EXCLUDE) goes into the library <name>. DEPS are the libraries its headers expose (its
# users get them too); PRIVATE_DEPS the ones only its sources use. Includes are written from the
# repository root ("platform/core/value.h"), which every library adds for itself and its users.
# Every *_test.cpp goes into one test binary <name>_tests, registered with CTest and labelled with
# the library's name; it links the library with all of its dependencies and TEST_DEPS. A
# TEST_LAUNCHER runs the test binary (for tests that need a display, say); TEST_SHARDS spreads a
# long one over n CTest entries (lumora_test_binary's SHARDS).
function(lumora_module name)
  cmake_parse_arguments(M "" "TEST_SHARDS"
                        "DEPS;PRIVATE_DEPS;TEST_DEPS;EXCLUDE;SOURCES;TEST_LAUNCHER" ${ARGN})
  file(GLOB lib_sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER lib_sources EXCLUDE REGEX "_test\\.cpp$")
  foreach(ex IN LISTS M_EXCLUDE)
    list(REMOVE_ITEM lib_sources ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  list(APPEND lib_sources ${M_SOURCES})
  if(lib_sources)
    add_library(${name} STATIC ${lib_sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
    # No name hides another of an enclosing scope or a member (lumora_check_shadowing_everywhere
    # holds the targets made without this function to it too).
    target_compile_options(${name} PRIVATE -Wshadow)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${M_DEPS} ${M_PRIVATE_DEPS})
  endif()

  if(LUMORA_BUILD_TESTS)
    file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    if(test_sources)
      lumora_test_binary(${name}_tests ${name} SOURCES ${test_sources}
                         DEPS ${name} ${M_PRIVATE_DEPS} ${M_TEST_DEPS}
                         LAUNCHER ${M_TEST_LAUNCHER} SHARDS ${M_TEST_SHARDS})
    endif()
  endif()
endfunction()

# lumora_check_shadowing_everywhere(): every target that compiles sources (product, tests, tools,
# benchmarks) is built with -Wshadow; called once every folder is added, it gives the option to
# each compiled target that does not carry it yet.
function(lumora_check_shadowing_everywhere)
  set(folders ${PROJECT_SOURCE_DIR})
  while(folders)
    list(POP_FRONT folders folder)
    get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${subfolders})
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
        continue()
      endif()
      get_target_property(options ${target} COMPILE_OPTIONS)
      if(NOT "-Wshadow" IN_LIST options)
        target_compile_options(${target} PRIVATE -Wshadow)
      endif()
    endforeach()
  endwhile()
endfunction()

# The tests' slowdown factor (platform/testing/patience.h): the build's own factor, from the build
# type and the sanitizer (an unoptimised build runs the code about twice slower, ASan four times,
# TSan six), times LUMORA_TEST_SLOWDOWN as it is set when the build folder is configured
# (scripts/test.sh configures it on every run). The build's factor is defined here only:
# patience.cpp is compiled with it (LUMORA_TEST_BUILD_FACTOR), and CTest's timeouts take the same
# product as the waits of the tests, so a wait that gives up on a slow machine fails its test by
# name before CTest ends the whole binary.
if(LUMORA_SANITIZE STREQUAL "thread")
  set(LUMORA_TEST_BUILD_FACTOR 6)
elseif(LUMORA_SANITIZE STREQUAL "address" OR LUMORA_FUZZ)
  set(LUMORA_TEST_BUILD_FACTOR 4)
elseif(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  set(LUMORA_TEST_BUILD_FACTOR 1)
else()
  set(LUMORA_TEST_BUILD_FACTOR 2)
endif()
# LUMORA_TEST_SLOWDOWN in thousandths (integer arithmetic only here): a decimal number from 1 to
# 1000, as the tests themselves take it; anything else stops the configure.
set(LUMORA_TEST_SLOWDOWN_MILLI 1000)
if(NOT "$ENV{LUMORA_TEST_SLOWDOWN}" STREQUAL "")
  set(_slowdown "$ENV{LUMORA_TEST_SLOWDOWN}")
  if(NOT _slowdown MATCHES "^([0-9]+)(\\.([0-9]*))?$")
    message(FATAL_ERROR "LUMORA_TEST_SLOWDOWN=${_slowdown}: the slowdown factor must be a number "
                        "from 1 to 1000")
  endif()
  set(_whole "${CMAKE_MATCH_1}")
  set(_fraction "${CMAKE_MATCH_3}")
  # The integer, then the first three decimals, each without leading zeros; a further non-zero
  # decimal rounds up.
  string(REGEX REPLACE "^0+([0-9])" "\\1" _whole "${_whole}")
  string(SUBSTRING "${_fraction}000" 0 3 _decimals)
  string(REGEX REPLACE "^0+([0-9])" "\\1" _decimals "${_decimals}")
  string(LENGTH "${_fraction}" _digits)
  set(_rest "")
  if(_digits GREATER 3)
    string(SUBSTRING "${_fraction}" 3 -1 _rest)
  endif()
  if(_whole GREATER 1000)
    message(FATAL_ERROR "LUMORA_TEST_SLOWDOWN=${_slowdown}: the slowdown factor must be a number "
                        "from 1 to 1000")
  endif()
  math(EXPR LUMORA_TEST_SLOWDOWN_MILLI "${_whole} * 1000 + ${_decimals}")
  if(_rest MATCHES "[1-9]")
    math(EXPR LUMORA_TEST_SLOWDOWN_MILLI "${LUMORA_TEST_SLOWDOWN_MILLI} + 1")
  endif()
  if(LUMORA_TEST_SLOWDOWN_MILLI LESS 1000 OR LUMORA_TEST_SLOWDOWN_MILLI GREATER 1000000)
    message(FATAL_ERROR "LUMORA_TEST_SLOWDOWN=${_slowdown}: the slowdown factor must be a number "
                        "from 1 to 1000")
  endif()
endif()

# lumora_test_timeout(<variable> <seconds>)
# Sets <variable> to CTest's timeout for a test that takes up to <seconds> on a quiet machine in a
# Release build: <seconds> times the tests' slowdown factor, in whole seconds.
function(lumora_test_timeout variable seconds)
  math(EXPR scaled
       "(${seconds} * ${LUMORA_TEST_BUILD_FACTOR} * ${LUMORA_TEST_SLOWDOWN_MILLI} + 999) / 1000")
  set(${variable} ${scaled} PARENT_SCOPE)
endfunction()

# lumora_test_binary(<binary> <label> SOURCES <files...> DEPS <targets...> [LAUNCHER <command...>]
#                    [SHARDS <n>])
# With SHARDS, the binary is registered as n CTest entries <binary>_shard_<i>, each running every
# n-th test (the test framework's own sharding), so a parallel ctest spreads a long binary.
function(lumora_test_binary binary label)
  cmake_parse_arguments(T "" "SHARDS" "SOURCES;DEPS;LAUNCHER" ${ARGN})
  add_executable(${binary} ${T_SOURCES})
  # Every test may run under the mock clock (platform/dispatch/testing). The product opens
  # libcrypto and its TLS library on first use; the tests' loopback servers (platform/net/testing)
  # make their certificates with them directly, so test binaries link them.
  target_link_libraries(${binary} PRIVATE ${T_DEPS} platform_dispatch_testing lumora_test_main
                        GTest::gmock OpenSSL::SSL OpenSSL::Crypto)
  # Test files are compiled a few at a time in one unit: the test framework and the templates
  # they share are then parsed and emitted once per group rather than once per file.
  set_target_properties(${binary} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
  # Ten minutes of a quiet machine's Release build for a whole binary (or shard), scaled as the
  # waits inside it are.
  lumora_test_timeout(timeout 600)
  if(NOT T_SHARDS)
    add_test(NAME ${binary} COMMAND ${T_LAUNCHER} $<TARGET_FILE:${binary}>)
    set_tests_properties(${binary} PROPERTIES LABELS ${label} TIMEOUT ${timeout}
                         FIXTURES_REQUIRED media_registry)
    lumora_sanitizer_environment(${binary})
    return()
  endif()
  math(EXPR last "${T_SHARDS} - 1")
  foreach(index RANGE ${last})
    set(test ${binary}_shard_${index})
    add_test(NAME ${test} COMMAND ${T_LAUNCHER} $<TARGET_FILE:${binary}>)
    set_tests_properties(${test} PROPERTIES LABELS ${label} TIMEOUT ${timeout}
      FIXTURES_REQUIRED media_registry
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${index}")
    lumora_sanitizer_environment(${test})
  endforeach()
endfunction()

# Sanitizer builds: the suppressions for the system's own libraries (scripts/sanitizers)
# for a test, and for every host it starts.
function(lumora_sanitizer_environment test)
  if(LUMORA_SANITIZE STREQUAL "thread")
    # GIO's own proxy resolver instead of the system one: the tests' servers are on loopback, and
    # the system resolver's library (not built with the sanitizer) would be reported otherwise.
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
      "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/scripts/sanitizers/tsan.supp"
      "GIO_USE_PROXY_RESOLVER=dummy")
  elseif(LUMORA_SANITIZE STREQUAL "address")
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
      "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/scripts/sanitizers/lsan.supp"
      "UBSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/scripts/sanitizers/ubsan.supp")
  endif()
endfunction()

# The host's modules (platform/core/loadable_module.h) are built into one folder beside the host
# executable, and installed beside it.
include(GNUInstallDirs)
set(LUMORA_MODULE_OUTPUT_DIR ${PROJECT_BINARY_DIR}/runner)

# lumora_shared_support(<target> FILE <output name> OBJECTS <static libraries> LIBRARIES <libs...>)
# A shared library the modules share (one copy of its state for all of them), made of the
# objects of OBJECTS and put beside the modules.
function(lumora_shared_support target)
  cmake_parse_arguments(M "" "FILE" "OBJECTS;LIBRARIES" ${ARGN})
  _lumora_position_independent_objects(objects ${M_OBJECTS})
  add_library(${target} SHARED ${objects})
  target_link_libraries(${target} PRIVATE ${M_LIBRARIES})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${M_FILE} LINKER_LANGUAGE CXX
    LIBRARY_OUTPUT_DIRECTORY ${LUMORA_MODULE_OUTPUT_DIR} INSTALL_RPATH "\$ORIGIN")
  install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# lumora_host_module(<target> FILE <file name without .so> OBJECTS <static libraries>
#                    LIBRARIES <libraries...>)
# A module: a shared library the host opens with dlopen when the backend is first used, made of
# the objects of OBJECTS (built position-independent for it) and linked with its own heavy
# libraries only. What it uses of the platform layer it takes from the host, which exports its
# symbols (lumora_module_host), so there is one copy of every process-wide object.
function(lumora_host_module target)
  cmake_parse_arguments(M "" "FILE" "OBJECTS;LIBRARIES" ${ARGN})
  _lumora_position_independent_objects(objects ${M_OBJECTS})
  add_library(${target} MODULE ${objects})
  target_link_libraries(${target} PRIVATE ${M_LIBRARIES})
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${M_FILE} SUFFIX ".so"
    LINKER_LANGUAGE CXX LIBRARY_OUTPUT_DIRECTORY ${LUMORA_MODULE_OUTPUT_DIR}
    INSTALL_RPATH "\$ORIGIN")
  install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_BINDIR})
  set_property(GLOBAL APPEND PROPERTY LUMORA_HOST_MODULES ${target})
endfunction()

function(_lumora_position_independent_objects out)
  set(objects)
  foreach(lib IN LISTS ARGN)
    set_target_properties(${lib} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    list(APPEND objects $<TARGET_OBJECTS:${lib}>)
  endforeach()
  set(${out} ${objects} PARENT_SCOPE)
endfunction()

# The platform libraries whose symbols the modules use: a host that loads modules carries all of
# their objects (not only those it calls itself) and exports them.
set(LUMORA_MODULE_HOST_LIBRARIES platform_core platform_dispatch platform_log platform_foundation
    platform_webkit platform_media)

# lumora_module_host(<executable>): an executable that loads the modules, built after them.
function(lumora_module_host target)
  set(archives)
  foreach(lib IN LISTS LUMORA_MODULE_HOST_LIBRARIES)
    list(APPEND archives $<TARGET_FILE:${lib}>)
  endforeach()
  list(JOIN archives " " archive_words)
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  target_link_options(${target} PRIVATE
    "SHELL:-Wl,--whole-archive ${archive_words} -Wl,--no-whole-archive")
  target_link_libraries(${target} PRIVATE ${LUMORA_MODULE_HOST_LIBRARIES})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${archives})
  get_property(modules GLOBAL PROPERTY LUMORA_HOST_MODULES)
  if(modules)
    add_dependencies(${target} ${modules})
  endif()
endfunction()
