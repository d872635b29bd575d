// OUT/report.html written from what read_study_report found: one file with its style, script
// and data inline (the snapshots as packed float32 blobs, the reports' pictures as data: URLs).
#include "report.h"
#include "assemble.h"
#include "report_data.h"
#include "study.h"

#include "report_assets.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;

static std::string html(const std::string &text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// A JSON string; '<' is escaped too, so that no text closes the script element it stands in.
static std::string json(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\')
            out += '\\', out += char(c);
        else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            char u[8];
            std::snprintf(u, sizeof u, "\\u%04x", c);
            out += u;
        } else
            out += char(c);
    }
    return out + "\"";
}

// Every double exactly as it is: 17 significant digits read back to the same value.
static std::string number(double v)
{
    if (!std::isfinite(v))
        return "null";
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// One argument as a POSIX shell reads it back: plain when it is safe, else quoted.
static std::string shell_word(const std::string &arg)
{
    if (!arg.empty() && arg.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                              "0123456789_./=:,+-@%") == std::string::npos)
        return arg;
    bool control = false;
    for (unsigned char c : arg)
        control = control || c < 0x20 || c == 0x7f;
    if (!control) {
        std::string out = "'";
        for (char c : arg)
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    }
    std::string out = "$'";
    for (unsigned char c : arg) {
        if (c == '\\' || c == '\'')
            out += '\\', out += char(c);
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7f) {
            char x[8];
            std::snprintf(x, sizeof x, "\\x%02x", c);
            out += x;
        } else
            out += char(c);
    }
    return out + "'";
}

// Writes text to path through a temporary name beside it, then renames it over.
static bool write_whole_file(const std::string &path, const std::string &text, std::string *error)
{
    const fs::path p(path);
    const std::string tmp =
        (p.parent_path() / ("." + p.filename().string() + "." + std::to_string(getpid()) + ".tmp")).string();
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t w = write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        ok = w > 0;
        done += ok ? size_t(w) : 0;
    }
    int why = ok ? 0 : errno;
    if (fd >= 0 && close(fd) != 0 && ok)
        ok = false, why = errno;
    if (ok && std::rename(tmp.c_str(), path.c_str()) != 0)
        ok = false, why = errno;
    if (!ok) {
        unlink(tmp.c_str());
        *error = "cannot write " + path + ": " + std::strerror(why ? why : EIO);
    }
    return ok;
}

bool write_run_note(const std::vector<std::string> &command, double wall_s, bool assembly,
                    std::string *error)
{
    std::string line;
    for (const std::string &a : command) {
        if (!line.empty())
            line += ' ';
        line += shell_word(a);
    }
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    char when[40] = "?";
    if (gmtime_r(&now, &tm))
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &tm);
    std::ostringstream o;
    o << "run " << (assembly ? "assembly" : "local") << "\n"
      << "command " << line << "\n"
      << "finished " << when << "\n"
      << "wall_s " << number(wall_s) << "\n"
      << "fov_mm " << number(setup.fov_mm) << "\n"
      << "slice_mm " << number(setup.slice_mm) << "\n"
      << "slices " << slice_list_text(setup.slices, ",") << "\n";
    return write_whole_file(setup.out_dir + "/run.txt", o.str(), error);
}

// A tab-separated table as an HTML table, its first line the heading.
static std::string tsv_table(const std::string &text)
{
    std::string out = "<table class=\"data\">\n";
    std::istringstream in(text);
    bool head = true;
    for (std::string line; std::getline(in, line); head = false) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        out += "<tr>";
        for (size_t at = 0;;) {
            const size_t tab = line.find('\t', at);
            const std::string cell = line.substr(at, tab == std::string::npos ? std::string::npos : tab - at);
            out += (head ? "<th>" : "<td>") + html(cell) + (head ? "</th>" : "</td>");
            if (tab == std::string::npos)
                break;
            at = tab + 1;
        }
        out += "</tr>\n";
    }
    return out + "</table>\n";
}

