#include "vorn/tests/run_record.hpp"

namespace vorn::tests {

std::string_view width_name(TransferWidth width) noexcept {
    return width == TransferWidth::Paired ? "paired" : "ordinary";
}

}  // namespace vorn::tests
