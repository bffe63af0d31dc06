# Image-stream decoder on streams built from the format's rules.
hazeview_test(decoder_test
  SOURCES decoder_test.cc
  LIBS hazeview_client)
