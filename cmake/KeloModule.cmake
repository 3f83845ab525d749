# Helpers shared by the modules' CMakeLists.
#
# kelo_module_tests(<module> [DIR <tests dir>] LIBS <libs...>)
#   Every <dir>/*_test.cpp (default <module>/tests) becomes its own test program, linked to
#   <libs>, GoogleTest, the test helpers and kelo_test_paths (the checkout's
#   paths, testing/test_paths.h); its tests are registered with CTest
#   as "<module>.<Suite>.<Test>" so that `ctest -R '^<module>\.'` runs one module.
#   Each test program carries one CTest label: "reference" when it checks
#   against a Python reference, "integration" when it needs a service of
#   scripts/test-services (sound server, display, compositor), "unit" otherwise; so
#   `scripts/test -L unit` is the fast loop.
#   Every <module>/benchmarks/*_bench.cpp becomes a Google Benchmark program
#   (built, not run by CTest).
function(kelo_module_tests module)
  cmake_parse_arguments(ARG "" "DIR" "LIBS" ${ARGN})
  if(NOT KELO_TESTS)
    return()
  endif()
  if(ARG_DIR)
    set(dir "${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR}")
  else()
    set(dir "${CMAKE_CURRENT_SOURCE_DIR}/tests")
  endif()
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${dir}")
  string(MAKE_C_IDENTIFIER "${rel}" support_name)
  file(GLOB tests CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  file(GLOB helpers CONFIGURE_DEPENDS "${dir}/support/*.cpp")
  if(helpers)
    add_library(${support_name}_support STATIC ${helpers})
    target_link_libraries(${support_name}_support PUBLIC ${ARG_LIBS} kelo_test_paths GTest::gtest)
    target_include_directories(${support_name}_support PUBLIC "${dir}")
    set(support ${support_name}_support)
  endif()
  foreach(src ${tests})
    get_filename_component(name "${src}" NAME_WE)
    set(target "${module}_${name}")
    add_executable(${target} "${src}")
    target_link_libraries(${target} PRIVATE ${support} ${ARG_LIBS} kelo_test_paths GTest::gtest GTest::gtest_main GTest::gmock)
    target_include_directories(${target} PRIVATE "${dir}")
    file(READ "${src}" text)
    if(text MATCHES "python_reference\\.h")
      set(label reference)
    elseif(text MATCHES "pulse_server\\.h|x11_server\\.h|wayland_compositor\\.h|KELO_TEST_DISPLAY")
      set(label integration)
    else()
      set(label unit)
    endif()
    # The X server's clipboard, focus and keyboard are one for all its
    # clients, and so is the sound server's output: tests that use either
    # take turns.
    set(lock)
    if(text MATCHES "x11_server\\.h")
      set(lock RESOURCE_LOCK kelo_x11_display)
    elseif(text MATCHES "pulse_server\\.h")
      set(lock RESOURCE_LOCK kelo_pulse_server)
    elseif(text MATCHES "wayland_compositor\\.h")
      set(lock RESOURCE_LOCK kelo_wayland_compositor)
    endif()
    gtest_discover_tests(${target} TEST_PREFIX "${module}." DISCOVERY_TIMEOUT 60
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}" PROPERTIES LABELS ${label} ${lock})
  endforeach()
  if(ARG_DIR)
    return()  # benchmarks live in <module>/benchmarks, built once with the module's own tests
  endif()
  file(GLOB benches CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/benchmarks/*_bench.cpp")
  foreach(src ${benches})
    get_filename_component(name "${src}" NAME_WE)
    add_executable(${module}_${name} "${src}")
    target_link_libraries(${module}_${name} PRIVATE ${support} ${ARG_LIBS} kelo_test_paths benchmark::benchmark benchmark::benchmark_main)
  endforeach()
endfunction()
