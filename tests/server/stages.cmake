# Request keywords, dataset resolution, granule selection and the driver. The end-to-end
# cases run the built hazeview on synthetic granules.
set(HAZEVIEW_STAGES_TEST_LIBS hazeview_server hazeview_granule_writer hazeview_client)
hazeview_test(server_request_test SOURCES request_test.cc LIBS ${HAZEVIEW_STAGES_TEST_LIBS})
hazeview_test(server_dataset_test SOURCES dataset_test.cc LIBS ${HAZEVIEW_STAGES_TEST_LIBS})
hazeview_test(server_selection_test SOURCES selection_test.cc LIBS ${HAZEVIEW_STAGES_TEST_LIBS})
hazeview_test(server_driver_test SOURCES driver_test.cc LIBS ${HAZEVIEW_STAGES_TEST_LIBS})
foreach(t server_request_test server_dataset_test server_selection_test server_driver_test)
  add_dependencies(${t} hazeview)
endforeach()
