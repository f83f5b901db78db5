// Windows: the stack trace from CaptureStackBackTrace, each frame named by dbghelp where it knows
// a symbol (under Wine it reads the DWARF of mingw builds; on Windows only exported names), and by
// module and offset otherwise.
#include "platform/stack_trace.hpp"

#include <windows.h>
#include <dbghelp.h>

#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <mutex>
#include <string>

namespace tarn {
namespace {

/// The module holding `address`, or null.
HMODULE module_of(const void* address) noexcept {
  HMODULE module = nullptr;
  const DWORD flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
  if (!::GetModuleHandleExW(flags, static_cast<LPCWSTR>(address), &module)) return nullptr;
  return module;
}

/// The file name (without folders) of a module, or "?".
std::string module_name(HMODULE module) {
  if (module == nullptr) return "?";
  char path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameA(module, path, MAX_PATH);
  if (length == 0) return "?";
  std::string name(path, length);
  if (const auto slash = name.find_last_of("\\/"); slash != std::string::npos) name.erase(0, slash + 1);
  return name;
}

std::string demangled(const char* name) {
  int status = 0;
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || readable == nullptr) return name;
  std::string result(readable);
  std::free(readable);
  return result;
}

// dbghelp is single-threaded and wants one SymInitialize per process.
std::mutex g_dbghelp_lock;
bool g_symbols_ready = false;

}  // namespace

void write_stack_trace() noexcept {
  void* frames[62];  // CaptureStackBackTrace takes fewer than 63 frames on older systems
  USHORT depth = ::CaptureStackBackTrace(0, 62, frames, nullptr);
  // Past the thread's first frame Wine can hand back a null address and garbage after it.
  for (USHORT i = 0; i < depth; ++i) {
    if (frames[i] == nullptr) depth = i;
  }
  std::fputs("stack backtrace:\n", stderr);
  try {
    std::lock_guard lock(g_dbghelp_lock);
    HANDLE process = ::GetCurrentProcess();
    if (!g_symbols_ready) {
      ::SymSetOptions(SYMOPT_DEFERRED_LOADS | SYMOPT_UNDNAME);
      g_symbols_ready = ::SymInitialize(process, nullptr, TRUE) != FALSE;
    }
    alignas(SYMBOL_INFO) char storage[sizeof(SYMBOL_INFO) + 256];
    auto* symbol = reinterpret_cast<SYMBOL_INFO*>(storage);
    for (USHORT i = 0; i < depth; ++i) {
      const auto address = reinterpret_cast<DWORD64>(frames[i]);
      HMODULE module = module_of(frames[i]);
      std::string line = module_name(module);
      symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
      symbol->MaxNameLen = 255;
      DWORD64 displacement = 0;
      if (g_symbols_ready && ::SymFromAddr(process, address, &displacement, symbol)) {
        line += "!" + demangled(symbol->Name) + "+0x";
      } else {
        line += "+0x";
        displacement = address - reinterpret_cast<DWORD64>(module);  // the module's base is its handle
      }
      char offset[32];
      std::snprintf(offset, sizeof offset, "%llx", static_cast<unsigned long long>(displacement));
      std::fprintf(stderr, "%4u: %p %s%s\n", static_cast<unsigned>(i), frames[i], line.c_str(), offset);
    }
  } catch (...) {
    // Out of memory while naming frames: the bare addresses still help.
    for (USHORT i = 0; i < depth; ++i) std::fprintf(stderr, "%4u: %p\n", static_cast<unsigned>(i), frames[i]);
  }
}

}  // namespace tarn
