# The Windows build, cross-compiled with mingw-w64 (cmake/mingw-w64-x86_64.cmake)
# and tested under Wine. Only the libraries whose dependencies exist for
# mingw here are built (README, "What the Windows build lacks").

# Windows 10 API level; windows.h without the parts that clash with winsock2.h.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)

# Boost's header-only libraries (Asio, JSON in header-only form) from the
# host's headers. Only the boost/ folder is put on the include path, through a
# folder of its own, so that none of the host's other headers (the C library
# above all) can be picked up instead of mingw's.
set(ZELVO_BOOST_ROOT "/usr/include/boost" CACHE PATH "Boost's headers (the boost/ folder) for the Windows build")
if(NOT EXISTS "${ZELVO_BOOST_ROOT}/version.hpp")
  message(FATAL_ERROR "Boost's headers are missing at ${ZELVO_BOOST_ROOT}: install libboost1.81-dev.")
endif()
set(boost_include "${CMAKE_BINARY_DIR}/boost-include")
file(MAKE_DIRECTORY "${boost_include}")
file(CREATE_LINK "${ZELVO_BOOST_ROOT}" "${boost_include}/boost" SYMBOLIC)
add_library(zelvo_boost_headers INTERFACE)
target_include_directories(zelvo_boost_headers SYSTEM INTERFACE "${boost_include}")
# Asio on Windows runs on a completion port and needs the socket libraries.
target_link_libraries(zelvo_boost_headers INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS zelvo_boost_headers)

# GoogleTest from Debian's sources, built with this toolchain.
if(ZELVO_BUILD_TESTS)
  set(ZELVO_GOOGLETEST_SOURCE "/usr/src/googletest" CACHE PATH "GoogleTest's sources (Debian package googletest)")
  if(NOT EXISTS "${ZELVO_GOOGLETEST_SOURCE}/CMakeLists.txt")
    message(FATAL_ERROR "GoogleTest's sources are missing at ${ZELVO_GOOGLETEST_SOURCE}: install googletest.")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory("${ZELVO_GOOGLETEST_SOURCE}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
  # Its build names the targets GTest::gtest, GTest::gmock, ... itself.
endif()
