# Warnings on for our own targets, and the sanitizers for the debug preset.
add_library(zelvo_warnings INTERFACE)
target_compile_options(zelvo_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough>
  $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra>)

# The dynamic-type check (vptr) stays off: the program exports its symbols
# (the toolkit's link flags ask for it), so the web view's script engine binds
# to our instrumented copies of standard-library templates, and the check
# then meets control blocks whose types live in that library and ends the
# program on a false alarm (as when the engine frees a script context after
# about 15 s of a window's life).
if(ZELVO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
