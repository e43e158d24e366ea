# Checks that the layers point one way: compiles one-line sources against the include folders a
# layer's library sees, and expects an include of a layer above to fail and one of its own or a
# lower layer to succeed. Run by ctest (the test "layers.upward_includes_fail"):
#   cmake -DCXX=<compiler> -DLAYERS=<build>/layers -P layer_probe.cmake
# Each case: <layers the library sees, comma-separated>|<header>|<ok or fail>.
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
  "zelvora_agent,zv_common|agent/tunnel.hpp|ok")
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
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} layer case(s) wrong")
endif()
