# hazeview-mkgranule: writes one synthetic granule (tests, benchmarks, demo).
add_executable(hazeview-mkgranule ${CMAKE_CURRENT_LIST_DIR}/mkgranule.cc)
target_link_libraries(hazeview-mkgranule PRIVATE hazeview_granule_writer)
