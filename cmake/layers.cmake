# Layers that point one way. Each library of a layer exports only its own folders: the headers are
# reachable as "<folder>/<file>" through a folder of links made at configure time
# (<build>/layers/<target>/), never through the source root. A module therefore sees the folders
# of its own layer and of the layers it links, and an include that runs upward (a domain module
# including the HTTP layer, the image code including a worker) fails with "No such file or
# directory".
#
# Include folders cannot stop the rest: a quoted include is looked up beside the including file
# first ("../http/message.hpp"), ".." walks out of a link into the source tree
# ("server/events/../app/server.hpp"), and the folders of one layer see each other. So before any
# object of a library is compiled, one check resolves every include of every module as the
# compiler would and holds it against the declared order of the modules (cmake/module_order.txt);
# an include against it fails the build with a line that names the file, the include and the rule.
# It runs again only when a file it reads or the table changes: the sources and headers (the
# suffixes of its SOURCE_SUFFIXES) of the folders the table orders, without the test folders.
set(zv_globs)
foreach(top common server agent desktop)
  foreach(suffix cpp hpp h c cc hh ipp inc)
    list(APPEND zv_globs ${top}/*.${suffix})
  endforeach()
endforeach()
file(GLOB_RECURSE zv_checked CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR} ${zv_globs})
list(FILTER zv_checked EXCLUDE REGEX "(^|/)(tests|testing)/")
list(TRANSFORM zv_checked PREPEND ${CMAKE_SOURCE_DIR}/)
set(ZV_INCLUDE_STAMP ${CMAKE_BINARY_DIR}/include_order.stamp)
add_custom_command(OUTPUT ${ZV_INCLUDE_STAMP}
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/cmake/check_includes.py ${CMAKE_SOURCE_DIR}
          ${CMAKE_SOURCE_DIR}/cmake/module_order.txt --stamp ${ZV_INCLUDE_STAMP}
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/check_includes.py ${CMAKE_SOURCE_DIR}/cmake/module_order.txt ${zv_checked}
  COMMENT "Checking the includes against the module order" VERBATIM)
add_custom_target(zv_include_order DEPENDS ${ZV_INCLUDE_STAMP})

# zv_checked_target(<target>...): nothing of these targets compiles before the include check passed.
function(zv_checked_target)
  foreach(target ${ARGN})
    add_dependencies(${target} zv_include_order)
  endforeach()
endfunction()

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
  zv_checked_target(${target})
endfunction()
