// Parses KORVE_value.txt and plots it with labelled axes in the built-in font; the axis
// ticks fall on round numbers.
#include "likelihood.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

bool read_likelihood_log(const std::string &path, std::vector<likelihood_point> *out,
                         std::string *error)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *error = "cannot open " + path;
        return false;
    }
    out->clear();
    char line[256];
    int number = 0;
    bool ok = true;
    while (std::fgets(line, sizeof line, f)) {
        ++number;
        int iteration, used = 0;
        double value;
        if (std::sscanf(line, "The %dth iterration l(lambda_new)=%lf %n", &iteration, &value, &used) != 2 ||
            line[used] != '\0') {
            *error = path + ": line " + std::to_string(number) + " is not a likelihood line";
            ok = false;
            break;
        }
        out->push_back({iteration, value});
    }
    std::fclose(f);
    if (ok && out->empty()) {
        *error = path + " holds no likelihood line";
        ok = false;
    }
    return ok;
}

namespace {

// A round tick step giving about `want` intervals over span.
double tick_step(double span, int want)
{
    double raw = span / want;
    double base = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * base >= raw)
            return m * base;
    return 10.0 * base;
}

std::string number_text(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", v == 0 ? 0.0 : v);  // no "-0" on an axis
    return text;
}

}  // namespace

void draw_plot_axes(plot_frame &f, const std::string &title, const std::string &x_label)
{
    const rgb black{0, 0, 0}, grid{225, 225, 225};
    picture &p = f.p;
    const int left = f.left, top = f.top;
    const int w = f.w = p.width - f.left - f.right, h = f.h = p.height - f.top - f.bottom;
    const double x0 = f.x0, x1 = f.x1, y0 = f.y0, y1 = f.y1;

    const double xs = tick_step(x1 - x0, 10), ys = tick_step(y1 - y0, 6);
    for (double x = std::ceil(x0 / xs) * xs; x <= x1 + 1e-9; x += xs) {
        draw_line(p, f.px(x), top, f.px(x), top + h, grid);
        std::string t = number_text(x);
        draw_text(p, f.px(x) - text_width(t) / 2, top + h + 8, t, black);
    }
    for (double y = std::ceil(y0 / ys) * ys; y <= y1; y += ys) {
        draw_line(p, left, f.py(y), left + w, f.py(y), grid);
        std::string t = number_text(y);
        draw_text(p, left - 8 - text_width(t), f.py(y) - 3, t, black);
    }
    draw_line(p, left, top, left, top + h, black);
    draw_line(p, left, top + h, left + w, top + h, black);
    draw_line(p, left, top, left + w, top, black);
    draw_line(p, left + w, top, left + w, top + h, black);

    draw_text(p, left, 12, title, black, 2);
    draw_text(p, left + w / 2 - text_width(x_label) / 2, p.height - 18, x_label, black);
}

namespace {

// The plot's axes over the range of all the curves' points.
plot_frame draw_frame(const std::vector<std::vector<likelihood_point>> &curves,
                      const std::string &title, int width, int height)
{
    plot_frame f;
    f.p = blank_picture(width, height, {255, 255, 255});

    const likelihood_point &first = curves.front().front();
    double x0 = first.iteration, x1 = x0;
    double y0 = first.value, y1 = y0;
    for (const std::vector<likelihood_point> &points : curves)
        for (const likelihood_point &q : points) {
            x0 = std::min(x0, double(q.iteration));
            x1 = std::max(x1, double(q.iteration));
            y0 = std::min(y0, q.value);
            y1 = std::max(y1, q.value);
        }
    if (x1 <= x0)
        x1 = x0 + 1;
    if (y1 <= y0) {
        double pad = std::max(1.0, std::fabs(y0) * 1e-3);
        y0 -= pad;
        y1 += pad;
    }
    const double pad = 0.05 * (y1 - y0);
    y0 -= pad;
    y1 += pad;
    f.x0 = x0, f.x1 = x1, f.y0 = y0, f.y1 = y1;
    draw_plot_axes(f, title, "ITERATION");
    return f;
}

void draw_curve(plot_frame &f, const std::vector<likelihood_point> &points, rgb colour, bool marks)
{
    for (size_t i = 0; i + 1 < points.size(); ++i)
        for (int d = 0; d < 2; ++d)
            draw_line(f.p, f.px(points[i].iteration), f.py(points[i].value) + d,
                      f.px(points[i + 1].iteration), f.py(points[i + 1].value) + d, colour);
    if (marks)
        for (const likelihood_point &q : points)
            fill_rect(f.p, f.px(q.iteration) - 2, f.py(q.value) - 2, 5, 5, colour);
}

}  // namespace

picture plot_likelihood(const std::vector<likelihood_point> &points, const std::string &title,
                        int width, int height)
{
    plot_frame f = draw_frame({points}, title, width, height);
    draw_curve(f, points, {200, 40, 30}, true);
    return f.p;
}

picture plot_likelihood_curves(const std::vector<std::vector<likelihood_point>> &curves,
                               const std::string &title, int width, int height)
{
    plot_frame f = draw_frame(curves, title, width, height);
    for (size_t c = 0; c < curves.size(); ++c) {
        // Hues around the colour wheel, so neighbouring slices differ.
        const double t = std::fmod(double(c) * 0.618034, 1.0) * 6.0;
        const int sector = int(t);
        const double u = t - sector;
        const uint8_t up = uint8_t(40 + 160 * u), down = uint8_t(200 - 160 * u);
        const rgb hues[6] = {{200, up, 40},  {down, 200, 40}, {40, 200, up},
                             {40, down, 200}, {up, 40, 200},  {200, 40, down}};
        draw_curve(f, curves[c], hues[sector % 6], curves.size() <= 8);
    }
    return f.p;
}
