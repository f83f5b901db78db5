/* bcryptprimitives.dll as far as Rust programs need it under Wine 8, which has no such DLL: Rust's
   standard library (1.78 and later) takes its random bytes from ProcessPrng there, so a module built
   with it (polars' runtime) fails to load with "Module not found". Windows 10 brings the real
   DLL; this one is put beside the test CPythons' python.exe by mk/windows.mk and ships with nothing.
   ProcessPrng fills the buffer from the system generator; Windows documents it as never failing, and a
   failure of Wine's generator is passed on as FALSE rather than hidden. */
#include <windows.h>
#include <bcrypt.h>

BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T size) {
  while (size > 0) {
    ULONG chunk = size > 0x40000000 ? 0x40000000 : (ULONG)size;
    if (!BCRYPT_SUCCESS(BCryptGenRandom(NULL, data, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return FALSE;
    data += chunk;
    size -= chunk;
  }
  return TRUE;
}
