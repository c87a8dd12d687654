# zelvo_add_library(<target> SOURCES <files>... [DEPS <targets>...])
# One static library per source folder, its sources listed by the folder's
# CMakeLists (relative to it). Backend sub-folders (posix/, gtk/) are listed
# there too.
function(zelvo_add_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} zelvo_build_config PRIVATE zelvo_warnings)
endfunction()

# zelvo_target_path(<var> <path>)
# A path of this machine as the built programs see it, for a string literal
# in a compile definition: unchanged here, and for the Windows build run
# under Wine, on Wine's drive Z: (the root folder) with backslashes (doubled
# for the literal), so that it is a full Windows path.
function(zelvo_target_path var path)
  if(ZELVO_WINDOWS)
    string(REPLACE "/" "\\\\" path "${path}")
    set(path "Z:${path}")
  endif()
  set(${var} "${path}" PARENT_SCOPE)
endfunction()

# zelvo_add_gtest(<target> SOURCES <files>... [LIBS <targets>...] [LABELS <labels>...] [TIMEOUT <s>])
# A GoogleTest executable registered with CTest, case by case.
function(zelvo_add_gtest target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main zelvo_warnings)
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  zelvo_target_path(shared_dir "${PROJECT_SOURCE_DIR}/../shared")
  zelvo_target_path(source_dir "${PROJECT_SOURCE_DIR}")
  zelvo_target_path(binary_dir "${PROJECT_BINARY_DIR}")
  target_compile_definitions(${target} PRIVATE
    ZELVO_SHARED_DIR="${shared_dir}"
    ZELVO_SOURCE_DIR="${source_dir}"
    ZELVO_BINARY_DIR="${binary_dir}")
  # A test with a real window runs a web process and a network process
  # beside itself: count it as two of ctest's slots, so that a parallel run
  # does not starve the web views (WebKit drops an automation session whose
  # page stops answering).
  set(processors 1)
  if("gui" IN_LIST ARG_LABELS)
    set(processors 2)
  endif()
  # Under Wine every process start is slow: the Windows build runs each test
  # executable once, as one ctest test, instead of once per case.
  if(ZELVO_WINDOWS)
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}" ${ARG_PROPERTIES})
    return()
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}" PROCESSORS ${processors} ${ARG_PROPERTIES})
endfunction()

# Adds every immediate sub-folder of the current folder that has a
# CMakeLists.txt, in name order, so a new test, benchmark or tool folder needs
# no edit elsewhere.
function(zelvo_add_subfolders)
  file(GLOB dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT dirs)
  foreach(dir ${dirs})
    if(IS_DIRECTORY "${dir}" AND EXISTS "${dir}/CMakeLists.txt")
      add_subdirectory("${dir}")
    endif()
  endforeach()
endfunction()

# zelvo_add_program_test(<target> SOURCES <files>... [LIBS <targets>...] [TIMEOUT <s>])
# A test that starts the real zelvo-dock executable (and drives its window
# through WebDriver where it needs the page).
function(zelvo_add_program_test target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  find_package(CURL REQUIRED)
  find_package(nlohmann_json REQUIRED)
  zelvo_add_gtest(${target}
    SOURCES ${ARG_SOURCES}
    LIBS CURL::libcurl nlohmann_json::nlohmann_json zelvo_platform ${ARG_LIBS}
    LABELS gui
    TIMEOUT ${ARG_TIMEOUT})
  add_dependencies(${target} zelvo-dock)
  target_compile_definitions(${target} PRIVATE ZELVO_DOCK_EXE="$<TARGET_FILE:zelvo-dock>")
endfunction()
