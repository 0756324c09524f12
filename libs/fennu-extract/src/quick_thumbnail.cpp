/*
 * Makes a small JPEG from JPEG, PNG, WebP or HEIF bytes by calling the codec libraries directly.
 * quick_thumbnail picks a reader by the leading bytes; the reader checks the pixel budget and
 * fills an Image with packed grey or RGB rows, shrinking during the decode where the format allows
 * it. JPEGs are then turned upright, an area average brings the picture to its final size where
 * that is still needed, and write_jpeg encodes it. Pictures it does not handle give no result,
 * which leaves them to the full helper. seen_as_stored answers from the headers alone whether a
 * picture needs no turning.
 */
#include "quick_thumbnail.hpp"

// libjpeg's headers need FILE and size_t first.
#include <cstddef>
#include <cstdio>
// clang-format off
#include <jpeglib.h>
// clang-format on
#include <dlfcn.h>
#include <libheif/heif.h>
#include <png.h>
#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace fennu::extract {
namespace {

// Pixel buffers are written in full before they are read: growing one leaves it uninitialised
// rather than clearing tens of megabytes first.
template <typename T>
struct Uninitialised : std::allocator<T> {
    using value_type = T;
    // A container may rebind its allocator to another element type; this keeps the non-clearing
    // construct below in the rebound one too.
    template <typename U>
    struct rebind {
        using other = Uninitialised<U>;
    };
    // Declaring the converting constructor below would otherwise remove the default one.
    Uninitialised() = default;
    // The allocator has no state, so there is nothing to take over.
    template <typename U>
    Uninitialised(const Uninitialised<U>&) noexcept {}
    // vector::resize comes here for new elements. `new U` without parentheses leaves numbers
    // unset, where `U()` would write zeros.
    template <typename U>
    void construct(U* at) noexcept {
        ::new (static_cast<void*>(at)) U;
    }
    // Construction from a value, as when a vector is copied, still has to store that value.
    template <typename U, typename... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};
using Pixels = std::vector<std::uint8_t, Uninitialised<std::uint8_t>>;

// Rows run from top to bottom without padding, so a row is width * channels bytes. Alpha is
// blended away before pixels get here.
struct Image {
    int width = 0;
    int height = 0;
    int channels = 3;  // 1 (grey) or 3 (RGB)
    Pixels pixels;
};

struct Size {
    int width;
    int height;
};

// The longest side brought to `longest`, the other in proportion; smaller pictures keep their size.
Size fitted(int width, int height, int longest) {
    // For 4000 x 3000 and a longest side of 256 the scale is 0.064, which gives 256 x 192.
    const int side = std::max(width, height);
    if (side <= longest) return {width, height};
    const double scale = static_cast<double>(longest) / side;
    // A very thin picture keeps at least one pixel: 5000 x 5 at 256 would otherwise round to a
    // height of 0.
    return {std::max(1, static_cast<int>(std::lround(width * scale))),
            std::max(1, static_cast<int>(std::lround(height * scale)))};
}

// Takes doubles so that the product cannot overflow an int, as 50,000 x 50,000 would. Empty sizes
// are refused as well.
bool within_budget(double width, double height, double max_pixels) {
    return width > 0 && height > 0 && width * height <= max_pixels;
}

// One row of grey or RGB pixels, with or without alpha, into grey or RGB, transparent parts laid
// on white as the JPEG shows them (blended in the picture's own encoding, as the full helper does).
void blend_row_on_white(const std::uint8_t* from, int colours, bool alpha, int width,
                        std::uint8_t* to) {
    // Alpha, when there is one, follows the colours of each pixel and is skipped in the output.
    const int step = colours + (alpha ? 1 : 0);
    for (int x = 0; x < width; ++x, from += step, to += colours) {
        // Adding 127 rounds to the nearest value. A grey of 100 with alpha 51 gives (5,100 +
        // 52,020 + 127) / 255 = 224, while alpha 255 returns the colour unchanged.
        const int a = alpha ? from[colours] : 255;
        for (int c = 0; c < colours; ++c)
            to[c] = static_cast<std::uint8_t>((from[c] * a + 255 * (255 - a) + 127) / 255);
    }
}

// The caller sets out.width and out.height first. `stride` is the source's row length in bytes and
// may include padding, which the packed output drops; without alpha this is a plain copy.
void to_rgb_on_white(const std::uint8_t* from, std::size_t stride, bool alpha, Image& out) {
    out.channels = 3;
    out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 3);
    for (int y = 0; y < out.height; ++y)
        blend_row_on_white(from + static_cast<std::size_t>(y) * stride, 3, alpha, out.width,
                           out.pixels.data() + static_cast<std::size_t>(y) * out.width * 3);
}

