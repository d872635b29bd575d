// Helpers for whole-run tests: a fresh temporary folder, writing and reading
// files byte for byte, and running a program there with its console captured.
#pragma once

#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// A new empty folder under the system's temporary folder, removed at the end.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "petslice-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path operator/(const std::string &name) const { return path / name; }
};

inline void write_file(const fs::path &p, const std::string &bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

template <class T>
void write_array(const fs::path &p, const std::vector<T> &a) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char *>(a.data()), std::streamsize(a.size() * sizeof(T)));
}

inline std::string read_file(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <class T>
std::vector<T> read_array(const fs::path &p) {
  std::string s = read_file(p);
  std::vector<T> a(s.size() / sizeof(T));
  std::copy_n(s.data(), a.size() * sizeof(T), reinterpret_cast<char *>(a.data()));
  return a;
}

struct RunResult {
  std::string out;  // standard output, byte for byte
  int status;       // exit status, or 128 + signal
  std::string err;  // standard error: empty unless something went badly wrong
};

// Runs `program args` in dir with standard output captured; args is passed to
// the shell as written, so quote where needed.
inline RunResult run_in(const fs::path &dir, const std::string &program, const std::string &args,
                        const std::string &env = "") {
  const fs::path out = dir / ".console";
  std::string cmd = "cd '" + dir.string() + "' && " + env + " '" + program + "' " + args + " > '" +
                    out.string() + "' 2> '" + (dir / ".errors").string() + "'";
  int raw = std::system(cmd.c_str());
  RunResult r{read_file(out), WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw),
              read_file(dir / ".errors")};
  fs::remove(out);
  fs::remove(dir / ".errors");
  return r;
}
