// The image facility, decoding through gdk-pixbuf (no display needed).
#include "shell/facility_image.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "common/text.hpp"
#include "shell/facility_core.hpp"
#include "shell/facility_support.hpp"

namespace tonvexa {

namespace {

std::atomic<std::size_t> g_live_bytes{0};

std::string too_large_text(std::uint64_t width, std::uint64_t height) {
    return format("the image is {} x {} pixels: at most {} x {} are taken", width, height, kImageMaxDimension,
                  kImageMaxDimension);
}

// Stops a decode at its header when the image is beyond the cap: the loader
// is told to scale to one pixel, so the large picture is never allocated.
void on_size_prepared(GdkPixbufLoader* loader, gint width, gint height, gpointer oversized) {
    if (width <= 0 || height <= 0 || static_cast<std::uint64_t>(width) > kImageMaxDimension ||
        static_cast<std::uint64_t>(height) > kImageMaxDimension) {
        *static_cast<std::pair<int, int>*>(oversized) = {width, height};
        gdk_pixbuf_loader_set_size(loader, 1, 1);
    }
}

std::string gerror_text(GError* error, std::string_view fallback) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : std::string(fallback);
    if (error != nullptr) g_error_free(error);
    return text;
}

Result<Json> rgba_json(const ImageResource& image) { return Json(image.rgba()); }

Result<std::shared_ptr<ImageResource>> image_arg(const Call& call) {
    auto rid = decode_arg<std::uint32_t>(call, "rid");
    if (!rid) return std::unexpected(rid.error());
    return facility_state<ResourceTable>(*call.app)->get<ImageResource>(*rid);
}

Result<Json> store(const Call& call, Result<std::shared_ptr<ImageResource>> image) {
    if (!image) return fail(image.error());
    auto rid = facility_state<ResourceTable>(*call.app)->add(std::move(*image));
    if (!rid) return fail(rid.error());
    return Json(*rid);
}

}  // namespace

Result<std::shared_ptr<ImageResource>> ImageResource::make(Bytes rgba, std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0) return fail(format("an image needs a width and a height above 0 (got {} x {})", width, height));
    if (width > kImageMaxDimension || height > kImageMaxDimension) return fail(too_large_text(width, height));
    const std::size_t expected = std::size_t{width} * height * 4;
    if (rgba.size() != expected) {
        return fail(format("{} bytes of RGBA do not make a {} x {} image: that takes {} bytes (4 per pixel)",
                           rgba.size(), width, height, expected));
    }
    std::size_t live = g_live_bytes.load();
    do {
        if (live + expected > kImageMaxLiveBytes) {
            return fail(format("too many image bytes held (at most {} MiB): close some images first",
                               kImageMaxLiveBytes >> 20));
        }
    } while (!g_live_bytes.compare_exchange_weak(live, live + expected));
    return std::shared_ptr<ImageResource>(new ImageResource(std::move(rgba), width, height));
}

ImageResource::~ImageResource() { g_live_bytes -= rgba_.size(); }

std::size_t ImageResource::live_bytes() { return g_live_bytes.load(); }