// One input position and its share of an output position; the shares of one output add up to about
// 1.
struct Tap {
    int index;
    float weight;
};

// For each output position, the input positions it covers and how much of each: the average
// over the area, which is what a shrink should keep.
std::vector<std::vector<Tap>> area_taps(int from, int to) {
    std::vector<std::vector<Tap>> taps(static_cast<std::size_t>(to));
    // Shrinking 5 positions to 2 gives a step of 2.5: output 0 takes inputs 0 and 1 at 0.4 each
    // and input 2 at 0.2, and output 1 takes the other half of input 2 at 0.2 and inputs 3 and 4
    // at 0.4.
    const double step = static_cast<double>(from) / to;
    for (int i = 0; i < to; ++i) {
        const double begin = i * step, end = std::min<double>(from, (i + 1) * step);
        // The second bound keeps the index inside the input even if `end` is slightly off through
        // rounding.
        for (int j = static_cast<int>(begin); j < end && j < from; ++j) {
            const double cover = std::min<double>(end, j + 1) - std::max<double>(begin, j);
            if (cover > 0) taps[i].push_back({j, static_cast<float>(cover / step)});
        }
    }
    return taps;
}

// An area-average shrink fed row by row, so that a picture decoded row by row is never held whole.
class AreaShrink {
  public:
    // Tables for both directions are computed once. The buffer has the full input height but only
    // the output width, which is where the memory is saved. It starts uninitialised, so each input
    // row must be added before finish is called.
    AreaShrink(int width, int height, Size size, int channels)
        : size_(size),
          channels_(channels),
          across_(area_taps(width, size.width)),
          down_(area_taps(height, size.height)),
          rows_(static_cast<std::size_t>(height) * size.width * channels) {}

    // The horizontal half of the shrink: the row is averaged across and stored as floats under its
    // own number y, so rounding happens only once, in finish. The caller's row may be reused
    // afterwards.
    void add_row(int y, const std::uint8_t* row) {
        float* to = rows_.data() + static_cast<std::size_t>(y) * size_.width * channels_;
        for (int x = 0; x < size_.width; ++x)
            for (int k = 0; k < channels_; ++k) {
                float sum = 0;
                for (const Tap& t : across_[x])
                    sum += t.weight * row[static_cast<std::size_t>(t.index) * channels_ + k];
                to[x * channels_ + k] = sum;
            }
    }

    // The vertical half: each output row is a weighted sum of the narrowed rows that down_ lists
    // for it.
    Image finish() const {
        Image out;
        out.width = size_.width;
        out.height = size_.height;
        out.channels = channels_;
        const std::size_t stride = static_cast<std::size_t>(size_.width) * channels_;
        out.pixels.resize(stride * size_.height);
        for (int y = 0; y < size_.height; ++y)
            for (std::size_t i = 0; i < stride; ++i) {
                float sum = 0;
                for (const Tap& t : down_[y])
                    sum += t.weight * rows_[static_cast<std::size_t>(t.index) * stride + i];
                // Adding 0.5 makes the truncating cast round to nearest; the clamp catches white,
                // where 255.5 must end as 255.
                out.pixels[y * stride + i] =
                    static_cast<std::uint8_t>(std::clamp(sum + 0.5f, 0.0f, 255.0f));
            }
        return out;
    }

  private:
    Size size_;
    int channels_;
    // across_ is indexed by output column, down_ by output row.
    std::vector<std::vector<Tap>> across_, down_;
    // Narrowed input rows, laid out as [input row][output column][channel].
    std::vector<float, Uninitialised<float>> rows_;
};

// A picture that already has the wanted size is returned as a copy, without a pass through the
// averaging.
Image shrunk(const Image& in, Size size) {
    if (size.width == in.width && size.height == in.height) return in;
    AreaShrink shrink(in.width, in.height, size, in.channels);
    const std::size_t stride = static_cast<std::size_t>(in.width) * in.channels;
    for (int y = 0; y < in.height; ++y) shrink.add_row(y, in.pixels.data() + y * stride);
    return shrink.finish();
}

// ---- JPEG ----

// libjpeg reports a fatal error by calling error_exit, which must not return: it jumps back to
// the call that started the work. Only plain data lives between the two.
struct JpegErrors {
    // Has to stay the first member: jpeg_fatal gets a pointer to it and casts that back to the
    // whole struct.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// The jump skips destructors, so the functions that set the jump point keep their own state in
// plain structs.
[[noreturn]] void jpeg_fatal(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1);
}
void jpeg_silent(j_common_ptr) {}

// jpeg_std_error fills in every handler, so the two replacements must come after it. The result
// points into `errors`, which must outlive the codec struct using it.
JpegErrors* quiet_errors(JpegErrors& errors) {
    jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jpeg_fatal;
    errors.manager.output_message = jpeg_silent;
    return &errors;
}

