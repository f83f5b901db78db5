# Cross compiling for 64-bit Windows with Debian's mingw-w64 (the posix thread model: the win32 one
# lacks std::mutex and friends). Use: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake ...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(TARN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TARN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TARN_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TARN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C++ runtime (libstdc++, libgcc, winpthread) is linked in statically, so a built .pyd or .exe
# needs no mingw DLL beside it, neither under Wine nor on a user's Windows machine, and cannot pick
# up another extension's differing copy of those DLLs. With C++23, libstdc++'s static archive
# defines type_info::operator== in two members; the linker is told to take the first.
set(TARN_MINGW_STATIC_RUNTIME "-static -Wl,--allow-multiple-definition")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${TARN_MINGW_STATIC_RUNTIME}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${TARN_MINGW_STATIC_RUNTIME}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${TARN_MINGW_STATIC_RUNTIME}")

# Debug information as DWARF 4: Wine's dbghelp, which names the frames of a fault report's stack
# trace, reads no later version (GCC 12 writes DWARF 5 by default).
set(CMAKE_CXX_FLAGS_INIT "-gdwarf-4")
