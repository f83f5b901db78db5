# The one list of the reader core's sources, and of the C++ test support, for every build that
# uses them: the extension and the C++ tests (CMakeLists.txt), the fuzzers (fuzz/CMakeLists.txt)
# and the core benchmark. Include it, then call tarn_add_core_library / tarn_add_test_support.

get_filename_component(TARN_ROOT "${CMAKE_CURRENT_LIST_DIR}" DIRECTORY)

# The platform files are chosen here and nowhere else: each platform has one folder under
# src/platform/ with the same files behind the headers in src/platform/.
if(WIN32)
  set(TARN_PLATFORM windows)
else()
  set(TARN_PLATFORM posix)
endif()

set(TARN_CORE_SOURCES
  bulk/block_input.cpp
  bulk/bulk_decoder.cpp
  bulk/many_files.cpp
  bulk/push_decoder.cpp
  byte_input/byte_input.cpp
  file_layer/file_layer.cpp
  internal_fault/internal_fault.cpp
  io_error/io_error.cpp
  memory/core_allocator.cpp
  platform/${TARN_PLATFORM}/environment.cpp
  platform/${TARN_PLATFORM}/file.cpp
  platform/${TARN_PLATFORM}/memory.cpp
  platform/${TARN_PLATFORM}/os_error.cpp
  platform/${TARN_PLATFORM}/stack_trace.cpp
  platform/${TARN_PLATFORM}/thread.cpp
  # Windows codes as kinds, classes and texts: plain C++, built everywhere so that every
  # platform's C++ tests check the tables.
  platform/windows/system_codes.cpp
  wd1_reader/wd1_reader.cpp
  wd2_reader/wd2_reader.cpp
)
list(TRANSFORM TARN_CORE_SOURCES PREPEND "${TARN_ROOT}/src/")

# In-memory files and allocation control, shared by the C++ tests and the fuzzers; never in the product.
set(TARN_TEST_SUPPORT_SOURCES
  support/allocation_control.cpp
  support/memory_file.cpp
  support/${TARN_PLATFORM}/system.cpp
)
list(TRANSFORM TARN_TEST_SUPPORT_SOURCES PREPEND "${TARN_ROOT}/tests/cpp/")

# The reader core as a static library; knows nothing of Python. Its bulk decoder starts threads.
find_package(Threads REQUIRED)
function(tarn_add_core_library target)
  add_library(${target} STATIC ${TARN_CORE_SOURCES})
  target_include_directories(${target} PUBLIC "${TARN_ROOT}/src")
  target_link_libraries(${target} PUBLIC Threads::Threads)
  if(WIN32)
    # NtReadFile and RtlNtStatusToDosError (ntdll), the stack trace's symbols (dbghelp).
    target_link_libraries(${target} PUBLIC ntdll dbghelp)
  endif()
endfunction()

# The test support over a core library; its headers are included as "support/...".
function(tarn_add_test_support target core)
  add_library(${target} STATIC ${TARN_TEST_SUPPORT_SOURCES})
  target_include_directories(${target} PUBLIC "${TARN_ROOT}/tests/cpp")
  target_link_libraries(${target} PUBLIC ${core})
endfunction()
