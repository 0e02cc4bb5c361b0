// The Gmail body decoder as it was before the table-driven one: four strict
// RFC 4648 decoders tried in turn over a white-space-stripped copy. Kept as
// the reference the new decoder is compared with, in tests and benchmarks.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/mime/parse.h"

namespace test::base64_reference {

[[nodiscard]] core::mime::parse::Result<core::mime::parse::Bytes> decode_gmail_data_limited(std::string_view data,
                                                                                            std::uint64_t limit);

}  // namespace test::base64_reference
