// PNG files through libpng: 8-bit RGB out, and any PNG read back as 8-bit RGB (the tests
// use the reader to check what the tools wrote).
#include "picture.h"

#include <png.h>
#include <zlib.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace {

struct png_failure {
    char message[200];
};

void record_error(png_structp png, png_const_charp message)
{
    png_failure *failure = static_cast<png_failure *>(png_get_error_ptr(png));
    std::snprintf(failure->message, sizeof failure->message, "%s", message);
    png_longjmp(png, 1);
}

void ignore_warning(png_structp, png_const_charp) {}

// The fast form for the large sheets a study draws on its way out: each row as the
// difference from the one above and the differences deflated as runs only, which for
// pictures of flat colour regions is about twice as quick as zlib's fastest full search,
// for a file a few percent larger. Only plain C data lives between the setjmp and the
// error's longjmp.
bool write_png_runs(const char *path, const picture &p, png_failure *failure)
{
    std::FILE *f = std::fopen(path, "wb");
    if (f == nullptr) {
        std::snprintf(failure->message, sizeof failure->message, "%s", std::strerror(errno));
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, failure, record_error, ignore_warning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        std::fclose(f);
        std::snprintf(failure->message, sizeof failure->message, "out of memory");
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, png_uint_32(p.width), png_uint_32(p.height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
    png_set_compression_strategy(png, Z_RLE);
    png_write_info(png, info);
    for (int r = 0; r < p.height; ++r)
        png_write_row(png, p.pixels.data() + size_t(r) * size_t(p.width) * 3);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    if (std::ferror(f) | std::fclose(f)) {
        std::snprintf(failure->message, sizeof failure->message, "write error");
        return false;
    }
    return true;
}

}  // namespace

bool write_png(const std::string &path, const picture &p, std::string *error, bool fast)
{
    if (fast) {
        png_failure failure{};
        if (write_png_runs(path.c_str(), p, &failure))
            return true;
        *error = "cannot write " + path + ": " + failure.message;
        return false;
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(p.width);
    image.height = png_uint_32(p.height);
    image.format = PNG_FORMAT_RGB;
    if (!png_image_write_to_file(&image, path.c_str(), 0, p.pixels.data(), 0, nullptr)) {
        *error = "cannot write " + path + ": " + image.message;
        return false;
    }
    return true;
}

bool read_png(const std::string &path, picture *p, std::string *error)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        *error = "cannot read " + path + ": " + image.message;
        return false;
    }
    image.format = PNG_FORMAT_RGB;
    p->width = int(image.width);
    p->height = int(image.height);
    p->pixels.assign(PNG_IMAGE_SIZE(image), 0);
    if (!png_image_finish_read(&image, nullptr, p->pixels.data(), 0, nullptr)) {
        *error = "cannot decode " + path + ": " + image.message;
        png_image_free(&image);
        return false;
    }
    return true;
}
