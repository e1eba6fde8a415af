#include "key_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "fernet.h"
#include "lockwyn/lockwyn.h"
#include "lockwyn/testing.h"
#include "text.h"

namespace fs = std::filesystem;

namespace lockwyn {

namespace {

constexpr const char* kProfilesFolder = "profiles";
constexpr const char* kKeyFileName = "tessaryn-secrets.key";

std::mutex g_data_dir_mu;
std::optional<fs::path> g_data_dir;  // set once by init()

// Serialises the creation of the key file inside this process; link() settles races
// with other processes.
std::mutex g_create_mu;

std::optional<fs::path> CurrentDataDir() {
  std::lock_guard lock(g_data_dir_mu);
  return g_data_dir;
}

[[noreturn]] void ThrowFs(const char* action, const fs::path& path, int err) {
  std::error_code code(err, std::system_category());
  throw Error(Error::Kind::kFileSystem,
              std::string("Could not ") + action + " " + path.string() + ": " + code.message(), {}, code);
}

// Creates the folder and its missing parents, each with mode 0700.
void MakeFolders(const fs::path& dir) {
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) ThrowFs("create the folder", dir, ENOTDIR);
      break;
    }
    if (errno != ENOENT) ThrowFs("create the folder", dir, errno);
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) ThrowFs("create the folder", *it, errno);
  }
}

void CloseQuietly(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
}

// The whole file, or nullopt when it does not exist.
std::optional<std::string> ReadKeyFile(const fs::path& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    ThrowFs("read the key file", path, errno);
  }
  std::string content;
  char buf[512];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      CloseQuietly(fd);
      OPENSSL_cleanse(buf, sizeof buf);
      OPENSSL_cleanse(content.data(), content.size());
      ThrowFs("read the key file", path, err);
    }
    content.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  OPENSSL_cleanse(buf, sizeof buf);
  return content;
}

std::string TrimmedCopy(std::string& raw) {
  std::string trimmed(internal::TrimAsciiSpace(raw));
  OPENSSL_cleanse(raw.data(), raw.size());
  return trimmed;
}

bool WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void SyncFolder(const fs::path& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

std::string RandomSuffix() {
  static constexpr char kHex[] = "0123456789abcdef";
  internal::Iv bytes = internal::RandomIv();
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

// Writes a new key to a private temporary file (0600 from the start) and links it into
// place, so that the key file appears complete or not at all and an existing one is never
// replaced. Returns nullopt when another creator got there first.
std::optional<std::string> TryCreateKeyFile(const fs::path& profiles, const fs::path& key_path) {
  const fs::path tmp =
      profiles / ("." + std::string(kKeyFileName) + "." + std::to_string(getpid()) + "." + RandomSuffix());
  std::string key_text = internal::GenerateKeyText();
  std::string content = key_text + "\n";

  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    OPENSSL_cleanse(key_text.data(), key_text.size());
    OPENSSL_cleanse(content.data(), content.size());
    ThrowFs("write the key file", key_path, err);
  }
  bool written = WriteAll(fd, content) && fsync(fd) == 0;
  int err = errno;
  OPENSSL_cleanse(content.data(), content.size());
  if (close(fd) != 0 && written) {
    written = false;
    err = errno;
  }
  if (!written) {
    unlink(tmp.c_str());
    OPENSSL_cleanse(key_text.data(), key_text.size());
    ThrowFs("write the key file", key_path, err);
  }

  int rc = link(tmp.c_str(), key_path.c_str());
  err = errno;
  unlink(tmp.c_str());
  if (rc == 0) {
    SyncFolder(profiles);
    return key_text;
  }
  OPENSSL_cleanse(key_text.data(), key_text.size());
  if (err == EEXIST) return std::nullopt;
  ThrowFs("write the key file", key_path, err);
}

}  // namespace

void init(const fs::path& deploy_data_dir) {
  if (deploy_data_dir.empty()) {
    throw Error(Error::Kind::kInvalidArgument, "lockwyn::init needs the deploy-data folder.");
  }
  std::error_code ec;
  fs::path dir = fs::absolute(deploy_data_dir, ec).lexically_normal();
  if (ec) ThrowFs("resolve the folder", deploy_data_dir, ec.value());
  if (!dir.has_filename() && dir.has_parent_path() && dir != dir.root_path()) {
    dir = dir.parent_path();
  }
  std::lock_guard lock(g_data_dir_mu);
  if (g_data_dir && *g_data_dir != dir) {
    throw Error(Error::Kind::kInvalidArgument, "lockwyn is already initialised with another deploy-data folder.");
  }
  g_data_dir = dir;
}

fs::path data_dir() { return CurrentDataDir().value_or(fs::path()); }

fs::path profiles_dir() {
  auto dir = CurrentDataDir();
  return dir ? *dir / kProfilesFolder : fs::path();
}

fs::path key_file() {
  auto dir = CurrentDataDir();
  return dir ? *dir / kProfilesFolder / kKeyFileName : fs::path();
}

namespace testing {

void reset() {
  std::lock_guard lock(g_data_dir_mu);
  g_data_dir.reset();
}

}  // namespace testing

namespace internal {

std::string LoadKeyText() {
  const std::optional<fs::path> dir = CurrentDataDir();
  const fs::path profiles = dir ? *dir / kProfilesFolder : fs::path();
  if (dir) MakeFolders(profiles);

  if (const char* raw = std::getenv(kKeyEnvVar)) {
    std::string_view value = TrimAsciiSpace(raw);
    if (!value.empty()) {
      if (!IsAscii(value)) {
        throw Error(Error::Kind::kInvalidValue, std::string(kKeyEnvVar) + " holds characters outside ASCII.");
      }
      return std::string(value);
    }
  }

  if (!dir) {
    throw Error(Error::Kind::kNotInitialised,
                std::string("No secret key: ") + kKeyEnvVar +
                    " is not set and lockwyn::init() has not been given the deploy-data folder.");
  }

  const fs::path key_path = profiles / kKeyFileName;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (auto existing = ReadKeyFile(key_path)) return TrimmedCopy(*existing);
    std::lock_guard lock(g_create_mu);
    if (auto existing = ReadKeyFile(key_path)) return TrimmedCopy(*existing);
    if (auto created = TryCreateKeyFile(profiles, key_path)) return *created;
    // Another process created the file between our read and our link: read it next time.
  }
  ThrowFs("read the key file", key_path, ENOENT);
}

}  // namespace internal

}  // namespace lockwyn