static std::string study_facts(const study_report &r)
{
    std::ostringstream o;
    const auto row = [&](const char *what, const std::string &value_html) {
        o << "<tr><th>" << what << "</th><td>" << value_html << "</td></tr>\n";
    };
    row("Scan file", "<code>" + html(r.scan_path) + "</code> (" + std::to_string(r.scan_size) +
                         " bytes, " + std::to_string(r.slices_in_file) + " whole slices)");
    row("Model", "<code>" + html(r.model_dir) + "</code>, " + std::to_string(r.nb) + " &times; " +
                     std::to_string(r.nb) + " boxes");
    row("Slices", html(slice_list_text(r.slices)) + " (" + std::to_string(r.slices.size()) + ")");
    row("Iterations", std::to_string(r.iterations) + ", snapshots every 10; this page holds " +
                          html(slice_list_text(std::vector<int>(r.shown.begin(), r.shown.end()))));
    if (!r.algorithm.empty())
        row("Algorithm", html(r.algorithm));
    if (!r.corrections.empty())
        row("Corrections", html(r.corrections));
    char geometry[200];
    std::snprintf(geometry, sizeof geometry,
                  "field of view %g mm (boxes of %g mm), slice spacing %g mm", r.fov_mm,
                  r.fov_mm / r.nb, r.slice_mm);
    row("Geometry", html(geometry) + " (from " + html(r.geometry_from) + ")");
    if (r.wall_s >= 0) {
        char wall[120];
        std::snprintf(wall, sizeof wall, "%.1f s (%s, finished %s)", r.wall_s,
                      r.run_kind == "assembly" ? "the assembly; the slices ran in their own tasks"
                                               : "the run that ended the study",
                      r.finished.c_str());
        row("Wall time", html(wall));
    }
    if (!r.command.empty())
        row("Command", "<code>" + html(r.command) + "</code>");
    return "<table class=\"facts\">\n" + o.str() + "</table>\n";
}

static std::string missing_section(const study_report &r)
{
    if (r.missing.empty())
        return "<p class=\"ok\">Every slice of the study is done.</p>\n";
    std::string o = "<p class=\"warn\">Slice" + std::string(r.missing.size() == 1 ? " " : "s ") +
                    html(slice_list_text(r.missing)) + (r.missing.size() == 1 ? " is" : " are") +
                    " missing: no volume is made until every slice is done (run the study "
                    "again to finish them).</p>\n<ul id=\"missing-list\">\n";
    for (const report_plane &p : r.planes)
        if (p.state != "done" && p.state != "not in the study")
            o += "<li data-slice=\"" + std::to_string(p.slice) + "\">slice " +
                 std::to_string(p.slice) + ": " + html(p.state) +
                 (p.note.empty() ? "" : " &mdash; " + html(p.note)) + "</li>\n";
    return o + "</ul>\n";
}

static std::string anchor(const std::string &name, const std::string &text)
{
    return "<a href=\"" + html(name) + "\">" + html(text) + "</a>";
}

static std::string files_section(const study_report &r)
{
    const auto has = [&](const std::string &name) {
        return std::find(r.volumes.begin(), r.volumes.end(), name) != r.volumes.end();
    };
    std::string o = "<ul class=\"files\">\n";
    std::string volumes;
    for (long k : r.shown) {
        const std::string base = "volume_iter" + std::to_string(k);
        if (!has(base + ".nii"))
            continue;
        volumes += "<li>iteration " + std::to_string(k) + ": " + anchor(base + ".nii", base + ".nii") +
                   (has(base + ".hv") ? ", " + anchor(base + ".hv", base + ".hv") : std::string()) +
                   "</li>\n";
    }
    if (!volumes.empty())
        o += "<li>The volumes, one per snapshot iteration. A <code>.nii</code> is NIfTI-1 "
             "(float32, voxel sizes and affine in mm): it opens in any NIfTI viewer, and in "
             "Python <code>img = nibabel.load('volume_iterK.nii')</code> gives the values as "
             "<code>img.get_fdata()</code> and the voxel-to-mm matrix as <code>img.affine</code>. "
             "A <code>.hv</code> is the Interfile header of the same volume, its data in the "
             "<code>.v</code> beside it, for viewers that read Interfile.\n<ul>\n" +
             volumes + "</ul></li>\n";
    for (const std::string &name : r.volumes) {
        if (name.rfind("montage_iter", 0) == 0)
            o += "<li>" + anchor(name, name) +
                 ": every reconstructed slice of the last iteration, each in its own window</li>\n";
        else if (name == "likelihood.png")
            o += "<li>" + anchor(name, name) + ": each slice's likelihood gain against the iteration</li>\n";
        else if (name == "likelihood.txt")
            o += "<li>" + anchor(name, name) + ": the log-likelihood of every slice after each "
                 "iteration, one column per slice</li>\n";
    }
    o += "<li>" + anchor("slices/", "slices/") + ": one folder per slice with its sinogram, "
         "KORVE's snapshots (<code>KORVE_zAdu_Image_K.raw</code>, float32, rows top first) "
         "and likelihood log</li>\n";
    o += "<li>" + anchor("study.txt", "study.txt") + ": the settings the study is made with; " +
         anchor("run.txt", "run.txt") + ": the run that ended it</li>\n";
    return o + "</ul>\n";
}

