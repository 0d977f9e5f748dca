# Cross build for Android devices (arm64-v8a, API level 24 or later) with the
# Android NDK's clang, against an Android build of the media libraries and of
# the Python runtime library installed under one prefix (their pkg-config
# files in <prefix>/lib/pkgconfig). Not tested on this project's machines:
# there is neither an NDK nor an Android device here. See the README.
#
#   cmake -S . -B build-android -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-android-arm64.cmake \
#     -DANDROID_NDK=/path/to/ndk -DCV_ANDROID_PREFIX=/path/to/android/prefix -DBUILD_BENCH=OFF
#
# The NDK's own toolchain file does the compiler set-up; this file picks the
# ABI and API level and points library and pkg-config look-ups at the prefix.
if(NOT ANDROID_NDK)
  set(ANDROID_NDK "$ENV{ANDROID_NDK_HOME}")
endif()
if(NOT ANDROID_NDK OR NOT EXISTS "${ANDROID_NDK}/build/cmake/android.toolchain.cmake")
  message(FATAL_ERROR "set ANDROID_NDK (or ANDROID_NDK_HOME) to an Android NDK (r23 or later)")
endif()
if(NOT CV_ANDROID_PREFIX)
  set(CV_ANDROID_PREFIX "$ENV{CV_ANDROID_PREFIX}")
endif()
if(NOT CV_ANDROID_PREFIX)
  message(FATAL_ERROR "set CV_ANDROID_PREFIX to the prefix of the Android builds of the libraries")
endif()
# Passed on to the try_compile projects the configuration runs.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ANDROID_NDK CV_ANDROID_PREFIX)

set(ANDROID_ABI arm64-v8a)
if(NOT ANDROID_PLATFORM)
  set(ANDROID_PLATFORM android-24)
endif()
set(ANDROID_STL c++_static)
include("${ANDROID_NDK}/build/cmake/android.toolchain.cmake")

list(APPEND CMAKE_FIND_ROOT_PATH "${CV_ANDROID_PREFIX}")
set(ENV{PKG_CONFIG_LIBDIR} "${CV_ANDROID_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