// The orientation tag (1..8) of an APP1 Exif block, 1 when absent or unreadable.
int exif_orientation(const std::uint8_t* data, std::size_t size) {
    // Six bytes of "Exif\0\0" and the eight-byte TIFF header are the least that can be read.
    if (size < 14 || std::memcmp(data, "Exif\0\0", 6) != 0) return 1;
    const std::uint8_t* tiff = data + 6;
    const std::size_t n = size - 6;
    // "II" means little-endian and "MM" big-endian; offsets from here on count from the TIFF
    // header, not from the block.
    const bool little = tiff[0] == 'I' && tiff[1] == 'I';
    if (!little && !(tiff[0] == 'M' && tiff[1] == 'M')) return 1;
    // Reads past the end give 0, so a cut-off block ends in the default orientation instead of an
    // invalid access.
    auto u16 = [&](std::size_t at) -> std::uint32_t {
        if (at + 2 > n) return 0;
        return little ? tiff[at] | tiff[at + 1] << 8 : tiff[at] << 8 | tiff[at + 1];
    };
    auto u32 = [&](std::size_t at) -> std::uint32_t {
        if (at + 4 > n) return 0;
        return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
    };
    // Bytes 4..7 of the header hold the offset of the first tag directory.
    const std::size_t ifd = u32(4);
    if (ifd == 0 || ifd + 2 > n) return 1;
    const std::uint32_t entries = u16(ifd);
    for (std::uint32_t i = 0; i < entries; ++i) {
        // A directory is a two-byte count followed by entries of 12 bytes: tag, type, count and
        // value.
        const std::size_t entry = ifd + 2 + 12 * static_cast<std::size_t>(i);
        if (entry + 12 > n) break;
        // 0x0112 is the orientation tag.
        if (u16(entry) != 0x0112) continue;
        // SHORT, as the standard has it; a LONG from a careless writer reads as well.
        const std::uint32_t value = u16(entry + 2) == 4 ? u32(entry + 8) : u16(entry + 8);
        // Values outside 1..8 count as not turned.
        return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
    }
    return 1;
}

// What the JPEG reader found out before decoding.
struct JpegFacts {
    // The facts are filled in as they are found, so they can be set even when the decode then
    // fails.
    int orientation = 1;
    // The full size from the header, before any reduction in the decoder.
    Size stored{0, 0};
};

bool read_jpeg(std::string_view bytes, int longest, double max_pixels, Image& out,
               JpegFacts& facts) {
    // Zeroed, so that the destroy call at the jump point also works when creating the decompressor
    // is what failed.
    jpeg_decompress_struct info{};
    JpegErrors errors;
    info.err = &quiet_errors(errors)->manager;
    // setjmp returns 0 at first; a fatal libjpeg error in any call below comes back here with 1.
    // The pixel buffer belongs to the caller, so the jump loses nothing of it.
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
    // Must be asked for before the header is read, or the APP1 blocks are skipped. The limit of
    // 0xffff keeps a block of any length whole.
    jpeg_save_markers(&info, JPEG_APP0 + 1, 0xffff);
    jpeg_read_header(&info, TRUE);
    facts.stored = {static_cast<int>(info.image_width), static_cast<int>(info.image_height)};
    // Other colour spaces, such as CMYK, are declined; the size is checked before pixel memory is
    // requested.
    const bool usable = within_budget(info.image_width, info.image_height, max_pixels) &&
                        (info.jpeg_color_space == JCS_GRAYSCALE ||
                         info.jpeg_color_space == JCS_YCbCr || info.jpeg_color_space == JCS_RGB);
    if (!usable) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    for (jpeg_saved_marker_ptr m = info.marker_list; m != nullptr; m = m->next)
        if (m->marker == JPEG_APP0 + 1) {
            facts.orientation = exif_orientation(m->data, m->data_length);
            // A file can have several APP1 blocks, and one without Exif data reads as 1, so the
            // search goes on until a block asks for a turn.
            if (facts.orientation != 1) break;
        }
    // Decoded at 1/8, 1/4 or 1/2 of its size, as small as still covers the thumbnail.
    const int side = static_cast<int>(std::max(info.image_width, info.image_height));
    // Sizes round up. With a side of 1500 and 256 wanted, 1/8 gives 188, which is too small, so
    // 1/4 with 375 is used; a side of 4000 stays at 1/8 with 500. Below twice the wanted size it
    // can go down to no reduction.
    unsigned denominator = 8;
    while (denominator > 1 &&
           (side + static_cast<int>(denominator) - 1) / static_cast<int>(denominator) < longest)
        denominator /= 2;
    info.scale_num = 1;
    info.scale_denom = denominator;
    // The library converts YCbCr to RGB itself; a single component stays grey.
    info.out_color_space = info.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&info);
    // The output sizes are final only after the decompressor has started, and they include the
    // reduction chosen above.
    out.width = static_cast<int>(info.output_width);
    out.height = static_cast<int>(info.output_height);
    out.channels = info.output_components;
    const std::size_t stride = static_cast<std::size_t>(out.width) * out.channels;
    out.pixels.resize(stride * static_cast<std::size_t>(out.height));
    // output_scanline is advanced by the library, so it serves as both the loop counter and the
    // row position.
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = out.pixels.data() + stride * info.output_scanline;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

