// The single instance of the process-wide values.
#include "python/process_values.hpp"

namespace tarn::python {

ProcessValues& process_values() noexcept {
  // Never destroyed: the values outlive every interpreter callback, including those at exit.
  static ProcessValues* values = new ProcessValues();
  return *values;
}

}  // namespace tarn::python
