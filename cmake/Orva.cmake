# Helpers shared by the folders' CMakeLists.

# Warnings that our own code must be clean of. Generated code and system headers are exempt.
add_library(orva_warnings INTERFACE)
target_compile_options(orva_warnings INTERFACE -Wall -Wextra -Werror -Wno-unused-parameter)

# orva_library(NAME SOURCES ... [DEPS ...]): one library target for one folder.
function(orva_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
                                            $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE orva_warnings)
  # Linking does not order compilation: generated headers of a dependency must exist first.
  foreach(dep ${ARG_DEPS})
    if(TARGET ${dep})
      get_target_property(imported ${dep} IMPORTED)
      if(NOT imported)
        add_dependencies(${name} ${dep})
      endif()
    endif()
  endforeach()
endfunction()

# orva_tests(SOURCES ... [DEPS ...] [THREADED]): adds a folder's tests to one of the two test
# programs. THREADED tests also run under ThreadSanitizer; test programs are kept few because
# every one links the generated messages.
function(orva_tests)
  cmake_parse_arguments(ARG "THREADED" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ORVA_BUILD_TESTS)
    return()
  endif()
  set(kind unit)
  if(ARG_THREADED)
    set(kind threaded)
  endif()
  foreach(source ${ARG_SOURCES})
    get_filename_component(path ${source} ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY ORVA_${kind}_TEST_SOURCES ${path})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY ORVA_${kind}_TEST_DEPS ${ARG_DEPS})
endfunction()

# orva_use_pch(TARGET): compiles TARGET with the one precompiled header of the generated
# messages (proto/pch.h) instead of parsing them again in every file that includes them.
function(orva_use_pch target)
  target_precompile_headers(${target} REUSE_FROM orva_pch)
  target_link_libraries(${target} PRIVATE orva_proto)
endfunction()

function(orva_add_test_program name kind)
  get_property(sources GLOBAL PROPERTY ORVA_${kind}_TEST_SOURCES)
  get_property(deps GLOBAL PROPERTY ORVA_${kind}_TEST_DEPS)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources} ${PROJECT_SOURCE_DIR}/testing/test_main.cc)
  list(REMOVE_DUPLICATES deps)
  target_link_libraries(${name} PRIVATE ${deps} GTest::gtest GTest::gmock orva_warnings)
  orva_use_pch(${name})
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ${kind})
endfunction()

function(orva_finish_tests)
  orva_add_test_program(orva_tests unit)
  orva_add_test_program(orva_thread_tests threaded)
endfunction()