// libjpeg allocates the buffer with malloc, and the caller of write_jpeg releases it with
// std::free.
struct JpegOutput {
    unsigned char* data = nullptr;
    unsigned long size = 0;
};

// Returns true only after the last row is written and the stream finished; `output` is not to be
// used as a picture otherwise.
bool write_jpeg(const Image& image, JpegOutput& output) {
    jpeg_compress_struct info{};
    JpegErrors errors;
    info.err = &quiet_errors(errors)->manager;
    // Same pattern as in read_jpeg: fatal errors in the calls below land here.
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &output.data, &output.size);
    info.image_width = static_cast<JDIMENSION>(image.width);
    info.image_height = static_cast<JDIMENSION>(image.height);
    info.input_components = image.channels;
    info.in_color_space = image.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // The defaults depend on the input colour space, so it is set first; the quality comes after,
    // since this call would overwrite it.
    jpeg_set_defaults(&info);
    // The quality the full helper's encoder uses by default.
    jpeg_set_quality(&info, 75, TRUE);
    jpeg_start_compress(&info, TRUE);
    const std::size_t stride = static_cast<std::size_t>(image.width) * image.channels;
    while (info.next_scanline < info.image_height) {
        // libjpeg's row type is not const, although the compressor only reads the row.
        auto* row = const_cast<JSAMPROW>(image.pixels.data() + stride * info.next_scanline);
        jpeg_write_scanlines(&info, &row, 1);
    }
    // Flushes the remaining bytes and sets the final output size.
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

// ---- PNG ----

std::uint32_t be32(std::string_view bytes, std::size_t at) {
    // The caller makes sure that four bytes are there. PNG stores its numbers with the highest
    // byte first.
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data()) + at;
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// An eXIf chunk may turn the picture: that case stays with the full helper.
bool png_has_exif(std::string_view bytes) {
    // The chunks start after the eight-byte signature.
    std::size_t at = 8;
    while (at + 8 <= bytes.size()) {
        if (bytes.substr(at + 4, 4) == "eXIf") return true;
        if (bytes.substr(at + 4, 4) == "IEND") return false;
        // A chunk is a length, a type, the data and a checksum, so 12 bytes more than its length.
        // After an IHDR of 13 data bytes at 8, the next chunk is at 33.
        at += 12 + static_cast<std::size_t>(be32(bytes, at));
    }
    return false;
}

// The read position in borrowed bytes; `at` never exceeds `size`, so the subtraction in
// png_read_from cannot wrap.
struct PngSource {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at;
};

void png_read_from(png_structp png, png_bytep out, std::size_t n) {
    auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
    // png_error does not return, so the copy below runs only with enough bytes left.
    if (n > source->size - source->at) png_error(png, "truncated");
    std::memcpy(out, source->data + source->at, n);
    source->at += n;
}

// libpng's fatal errors jump back to the read below; warnings are dropped.
[[noreturn]] void png_fatal(png_structp png, png_const_charp) {
    // Lands at the setjmp in read_png_rows, which reports the read as failed.
    png_longjmp(png, 1);
}
void png_silent(png_structp, png_const_charp) {}

// Everything the row-by-row read owns, made before its jump point so none is skipped.
struct PngRows {
    png_structp png = nullptr;
    png_infop info = nullptr;
    // `row` takes a row as libpng delivers it, `rgb` the same row with alpha blended away.
    Pixels row, rgb;
    std::optional<AreaShrink> shrink;
    // Runs on each return from the read, including those before the structs exist: libpng ignores
    // a null read struct, and the info struct is passed only if it was made.
    ~PngRows() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
};

// Interlaced is kept apart from Failed because the caller then tries read_png, while Failed ends
// the attempt.
enum class PngRead { Done, Interlaced, Failed };

