// PNG tiles written directly: 8-bit RGBA (colour type 6), the filter of each row chosen anew
// by the smallest sum of absolute (signed) filtered bytes, the filtered rows deflated in one
// go by ISA-L's level-1 deflate into a zlib stream (about 2.5 times faster than zlib's
// Z_BEST_SPEED, and no larger). zlib makes the chunk CRCs, and the stream should ISA-L
// refuse a tile.

#include <isa-l/igzip_lib.h>
#include <zlib.h>
#include <emmintrin.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "tiler/tile_encode.h"

namespace quorvelin {

namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// Closes the chunk whose length field starts at `start` (type and data follow it).
void finish_chunk(std::vector<std::uint8_t>& out, std::size_t start) {
    const std::size_t data_len = out.size() - start - 8;
    out[start] = static_cast<std::uint8_t>(data_len >> 24);
    out[start + 1] = static_cast<std::uint8_t>(data_len >> 16);
    out[start + 2] = static_cast<std::uint8_t>(data_len >> 8);
    out[start + 3] = static_cast<std::uint8_t>(data_len);
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), out.data() + start + 4, static_cast<uInt>(data_len + 4));
    put_u32(out, static_cast<std::uint32_t>(crc));
}

void begin_chunk(std::vector<std::uint8_t>& out, const char* type) {
    put_u32(out, 0);
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(type[k]));
}

// The filter choice's cost of n filtered bytes: the sum of their absolute values read as
// signed bytes, min(v, 256 - v) each. Sixteen bytes at a time: the unsigned minimum of v and
// its negation, summed by psadbw.
std::uint32_t cost_sum(const std::uint8_t* p, std::size_t n) {
    const __m128i zero = _mm_setzero_si128();
    __m128i acc = zero;
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(zero, v)), zero));
    }
    std::uint32_t sum = static_cast<std::uint32_t>(_mm_cvtsi128_si32(acc)) +
                        static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(acc, acc)));
    for (; i < n; ++i) sum += p[i] < 128 ? p[i] : 256u - p[i];
    return sum;
}

// Each filter in a loop of its own over restrict pointers, so that the compiler vectorises it;
// the costs are summed afterwards.
void filter_sub(const std::uint8_t* __restrict row, std::size_t n, std::uint8_t* __restrict out) {
    for (std::size_t i = 0; i < 4; ++i) out[i] = row[i];
    for (std::size_t i = 4; i < n; ++i) out[i] = static_cast<std::uint8_t>(row[i] - row[i - 4]);
}

void filter_up(const std::uint8_t* __restrict row, const std::uint8_t* __restrict prev, std::size_t n,
               std::uint8_t* __restrict out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(row[i] - prev[i]);
}

void filter_avg(const std::uint8_t* __restrict row, const std::uint8_t* __restrict prev, std::size_t n,
                std::uint8_t* __restrict out) {
    for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(row[i] - (prev[i] >> 1));
    // floor((a + b) / 2) = (a & b) + ((a ^ b) >> 1), without leaving eight bits.
    for (std::size_t i = 4; i < n; ++i) {
        const std::uint8_t a = row[i - 4], b = prev[i];
        out[i] = static_cast<std::uint8_t>(row[i] - static_cast<std::uint8_t>((a & b) + ((a ^ b) >> 1)));
    }
}

void filter_paeth(const std::uint8_t* __restrict row, const std::uint8_t* __restrict prev, std::size_t n,
                  std::uint8_t* __restrict out) {
    for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(row[i] - prev[i]);  // a = c = 0: b
    for (std::size_t i = 4; i < n; ++i) {
        const std::int16_t a = row[i - 4];
        const std::int16_t b = prev[i];
        const std::int16_t c = prev[i - 4];
        const std::int16_t p = static_cast<std::int16_t>(b - c);
        const std::int16_t q = static_cast<std::int16_t>(a - c);
        const std::int16_t pa = static_cast<std::int16_t>(p < 0 ? -p : p);
        const std::int16_t pb = static_cast<std::int16_t>(q < 0 ? -q : q);
        const std::int16_t pq = static_cast<std::int16_t>(p + q);
        const std::int16_t pc = static_cast<std::int16_t>(pq < 0 ? -pq : pq);
        // Branch-free selects, so that the loop vectorises.
        const std::int16_t m_bc = static_cast<std::int16_t>(-static_cast<std::int16_t>(pb <= pc));
        const std::int16_t bc = static_cast<std::int16_t>((b & m_bc) | (c & ~m_bc));
        const std::int16_t m_a = static_cast<std::int16_t>(-static_cast<std::int16_t>((pa <= pb) & (pa <= pc)));
        const std::int16_t pred = static_cast<std::int16_t>((a & m_a) | (bc & ~m_a));
        out[i] = static_cast<std::uint8_t>(row[i] - pred);
    }
}

