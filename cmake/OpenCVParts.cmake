# Only the OpenCV modules in use are installed (libopencv-<module>-dev), so
# OpenCVConfig.cmake from the meta package is not there: find them directly.
find_path(OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4)
foreach(_m core imgproc dnn)
  find_library(OPENCV_${_m}_LIBRARY opencv_${_m})
  if(OPENCV_INCLUDE_DIR AND OPENCV_${_m}_LIBRARY)
    add_library(opencv::${_m} UNKNOWN IMPORTED)
    set_target_properties(opencv::${_m} PROPERTIES
      IMPORTED_LOCATION ${OPENCV_${_m}_LIBRARY}
      INTERFACE_INCLUDE_DIRECTORIES ${OPENCV_INCLUDE_DIR})
  endif()
endforeach()
