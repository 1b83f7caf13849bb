/*
 * Runs programs for the tests and prepares and compares their files. A child's output goes to two
 * files in a TempDir, which run reads back after the wait, so the strings it returns outlive the
 * directory. sh hands its command line to run, and have_tool needs only the resulting status.
 */
#include "tests/testutil.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace qvtest {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qvtest.XXXXXX").string();
  char *p = mkdtemp(tmpl.data());
  if (!p) std::abort();
  path_ = p;
}

TempDir::~TempDir() {
  // With an error_code, remove_all reports a failure there instead of throwing from the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

RunResult run(const std::vector<std::string> &argv, const std::string &cwd) {
  TempDir t;
  std::string outn = t.file("out"), errn = t.file("err");
  pid_t pid = fork();
  if (pid == 0) {
    int o = ::open(outn.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(errn.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = ::open("/dev/null", O_RDONLY);
    dup2(o, 1);
    dup2(e, 2);
    dup2(in, 0);
    // The output files are opened before this, so a relative temporary path still resolves from
    // the old directory. _exit skips destructors, which keeps the child from deleting t while the
    // parent needs it.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char *> av;
    for (auto &a : argv) av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    execvp(av[0], av.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  RunResult r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = read_file(outn);
  r.err = read_file(errn);
  return r;
}

RunResult sh(const std::string &cmd) { return run({"/bin/sh", "-c", cmd}); }

std::string read_file(const std::string &name) {
  std::ifstream f(name, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_file(const std::string &name, const std::string &data) {
  std::ofstream f(name, std::ios::binary);
  f.write(data.data(), (std::streamsize)data.size());
}

bool file_exists(const std::string &name) { return std::filesystem::exists(name); }

bool have_tool(const std::string &name) {
  return sh("command -v " + name + " >/dev/null 2>&1").status == 0;
}


std::string parameter_text(std::vector<std::string> l, const ParShape &c,
                           const std::map<int, std::string> &overrides,
                           const std::string &motion) {
  l.at(7) = std::to_string(c.nframes);
  l.at(11) = std::to_string(c.M);
  l.at(13) = c.fields ? "1" : "0";
  l.at(14) = l.at(30) = std::to_string(c.width);
  l.at(15) = l.at(31) = std::to_string(c.height);
  l.at(25) = std::to_string(c.chroma);
  // Keys count lines from 1, so key 8 replaces the frame count set at index 7. A key outside the
  // base throws.
  for (auto &kv : overrides) l.at(kv.first - 1) = kv.second;
  std::string s;
  for (auto &x : l) s += x + "\n";
  if (!motion.empty()) return s + motion;
  s += "2 2 11 11\n";
  // M of 3 adds four lines here, M of 1 none.
  for (int n = 1; n < c.M; n++) s += "1 1 7 7\n1 1 7 7\n";
  return s;
}

void list_files(const std::string &root, const std::string &rel, std::vector<std::string> &out) {
  DIR *d = opendir((root + "/" + rel).c_str());
  if (!d) return;
  while (dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st;
    // stat follows links, so a link to a directory is walked and a dangling one skipped.
    if (stat((root + "/" + r).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      list_files(root, r, out);
    else
      out.push_back(r);
  }
  closedir(d);
}

double psnr(const std::string &a, const std::string &b) {
  if (a.size() != b.size() || a.empty()) return -1.0;
  double se = 0.0;
  for (std::size_t i = 0; i < a.size(); i++) {
    // Where char is signed, 0xFF against 0x00 would otherwise differ by 1, not 255.
    double d = (double)(unsigned char)a[i] - (double)(unsigned char)b[i];
    se += d * d;
  }
  if (se == 0.0) return 99.0;
  // When every sample is off by 1, se equals the size and the result is about 48.13.
  return 10.0 * std::log10(255.0 * 255.0 * (double)a.size() / se);
}

}  // namespace qvtest
