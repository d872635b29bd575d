// Draws the report's plots on the framed axes of the line plots and the ROI pictures on
// rendered planes; the figures themselves come ready from nu4_figures.
#include "nu4_pictures.h"

#include "likelihood.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

const rgb black{0, 0, 0}, white{255, 255, 255}, red{200, 40, 30}, blue{30, 80, 200};
const rgb green{40, 220, 60}, cyan{0, 230, 230}, yellow{255, 230, 0};

void draw_marker(picture &p, int x, int y, rgb c)
{
    fill_rect(p, x - 3, y - 3, 7, 7, c);
}

// The y range of a plot that starts at 0 and leaves room above the highest value.
double plot_top(double highest)
{
    if (!(highest > 0))
        return 1.0;
    return highest * 1.1;
}

}  // namespace

picture plot_recovery(const nu4_figures &f)
{
    plot_frame fr;
    fr.p = blank_picture(640, 420, white);
    picture &p = fr.p;
    double top = 1.0, x1 = 1.0;
    for (const nu4_rod_figure &r : f.rods) {
        const double err = std::isnan(r.percent_std) ? 0 : r.rc * r.percent_std / 100;
        top = std::max(top, r.rc + err);
        x1 = std::max(x1, r.diameter);
    }
    fr.x0 = 0, fr.x1 = x1 + 1, fr.y0 = 0, fr.y1 = plot_top(top);
    draw_plot_axes(fr, "RECOVERY COEFFICIENT", "ROD DIAMETER (MM)");
    draw_line(p, fr.px(0), fr.py(1.0), fr.px(x1 + 1), fr.py(1.0), {150, 150, 150});
    for (size_t k = 0; k < f.rods.size(); ++k) {
        const nu4_rod_figure &r = f.rods[k];
        const double err = std::isnan(r.percent_std) ? 0 : r.rc * r.percent_std / 100;
        const int x = fr.px(r.diameter);
        draw_line(p, x, fr.py(r.rc - err), x, fr.py(r.rc + err), black);
        draw_line(p, x - 4, fr.py(r.rc - err), x + 4, fr.py(r.rc - err), black);
        draw_line(p, x - 4, fr.py(r.rc + err), x + 4, fr.py(r.rc + err), black);
        if (k + 1 < f.rods.size())
            for (int d = 0; d < 2; ++d)
                draw_line(p, x, fr.py(r.rc) + d, fr.px(f.rods[k + 1].diameter),
                          fr.py(f.rods[k + 1].rc) + d, red);
        draw_marker(p, x, fr.py(r.rc), red);
    }
    return p;
}

picture plot_resolution(const std::vector<point_figure> &f)
{
    plot_frame fr;
    fr.p = blank_picture(640, 420, white);
    picture &p = fr.p;
    double top = 0, x1 = 1;
    for (const point_figure &q : f) {
        top = std::max({top, q.fwhm_radial, q.fwhm_tangential});
        x1 = std::max(x1, q.radial);
    }
    fr.x0 = 0, fr.x1 = x1 * 1.1 + 1, fr.y0 = 0, fr.y1 = plot_top(top);
    draw_plot_axes(fr, "FWHM (MM)", "RADIAL POSITION (MM)");
    std::vector<size_t> order(f.size());
    for (size_t k = 0; k < f.size(); ++k)
        order[k] = k;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return f[a].radial < f[b].radial; });
    for (int series = 0; series < 2; ++series) {
        const rgb c = series == 0 ? red : blue;
        auto value = [&](size_t k) { return series == 0 ? f[k].fwhm_radial : f[k].fwhm_tangential; };
        for (size_t n = 0; n < order.size(); ++n) {
            const size_t k = order[n];
            if (n + 1 < order.size())
                draw_line(p, fr.px(f[k].radial), fr.py(value(k)), fr.px(f[order[n + 1]].radial),
                          fr.py(value(order[n + 1])), c);
            draw_marker(p, fr.px(f[k].radial), fr.py(value(k)), c);
        }
    }
    draw_text(p, fr.left + 10, fr.top + 10, "RADIAL", red);
    draw_text(p, fr.left + 10, fr.top + 22, "TANGENTIAL", blue);
    return p;
}

