#pragma once
// The spill: from some byte on, the rows of a store in a memory file go to a disk file mapped
// over the same addresses, so that rows a paced decoder runs far ahead for a waiting reader
// never stay in memory.

#include <cstddef>
#include <cstdint>

#include "common/result.h"
#include "pixel_store/decode_roads.h"
#include "pixel_store/store_load.h"

namespace quorvelin {

// From the first whole page at or after byte `from` on, the image lives in a new disk file in
// the target's spill folder, mapped over the memory file's addresses. Only bytes not yet
// written are moved: no reader looks at them before their rows are published, which happens
// after this returns.
Status start_spill(PixelStoreLoad& load, const StreamTarget& target, std::uint64_t from);

// Writes [offset, offset + size) into the store's file `fd`, the part from the spill's start
// on into the spill file.
Status write_rows(const PixelStoreLoad& load, int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset);

}  // namespace quorvelin
