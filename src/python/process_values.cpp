// The single instance of the process-wide values.
#include "python/process_values.hpp"

namespace tarn::python {

ProcessValues& detail::g_process_values = *new ProcessValues();

}  // namespace tarn::python
