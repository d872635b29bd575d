// Parses KORVE_value.txt and plots it with labelled axes in the built-in font; the axis
// ticks fall on round numbers. The framed axes serve the other line plots too.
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
    std::snprintf(text, sizeof text, "%.6g", v);
    return text;
}

plot_frame draw_plot_frame(picture &p, double x0, double x1, double y0, double y1,
                           const std::string &title, const std::string &x_label)
{
    const rgb black{0, 0, 0}, grid{225, 225, 225};
    plot_frame f;
    f.left = 100;
    f.top = 36;
    f.w = p.width - f.left - 20;
    f.h = p.height - f.top - 48;
    f.x0 = x0, f.x1 = x1, f.y0 = y0, f.y1 = y1;
    const int left = f.left, top = f.top, w = f.w, h = f.h;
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
    return f;
}

picture plot_likelihood(const std::vector<likelihood_point> &points, const std::string &title,
                        int width, int height)
{
    const rgb white{255, 255, 255}, line{200, 40, 30};
    picture p = blank_picture(width, height, white);

    double x0 = points.front().iteration, x1 = x0;
    double y0 = points.front().value, y1 = y0;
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
    const plot_frame f = draw_plot_frame(p, x0, x1, y0, y1, title, "ITERATION");
    for (size_t i = 0; i + 1 < points.size(); ++i)
        for (int d = 0; d < 2; ++d)
            draw_line(p, f.px(points[i].iteration), f.py(points[i].value) + d,
                      f.px(points[i + 1].iteration), f.py(points[i + 1].value) + d, line);
    for (const likelihood_point &q : points)
        fill_rect(p, f.px(q.iteration) - 2, f.py(q.value) - 2, 5, 5, line);
    return p;
}
