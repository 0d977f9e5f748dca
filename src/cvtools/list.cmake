# Information listings and common options (banner, version, listings of the
# media libraries' components, log level, report file, the start-up
# pre-scan), built on the option framework.
#
# The build configuration the banner prints is the media libraries'
# configuration as seen when the tool was built: the banner warns when the
# libraries found at run time were configured differently.
set(CV_CONF_PROBE_SRC ${CMAKE_BINARY_DIR}/cv_conf_probe/probe.c)
file(WRITE ${CV_CONF_PROBE_SRC}
  "#include <stdio.h>\n#include <libavutil/avutil.h>\nint main(void) { fputs(avutil_configuration(), stdout); return 0; }\n")
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR AND NOT DEFINED CACHE{CV_LIB_CONFIGURATION})
  # The probe cannot run on the build machine: the configuration is unknown
  # and the banner does not compare it.
  set(CV_LIB_CONFIGURATION "" CACHE INTERNAL "media libraries' configuration at build time")
elseif(NOT DEFINED CACHE{CV_LIB_CONFIGURATION})
  try_run(CV_CONF_PROBE_RUN CV_CONF_PROBE_COMPILE ${CMAKE_BINARY_DIR}/cv_conf_probe ${CV_CONF_PROBE_SRC}
    CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${AV_INCLUDE_DIRS}"
    LINK_LIBRARIES ${AV_LINK_LIBRARIES}
    RUN_OUTPUT_VARIABLE CV_CONF_PROBE_OUT)
  if(NOT CV_CONF_PROBE_COMPILE OR NOT CV_CONF_PROBE_RUN EQUAL 0)
    set(CV_CONF_PROBE_OUT "")
  endif()
  string(STRIP "${CV_CONF_PROBE_OUT}" CV_CONF_PROBE_OUT)
  set(CV_LIB_CONFIGURATION "${CV_CONF_PROBE_OUT}" CACHE INTERNAL "media libraries' configuration at build time")
endif()
set(CV_PROGRAM_VERSION "1.0" CACHE STRING "version string of the corvel program")

file(GLOB CV_LIST_SRC CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/opt_common*.cpp)
add_library(cv_list STATIC ${CV_LIST_SRC})
target_link_libraries(cv_list PUBLIC cv_cmd cv_compat)
string(REPLACE "\\" "\\\\" CV_CONF_ESCAPED "${CV_LIB_CONFIGURATION}")
string(REPLACE "\"" "\\\"" CV_CONF_ESCAPED "${CV_CONF_ESCAPED}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/cv_generated/cvtools/build_info.h CONTENT
  "// Generated at configure time.\n#pragma once\n#define CV_BUILD_CONFIGURATION \"@CV_CONF_ESCAPED@\"\n#define CV_PROGRAM_VERSION \"@CV_PROGRAM_VERSION@\"\n" @ONLY)
target_include_directories(cv_list PRIVATE ${CMAKE_BINARY_DIR}/cv_generated)