namespace {

// A panel: the mean of some planes over a square of voxels round a place of interest (the
// whole image when that is smaller), in grey and zoomed to about 360 pixels.
struct panel {
    picture image;
    int zoom;
    int i0, j0;  // the voxel at the panel's top left corner
};

panel render_planes(const scan_volume &v, const std::vector<int> &planes, double x, double y,
                    double half_mm)
{
    double ci, cj;
    mm_voxel(v, x, y, &ci, &cj);
    double ex, ey;
    mm_voxel(v, x + half_mm, y + half_mm, &ex, &ey);
    const int side = std::min(std::min(v.nx, v.ny), 2 * int(std::ceil(std::max(std::fabs(ex - ci),
                                                                            std::fabs(ey - cj)))) + 1);
    const int i0 = std::clamp(int(std::lround(ci)) - side / 2, 0, v.nx - side);
    const int j0 = std::clamp(int(std::lround(cj)) - side / 2, 0, v.ny - side);
    snapshot s;
    s.nb = side;
    s.values.assign(size_t(side) * side, 0.0f);
    for (int j = 0; j < side; ++j)
        for (int i = 0; i < side; ++i) {
            double sum = 0;
            for (int k : planes)
                sum += v.at(i0 + i, j0 + j, k);
            s.values[size_t(j) * side + i] = float(sum / double(planes.size()));
        }
    const int zoom = std::max(1, (360 + side - 1) / side);
    return {render_snapshot(s, auto_window(s.values), colour_map::grey, zoom), zoom, i0, j0};
}

// Pixel of a millimetre point in a panel.
void panel_pixel(const scan_volume &v, const panel &t, double x, double y, double *px, double *py)
{
    double i, j;
    mm_voxel(v, x, y, &i, &j);
    *px = (i - t.i0 + 0.5) * t.zoom;
    *py = (j - t.j0 + 0.5) * t.zoom;
}

void draw_circle_mm(panel &t, const scan_volume &v, double x, double y, double radius, rgb c)
{
    const int n = 96;
    double ax = 0, ay = 0;
    for (int k = 0; k <= n; ++k) {
        const double a = 2 * M_PI * k / n;
        double bx, by;
        panel_pixel(v, t, x + radius * std::cos(a), y + radius * std::sin(a), &bx, &by);
        if (k > 0)
            draw_line(t.image, int(std::lround(ax)), int(std::lround(ay)), int(std::lround(bx)),
                      int(std::lround(by)), c);
        ax = bx, ay = by;
    }
}

picture side_by_side(const std::vector<picture> &tiles, const std::vector<std::string> &labels)
{
    const int gap = 10, label_height = 24;
    int width = gap, height = 0;
    for (const picture &t : tiles) {
        width += t.width + gap;
        height = std::max(height, t.height);
    }
    picture sheet = blank_picture(width, label_height + height + gap, {40, 40, 40});
    int x = gap;
    for (size_t k = 0; k < tiles.size(); ++k) {
        blit(sheet, tiles[k], x, label_height);
        draw_text(sheet, x + (tiles[k].width - text_width(labels[k], 2)) / 2, 5, labels[k], white, 2);
        x += tiles[k].width + gap;
    }
    return sheet;
}

}  // namespace

picture nu4_roi_picture(const scan_volume &v, const nu4_geometry &g, const nu4_figures &f)
{
    const double half = g.body_diameter / 2 + 3;  // mm of the panels round the axis
    panel rods = render_planes(v, f.rod_planes, g.centre_x, g.centre_y, half);
    for (const nu4_rod_figure &r : f.rods) {
        const auto rod = std::find_if(g.rods.begin(), g.rods.end(),
                                      [&](const nu4_rod &q) { return q.diameter == r.diameter; });
        draw_circle_mm(rods, v, rod->x, rod->y, rod->diameter, green);
        // A small cross on the maximum voxel, whose z profile gave the RC.
        const int z = rods.zoom, x = (r.max_i - rods.i0) * z + z / 2, y = (r.max_j - rods.j0) * z + z / 2;
        draw_line(rods.image, x - 3, y, x + 3, y, yellow);
        draw_line(rods.image, x, y - 3, x, y + 3, yellow);
    }
    panel uniform = render_planes(v, f.uniform_planes, g.centre_x, g.centre_y, half);
    draw_circle_mm(uniform, v, g.centre_x, g.centre_y, nu4_uniform_roi_diameter / 2, green);
    panel cold = render_planes(v, f.cold_planes, g.centre_x, g.centre_y, half);
    for (const nu4_insert &in : g.inserts) {
        draw_circle_mm(cold, v, in.x, in.y, nu4_insert_roi_diameter / 2, green);
        double px, py;
        panel_pixel(v, cold, in.x, in.y - nu4_insert_roi_diameter / 2 - 0.5, &px, &py);
        draw_text(cold.image, int(px) - text_width(in.name) / 2, int(py) + 2, in.name, cyan);
    }
    return side_by_side({rods.image, uniform.image, cold.image}, {"RODS", "UNIFORM", "COLD"});
}

picture point_roi_picture(const scan_volume &v, const std::vector<point_figure> &f)
{
    std::vector<picture> tiles;
    std::vector<std::string> labels;
    for (const point_figure &q : f) {
        panel t = render_planes(v, {q.plane}, q.x, q.y, 8.0);
        const double ex = q.radial_x, ey = q.radial_y;
        const double reach = 5.0;  // mm of each line drawn either side of the peak
        for (int line = 0; line < 2; ++line) {
            const double dx = line == 0 ? ex : -ey, dy = line == 0 ? ey : ex;
            double ax, ay, bx, by;
            panel_pixel(v, t, q.x - reach * dx, q.y - reach * dy, &ax, &ay);
            panel_pixel(v, t, q.x + reach * dx, q.y + reach * dy, &bx, &by);
            draw_line(t.image, int(std::lround(ax)), int(std::lround(ay)), int(std::lround(bx)),
                      int(std::lround(by)), line == 0 ? green : cyan);
        }
        char label[32];
        std::snprintf(label, sizeof label, "%.0f MM", q.radial);
        tiles.push_back(t.image);
        labels.push_back(label);
    }
    return side_by_side(tiles, labels);
}
