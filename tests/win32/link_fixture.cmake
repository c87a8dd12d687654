# Makes the folders of the folder-link test before win32_tests runs, as the
# system here sees them: Windows code under Wine cannot make a symbolic link,
# and a Unix symbolic link to a folder on a Wine drive is what Windows code
# there sees as a folder link (a reparse point).
#   cmake -DFOLDER=<folder> -P link_fixture.cmake
# <folder>/target holds two files, one in a sub-folder; <folder>/tree holds
# "link", which leads to <folder>/target.
if(NOT FOLDER)
  message(FATAL_ERROR "FOLDER is not set")
endif()
# The link is removed first, on its own, so that nothing can follow it.
file(REMOVE "${FOLDER}/tree/link")
file(REMOVE_RECURSE "${FOLDER}")
file(MAKE_DIRECTORY "${FOLDER}/target/inner" "${FOLDER}/tree")
file(WRITE "${FOLDER}/target/kept.txt" "kept")
file(WRITE "${FOLDER}/target/inner/deeper.txt" "deeper")
file(CREATE_LINK "${FOLDER}/target" "${FOLDER}/tree/link" SYMBOLIC)
