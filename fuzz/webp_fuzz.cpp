// WEBP files through the image readers (see image_fuzz.h).

#include "image_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return quorvelin::fuzz::fuzz_image(data, size, "webp");
}