// A non-interlaced PNG decoded row by row into the shrink: no whole-picture buffer.
PngRead read_png_rows(std::string_view bytes, int longest, double max_pixels, Image& out) {
    PngRows st;
    PngSource source{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), 0};
    st.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fatal, png_silent);
    if (st.png == nullptr) return PngRead::Failed;
    st.info = png_create_info_struct(st.png);
    if (st.info == nullptr) return PngRead::Failed;
    // Errors in the calls below return here. `st` was built before this point, so its destructor
    // still frees the structs and buffers.
    if (setjmp(png_jmpbuf(st.png)) != 0) return PngRead::Failed;
    png_set_read_fn(st.png, &source, png_read_from);
    png_read_info(st.png, st.info);
    png_uint_32 width = 0, height = 0;
    int depth = 0, type = 0, interlace = 0;
    png_get_IHDR(st.png, st.info, &width, &height, &depth, &type, &interlace, nullptr, nullptr);
    // The size is checked before any row buffer or shrink table is allocated.
    if (!within_budget(width, height, max_pixels)) return PngRead::Failed;
    if (interlace != PNG_INTERLACE_NONE) return PngRead::Interlaced;
    png_set_expand(st.png);  // palette to RGB, small grey to 8 bits, transparency to alpha
    // Leaves one byte per channel, which blend_row_on_white expects.
    png_set_strip_16(st.png);
    // Makes the channel count and row length below describe the rows after the conversions instead
    // of those in the file.
    png_read_update_info(st.png, st.info);
    // Grey stays grey, as the full helper keeps it.
    const int colours = (type & PNG_COLOR_MASK_COLOR) != 0 ? 3 : 1;
    // The palette type also has the colour bit set and expands to three colours. At most one
    // channel, alpha, may come on top.
    const int channels = png_get_channels(st.png, st.info);
    if (channels != colours && channels != colours + 1) return PngRead::Failed;
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    st.row.resize(png_get_rowbytes(st.png, st.info));
    st.rgb.resize(static_cast<std::size_t>(w) * colours);
    st.shrink.emplace(w, h, fitted(w, h, longest), colours);
    for (int y = 0; y < h; ++y) {
        // libpng keeps the position itself, so rows have to be read in order from 0.
        png_read_row(st.png, st.row.data(), nullptr);
        blend_row_on_white(st.row.data(), colours, channels > colours, w, st.rgb.data());
        st.shrink->add_row(y, st.rgb.data());
    }
    out = st.shrink->finish();
    return PngRead::Done;
}

// Decodes the whole picture at once through libpng's simplified interface, which puts the passes
// of an interlaced file together. The result is RGB at full size, even for grey pictures; the
// caller shrinks it.
bool read_png(std::string_view bytes, double max_pixels, Image& out) {
    if (png_has_exif(bytes)) return false;
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()) == 0) return false;
    if (!within_budget(png.width, png.height, max_pixels)) {
        png_image_free(&png);
        return false;
    }
    const bool alpha = (png.format & PNG_FORMAT_FLAG_ALPHA) != 0;
    // Setting the format before the finishing read asks libpng to convert to 8-bit RGB or RGBA.
    // PNG_IMAGE_SIZE below depends on it too.
    png.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    out.width = static_cast<int>(png.width);
    out.height = static_cast<int>(png.height);
    out.channels = 3;
    Pixels rows(PNG_IMAGE_SIZE(png));
    // A row stride of 0 asks for rows without padding, and no background is needed since alpha is
    // either kept or absent.
    if (png_image_finish_read(&png, nullptr, rows.data(), 0, nullptr) == 0) {
        png_image_free(&png);
        return false;
    }
    // Opaque rows already have the layout of an Image and are moved rather than copied.
    if (alpha)
        to_rgb_on_white(rows.data(), PNG_IMAGE_ROW_STRIDE(png), alpha, out);
    else
        out.pixels = std::move(rows);
    return true;
}

// ---- WebP ----

// The extended header's Exif flag: a picture that may be turned stays with the full helper.
bool webp_has_exif(std::string_view bytes) {
    // The first chunk starts at byte 12 after the RIFF header, and its flags follow eight bytes
    // later at byte 20; hence at least 21 bytes.
    return bytes.size() >= 21 && bytes.substr(12, 4) == "VP8X" &&
           (static_cast<std::uint8_t>(bytes[20]) & 0x08) != 0;
}