static std::string reports_section(const study_report &r)
{
    if (r.reports.empty())
        return "<p>No report has run on this study (tables and pictures in "
               "<code>reports/</code> are shown here).</p>\n";
    std::string o;
    for (const report_file &f : r.reports) {
        o += "<h3>" + html(f.name) + "</h3>\n";
        if (f.name.size() > 4 && f.name.compare(f.name.size() - 4, 4, ".png") == 0)
            o += "<img class=\"report\" alt=\"" + html(f.name) + "\" src=\"data:image/png;base64," +
                 base64(f.bytes) + "\">\n";
        else if (f.name.size() > 4 && f.name.compare(f.name.size() - 4, 4, ".tsv") == 0)
            o += tsv_table(f.bytes);
        else
            o += "<pre>" + html(f.bytes) + "</pre>\n";
    }
    return o;
}

// The numbers the script needs, as JSON.
static std::string study_json(const study_report &r)
{
    std::ostringstream o;
    o << "{\"nb\":" << r.nb << ",\"first\":" << r.slices.front() << ",\"slices\":[";
    for (size_t i = 0; i < r.slices.size(); ++i)
        o << (i ? "," : "") << r.slices[i];
    o << "],\"boxMm\":" << number(r.fov_mm / r.nb) << ",\"sliceMm\":" << number(r.slice_mm)
      << ",\"affine\":[";
    for (int row = 0; row < 3; ++row) {
        o << (row ? "," : "") << "[";
        for (int c = 0; c < 4; ++c)
            o << (c ? "," : "") << number(r.affine[row][c]);
        o << "]";
    }
    o << "],\"iterations\":[";
    for (size_t i = 0; i < r.shown.size(); ++i)
        o << (i ? "," : "") << r.shown[i];
    o << "],\"windows\":[";
    for (size_t i = 0; i < r.windows.size(); ++i)
        o << (i ? "," : "") << "[" << number(r.windows[i].lo) << "," << number(r.windows[i].hi) << "]";
    o << "],\"colours\":\"";
    // The heat map of the tools' pictures, at 256 levels.
    for (int k = 0; k < 256; ++k) {
        const rgb c = map_colour(colour_map::heat, k / 255.0);
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02x%02x%02x", c.r, c.g, c.b);
        o << hex;
    }
    o << "\",\"planes\":[";
    for (size_t i = 0; i < r.planes.size(); ++i) {
        const report_plane &p = r.planes[i];
        o << (i ? "," : "") << "{\"slice\":" << p.slice << ",\"state\":" << json(p.state);
        if (!p.note.empty())
            o << ",\"note\":" << json(p.note);
        if (!p.likelihood.empty()) {
            o << ",\"likelihood\":[";
            for (size_t k = 0; k < p.likelihood.size(); ++k)
                o << (k ? "," : "") << "[" << p.likelihood[k].iteration << ","
                  << number(p.likelihood[k].value) << "]";
            o << "]";
        }
        o << "}";
    }
    o << "]}";
    return o.str();
}

// The slice browser's controls and views; the script draws into them.
static const char report_page_browser[] = R"(<div class="controls">
<label>Slice <input type="range" id="slice" min="1" max="1" step="1" value="1"></label>
<output id="slice-label" for="slice"></output>
<label>Iteration <select id="iteration"></select></label>
<label>Window <select id="window"><option value="volume">over the volume</option>
<option value="slice">per slice (transverse)</option></select></label>
<span class="hint">arrow keys: slice; click a view: its point</span>
</div>
<div class="views">
<figure><div class="view"><canvas id="transverse"></canvas><div class="cross h"></div><div class="cross v"></div></div>
<figcaption id="transverse-caption">Transverse</figcaption></figure>
<figure><div class="view"><canvas id="coronal"></canvas><div class="cross h"></div><div class="cross v"></div></div>
<figcaption id="coronal-caption">Coronal</figcaption></figure>
<figure><div class="view"><canvas id="sagittal"></canvas><div class="cross h"></div><div class="cross v"></div></div>
<figcaption id="sagittal-caption">Sagittal</figcaption></figure>
</div>
<div class="scale"><span id="scale-lo"></span><canvas id="colourbar" width="256" height="1"></canvas><span id="scale-hi"></span></div>
<p id="point">Click a view to read a voxel.</p>
)";

