# tonvexa_add_layer(<target> [DEPS <targets...>])
# One static library per layer: every .cpp file of the calling directory.
# Headers live next to the sources and are included as "<layer>/<file>.hpp"
# relative to src/.
function(tonvexa_add_layer target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(_sources)
    add_library(${target} STATIC ${_sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# tonvexa_add_gtest(<target> SOURCES <files...> DEPS <targets...> [LABELS <labels...>] [EMULATED])
# A GoogleTest binary whose cases are registered with CTest one by one.
# EMULATED runs the binary under umockdev-wrapper so that libusb and hidapi
# see the emulated devices of tests/emulator.
function(tonvexa_add_gtest target)
  cmake_parse_arguments(ARG "EMULATED" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 60)
  endif()
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/tmp)
  # PROPERTIES is read as name/value pairs after gtest_discover_tests has
  # flattened it into one list, so every value must be a single item: a ";"
  # in ENVIRONMENT or LABELS would shift the pairs and drop properties.
  # The sanitizer options come compiled into the programs of a sanitizer
  # build (cmake/sanitizer_defaults.cpp), not from the environment.
  list(LENGTH ARG_LABELS _label_count)
  if(_label_count GREATER 1)
    message(FATAL_ERROR "tonvexa_add_gtest(${target}): one label at most")
  endif()
  set(_props TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "TMPDIR=${CMAKE_BINARY_DIR}/tmp")
  if(ARG_LABELS)
    list(APPEND _props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_EMULATED)
    find_program(UMOCKDEV_WRAPPER umockdev-wrapper REQUIRED)
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR ${UMOCKDEV_WRAPPER})
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST PROPERTIES ${_props})
endfunction()

# tonvexa_add_window_test(<name> MODULE <module> [DIR <dir>] [TIMEOUT s])
# A window test in <dir> (the calling directory's e2e/ folder unless given), run as
# "python3 -m unittest -v <module>" against the real window (WebKitWebDriver
# under Xvfb) through the harness of tests/e2e. Skipped when the driver or
# the X server is missing.
function(tonvexa_add_window_test name)
  cmake_parse_arguments(ARG "" "MODULE;DIR;TIMEOUT" "" ${ARGN})
  find_package(Python3 COMPONENTS Interpreter)
  find_program(TONVEXA_WEBDRIVER WebKitWebDriver)
  find_program(TONVEXA_XVFB Xvfb)
  if(NOT (Python3_Interpreter_FOUND AND TONVEXA_WEBDRIVER AND TONVEXA_XVFB))
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 180)
  endif()
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR}/e2e)
  endif()
  add_test(NAME ${name}
    COMMAND ${Python3_EXECUTABLE} -m unittest -v ${ARG_MODULE}
    WORKING_DIRECTORY ${ARG_DIR})
  # Each test runs an X server, the driver, the program and its web
  # processes: it counts as two of ctest's parallel slots.
  set_tests_properties(${name} PROPERTIES
    LABELS e2e TIMEOUT ${ARG_TIMEOUT} PROCESSORS 2
    ENVIRONMENT "PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/e2e;TONVEXA_E2E_ARTIFACTS=${CMAKE_BINARY_DIR}/tests/e2e-artifacts;TONVEXA_BIN=${CMAKE_BINARY_DIR}/bin;TONVEXA_TESTS_BIN=${CMAKE_BINARY_DIR}/tests;PYTHONDONTWRITEBYTECODE=1")
endfunction()
