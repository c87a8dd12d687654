# Warnings on for our own targets, and the sanitizers for the debug preset.
add_library(zelvo_warnings INTERFACE)
target_compile_options(zelvo_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough>
  $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra>)

# UBSan's vptr check is off: the web engine calls inline library templates
# (shared_ptr's counted base) whose instrumented copies our objects carry,
# on objects of its own without our type information, and the check then
# reports a fault that is not there and ends the program.
if(ZELVO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
