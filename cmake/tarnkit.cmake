# tarnkit: the Python package of src/tarnkit/ and its extension module tarnkit._bulk (the bulk
# decoder of the reader core, src/tarnkit_module/), installed into the same wheel as tarn.
# Included by CMakeLists.txt where the extension is built, after tarn_core is defined.
# I/O errors and faults become the exceptions EventReader raises, through the binding layer that
# both extension modules link (CMakeLists.txt).
python_add_library(tarnkit_bulk MODULE WITH_SOABI
  src/tarnkit_module/arrow_stream.cpp
  src/tarnkit_module/buffer.cpp
  src/tarnkit_module/call_values.cpp
  src/tarnkit_module/module.cpp
  src/tarnkit_module/probe.cpp
  src/tarnkit_module/probe_extent.cpp
  src/tarnkit_module/push_decoder.cpp
  src/tarnkit_module/read_many.cpp
  src/tarnkit_module/reader.cpp
)
set_target_properties(tarnkit_bulk PROPERTIES OUTPUT_NAME _bulk)
target_link_libraries(tarnkit_bulk PRIVATE tarn_binding)
install(TARGETS tarnkit_bulk LIBRARY DESTINATION tarnkit)
install(DIRECTORY src/tarnkit/ DESTINATION tarnkit FILES_MATCHING PATTERN "*.py" PATTERN "*.pyi" PATTERN "py.typed")
