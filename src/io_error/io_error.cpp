// The message of an I/O error, whatever its detail.
#include "io_error/io_error.hpp"

#include "platform/os_error.hpp"

namespace tarn {

// The kind is the platform's reading of the code through os_error_kind, while the raw code is kept
// as the detail so that the message can still quote it.
IoError IoError::from_os_code(std::int32_t code) noexcept { return IoError(os_error_kind(code), OsCode{code}); }


std::string io_error_message(const IoError& error) {
  // The visitor captures the error's kind so that an error with no detail can still be rendered,
  // as the kind's own text.
  struct Render {
    IoErrorKind kind;
    std::string operator()(std::monostate) const { return std::string(io_error_kind_text(kind)); }
    std::string operator()(IoError::OsCode os) const {
      return os_error_text(os.code) + " (os error " + std::to_string(os.code) + ")";
    }
    std::string operator()(IoError::FixedMessage fixed) const { return std::string(fixed.text); }
    std::string operator()(const IoError::InnerError& inner) const { return *inner.text; }
  };
  return std::visit(Render{error.kind()}, error.detail());
}

}  // namespace tarn
