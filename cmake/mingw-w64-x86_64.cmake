# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the -posix
# compilers: the win32 thread model has no std::mutex). Tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_triple}-windres)

# Only the target's own libraries and headers; build tools come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${mingw_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The executables import system DLLs only. In C++23, GCC 12's <typeinfo>
# defines type_info::operator== inline while the static libstdc++ for mingw
# also carries its out-of-line copy (the same comparison): the linker is told
# to keep one.
set(zelvo_mingw_link "-static -static-libgcc -static-libstdc++ -Wl,--allow-multiple-definition")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${zelvo_mingw_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${zelvo_mingw_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${zelvo_mingw_link}")

set(ZELVO_WINE "/usr/bin/wine" CACHE FILEPATH "Runs the Windows test executables")
set(CMAKE_CROSSCOMPILING_EMULATOR "${ZELVO_WINE}")