// Writes the chosen filter's type byte and bytes of one row (n bytes, 4 per pixel; `prev`
// is the row above, zeros for the first row) into `out` (n + 1 bytes).
void filter_row(const std::uint8_t* row, const std::uint8_t* prev, std::size_t n, std::uint8_t* scratch,
                std::uint8_t* out) {
    std::uint8_t* candidates[4] = {scratch, scratch + n, scratch + 2 * n, scratch + 3 * n};
    filter_sub(row, n, candidates[0]);
    filter_up(row, prev, n, candidates[1]);
    filter_avg(row, prev, n, candidates[2]);
    filter_paeth(row, prev, n, candidates[3]);
    const std::uint32_t sums[5] = {cost_sum(row, n), cost_sum(candidates[0], n), cost_sum(candidates[1], n),
                                   cost_sum(candidates[2], n), cost_sum(candidates[3], n)};
    int type = 0;
    for (int k = 1; k < 5; ++k) {
        if (sums[k] < sums[type]) type = k;
    }
    out[0] = static_cast<std::uint8_t>(type);
    std::memcpy(out + 1, type == 0 ? row : candidates[type - 1], n);
}

struct Deflater {
    z_stream stream{};
    bool ready = false;
    Deflater() {
        ready = deflateInit(&stream, Z_BEST_SPEED) == Z_OK;
    }
    ~Deflater() {
        if (ready) deflateEnd(&stream);
    }
};

// The zlib stream of `data` (`size` bytes) at `out`, which has room for `room` bytes.
// Returns the stream's length, or 0 when ISA-L did not make it.
std::size_t isal_zlib_stream(const std::uint8_t* data, std::size_t size, std::uint8_t* out, std::size_t room) {
    thread_local std::vector<std::uint8_t> level_buf(ISAL_DEF_LVL1_DEFAULT);
    // Zeroed first: the stateless init leaves part of the internal state as it finds it, and a
    // stale "level buffer ready" mark would let one tile's hash table steer the next tile's
    // matches (the bytes written would then depend on the tiles written before).
    isal_zstream zs{};
    isal_deflate_stateless_init(&zs);
    zs.level = 1;
    zs.level_buf = level_buf.data();
    zs.level_buf_size = static_cast<std::uint32_t>(level_buf.size());
    zs.gzip_flag = IGZIP_ZLIB;
    zs.flush = NO_FLUSH;
    zs.end_of_stream = 1;
    zs.next_in = const_cast<std::uint8_t*>(data);
    zs.avail_in = static_cast<std::uint32_t>(size);
    zs.next_out = out;
    zs.avail_out = static_cast<std::uint32_t>(room);
    if (isal_deflate_stateless(&zs) != COMP_OK) return 0;
    return zs.total_out;
}

// zlib at Z_BEST_SPEED into `out` from byte `data_at` on; one stream per worker thread,
// reset for every tile.
Status zlib_stream(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out, std::size_t data_at) {
    thread_local Deflater deflater;
    if (!deflater.ready) return make_error("zlib: deflateInit failed");
    z_stream& zs = deflater.stream;
    if (deflateReset(&zs) != Z_OK) return make_error("zlib: deflateReset failed");
    const uLong bound = deflateBound(&zs, static_cast<uLong>(size));
    out.resize(data_at + bound);
    zs.next_in = const_cast<std::uint8_t*>(data);
    zs.avail_in = static_cast<uInt>(size);
    zs.next_out = out.data() + data_at;
    zs.avail_out = static_cast<uInt>(bound);
    const int rc = deflate(&zs, Z_FINISH);
    if (rc != Z_STREAM_END) return make_error(zs.msg != nullptr ? zs.msg : "zlib: deflate failed");
    out.resize(data_at + zs.total_out);
    return ok_status();
}

}  // namespace

Status encode_png(const std::uint8_t* rgba, std::uint32_t t, std::vector<std::uint8_t>& out) {
    thread_local std::vector<std::uint8_t> filtered;
    thread_local std::vector<std::uint8_t> scratch;
    const std::size_t n = std::size_t{4} * t;
    filtered.resize((n + 1) * t);
    scratch.resize(4 * n);
    static const std::vector<std::uint8_t> zero_row(4 * 512 * 2, 0);
    for (std::uint32_t r = 0; r < t; ++r) {
        const std::uint8_t* row = rgba + n * r;
        const std::uint8_t* prev = r == 0 ? zero_row.data() : row - n;
        filter_row(row, prev, n, scratch.data(), filtered.data() + (n + 1) * r);
    }

    static constexpr std::uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    out.assign(std::begin(kSignature), std::end(kSignature));
    std::size_t start = out.size();
    begin_chunk(out, "IHDR");
    put_u32(out, t);
    put_u32(out, t);
    for (std::uint8_t b : {8, 6, 0, 0, 0}) out.push_back(b);  // 8-bit, RGBA, deflate, adaptive filters, no interlace
    finish_chunk(out, start);

    start = out.size();
    begin_chunk(out, "IDAT");
    const std::size_t data_at = out.size();
    // Stored blocks at worst: 5 bytes per block, the zlib header and the Adler-32.
    const std::size_t room = filtered.size() + 5 * (filtered.size() / 16384 + 1) + 64;
    out.resize(data_at + room);
    const std::size_t length = isal_zlib_stream(filtered.data(), filtered.size(), out.data() + data_at, room);
    if (length != 0) {
        out.resize(data_at + length);
    } else if (Status z = zlib_stream(filtered.data(), filtered.size(), out, data_at); !z) {
        return z;
    }
    finish_chunk(out, start);

    start = out.size();
    begin_chunk(out, "IEND");
    finish_chunk(out, start);
    return ok_status();
}

}  // namespace quorvelin
