# Writes OUTPUT: a C++ source defining graph_css_text and graph_html_text,
# NUL-terminated char arrays holding CSS_PATH and HTML_PATH. Run at build
# time: cmake -DOUTPUT=... -DCSS_PATH=... -DHTML_PATH=... -P embed_resources.cmake
set(body "// Generated from the resource files of src/cvtools/graph; do not edit.\n")
foreach(pair "graph_css_text|${CSS_PATH}" "graph_html_text|${HTML_PATH}")
  string(REPLACE "|" ";" parts "${pair}")
  list(GET parts 0 name)
  list(GET parts 1 path)
  file(READ "${path}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "extern const char ${name}[];\nconst char ${name}[] = {${bytes}0};\n")
endforeach()
file(WRITE "${OUTPUT}.tmp" "${body}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