static const char report_page_chart[] = R"(<p>Each slice's log-likelihood gain as a fraction of its whole gain (0 at the first
iteration, 1 at the last), so that slices of any count compare; the chosen slice is drawn bold.
Click a curve to choose its slice.</p>
<svg id="likelihood-chart" viewBox="0 0 900 380" role="img" aria-label="likelihood of every slice"></svg>
<p id="likelihood-note"></p>
)";

static std::string page_text(const study_report &r)
{
    const std::string title = "Study of " + fs::path(r.scan_path).filename().string();
    std::string o;
    o += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         // Nothing but the page itself and its inline data may load.
         "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
         "img-src data: blob:; style-src 'unsafe-inline'; script-src 'unsafe-inline'\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
         html(title) + "</title>\n<style>\n" + report_page_css + "</style>\n</head>\n<body>\n";
    o += "<header><h1>" + html(title) + "</h1><p class=\"where\"><code>" + html(r.out_dir) +
         "</code></p></header>\n";
    o += "<section id=\"study\"><h2>The study</h2>\n" + study_facts(r) + "</section>\n";
    o += "<section id=\"state\"><h2>Slices</h2>\n" + missing_section(r) + "</section>\n";
    o += "<section id=\"browser\"><h2>Slice browser</h2>\n" + std::string(report_page_browser) +
         "</section>\n";
    o += "<section id=\"likelihood\"><h2>Likelihood</h2>\n" + std::string(report_page_chart) +
         "</section>\n";
    o += "<section id=\"reports\"><h2>Reports</h2>\n" + reports_section(r) + "</section>\n";
    o += "<section id=\"files\"><h2>Files</h2>\n" + files_section(r) + "</section>\n";
    o += "<script type=\"application/json\" id=\"study-data\">" + study_json(r) + "</script>\n";
    // The last iteration's snapshots before the script, the others after it: the page is
    // drawn once the first are read, while the rest of the file is still being parsed.
    const auto blob = [&](size_t i) {
        return "<script type=\"application/octet-stream\" id=\"snapshots-" +
               std::to_string(r.shown[i]) + "\">" + r.blobs[i] + "</script>\n";
    };
    if (!r.shown.empty())
        o += blob(r.shown.size() - 1);
    o += "<script>\n" + std::string(report_page_js) + "</script>\n";
    for (size_t i = 0; i + 1 < r.shown.size(); ++i)
        o += blob(i);
    o += "</body>\n</html>\n";
    return o;
}

bool write_report_page(const std::string &out_dir, std::vector<int> *missing, std::string *error)
{
    study_report r;
    if (!read_study_report(out_dir, &r, error))
        return false;
    *missing = r.missing;
    return write_whole_file(out_dir + "/report.html", page_text(r), error);
}

bool finish_study_page(const std::vector<std::string> &command, double wall_s, bool assembly,
                       std::vector<std::string> *written, std::string *error)
{
    std::vector<int> missing;
    if (!write_run_note(command, wall_s, assembly, error) ||
        !write_report_page(setup.out_dir, &missing, error))
        return false;
    written->push_back(setup.out_dir + "/report.html");
    return true;
}

int report_study(const std::string &dir)
{
    std::error_code ec;
    const std::string out_dir = fs::absolute(dir, ec).lexically_normal().string();
    std::string path = out_dir;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    std::vector<int> missing;
    std::string error;
    if (ec || !write_report_page(path, &missing, &error)) {
        std::fprintf(stderr, "reconstruct_study: %s\n", ec ? ec.message().c_str() : error.c_str());
        return 1;
    }
    std::printf("report      %s/report.html\n", path.c_str());
    if (!missing.empty()) {
        std::fprintf(stderr,
                     "reconstruct_study: slice%s %s missing: the page shows what is there and "
                     "names what is missing\n",
                     missing.size() == 1 ? "" : "s", slice_list_text(missing).c_str());
        return 1;
    }
    return 0;
}
