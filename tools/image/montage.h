// Snapshots laid out side by side in one picture, each under its label: the sheet that
// snapshot_montage writes and that the study draws of its volumes.
#pragma once

#include "picture.h"

#include <string>
#include <vector>

// Tiles of the largest side among the shots at `zoom` pixels a box, `columns` to a row
// (left to right, then the next row), each tile drawn with its own window.
picture montage_sheet(const std::vector<snapshot> &shots, const std::vector<std::string> &labels,
                      const std::vector<window> &windows, colour_map map, int zoom, int columns);
