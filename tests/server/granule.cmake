# Granule reading on synthetic, hand-made and real granules; the granule writer's tool.
hazeview_test(granule_read_test
  SOURCES granule_read_test.cc granule_real_test.cc
  LIBS hazeview_server hazeview_granule_writer)
hazeview_test(granule_mkgranule_test
  SOURCES granule_mkgranule_test.cc
  LIBS hazeview_server hazeview_granule_writer)
add_dependencies(granule_mkgranule_test hazeview-mkgranule)
