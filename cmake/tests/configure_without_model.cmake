# Configures the project with ZELVANE_MODEL naming a file that does not exist:
# the configuration must fail, name the file and the setting, and leave no
# build files behind (nothing can be compiled).
# cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -P configure_without_model.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(missing "${WORK_DIR}/no such folder/yolov8n.onnx")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}/build" -G "${GENERATOR}" "-DZELVANE_MODEL=${missing}"
  RESULT_VARIABLE result
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
set(failures "")
if(result EQUAL 0)
  string(APPEND failures "the configuration succeeded without the model\n")
endif()
string(FIND "${err}" "${missing}" named_file)
if(named_file EQUAL -1)
  string(APPEND failures "the message does not name ${missing}\n")
endif()
string(FIND "${err}" "ZELVANE_MODEL" named_setting)
if(named_setting EQUAL -1)
  string(APPEND failures "the message does not name ZELVANE_MODEL\n")
endif()
foreach(generated build.ninja Makefile)
  if(EXISTS "${WORK_DIR}/build/${generated}")
    string(APPEND failures "the configuration wrote ${generated}\n")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
if(failures)
  message(FATAL_ERROR "${failures}configure output:\n${out}\n${err}")
endif()
message(STATUS "the configuration stopped without the model:\n${err}")
