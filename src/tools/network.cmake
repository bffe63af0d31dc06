# hazeview-listen (TCP listener starting one server per request) and hazeview-get (client),
# with the image rendering and summary they share with the tests.
add_library(hazeview_netview STATIC
  ${CMAKE_CURRENT_LIST_DIR}/png_render.cc
  ${CMAKE_CURRENT_LIST_DIR}/image_info.cc
)
target_include_directories(hazeview_netview PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(hazeview_netview PUBLIC hazeview_client PNG::PNG)

add_executable(hazeview-listen ${CMAKE_CURRENT_LIST_DIR}/listen.cc)
target_link_libraries(hazeview-listen PRIVATE hazeview_client)

add_executable(hazeview-get ${CMAKE_CURRENT_LIST_DIR}/get.cc)
target_link_libraries(hazeview-get PRIVATE hazeview_netview hazeview_client)
