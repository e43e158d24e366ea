# Generated sources that carry files inside the executables.

# The web build table (server/web_assets/assets.hpp). Regenerated at every build; the script rewrites its
# output only when the web build changed.
function(zv_web_assets_source out_var)
  set(out ${CMAKE_BINARY_DIR}/generated/web_assets.cpp)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)
  add_custom_target(zv_web_assets_gen
    COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/scripts/embed_web.py ${ZV_WEB_DIST} ${out}
    BYPRODUCTS ${out}
    COMMENT "Embedding the web build from ${ZV_WEB_DIST}" VERBATIM)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()