bool read_webp(std::string_view bytes, int longest, double max_pixels, Image& out) {
    if (webp_has_exif(bytes)) return false;
    WebPDecoderConfig config;
    // Fails when the library loaded does not match the header this was compiled with.
    if (WebPInitDecoderConfig(&config) == 0) return false;
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    // Reads just the header, so size and animation are known before decoding.
    if (WebPGetFeatures(data, bytes.size(), &config.input) != VP8_STATUS_OK) return false;
    if (config.input.has_animation != 0 ||
        !within_budget(config.input.width, config.input.height, max_pixels))
        return false;
    // Computed before decoding so that the library can scale while it decodes, without a full-size
    // buffer here.
    const Size size = fitted(config.input.width, config.input.height, longest);
    if (size.width < config.input.width) {
        config.options.use_scaling = 1;
        config.options.scaled_width = size.width;
        config.options.scaled_height = size.height;
    }
    const bool alpha = config.input.has_alpha != 0;
    // Must be set before the decode, and matches the three or four bytes per pixel that
    // to_rgb_on_white then reads.
    config.output.colorspace = alpha ? MODE_RGBA : MODE_RGB;
    if (WebPDecode(data, bytes.size(), &config) != VP8_STATUS_OK) {
        // The output buffer is released after a failed decode as well.
        WebPFreeDecBuffer(&config.output);
        return false;
    }
    // These pixels belong to config.output, so they are copied out before the buffer is freed.
    const WebPRGBABuffer& rgba = config.output.u.RGBA;
    out.width = config.output.width;
    out.height = config.output.height;
    to_rgb_on_white(rgba.rgba, static_cast<std::size_t>(rgba.stride), alpha, out);
    WebPFreeDecBuffer(&config.output);
    return true;
}

// ---- HEIF ----

// libheif and its decoders are loaded only for a HEIF picture, so that every other thumbnail
// starts without them. Calls go through these pointers, typed by the library's own header.
struct Heif {
    decltype(&heif_context_alloc) context_alloc;
    decltype(&heif_context_free) context_free;
    decltype(&heif_context_read_from_memory_without_copy) read;
    decltype(&heif_context_get_primary_image_handle) primary;
    decltype(&heif_image_handle_get_width) handle_width;
    decltype(&heif_image_handle_get_height) handle_height;
    decltype(&heif_image_handle_has_alpha_channel) has_alpha;
    decltype(&heif_image_handle_get_list_of_thumbnail_IDs) thumbnail_ids;
    decltype(&heif_image_handle_get_thumbnail) thumbnail;
    decltype(&heif_image_handle_release) handle_release;
    decltype(&heif_decode_image) decode;
    decltype(&heif_image_get_plane_readonly) plane;
    decltype(&heif_image_get_width) image_width;
    decltype(&heif_image_get_height) image_height;
    decltype(&heif_image_release) image_release;
};

// Loads the library on the first call and remembers the outcome, a failure included. The library
// is never closed, so the pointers stay valid until the process ends.
const Heif* heif() {
    static const Heif* loaded = []() -> const Heif* {
        void* lib = ::dlopen("libheif.so.1", RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) return nullptr;
        // Static, because its address is handed out after the lambda has returned.
        static Heif h;
        bool all = true;
        // Looks up one symbol and casts it to the type of its field. The cast cannot tell whether
        // name and field belong together, so each pair below must be kept matching.
        auto bind = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
            all = all && fn != nullptr;
        };
        bind(h.context_alloc, "heif_context_alloc");
        bind(h.context_free, "heif_context_free");
        bind(h.read, "heif_context_read_from_memory_without_copy");
        bind(h.primary, "heif_context_get_primary_image_handle");
        bind(h.handle_width, "heif_image_handle_get_width");
        bind(h.handle_height, "heif_image_handle_get_height");
        bind(h.has_alpha, "heif_image_handle_has_alpha_channel");
        bind(h.thumbnail_ids, "heif_image_handle_get_list_of_thumbnail_IDs");
        bind(h.thumbnail, "heif_image_handle_get_thumbnail");
        bind(h.handle_release, "heif_image_handle_release");
        bind(h.decode, "heif_decode_image");
        bind(h.plane, "heif_image_get_plane_readonly");
        bind(h.image_width, "heif_image_get_width");
        bind(h.image_height, "heif_image_get_height");
        bind(h.image_release, "heif_image_release");
        // One missing function makes the whole table unavailable, so callers test a single pointer
        // and not each field.
        return all ? &h : nullptr;
    }();
    return loaded;
}

