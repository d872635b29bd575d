// plot_likelihood: draws the reconstructor's KORVE_value.txt, log-likelihood against
// iteration, as a PNG line plot.
#include "args.h"
#include "likelihood.h"
#include "output_place.h"

#include <cmath>
#include <cstdio>

static const char usage[] =
    "usage: plot_likelihood [--from N] [--size W,H] [LOG [OUT.png]]\n"
    "\n"
    "Plots the log-likelihood of every iteration in LOG (default KORVE_value.txt) into OUT\n"
    "(default likelihood.png), creating the folder of OUT with its parents when missing.\n"
    "\n"
    "  --from N    leave out the iterations before N (the 0th line often lies far below)\n"
    "  --size W,H  picture size in pixels (default 800,480)\n";

int main(int argc, char **argv)
{
    const char *me = "plot_likelihood";
    std::string in, out;
    long from = 0;
    double w = 800, h = 480;
    const std::vector<tool_option> options = {
        {"--from", [&](const char *v) { return parse_int(v, 0, 1000000, &from); }},
        {"--size",
         [&](const char *v) {
             return parse_double_pair(v, &w, &h) && w >= 200 && h >= 150 && w <= 8000 && h <= 8000;
         }},
    };
    int status = 0;
    if (!parse_tool_args(argc, argv, me, usage, options,
                         [&](const char *word) { return take_two_names(word, &in, &out); }, &status))
        return status;
    if (in.empty())
        in = "KORVE_value.txt";
    if (out.empty())
        out = "likelihood.png";

    std::string error;
    if (!prepare_output_file(out, &error))
        return tool_error(me, error);

    std::vector<likelihood_point> points, shown;
    if (!read_likelihood_log(in, &points, &error))
        return tool_error(me, error);
    long unplottable = 0;
    for (const likelihood_point &p : points)
        if (p.iteration >= from) {
            if (std::isfinite(p.value))
                shown.push_back(p);
            else
                ++unplottable;
        }
    if (unplottable > 0)
        std::fprintf(stderr, "%s: left out %ld lines whose value is not a finite number\n", me,
                     unplottable);
    if (shown.empty())
        return tool_error(me, "no iteration from " + std::to_string(from) + " on in " + in);
    picture p = plot_likelihood(shown, "LOG-LIKELIHOOD", int(w), int(h));
    if (!write_png(out, p, &error))
        return tool_error(me, error);
    std::printf("wrote %s (iterations %d to %d)\n", out.c_str(), shown.front().iteration,
                shown.back().iteration);
    return 0;
}
