// Helpers for whole runs of the real programs: a temporary working folder, a run
// with exact arguments that captures standard output and the exit status, file I/O.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace whole_run {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary directory, removed at the end.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "sendrik_test_XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path operator/(const std::string &name) const { return path / name; }
};

struct Result {
  std::string out;  // everything the program wrote on standard output
  int status;       // exit status, or -1 when it did not exit normally
};

// Runs program with exactly these arguments (argv[0] is program) in folder dir.
// With input given, the program's standard input is a pipe that carries it.
inline Result run(const std::string &program, const std::vector<std::string> &args,
                  const fs::path &dir, const std::string *input = nullptr) {
  int pipe_fd[2], in_fd[2];
  if (pipe(pipe_fd) != 0 || pipe(in_fd) != 0) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fd[1], 1);
    if (input) dup2(in_fd[0], 0);
    close(pipe_fd[0]);
    close(pipe_fd[1]);
    close(in_fd[0]);
    close(in_fd[1]);
    if (chdir(dir.c_str()) != 0) _exit(127);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(pipe_fd[1]);
  close(in_fd[0]);
  if (input) {
    // A program that stops reading early closes the pipe: no SIGPIPE, just stop.
    signal(SIGPIPE, SIG_IGN);
    size_t done = 0;
    while (done < input->size()) {
      const ssize_t w = write(in_fd[1], input->data() + done, input->size() - done);
      if (w <= 0) break;
      done += size_t(w);
    }
  }
  close(in_fd[1]);
  Result r{"", -1};
  char buf[4096];
  ssize_t n;
  while ((n = read(pipe_fd[0], buf, sizeof buf)) > 0) r.out.append(buf, size_t(n));
  close(pipe_fd[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  return r;
}

inline std::string read_bytes(const fs::path &p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void write_bytes(const fs::path &p, const void *data, size_t size) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(static_cast<const char *>(data), std::streamsize(size));
}

template <typename T>
std::vector<T> read_array(const fs::path &p) {
  const std::string bytes = read_bytes(p);
  std::vector<T> v(bytes.size() / sizeof(T));
  if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
  return v;
}

template <typename T>
void write_array(const fs::path &p, const std::vector<T> &v) {
  write_bytes(p, v.data(), v.size() * sizeof(T));
}

}  // namespace whole_run