// Bytes 4..7 must be "ftyp" and bytes 8..11 hold the main brand. Only that brand is compared, not
// the list of compatible ones after it.
bool is_heif(std::string_view bytes) {
    if (bytes.size() < 12 || bytes.substr(4, 4) != "ftyp") return false;
    const std::string_view brand = bytes.substr(8, 4);
    for (std::string_view b : {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1"})
        if (brand == b) return true;
    return false;
}

// The picture, or its stored thumbnail when that is at least `longest` on its longest side (as
// cameras store one), upright as libheif turns it.
bool read_heif(std::string_view bytes, int longest, double max_pixels, Image& out) {
    const Heif* h = heif();
    if (h == nullptr) return false;
    // Declared before the handles and the image so that it is destroyed after them. It reads the
    // caller's bytes without a copy, so those must outlive it.
    std::unique_ptr<heif_context, decltype(h->context_free)> context(h->context_alloc(),
                                                                     h->context_free);
    if (!context ||
        h->read(context.get(), bytes.data(), bytes.size(), nullptr).code != heif_error_Ok)
        return false;
    // The release function is known only at run time, so the deleter carries the table.
    struct Release {
        const Heif* h;
        void operator()(heif_image_handle* handle) const { h->handle_release(handle); }
    };
    const Release release{h};
    heif_image_handle* raw = nullptr;
    if (h->primary(context.get(), &raw).code != heif_error_Ok) return false;
    std::unique_ptr<heif_image_handle, Release> handle(raw, release);
    // The full picture must fit the budget even if a stored thumbnail ends up being decoded.
    if (!within_budget(h->handle_width(raw), h->handle_height(raw), max_pixels)) return false;
    // At most four thumbnails are looked at.
    heif_item_id ids[4];
    const int thumbnails = h->thumbnail_ids(raw, ids, 4);
    for (int i = 0; i < thumbnails; ++i) {
        heif_image_handle* small = nullptr;
        // An unreadable thumbnail is skipped, leaving the others and the full picture as
        // candidates.
        if (h->thumbnail(raw, ids[i], &small).code != heif_error_Ok) continue;
        std::unique_ptr<heif_image_handle, Release> kept(small, release);
        // With 256 wanted, a stored 320 x 240 is taken and a 160 x 120 is not, since it would have
        // to be enlarged.
        if (std::max(h->handle_width(small), h->handle_height(small)) >= longest &&
            within_budget(h->handle_width(small), h->handle_height(small), max_pixels)) {
            // Releases the full picture's handle, so `raw` is invalid from here on; the loop has
            // to end.
            handle = std::move(kept);
            break;
        }
    }
    // Asked of the handle chosen above, as a thumbnail can differ from the full picture in this.
    const bool alpha = h->has_alpha(handle.get()) != 0;
    heif_image* decoded = nullptr;
    if (h->decode(handle.get(), &decoded, heif_colorspace_RGB,
                  alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr)
            .code != heif_error_Ok)
        return false;
    std::unique_ptr<heif_image, decltype(h->image_release)> image(decoded, h->image_release);
    int stride = 0;
    // The plane belongs to the decoded image and is valid as long as `image` lives.
    const std::uint8_t* plane = h->plane(decoded, heif_channel_interleaved, &stride);
    // Taken from the decoded image rather than the handle, so that the sizes describe the plane
    // that is copied.
    out.width = h->image_width(decoded, heif_channel_interleaved);
    out.height = h->image_height(decoded, heif_channel_interleaved);
    if (plane == nullptr || stride <= 0 || out.width <= 0 || out.height <= 0) return false;
    to_rgb_on_white(plane, static_cast<std::size_t>(stride), alpha, out);
    return true;
}

// ---- Geometry ----

// The picture as the EXIF orientation says it should be seen.
Image upright(const Image& in, int orientation) {
    // Values that ask for no turn, or are out of range, return a plain copy.
    if (orientation <= 1 || orientation > 8) return in;
    // Orientations 5 to 8 include a quarter turn, which exchanges width and height.
    const bool swapped = orientation >= 5;
    Image out;
    out.width = swapped ? in.height : in.width;
    out.height = swapped ? in.width : in.height;
    out.channels = in.channels;
    out.pixels.resize(in.pixels.size());
    const int w = in.width, h = in.height, c = in.channels;
    // Goes over the output and finds for each pixel the place (sx, sy) it comes from, so each
    // output pixel is written exactly once.
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) {
            int sx = x, sy = y;
            switch (orientation) {
                // 2 is mirrored left to right, 3 turned by half, 4 mirrored top to bottom.
                case 2:
                    sx = w - 1 - x;
                    break;
                case 3:
                    sx = w - 1 - x;
                    sy = h - 1 - y;
                    break;
                case 4:
                    sy = h - 1 - y;
                    break;
                // 5 is mirrored along the diagonal from top left to bottom right; 7 along the
                // other one.
                case 5:
                    sx = y;
                    sy = x;
                    break;
                // A quarter turn clockwise: for a 4 x 3 input, output (0, 0) comes from (0, 2),
                // the bottom left corner.
                case 6:
                    sx = y;
                    sy = h - 1 - x;
                    break;
                case 7:
                    sx = w - 1 - y;
                    sy = h - 1 - x;
                    break;
                // A quarter turn anticlockwise: output (0, 0) comes from the top right corner.
                case 8:
                    sx = w - 1 - y;
                    sy = x;
                    break;
                default:
                    break;
            }
            std::memcpy(&out.pixels[(static_cast<std::size_t>(y) * out.width + x) * c],
                        &in.pixels[(static_cast<std::size_t>(sy) * w + sx) * c],
                        static_cast<std::size_t>(c));
        }
    return out;
}

// The size is compared first, so substr is not called with a start beyond the end.
bool starts_with(std::string_view bytes, std::string_view head, std::size_t at = 0) {
    return bytes.size() >= at + head.size() && bytes.substr(at, head.size()) == head;
}

// The orientation in a JPEG's Exif block, found by walking its segments up to the image data.
int jpeg_orientation(std::string_view bytes) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    // Skips the two-byte start marker, which the caller has already checked.
    std::size_t at = 2;
    while (at + 4 <= bytes.size()) {
        // Without a marker here the segment structure is lost, so the picture counts as not
        // turned.
        if (p[at] != 0xff) return 1;
        const std::uint8_t marker = p[at + 1];
        if (marker == 0xff) {  // fill byte
            ++at;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd8)) {  // no length
            at += 2;
            continue;
        }
        if (marker == 0xda || marker == 0xd9) return 1;  // image data or end
        // The length includes its own two bytes but not the marker: a segment at 2 with length 16
        // is followed by one at 20.
        const std::size_t length = std::size_t{p[at + 2]} << 8 | p[at + 3];
        if (length < 2 || at + 2 + length > bytes.size()) return 1;
        if (marker == 0xe1) {
            // The content starts after the marker and the length, four bytes in. As in read_jpeg,
            // the first block that asks for a turn decides.
            const int orientation = exif_orientation(p + at + 4, length - 2);
            if (orientation != 1) return orientation;
        }
        at += 2 + length;
    }
    return 1;
}

}  // namespace

