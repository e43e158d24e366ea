// Internal entry to the resampler with a fixed thread count, for tests that check that the result
// does not depend on it. Everything else calls resize_exact, which picks the count itself.
#pragma once

#include "server/pipeline/image.hpp"

namespace zelvora_server::pipeline::detail {

Image resize_with_threads(const Image& img, uint32_t w, uint32_t h, Filter filter, unsigned threads);

}  // namespace zelvora_server::pipeline::detail
