# Layers that point one way. Each library of a layer exports only its own folders: the headers are
# reachable as "<folder>/<file>" through a folder of links made at configure time
# (<build>/layers/<target>/), never through the source root. A module therefore sees the folders
# of its own layer and of the layers it links, and an include that runs upward (a domain module
# including the HTTP layer, the image code including a worker) fails with "No such file or
# directory".

# zv_layer_sources(<var> <folder>...): the .cpp files directly in these folders.
function(zv_layer_sources out)
  set(all)
  foreach(folder ${ARGN})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
    list(APPEND all ${found})
  endforeach()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# zv_layer_exports(<target> <folder>...): <target> exports these folders, and only these.
function(zv_layer_exports target)
  set(root ${CMAKE_BINARY_DIR}/layers/${target})
  foreach(folder ${ARGN})
    get_filename_component(parent ${root}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  endforeach()
  target_include_directories(${target} PUBLIC ${root})
endfunction()
