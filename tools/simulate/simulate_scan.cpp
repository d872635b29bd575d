// simulate_scan: writes a multi-slice scanner data file from a built-in phantom, the
// ground-truth image of every slice and the list of the phantom's regions.
#include "args.h"
#include "binary_io.h"
#include "ring.h"
#include "simulate.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

static const char usage[] =
    "usage: simulate_scan --phantom rods|disc|point [options]\n"
    "\n"
    "Simulates a scan of the 192-detector ring and writes it in the scanner data layout\n"
    "that sendrik reads (8064 little-endian int32 words per slice, slices back to back).\n"
    "The phantom is projected exactly in angle from oversample x oversample points per\n"
    "image box; each slice gets its own Poisson noise.\n"
    "\n"
    "  --phantom P     rods: hot-rod resolution phantom (rod diameters 0.16 to 0.045)\n"
    "                  disc: uniform disc with two hot and two cold inserts\n"
    "                  point: point source at --point\n"
    "  --point X,Y     position of the point source in image units (inside the disc of 0.9807)\n"
    "  --counts C      expected total count per slice (default 2000000)\n"
    "  --slices N      number of slices (default 4)\n"
    "  --seed S        seed of the noise (default 1)\n"
    "  --nb N          side of the ground-truth images (default 128)\n"
    "  --oversample K  sample points per box along each side (default 4)\n"
    "  --out FILE      scanner data file (default scan.dat)\n"
    "  --truth PREFIX  writes PREFIX_<slice>.raw (float32 nb x nb, row 0 at the top, in\n"
    "                  expected detected counts per box) and PREFIX_regions.txt\n"
    "                  (default truth)\n"
    "  --threads T     worker threads (default: all cores); the output does not depend on it\n";

static bool write_regions(const std::string &path, const std::vector<phantom_region> &regions,
                          std::string *error)
{
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f) {
        *error = "cannot create " + path;
        return false;
    }
    bool ok = std::fprintf(f, "# x y radius activity label (discs painted in this order)\n") > 0;
    for (const phantom_region &r : regions)
        ok = ok && std::fprintf(f, "%.6f %.6f %.6f %.6f %s\n", r.x, r.y, r.radius, r.activity,
                                r.label.c_str()) > 0;
    ok = (std::fclose(f) == 0) && ok;
    if (!ok)
        *error = "cannot write " + path;
    return ok;
}

int main(int argc, char **argv)
{
    const char *me = "simulate_scan";
    std::string phantom, out = "scan.dat", truth = "truth";
    double counts = 2e6, px = 0, py = 0;
    bool have_point = false;
    long slices = 4, seed = 1, nb = 128, oversample = 4;
    long threads = long(std::max(1u, std::thread::hardware_concurrency()));
    const std::vector<tool_option> options = {
        {"--phantom",
         [&](const char *v) {
             const bool ok = v && (!std::strcmp(v, "rods") || !std::strcmp(v, "disc") ||
                                   !std::strcmp(v, "point"));
             if (ok)
                 phantom = v;
             return ok;
         }},
        {"--point", [&](const char *v) { return have_point = parse_double_pair(v, &px, &py); }},
        {"--counts",
         [&](const char *v) { return parse_double(v, &counts) && counts >= 0 && counts <= 1e9; }},
        {"--slices", [&](const char *v) { return parse_int(v, 1, 10000, &slices); }},
        {"--seed", [&](const char *v) { return parse_int(v, 0, 2147483647, &seed); }},
        {"--nb", [&](const char *v) { return parse_int(v, 2, 1024, &nb); }},
        {"--oversample", [&](const char *v) { return parse_int(v, 1, 64, &oversample); }},
        {"--threads", [&](const char *v) { return parse_int(v, 1, 256, &threads); }},
        {"--out", [&](const char *v) { return take_value(v, &out); }},
        {"--truth", [&](const char *v) { return take_value(v, &truth); }},
    };
    int status = 0;
    if (!parse_tool_args(argc, argv, me, usage, options, nullptr, &status))
        return status;
    if (phantom.empty())
        return tool_error(me, "--phantom is required (try --help)");
    if (phantom == "point" && !have_point)
        return tool_error(me, "--phantom point needs --point X,Y");
    const double fov = image_fov;
    if (phantom == "point" && px * px + py * py > fov * fov)
        return tool_error(me, "the point source must lie inside the field-of-view disc");

    std::vector<phantom_region> regions;
    simulated_slice sim;
    if (phantom == "point") {
        regions.push_back({px, py, 0.0, 1.0, "point"});
        sim = simulate_point(px, py, int(nb), counts);
    } else {
        regions = phantom == "rods" ? hot_rod_phantom() : disc_phantom();
        sim = simulate_phantom(regions, int(nb), int(oversample), counts, int(threads));
    }

    std::string error;
    FILE *f = std::fopen(out.c_str(), "wb");
    if (!f)
        return tool_error(me, "cannot create " + out);
    std::mt19937_64 rng{uint64_t(seed)};
    bool ok = true;
    for (long s = 1; s <= slices && ok; ++s) {
        std::vector<int32_t> words = noisy_slice_words(sim.tubes, rng);
        ok = std::fwrite(words.data(), sizeof(int32_t), words.size(), f) == words.size();
        long total = 0;
        for (int32_t w : words)
            total += w;
        if (ok)
            std::printf("slice %ld: %ld counts\n", s, total);
    }
    ok = (std::fclose(f) == 0) && ok;
    if (!ok) {
        std::remove(out.c_str());
        return tool_error(me, "cannot write " + out + " in full");
    }
    for (long s = 1; s <= slices; ++s) {
        std::string path = truth + "_" + std::to_string(s) + ".raw";
        if (!write_array(path, sim.truth.data(), sim.truth.size(), &error))
            return tool_error(me, error);
    }
    if (!write_regions(truth + "_regions.txt", regions, &error))
        return tool_error(me, error);
    std::printf("wrote %s (%ld slices, %ld bytes), %s_1.raw .. %s_%ld.raw and %s_regions.txt\n",
                out.c_str(), slices, slices * long(scan_slice_words) * 4, truth.c_str(),
                truth.c_str(), slices, truth.c_str());
    return 0;
}