Result<std::shared_ptr<ImageResource>> decode_image(ByteView encoded) {
    if (encoded.empty()) return fail("no image bytes were given");
    if (encoded.size() > kImageMaxEncodedBytes) {
        return fail(format("the image is {} bytes: at most {} MiB are decoded", encoded.size(),
                           kImageMaxEncodedBytes >> 20));
    }
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    std::pair<int, int> oversized{0, 0};
    g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &oversized);
    GError* error = nullptr;
    bool ok = gdk_pixbuf_loader_write(loader, encoded.data(), encoded.size(), &error);
    // Closing finishes the decode; it is needed even after a failed write.
    GError* close_error = nullptr;
    bool closed = gdk_pixbuf_loader_close(loader, ok ? &close_error : nullptr);
    if (oversized.first != 0 || oversized.second != 0) {
        if (error) g_error_free(error);
        if (close_error) g_error_free(close_error);
        g_object_unref(loader);
        if (oversized.first <= 0 || oversized.second <= 0) return fail("the image has no pixels");
        return fail(too_large_text(static_cast<std::uint64_t>(oversized.first),
                                   static_cast<std::uint64_t>(oversized.second)));
    }
    if (!ok || !closed) {
        std::string why = gerror_text(ok ? close_error : error, "the decoder gave up");
        g_object_unref(loader);
        return fail("the bytes are no image that can be read: " + why);
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf == nullptr) {
        g_object_unref(loader);
        return fail("the bytes are no image that can be read");
    }
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || channels < 3 || width <= 0 || height <= 0) {
        g_object_unref(loader);
        return fail("the image has a pixel format that cannot be turned into RGBA");
    }
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    Bytes rgba(std::size_t(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        const guint8* row = pixels + std::size_t(y) * stride;
        std::uint8_t* out = rgba.data() + std::size_t(y) * width * 4;
        for (int x = 0; x < width; ++x) {
            const guint8* p = row + std::size_t(x) * channels;
            out[x * 4 + 0] = p[0];
            out[x * 4 + 1] = p[1];
            out[x * 4 + 2] = p[2];
            out[x * 4 + 3] = alpha ? p[3] : 0xff;
        }
    }
    g_object_unref(loader);
    return ImageResource::make(std::move(rgba), static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
}

Result<std::shared_ptr<ImageResource>> load_image_file(const std::string& path) {
    auto unreadable = [&](int error) {
        return fail(format("cannot read the image file {}: {}", path,
                           std::error_code(error, std::generic_category()).message()));
    };
    // Opened without blocking and looked at before a byte is read: a FIFO
    // would wait for a writer and a device such as /dev/zero never ends,
    // and either would hold the window's event loop.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return unreadable(errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return unreadable(errno);
    if (S_ISDIR(st.st_mode)) return unreadable(EISDIR);
    if (!S_ISREG(st.st_mode)) return fail(format("cannot read the image file {}: not a regular file", path));
    Bytes bytes;
    std::uint8_t chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return unreadable(errno);
        if (got == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + got);
        if (bytes.size() > kImageMaxEncodedBytes) {
            return fail(format("the image file {} is larger than {} MiB", path, kImageMaxEncodedBytes >> 20));
        }
    }
    auto image = decode_image(bytes);
    if (!image) return fail(format("{}: {}", path, image.error()));
    return image;
}

Result<std::shared_ptr<ImageResource>> image_from_json(const ResourceTable& resources, const Json& value) {
    if (value.is_number_unsigned() || value.is_number_integer()) {
        auto rid = ArgTraits<std::uint32_t>::from_json(value);
        if (!rid) return std::unexpected(rid.error());
        return resources.get<ImageResource>(*rid);
    }
    if (value.is_array()) {
        auto bytes = ArgTraits<Bytes>::from_json(value);
        if (!bytes) return std::unexpected(bytes.error());
        return decode_image(*bytes);
    }
    return fail(invalid_type_text(value, "an image resource id or image bytes"));
}

Facility image_facility() {
    FacilityCommands c;
    c["new"] = answer_with([](Call& call) -> Result<Json> {
        auto rgba = decode_arg<Bytes>(call, "rgba");
        if (!rgba) return fail(rgba.error());
        auto width = decode_arg<std::uint32_t>(call, "width");
        if (!width) return fail(width.error());
        auto height = decode_arg<std::uint32_t>(call, "height");
        if (!height) return fail(height.error());
        return store(call, ImageResource::make(std::move(*rgba), *width, *height));
    });
    c["from_bytes"] = answer_with([](Call& call) -> Result<Json> {
        // The bytes as a raw payload, or as the argument "bytes".
        if (const Bytes* raw = std::get_if<Bytes>(&call.payload)) return store(call, decode_image(*raw));
        auto bytes = decode_arg<Bytes>(call, "bytes");
        if (!bytes) return fail(bytes.error());
        return store(call, decode_image(*bytes));
    });
    c["from_path"] = answer_with([](Call& call) -> Result<Json> {
        auto path = decode_arg<std::string>(call, "path");
        if (!path) return fail(path.error());
        return store(call, load_image_file(*path));
    });
    c["rgba"] = answer_with([](Call& call) -> Result<Json> {
        auto image = image_arg(call);
        if (!image) return fail(image.error());
        return rgba_json(**image);
    });
    c["size"] = answer_with([](Call& call) -> Result<Json> {
        auto image = image_arg(call);
        if (!image) return fail(image.error());
        return Json{{"width", (*image)->width()}, {"height", (*image)->height()}};
    });
    return make_facility("image", std::move(c));
}

}  // namespace tonvexa
