#include "zorlet_core/json.h"

#include <exception>
#include <new>

namespace zorlet_core::json {

std::string to_text(const Json& value) {
  // Strings in the model come from validated UTF-8; `replace` keeps the writer
  // total even if one did not.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Every failure of the reader is a value: besides parse_error the library
// throws out_of_range for a number beyond double's range ("333e66666666")
// and may throw other members of its exception family; none may reach a
// decoder's caller or the Python layer as std::terminate.
std::expected<Json, std::string> parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const std::bad_alloc&) {
    throw;  // memory exhaustion stays what it is
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace zorlet_core::json
