# Resources of the graph printing (style sheet and page template), turned
# into a C++ source at build time and compiled into the stages library.
set(CV_GRAPH_RES_DIR ${CMAKE_CURRENT_SOURCE_DIR}/graph)
set(CV_GRAPH_RES_OUT ${CMAKE_CURRENT_BINARY_DIR}/graph_resource_texts.cpp)
add_custom_command(OUTPUT ${CV_GRAPH_RES_OUT}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${CV_GRAPH_RES_OUT}
    -DCSS_PATH=${CV_GRAPH_RES_DIR}/graph.css -DHTML_PATH=${CV_GRAPH_RES_DIR}/graph.html
    -P ${CV_GRAPH_RES_DIR}/embed_resources.cmake
  DEPENDS ${CV_GRAPH_RES_DIR}/graph.css ${CV_GRAPH_RES_DIR}/graph.html ${CV_GRAPH_RES_DIR}/embed_resources.cmake
  COMMENT "Embedding graph.css and graph.html"
  VERBATIM)
target_sources(cv_stages PRIVATE ${CV_GRAPH_RES_OUT})
