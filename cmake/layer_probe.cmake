# Checks that the modules point one way. Run by ctest (the test "layers.upward_includes_fail"):
#   cmake -DCXX=<compiler> -DLAYERS=<build>/layers -DSOURCE=<source root> -DPYTHON=<python3>
#         -P layer_probe.cmake
# First the include folders: compiles one-line sources against the include folders a layer's
# library sees, and expects an include of a layer above to fail and one of its own or a lower layer
# to succeed. Each case: <layers the library sees, comma-separated>|<header>|<ok or fail>.
cmake_minimum_required(VERSION 3.25)
set(cases
  "zv_domain,zv_core,zv_image,zv_common|server/api/routes.hpp|fail"
  "zv_domain,zv_core,zv_image,zv_common|server/http/message.hpp|fail"
  "zv_domain,zv_core,zv_image,zv_common|server/app/server.hpp|fail"
  "zv_domain,zv_core,zv_image,zv_common|server/events/events.hpp|ok"
  "zv_image,zv_common|server/pipeline/worker.hpp|fail"
  "zv_image,zv_common|server/core/state.hpp|fail"
  "zv_image,zv_common|server/image/image.hpp|ok"
  "zv_core,zv_common|server/events/events.hpp|fail"
  "zv_core,zv_common|server/core/state.hpp|ok"
  "zv_common|server/core/state.hpp|fail"
  "zv_api,zv_domain,zv_core,zv_image,zv_common|server/app/server.hpp|fail"
  "zv_api,zv_domain,zv_core,zv_image,zv_common|server/api/routes.hpp|ok"
  "zelvora_agent,zv_common|server/core/state.hpp|fail"
  "zelvora_agent,zv_common|agent/tunnel.hpp|ok"
  # The desktop's window framework sees the shared base and its own folder, nothing of the desktop.
  "brimvalent_desktop_shell,zv_common|desktop/app.hpp|fail"
  "brimvalent_desktop_shell,zv_common|desktop/handle.hpp|fail"
  "brimvalent_desktop_shell,zv_common|desktop/shell/facilities.hpp|ok"
  "brimvalent_desktop_core,zelvora_server,zv_api,zv_domain,zv_core,zv_image,zelvora_agent,zv_common|desktop/server_link.hpp|ok")
set(failures 0)
foreach(c ${cases})
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 seen)
  list(GET parts 1 header)
  list(GET parts 2 expect)
  string(REPLACE "," ";" seen "${seen}")
  set(flags)
  foreach(layer ${seen})
    list(APPEND flags "-I${LAYERS}/${layer}")
  endforeach()
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/layer_probe.cpp "#include \"${header}\"\n")
  execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only ${flags} ${CMAKE_CURRENT_BINARY_DIR}/layer_probe.cpp
                  RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
  if(expect STREQUAL "ok" AND NOT rc EQUAL 0)
    message("${header} seen from ${seen}: should build, but:\n${err}")
    math(EXPR failures "${failures} + 1")
  elseif(expect STREQUAL "fail" AND rc EQUAL 0)
    message("${header} seen from ${seen}: builds, but that include runs upward")
    math(EXPR failures "${failures} + 1")
  elseif(expect STREQUAL "fail" AND NOT err MATCHES "No such file or directory")
    message("${header} seen from ${seen}: fails for another reason than a missing header:\n${err}")
    math(EXPR failures "${failures} + 1")
  else()
    message("${header} seen from ${seen}: ${expect}")
  endif()
endforeach()

# Then what include folders cannot stop, which the build's include check (cmake/check_includes.py
# against cmake/module_order.txt) must: a copy of the modules' sources and headers, one file
# written into it per case, the check run over it. The copy as it is passes; each case that breaks
# the order must fail with exactly its one line, and the same shape within the order must pass.
# Each case: <file>|<its text, one or more lines>|<ok, or the line the check must print>. A file of
# the copy that a case writes is put back afterwards.
set(tree ${CMAKE_CURRENT_BINARY_DIR}/layer_probe_tree)
file(REMOVE_RECURSE ${tree})
foreach(top common server agent desktop)
  file(COPY ${SOURCE}/${top} DESTINATION ${tree} FILES_MATCHING
       PATTERN "*.cpp" PATTERN "*.hpp" PATTERN "*.h" PATTERN "*.c")
