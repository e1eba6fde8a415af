/*
 * Decides where a page's download lands on disk. The folder comes from asking xdg-user-dir, with a
 * folder below home as the fallback; the suggested name is cut down to one path piece; the
 * reservation then creates an empty file under the first free name. The reservation joins the name
 * to the folder as given, so a page's suggestion has to pass through the name clean-up first.
 */
#include "core/downloads.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/app_paths.h"
#include "platform/subprocess.h"

namespace tessaryn::shell {

namespace fs = std::filesystem;

namespace {

fs::path home() {
  const std::string h = zom::app_paths::env_trimmed("HOME");
  return h.empty() ? fs::path("/") : fs::path(h);
}

// Compares the text of the paths after normalising, without looking at the disk: "/home/u/" equals
// "/home/u", while a symbolic link to the home folder counts as a different one.
bool same_folder(const fs::path& a, const fs::path& b) {
  auto norm = [](const fs::path& p) {
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };
  return norm(a) == norm(b);
}

}  // namespace

fs::path download_dir() {
  zom::process::SpawnSpec query;
  query.argv = {"xdg-user-dir", "DOWNLOAD"};
  query.in = zom::process::SpawnSpec::Stream::kNull;
  query.out = zom::process::SpawnSpec::Stream::kPipe;
  query.err = zom::process::SpawnSpec::Stream::kNull;
  zom::process::RunResult r = zom::process::run_to_completion(query, std::chrono::seconds(5));
  if (r.succeeded()) {
    std::string out = r.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    fs::path dir(out);
    if (!out.empty() && dir.is_absolute() && !same_folder(dir, home())) return dir;
  }
  return home() / "Downloads";
}

std::string safe_download_name(const std::string& suggested) {
  std::string name = suggested;
  if (auto slash = name.find_last_of("/\\"); slash != std::string::npos) name = name.substr(slash + 1);
  std::string clean;
  for (unsigned char c : name) {
    // Bytes from 0x80 up pass, which keeps UTF-8 names whole. The loop variable must stay
    // unsigned: as negative chars those bytes would fail the 0x20 test.
    if (c >= 0x20 && c != 0x7f) clean.push_back(static_cast<char>(c));
  }
  const auto first = clean.find_first_not_of(' ');
  clean = first == std::string::npos ? std::string() : clean.substr(first, clean.find_last_not_of(' ') - first + 1);
  if (clean.empty() || clean == "." || clean == "..") return "download";
  return clean;
}

std::optional<fs::path> reserve_download_file(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // A name like "archive.tar.gz" keeps its whole extension: "archive (1).tar.gz".
  std::string stem = name, ext;
  // The search starts at the second character, so ".bashrc" has no extension and becomes ".bashrc
  // (1)".
  if (auto dot = name.find('.', 1); dot != std::string::npos && dot + 1 < name.size()) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (int n = 0; n < 10000; ++n) {
    const fs::path candidate = dir / (n == 0 ? name : stem + " (" + std::to_string(n) + ")" + ext);
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    // Only a taken name is worth another number; a missing folder or a refused permission would
    // fail the same way each time.
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace tessaryn::shell
