# Tests of the connection protocol, hazeview-listen and hazeview-get.
add_executable(hazeview_fake_server ${CMAKE_CURRENT_LIST_DIR}/fake_server.cc)
set_target_properties(hazeview_fake_server PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

add_library(hazeview_net_test_util STATIC ${CMAKE_CURRENT_LIST_DIR}/net_test_util.cc)
target_include_directories(hazeview_net_test_util PUBLIC ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(hazeview_net_test_util PRIVATE ${HAZEVIEW_TEST_DEFS})
target_link_libraries(hazeview_net_test_util PUBLIC hazeview_test_support PNG::PNG)

hazeview_test(hazeview_protocol_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/protocol_test.cc
  LIBS hazeview_client hazeview_net_test_util)

hazeview_test(hazeview_listen_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/listen_test.cc
  LIBS hazeview_client hazeview_net_test_util)
target_compile_definitions(hazeview_listen_test PRIVATE
  FAKE_SERVER_PATH="$<TARGET_FILE:hazeview_fake_server>")
add_dependencies(hazeview_listen_test hazeview-listen hazeview_fake_server)

hazeview_test(hazeview_png_render_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/png_render_test.cc
  LIBS hazeview_netview hazeview_net_test_util)

hazeview_test(hazeview_network_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/network_e2e_test.cc
  LIBS hazeview_netview hazeview_granule_writer hazeview_net_test_util)
add_dependencies(hazeview_network_e2e_test hazeview hazeview-listen hazeview-get)
