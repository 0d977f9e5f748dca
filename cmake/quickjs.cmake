# The JavaScript engine: sources fetched by scripts/install-deps into
# third_party/quickjs (never committed), built as an internal static library
# with the engine's own flags and warnings off. Patches of ours in
# cmake/quickjs-patches/*.patch are applied to a copy in the build tree.
set(QJS_SRC_DIR ${CMAKE_SOURCE_DIR}/third_party/quickjs)
if(NOT EXISTS ${QJS_SRC_DIR}/quickjs.c)
  message(FATAL_ERROR "JavaScript engine sources missing: run scripts/install-deps")
endif()
file(READ ${QJS_SRC_DIR}/VERSION QJS_VERSION)
string(STRIP "${QJS_VERSION}" QJS_VERSION)

set(QJS_BUILD_SRC ${CMAKE_BINARY_DIR}/quickjs-src)
file(GLOB QJS_PATCHES ${CMAKE_SOURCE_DIR}/cmake/quickjs-patches/*.patch)
list(SORT QJS_PATCHES)
set(QJS_FILES quickjs.c quickjs.h quickjs-atom.h quickjs-opcode.h quickjs-libc.c quickjs-libc.h
  libregexp.c libregexp.h libregexp-opcode.h libunicode.c libunicode.h libunicode-table.h
  libbf.c libbf.h cutils.c cutils.h list.h VERSION)
# Copy afresh and patch at configure time whenever a patch or a source changes.
set(QJS_STAMP_INPUT "")
foreach(f ${QJS_PATCHES})
  file(SHA256 ${f} h)
  string(APPEND QJS_STAMP_INPUT "${h}")
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QJS_PATCHES})
string(SHA256 QJS_STAMP "${QJS_STAMP_INPUT}")
if(NOT EXISTS ${QJS_BUILD_SRC}/.stamp-${QJS_STAMP})
  file(REMOVE_RECURSE ${QJS_BUILD_SRC})
  file(MAKE_DIRECTORY ${QJS_BUILD_SRC})
  foreach(f ${QJS_FILES})
    file(COPY ${QJS_SRC_DIR}/${f} DESTINATION ${QJS_BUILD_SRC})
  endforeach()
  foreach(p ${QJS_PATCHES})
    execute_process(COMMAND patch -p1 -s -i ${p} WORKING_DIRECTORY ${QJS_BUILD_SRC}
      RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "applying ${p} to the engine failed")
    endif()
  endforeach()
  file(WRITE ${QJS_BUILD_SRC}/.stamp-${QJS_STAMP} "")
endif()

add_library(quickjs STATIC
  ${QJS_BUILD_SRC}/quickjs.c ${QJS_BUILD_SRC}/libregexp.c ${QJS_BUILD_SRC}/libunicode.c
  ${QJS_BUILD_SRC}/cutils.c ${QJS_BUILD_SRC}/libbf.c ${QJS_BUILD_SRC}/quickjs-libc.c)
target_compile_options(quickjs PRIVATE -O2 -funsigned-char -fwrapv -w)
target_compile_definitions(quickjs PUBLIC CONFIG_BIGNUM
  PRIVATE _GNU_SOURCE CONFIG_VERSION="${QJS_VERSION}")
target_include_directories(quickjs SYSTEM PUBLIC ${QJS_BUILD_SRC})
target_link_libraries(quickjs PUBLIC m dl Threads::Threads)

# The engine's own sources trip the undefined-behaviour checker (e.g. memcpy
# from a null pointer with length 0) and it stops at the first report; keep
# the address checker (and its leak check) on them, leave the UB one to our code.
if(SANITIZE STREQUAL "address")
  target_compile_options(quickjs PRIVATE -fno-sanitize=undefined)
endif()
