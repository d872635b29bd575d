// PNG files through libpng's simplified interface: 8-bit RGB out, and any PNG read back
// as 8-bit RGB (the tests use the reader to check what the tools wrote).
#include "picture.h"

#include <png.h>

bool write_png(const std::string &path, const picture &p, std::string *error, bool fast)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (fast)
        image.flags |= PNG_IMAGE_FLAG_FAST;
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
