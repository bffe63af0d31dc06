# Image geometry and transfer: unit tests on granules built in memory, and the end-to-end
# test through the built server on a synthetic granule.
hazeview_test(geometry_test SOURCES geometry_test.cc LIBS hazeview_server)
hazeview_test(transfer_test SOURCES transfer_test.cc LIBS hazeview_server)
hazeview_test(image_e2e_test SOURCES image_e2e_test.cc
  LIBS hazeview_client hazeview_granule_writer)
