# Finds the ONNX Runtime library and headers unpacked by tools/setup.sh into
# .deps/onnxruntime (or under OnnxRuntime_ROOT), and checks the C API version.
set(_ort_hint ${OnnxRuntime_ROOT} $ENV{OnnxRuntime_ROOT} ${CMAKE_SOURCE_DIR}/.deps/onnxruntime)
find_path(OnnxRuntime_INCLUDE_DIR onnxruntime_c_api.h HINTS ${_ort_hint} PATH_SUFFIXES include NO_DEFAULT_PATH)
find_library(OnnxRuntime_LIBRARY onnxruntime HINTS ${_ort_hint} PATH_SUFFIXES lib NO_DEFAULT_PATH)

set(OnnxRuntime_API_VERSION 0)
if(OnnxRuntime_INCLUDE_DIR)
  file(STRINGS ${OnnxRuntime_INCLUDE_DIR}/onnxruntime_c_api.h _ort_line REGEX "^#define ORT_API_VERSION [0-9]+")
  string(REGEX REPLACE ".* ([0-9]+)$" "\\1" OnnxRuntime_API_VERSION "${_ort_line}")
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(OnnxRuntime REQUIRED_VARS OnnxRuntime_LIBRARY OnnxRuntime_INCLUDE_DIR
  REASON_FAILURE_MESSAGE "run tools/setup.sh first: it unpacks ONNX Runtime into .deps/onnxruntime (or set OnnxRuntime_ROOT to an ONNX Runtime with include/ and lib/)")
# The engine's custom operators are written against C API version 26.
if(OnnxRuntime_FOUND AND OnnxRuntime_API_VERSION LESS 26)
  message(FATAL_ERROR "ONNX Runtime C API version ${OnnxRuntime_API_VERSION} found; 26 or newer is required")
endif()

if(OnnxRuntime_FOUND AND NOT TARGET OnnxRuntime::OnnxRuntime)
  add_library(OnnxRuntime::OnnxRuntime SHARED IMPORTED)
  set_target_properties(OnnxRuntime::OnnxRuntime PROPERTIES
    IMPORTED_LOCATION ${OnnxRuntime_LIBRARY}
    IMPORTED_NO_SONAME FALSE
    INTERFACE_INCLUDE_DIRECTORIES ${OnnxRuntime_INCLUDE_DIR})
endif()