endforeach()
# A link inside a module to a folder above it, as the build's link folders are links.
file(CREATE_LINK ../app ${tree}/server/photos/app_link SYMBOLIC)
set(check_cases
  "||ok"
  # A relative path around the include folders, upward and within the order.
  "server/photos/probe.cpp|#include \"../http/message.hpp\"|server/photos/probe.cpp:1: #include \"../http/message.hpp\" is server/http/message.hpp: server/photos may not include server/http"
  "server/photos/probe.cpp|#include \"../app/server.hpp\"|server/photos/probe.cpp:1: #include \"../app/server.hpp\" is server/app/server.hpp: server/photos may not include server/app"
  "server/photos/probe.cpp|#include \"../core/state.hpp\"|ok"
  "server/photos/probe.hpp|#include \"../api/routes.hpp\"|server/photos/probe.hpp:1: #include \"../api/routes.hpp\" is server/api/routes.hpp: server/photos may not include server/api"
  # ".." and links that walk out of a folder into another.
  "server/photos/probe.cpp|#include \"server/events/../app/server.hpp\"|server/photos/probe.cpp:1: #include \"server/events/../app/server.hpp\" is server/app/server.hpp: server/photos may not include server/app"
  "server/photos/probe.cpp|#include \"server/events/../core/config.hpp\"|ok"
  "server/photos/probe.cpp|#include <server/events/../http/router.hpp>|server/photos/probe.cpp:1: #include <server/events/../http/router.hpp> is server/http/router.hpp: server/photos may not include server/http"
  "server/photos/probe.cpp|#include <server/core/state.hpp>|ok"
  "server/photos/probe.cpp|#include \"app_link/server.hpp\"|server/photos/probe.cpp:1: #include \"app_link/server.hpp\" is server/app/server.hpp: server/photos may not include server/app"
  # The order inside the core layer: util, then db, then core.
  "server/util/probe.cpp|#include \"server/core/state.hpp\"|server/util/probe.cpp:1: #include \"server/core/state.hpp\" is server/core/state.hpp: server/util may not include server/core"
  "server/util/probe.cpp|#include \"../db/pool.hpp\"|server/util/probe.cpp:1: #include \"../db/pool.hpp\" is server/db/pool.hpp: server/util may not include server/db"
  "server/core/probe.cpp|#include \"server/util/files.hpp\"|ok"
  # Inside the domain: photos below the workers and the events.
  "server/photos/probe.cpp|#include \"server/pipeline/worker.hpp\"|server/photos/probe.cpp:1: #include \"server/pipeline/worker.hpp\" is server/pipeline/worker.hpp: server/photos may not include server/pipeline"
  "server/photos/probe.cpp|#include \"../events/events.hpp\"|server/photos/probe.cpp:1: #include \"../events/events.hpp\" is server/events/events.hpp: server/photos may not include server/events"
  "server/pipeline/probe.cpp|#include \"server/photos/photos.hpp\"|ok"
  "server/photos/probe.cpp|#include \"server/image/image.hpp\"|ok"
  # The HTTP transport below the handlers.
  "server/http/probe.cpp|#include \"server/api/routes.hpp\"|server/http/probe.cpp:1: #include \"server/api/routes.hpp\" is server/api/routes.hpp: server/http may not include server/api"
  "server/api/probe.cpp|#include \"server/http/message.hpp\"|ok"
  # Test code is no module.
  "server/api/probe.cpp|#include \"server/tests/support/test_server.hpp\"|server/api/probe.cpp:1: #include \"server/tests/support/test_server.hpp\" is server/tests/support/test_server.hpp: server/tests/support is no module that server/api may include"
  # The agent stands on the shared base alone.
  "agent/probe.cpp|#include \"server/core/state.hpp\"|agent/probe.cpp:1: #include \"server/core/state.hpp\" is server/core/state.hpp: agent may not include server/core"
  "agent/probe.cpp|#include \"../common/runtime/runtime.hpp\"|ok"
  # The desktop: shell/ below desktop/, the server through its program layer.
  "desktop/shell/probe.cpp|#include \"../app.hpp\"|desktop/shell/probe.cpp:1: #include \"../app.hpp\" is desktop/app.hpp: desktop/shell may not include desktop"
  "desktop/shell/application.hpp|#include \"desktop/handle.hpp\"|desktop/shell/application.hpp:1: #include \"desktop/handle.hpp\" is desktop/handle.hpp: desktop/shell may not include desktop"
  "desktop/probe.cpp|#include \"shell/oneshot.hpp\"|ok"
  "desktop/probe.cpp|#include \"server/core/state.hpp\"|desktop/probe.cpp:1: #include \"server/core/state.hpp\" is server/core/state.hpp: desktop may not include server/core"
  "desktop/probe.cpp|#include \"server/app/server.hpp\"|ok"
  "desktop/server_link.cpp|#include \"server/app/running_server.hpp\"\n#include \"server/importer/importer.hpp\"|desktop/server_link.cpp:2: #include \"server/importer/importer.hpp\" is server/importer/importer.hpp: desktop may not include server/importer"
  "desktop/server_link.cpp|#include \"server/app/server.hpp\"\n#include \"server/core/config.hpp\"|desktop/server_link.cpp:2: #include \"server/core/config.hpp\" is server/core/config.hpp: desktop may not include server/core"
  # A folder with sources needs its place in the order.
  "server/extra/probe.cpp|#include \"server/core/state.hpp\"|server/extra: holds sources but has no rule in")
