/*
 * Gives the printed name of a transfer width: paired or ordinary.
 */
#include "vorn/driver/run_record.hpp"

namespace vorn::driver {

std::string_view width_name(TransferWidth width) noexcept {
    return width == TransferWidth::Paired ? "paired" : "ordinary";
}

}  // namespace vorn::driver
