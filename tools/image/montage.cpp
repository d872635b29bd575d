// The montage sheet: a grey background, tiles in rows with a gap around each, every tile's
// label centred above it. Reading the files and choosing windows is left to the callers.
#include "montage.h"

#include <algorithm>

picture montage_sheet(const std::vector<snapshot> &shots, const std::vector<std::string> &labels,
                      const std::vector<window> &windows, colour_map map, int zoom, int columns)
{
    const int gap = 10, label_height = 24;
    int side = 0;
    for (const snapshot &s : shots)
        side = std::max(side, s.nb);
    const int tile = side * zoom;
    const int count = int(shots.size());
    columns = std::max(1, std::min(columns, count));
    const int rows = (count + columns - 1) / columns;
    picture sheet = blank_picture(gap + columns * (tile + gap),
                                  rows * (label_height + tile) + gap, {40, 40, 40});
    for (int k = 0; k < count; ++k) {
        const int x = gap + k % columns * (tile + gap);
        const int y = k / columns * (label_height + tile);
        blit(sheet, render_snapshot(shots[size_t(k)], windows[size_t(k)], map, zoom), x,
             y + label_height);
        draw_text(sheet, x + (tile - text_width(labels[size_t(k)], 2)) / 2, y + 5,
                  labels[size_t(k)], {255, 255, 255}, 2);
    }
    return sheet;
}
