// Images that the shell holds for the page: RGBA pixels with their width and
// height, made from raw RGBA bytes, from encoded image bytes (PNG, ICO and
// whatever else gdk-pixbuf reads) or from an image file. Each lives in the
// resource table under the id the page gets back, until
// "plugin:resources|close" drops it. Menu icons are images too.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "shell/facility_resources.hpp"

namespace tonvexa {

// The largest width and height an image may have, and the most bytes of
// pixels that all live images may hold together: a page that makes many
// large images must not take the process's memory.
inline constexpr std::uint32_t kImageMaxDimension = 4096;
inline constexpr std::size_t kImageMaxLiveBytes = std::size_t{256} << 20;
// The largest encoded image (bytes or file) that is decoded.
inline constexpr std::size_t kImageMaxEncodedBytes = std::size_t{32} << 20;

class ImageResource : public Resource {
public:
    // Checks the size and takes a share of the live budget; fails when the
    // dimensions are zero or too large, the length is not width x height x 4,
    // or the budget is spent.
    static Result<std::shared_ptr<ImageResource>> make(Bytes rgba, std::uint32_t width, std::uint32_t height);
    ~ImageResource() override;
    ImageResource(const ImageResource&) = delete;
    ImageResource& operator=(const ImageResource&) = delete;

    const Bytes& rgba() const { return rgba_; }
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

    // Bytes of pixels that live images hold now.
    static std::size_t live_bytes();

private:
    ImageResource(Bytes rgba, std::uint32_t width, std::uint32_t height)
        : rgba_(std::move(rgba)), width_(width), height_(height) {}
    Bytes rgba_;
    std::uint32_t width_;
    std::uint32_t height_;
};

// Decodes encoded image bytes to RGBA; the format is recognised from the
// bytes. Fails for bytes that are no image and for images beyond the size cap.
Result<std::shared_ptr<ImageResource>> decode_image(ByteView encoded);
// Reads and decodes an image file.
Result<std::shared_ptr<ImageResource>> load_image_file(const std::string& path);

// An image argument as the page gives it: the resource id of an image, or
// encoded image bytes (a list of numbers).
Result<std::shared_ptr<ImageResource>> image_from_json(const ResourceTable& resources, const Json& value);

}  // namespace tonvexa
