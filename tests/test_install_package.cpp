// cmake --install and the Debian package: exactly the programs, their pages and the
// documents, in their places; lintian passes the package; its programs give the build's outputs.
#include <gtest/gtest.h>

#include "install_util.h"

namespace {

// Every regular file under root, relative to it.
std::set<std::string> files_under(const fs::path &root) {
  std::set<std::string> files;
  for (const fs::directory_entry &e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files.insert(fs::relative(e.path(), root).string());
  return files;
}

std::string build_path_of(const std::string &name) {
  for (const installed_program &p : installed_programs())
    if (p.name == name) return p.build_path.string();
  return "";
}

// A field of the package's control data.
std::string control_field(const fs::path &dir, const fs::path &deb, const std::string &field) {
  const RunResult r = run_argv(dir, "/usr/bin/dpkg-deb", {"dpkg-deb", "-f", deb.string(), field});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// A gzip file's content, as gzip itself unpacks it.
std::string gunzipped(const fs::path &path) {
  const RunResult r = run_argv(path.parent_path(), GZIP_BIN, {"gzip", "-dc", path.string()});
  EXPECT_EQ(r.status, 0) << path << r.err;
  return r.out;
}

// The console of a KORVE run without the lines that carry the time of day or the cost.
std::string without_times(const std::string &console) {
  std::string out;
  for (const std::string &line : text_lines(console))
    if (line.find("It's") == std::string::npos && line.find("cost") == std::string::npos) out += line + "\n";
  return out;
}

const char *const model_files[] = {"nbnd", "cnts", "pixel_sequence", "cnt_per_pixel", "tube_no", "pbd"};

}  // namespace

TEST(InstallTree, PutsProgramsPagesAndDocumentsInPlace) {
  TempDir dir;
  const fs::path prefix = dir / "prefix";
  const RunResult r = run_argv(dir.path, CMAKE_BIN, {"cmake", "--install", BINARY_DIR, "--prefix", prefix.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(files_under(prefix), expected_install_files());
  for (const installed_program &p : installed_programs()) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(read_file(prefix / "bin" / p.name), read_file(p.build_path));
    EXPECT_NE(fs::status(prefix / "bin" / p.name).permissions() & fs::perms::others_exec, fs::perms::none);
    EXPECT_EQ(gunzipped(prefix / "share/man/man1" / (p.name + ".1.gz")),
              read_file(fs::path(SOURCE_DIR) / "man" / (p.name + ".1")));
  }
  const fs::path doc = prefix / "share/doc/pet-slice";
  EXPECT_EQ(read_file(doc / "README.md"), read_file(fs::path(SOURCE_DIR) / "README.md"));
  EXPECT_EQ(read_file(doc / "copyright"), read_file(fs::path(SOURCE_DIR) / "cmake/debian/copyright"));
  const std::string changelog = gunzipped(doc / "changelog.gz");
  EXPECT_EQ(changelog, read_file(fs::path(SOURCE_DIR) / "cmake/debian/changelog"));
  // Its newest entry is this version.
  EXPECT_EQ(changelog.rfind("pet-slice (" PACKAGE_VERSION ") ", 0), 0u) << changelog;
}

TEST(InstallPackage, DebianPackageHoldsTheInstallAndItsProgramsRun) {
  TempDir dir;
  // The package and CPack's staging go into the temporary folder, not the build tree.
  const RunResult pack = run_argv(dir.path, CPACK_BIN,
                                  {"cpack", "-G", "DEB", "--config", std::string(BINARY_DIR) + "/CPackConfig.cmake",
                                   "-B", (dir / "pkg").string()});
  ASSERT_EQ(pack.status, 0) << pack.out << pack.err;
  std::vector<fs::path> debs;
  for (const fs::directory_entry &e : fs::directory_iterator(dir / "pkg"))
    if (e.path().extension() == ".deb") debs.push_back(e.path());
  ASSERT_EQ(debs.size(), 1u);
  const fs::path deb = debs.front();
  EXPECT_EQ(deb.filename().string().rfind(SANITIZED ? "pet-slice-sanitized_" : "pet-slice_", 0), 0u) << deb;

  // Its content: under /usr, the files the install puts under its prefix, no others.
  const RunResult content = run_argv(dir.path, "/usr/bin/dpkg-deb", {"dpkg-deb", "-c", deb.string()});
  ASSERT_EQ(content.status, 0) << content.err;
  std::set<std::string> listed;
  for (const std::string &line : text_lines(content.out)) {
    const std::string path = line.substr(line.rfind(' ') + 1);
    EXPECT_EQ(path.rfind("./usr/", 0), 0u) << line;
    if (line[0] == '-') listed.insert(path.substr(std::string("./usr/").size()));
  }
  EXPECT_EQ(listed, expected_install_files());

  EXPECT_EQ(control_field(dir.path, deb, "Package"), "pet-slice\n");
  EXPECT_EQ(control_field(dir.path, deb, "Version"), PACKAGE_VERSION "\n");
  EXPECT_GT(text_lines(control_field(dir.path, deb, "Description")).size(), 2u);
  // dpkg-shlibdeps found the libraries the programs link.
  const std::string depends = control_field(dir.path, deb, "Depends");
  for (const char *lib : {"libc6", "libstdc++6", "libpng16-16", "libniftiio", "libdcmtk17", "libcairo2", "libpango-1.0-0",
                          "libpangocairo-1.0-0"})
    EXPECT_NE(depends.find(lib), std::string::npos) << depends;
  // The pictures' font, which no library names.
  EXPECT_EQ(control_field(dir.path, deb, "Recommends"), "fonts-dejavu-core\n");
  if (SANITIZED) {
    EXPECT_NE(depends.find("libasan"), std::string::npos) << depends;
  }

  // Debian's own checker finds no error and no warning (overrides, where there are any,
  // are installed in the package with their reasons).
  const RunResult lint = run_argv(dir.path, LINTIAN_BIN, {"lintian", "--fail-on", "error,warning", deb.string()});
  EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
  for (const std::string &line : text_lines(lint.out)) {
    EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
    EXPECT_NE(line.rfind("W: ", 0), 0u) << line;
  }

  // Unpacked, not installed: the programs run from there and write what the build
  // tree's programs write, on a small model and a simulated scan.
  const fs::path root = dir / "root";
  const RunResult unpack = run_argv(dir.path, "/usr/bin/dpkg", {"dpkg", "-x", deb.string(), root.string()});
  ASSERT_EQ(unpack.status, 0) << unpack.err;
  const fs::path bin = root / "usr/bin";
  const fs::path packaged = dir / "packaged", built = dir / "built";
  fs::create_directory(packaged);
  fs::create_directory(built);

  const std::vector<std::string> model_args = {"make_system_model", "--nb", "24", "--face-rays", "3", "--threads", "2"};
  ASSERT_EQ(run_argv(packaged, (bin / "make_system_model").string(), model_args).status, 0);
  ASSERT_EQ(run_argv(built, build_path_of("make_system_model"), model_args).status, 0);
  for (const char *f : model_files) EXPECT_EQ(read_file(packaged / f), read_file(built / f)) << f;

  const RunResult sim = run_argv(dir.path, build_path_of("simulate_scan"),
                                 {"simulate_scan", "--phantom", "disc", "--nb", "24", "--slices", "2", "--counts",
                                  "50000", "--out", "scan.dat", "--truth", "truth"});
  ASSERT_EQ(sim.status, 0) << sim.err;
  const std::string scan = (dir / "scan.dat").string(), size = std::to_string(fs::file_size(dir / "scan.dat"));

  const RunResult sendrik_p = run_argv(packaged, (bin / "sendrik").string(), {"sendrik", scan, size, "2"});
  const RunResult sendrik_b = run_argv(built, SENDRIK_BIN, {"sendrik", scan, size, "2"});
  ASSERT_EQ(sendrik_p.status, 0) << sendrik_p.out;
  EXPECT_EQ(sendrik_p.out, sendrik_b.out);
  for (const char *f : {"RAW_data.raw", "raw_proj"}) EXPECT_EQ(read_file(packaged / f), read_file(built / f)) << f;

  const RunResult korve_p = run_argv(packaged, (bin / "KORVE").string(), {"KORVE", "10"});
  const RunResult korve_b = run_argv(built, KORVE_BIN, {"KORVE", "10"});
  ASSERT_EQ(korve_p.status, 0) << korve_p.out;
  EXPECT_EQ(without_times(korve_p.out), without_times(korve_b.out));
  for (const char *f : {"KORVE_value.txt", "KORVE_zAdu_Image_10.raw", "KORVE_zAdu_Image_10.short"}) {
    EXPECT_FALSE(read_file(packaged / f).empty()) << f;
    EXPECT_EQ(read_file(packaged / f), read_file(built / f)) << f;
  }

  // The study driver finds sendrik and KORVE beside itself, as the package installs them
  // (PATH leads to neither), and its slice 2 is the run above.
  const RunResult study = run_argv(dir.path, (bin / "reconstruct_study").string(),
                                   {"reconstruct_study", "--model", packaged.string(), "--iterations", "10",
                                    "--jobs", "2", "--threads", "1", "--out", "scan.study", scan},
                                   {"PATH=/usr/bin:/bin"});
  ASSERT_EQ(study.status, 0) << study.out << study.err;
  for (const char *f : {"raw_proj", "KORVE_value.txt", "KORVE_zAdu_Image_10.raw"})
    EXPECT_EQ(read_file(dir / "scan.study/slices/002" / f), read_file(built / f)) << f;
  EXPECT_TRUE(fs::exists(dir / "scan.study/volume_iter10.nii"));
}
