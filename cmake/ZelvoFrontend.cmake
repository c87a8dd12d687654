# The front end inside the program: built with npm (or, with
# ZELVO_BUILD_FRONTEND off, the small checked-in placeholder page), then
# compressed file by file by the embed tool into one blob that the assembler
# pulls in with .incbin, beside a generated table of keys and offsets.
#
# zelvo_add_frontend_table(<target> [DEPS <targets>...])
# makes the static library <target> that defines
# zelvo_dock_lib::app::embedded_frontend().

enable_language(ASM)

function(zelvo_add_frontend_table target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  set(frontend_dir "${PROJECT_SOURCE_DIR}/frontend")
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/${target}")

  if(ZELVO_BUILD_FRONTEND)
    find_program(ZELVO_NPM npm)
    if(NOT ZELVO_NPM OR NOT EXISTS "${frontend_dir}/node_modules")
      message(FATAL_ERROR "The front end needs npm and its packages: run scripts/setup "
                          "(or npm ci in frontend/), or configure with -DZELVO_BUILD_FRONTEND=OFF.")
    endif()
    file(GLOB_RECURSE frontend_sources CONFIGURE_DEPENDS "${frontend_dir}/src/*")
    list(APPEND frontend_sources
      "${frontend_dir}/index.html" "${frontend_dir}/package.json" "${frontend_dir}/package-lock.json"
      "${frontend_dir}/tsconfig.json" "${frontend_dir}/vite.config.ts")
    file(GLOB_RECURSE public_sources CONFIGURE_DEPENDS "${frontend_dir}/public/*")
    set(site_dir "${out_dir}/site")
    set(site_stamp "${out_dir}/site.stamp")
    add_custom_command(
      OUTPUT "${site_stamp}"
      COMMAND "${CMAKE_COMMAND}" -E env "VITE_ZELVO_HELP_URL=${ZELVO_HELP_URL}"
              "${ZELVO_NPM}" run --silent build -- --outDir "${site_dir}" --logLevel warn
      COMMAND "${CMAKE_COMMAND}" -E touch "${site_stamp}"
      WORKING_DIRECTORY "${frontend_dir}"
      DEPENDS ${frontend_sources} ${public_sources}
      COMMENT "Building the front end"
      VERBATIM)
    set(site_depends "${site_stamp}")
  else()
    set(site_dir "${frontend_dir}/placeholder")
    file(GLOB_RECURSE site_depends CONFIGURE_DEPENDS "${site_dir}/*")
  endif()

  set(blob "${out_dir}/frontend.bin")
  set(blob_source "${out_dir}/frontend_blob.S")
  set(table_source "${out_dir}/frontend_table.cpp")
  add_custom_command(
    OUTPUT "${blob}" "${blob_source}" "${table_source}"
    COMMAND zelvo-embed --input "${site_dir}" --output "${out_dir}"
    DEPENDS zelvo-embed ${site_depends}
    COMMENT "Embedding the front end"
    VERBATIM)
  set_source_files_properties("${blob_source}" PROPERTIES OBJECT_DEPENDS "${blob}")

  add_library(${target} STATIC "${table_source}" "${blob_source}")
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE zelvo_warnings)
endfunction()