foreach(c ${check_cases})
  string(REPLACE "|" ";" parts "${c}")
  list(LENGTH parts n)
  set(file)
  set(text)
  if(n EQUAL 3)
    list(GET parts 0 file)
    list(GET parts 1 text)
  endif()
  list(GET parts -1 expect)
  set(had_file FALSE)
  if(file AND EXISTS ${tree}/${file})
    set(had_file TRUE)
    file(READ ${tree}/${file} kept)
  endif()
  if(file)
    file(WRITE ${tree}/${file} "${text}\n")
  endif()
  execute_process(COMMAND ${PYTHON} ${SOURCE}/cmake/check_includes.py ${tree} ${SOURCE}/cmake/module_order.txt
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(had_file)
    file(WRITE ${tree}/${file} "${kept}")
  elseif(file)
    file(REMOVE ${tree}/${file})
    get_filename_component(dir ${tree}/${file} DIRECTORY)
    file(GLOB left ${dir}/*)
    if(NOT left)
      file(REMOVE_RECURSE ${dir})
    endif()
  endif()
  if(file)
    string(REPLACE "\n" " " what "${file} with ${text}")
  else()
    set(what "the copy as it is")
  endif()
  string(FIND "${out}" "${expect}" at)
  if(expect STREQUAL "ok" AND NOT rc EQUAL 0)
    message("${what}: should pass the check, but:\n${out}")
    math(EXPR failures "${failures} + 1")
  elseif(NOT expect STREQUAL "ok" AND rc EQUAL 0)
    message("${what}: passes the check, but it breaks the module order")
    math(EXPR failures "${failures} + 1")
  elseif(NOT expect STREQUAL "ok" AND (at EQUAL -1 OR NOT out MATCHES "\n1 problem\\(s\\)"))
    message("${what}: fails the check, but not with exactly the line\n  ${expect}\n${out}")
    math(EXPR failures "${failures} + 1")
  else()
    message("${what}: ${expect}")
  endif()
endforeach()

# The table must itself be an order, or it would let a circle through: a copy of it with one line
# changed, checked over the same tree. Each case: <a line of the table>|<the line in its place>|
# <the line the check must print>.
set(table_cases
  "server/photos: COMMON CORE IMAGE|server/photos: COMMON CORE IMAGE server/events|the order runs in a circle: server/events -> server/photos -> server/events"
  "server/util: COMMON|server/util: COMMON server/core|the order runs in a circle: server/core -> server/db -> server/util -> server/core"
  # An exception covers its own file and include only, and one that nothing needs must go.
  "desktop: COMMON agent desktop/shell server/app|desktop: COMMON agent desktop/shell\nexcept desktop/server_link.cpp -> server/app/server.hpp|#include \"server/app/signals.hpp\" is server/app/signals.hpp: desktop may not include server/app"
  "desktop: COMMON agent desktop/shell server/app|desktop: COMMON agent desktop/shell server/app\nexcept desktop/server_link.cpp -> server/core/state.hpp|the exception desktop/server_link.cpp -> server/core/state.hpp is no longer needed: remove it")
file(READ ${SOURCE}/cmake/module_order.txt table)
foreach(c ${table_cases})
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 line)
  list(GET parts 1 changed)
  list(GET parts 2 expect)
  string(REPLACE "\n${line}\n" "\n${changed}\n" copy "${table}")
  file(WRITE ${tree}/module_order.txt "${copy}")
  execute_process(COMMAND ${PYTHON} ${SOURCE}/cmake/check_includes.py ${tree} ${tree}/module_order.txt
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(FIND "${out}" "${expect}" at)
  if(copy STREQUAL table OR rc EQUAL 0 OR at EQUAL -1)
    message("the table with \"${changed}\": should fail with\n  ${expect}\nbut (exit ${rc}):\n${out}")
    math(EXPR failures "${failures} + 1")
  else()
    message("the table with \"${changed}\": ${expect}")
  endif()
endforeach()
file(REMOVE_RECURSE ${tree})

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} layer case(s) wrong")
endif()
