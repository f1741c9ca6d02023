# zelvane_check_model(path): stops the configuration when the detector model is
# not at `path`, with one line (not wrapped) that names the file and the
# setting that points the build at another copy.
function(zelvane_check_model path)
  cmake_path(ABSOLUTE_PATH path NORMALIZE OUTPUT_VARIABLE shown)
  if(NOT EXISTS "${shown}" OR IS_DIRECTORY "${shown}")
    message(FATAL_ERROR " Zelvane: the detector model ${shown} is missing; place YOLOv8n exported to ONNX there, "
                        "or set ZELVANE_MODEL to your copy: make build CMAKE_ARGS=-DZELVANE_MODEL=/path/to/yolov8n.onnx")
  endif()
endfunction()