// For PNG and WebP the mere presence of Exif data gives false, since its orientation is not read
// here. HEIF and unknown formats also give false, so false means "not known to be upright".
bool seen_as_stored(std::string_view bytes) {
    if (starts_with(bytes, "\xff\xd8\xff")) return jpeg_orientation(bytes) == 1;
    if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return !png_has_exif(bytes);
    if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return !webp_has_exif(bytes);
    return false;
}

// The try block covers the whole function body, so running out of memory in a reader or a shrink
// gives no thumbnail instead of an exception.
std::optional<std::string> quick_thumbnail(std::string_view bytes, int longest,
                                           double max_pixels) try {
    Image image;
    int orientation = 1;
    bool read = false;
    if (starts_with(bytes, "\xff\xd8\xff")) {
        JpegFacts facts;
        read = read_jpeg(bytes, longest, max_pixels, image, facts);
        orientation = facts.orientation;
        // The size follows the whole picture rather than the shrunk decode, as the full helper's.
        const Size seen =
            orientation >= 5 ? Size{facts.stored.height, facts.stored.width} : facts.stored;
        // A stored 4000 x 3000 with orientation 6 is seen as 3000 x 4000, so the target for 256 is
        // 192 x 256. The 500 x 375 decode is first turned to 375 x 500 and then shrunk; the turn
        // has to come first because the target is already in upright terms.
        if (read) {
            image = upright(image, orientation);
            image = shrunk(image, fitted(seen.width, seen.height, longest));
        }
    } else if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) {
        // Checked before the decode because read_png_rows does not look for Exif data itself.
        if (png_has_exif(bytes)) return std::nullopt;
        switch (read_png_rows(bytes, longest, max_pixels, image)) {
            case PngRead::Done:
                read = true;
                break;
            case PngRead::Failed:
                read = false;
                break;
            case PngRead::Interlaced:
                // Interlaced rows come in passes: decoded whole, then shrunk.
                read = read_png(bytes, max_pixels, image);
                if (read) image = shrunk(image, fitted(image.width, image.height, longest));
                break;
        }
    } else if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) {
        // Scaling is left to the decoder here, so no shrink follows.
        read = read_webp(bytes, longest, max_pixels, image);
    } else if (is_heif(bytes)) {
        // The decoded picture may be the stored thumbnail or the full one; the shrink starts from
        // whichever came back.
        read = read_heif(bytes, longest, max_pixels, image);
        if (read) image = shrunk(image, fitted(image.width, image.height, longest));
    }
    if (!read || image.width <= 0 || image.height <= 0) return std::nullopt;
    JpegOutput output;
    std::string jpeg;
    if (write_jpeg(image, output))
        jpeg.assign(reinterpret_cast<const char*>(output.data), output.size);
    // Freed whether or not the encoding worked; the string has its own copy, and freeing null does
    // nothing.
    std::free(output.data);
    // Still empty when write_jpeg failed.
    if (jpeg.empty()) return std::nullopt;
    return jpeg;
} catch (const std::bad_alloc&) {
    return std::nullopt;
}

}  // namespace fennu::extract
