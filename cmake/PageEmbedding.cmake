# Embeds the built page (apps/desktop/page/dist) into a static library holding its files as brotli
# streams. The page is built by the scripts (npm run build), never by CMake; when it is missing the
# build stops with a message that says how to build it.
function(fennu_embed_page target dist_dir)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated/bridge/page_assets_data.cpp)
  set(script ${CMAKE_CURRENT_SOURCE_DIR}/scripts/embed-page.mjs)
  # Re-globbed at every build, so a rebuilt page with new hashed names is picked up.
  file(GLOB_RECURSE page_files CONFIGURE_DEPENDS ${dist_dir}/*)
  add_custom_command(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/generated/page.stamp
    BYPRODUCTS ${out}
    COMMAND ${FENNU_NODE} ${script} ${dist_dir} ${out}
    COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_CURRENT_BINARY_DIR}/generated/page.stamp
    DEPENDS ${page_files} ${script}
    COMMENT "Embedding the built page"
    VERBATIM)
  add_library(${target} STATIC ${CMAKE_CURRENT_BINARY_DIR}/generated/page.stamp ${out})
endfunction()
