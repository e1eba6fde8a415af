/*
 * Finds the key text for a keyring and looks after the deploy-data folder. A key handed in or
 * taken from the environment wins; without one, load_key_text reads the key file in the folder's
 * profiles subfolder and creates it on first use. init() stores one folder for the process behind
 * a mutex, and the free path functions and CurrentKeyring work from it. Creators of the key file
 * compete through link(), so the losers read the winner's key instead of using their own.
 */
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

// Returns a copy, so the lock is not held while callers work with the path.
std::optional<fs::path> CurrentDataDir() {
  std::lock_guard lock(g_data_dir_mu);
  return g_data_dir;
}

// Takes the error number as an argument, so callers can save errno before their cleanup calls
// change it.
[[noreturn]] void ThrowFs(const char* action, const fs::path& path, int err) {
  std::error_code code(err, std::system_category());
  throw Error(Error::Kind::kFileSystem,
              std::string("Could not ") + action + " " + path.string() + ": " + code.message(), {}, code);
}

// Creates the folder and its missing parents, each with mode 0700.
void MakeFolders(const fs::path& dir) {
  std::vector<fs::path> missing;
  // Climbs until a path exists. For /data/a/b with only /data present, `missing` becomes
  // /data/a/b, /data/a, and the second loop walks it backwards to make parents first.
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) ThrowFs("create the folder", dir, ENOTDIR);
      break;
    }
    // Only ENOENT means "not there yet"; a denied lookup, for example, stops the climb with an
    // error.
    if (errno != ENOENT) ThrowFs("create the folder", dir, errno);
    missing.push_back(p);
    // The root is its own parent, so the loop would not end without this.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another thread or process may have made the folder since stat()
    // looked.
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
    // The one failure that lets the caller create a key. Everything else throws, so an unreadable
    // key file is never mistaken for a missing one.
    if (errno == ENOENT) return std::nullopt;
    ThrowFs("read the key file", path, errno);
  }
  std::string content;
  // Holds key text, hence the wipe on both the error and the normal exit.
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

// Also overwrites the caller's string with zeros, which is why it takes a non-const reference.
std::string TrimmedCopy(std::string& raw) {
  std::string trimmed(internal::TrimAsciiSpace(raw));
  OPENSSL_cleanse(raw.data(), raw.size());
  return trimmed;
}

// write() may take only part of the data, so the loop continues from `done`. On false, errno still
// describes the failed write.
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

// Syncing the folder makes the new directory entry durable. This is best effort: errors are
// ignored because the key file is already complete and in place.
void SyncFolder(const fs::path& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

// Uses 8 of the 16 random bytes, giving 16 hex digits; a byte 0x3f becomes "3f".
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
  // The newline is not part of the key; TrimmedCopy removes it when the file is read.
  std::string content = key_text + "\n";

  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    OPENSSL_cleanse(key_text.data(), key_text.size());
    OPENSSL_cleanse(content.data(), content.size());
    ThrowFs("write the key file", key_path, err);
  }
  // The data is synced before link() gives it its final name, so that name should not lead to an
  // empty or partial key after a crash.
  bool written = WriteAll(fd, content) && fsync(fd) == 0;
  // Saved at once, since the wipe and close() may change errno.
  int err = errno;
  OPENSSL_cleanse(content.data(), content.size());
  // A failing close() counts only if writing had succeeded; otherwise the earlier error is the one
  // to report.
  if (close(fd) != 0 && written) {
    written = false;
    err = errno;
  }
  if (!written) {
    unlink(tmp.c_str());
    OPENSSL_cleanse(key_text.data(), key_text.size());
    ThrowFs("write the key file", key_path, err);
  }

  // rename() would replace an existing key file and leave everything sealed with the old key
  // unreadable; link() fails with EEXIST instead.
  int rc = link(tmp.c_str(), key_path.c_str());
  err = errno;
  // The temporary name goes in either case. After a successful link the file lives on under
  // key_path.
  unlink(tmp.c_str());
  if (rc == 0) {
    SyncFolder(profiles);
    return key_text;
  }
  OPENSSL_cleanse(key_text.data(), key_text.size());
  if (err == EEXIST) return std::nullopt;
  ThrowFs("write the key file", key_path, err);
}

// The folder as the library keeps it: absolute, normalised, without a trailing separator.
fs::path Normalised(const fs::path& deploy_data_dir) {
  std::error_code ec;
  fs::path dir = fs::absolute(deploy_data_dir, ec).lexically_normal();
  if (ec) ThrowFs("resolve the folder", deploy_data_dir, ec.value());
  // lexically_normal keeps a trailing separator: "/srv/data/" has an empty filename and its parent
  // is "/srv/data". Removing it lets init() see both spellings as one folder. The root is left as
  // it is. Symbolic links are not resolved.
  if (!dir.has_filename() && dir.has_parent_path() && dir != dir.root_path()) {
    dir = dir.parent_path();
  }
  return dir;
}

}  // namespace

// The handed-in key text, wiped when the last keyring that shares it goes.
struct Keyring::KeyText {
  explicit KeyText(std::string_view t) : text(t) {}
  ~KeyText() { OPENSSL_cleanse(text.data(), text.size()); }
  KeyText(const KeyText&) = delete;
  KeyText& operator=(const KeyText&) = delete;
  std::string text;
};

Keyring::Keyring() = default;
Keyring::~Keyring() = default;
Keyring::Keyring(const Keyring&) = default;
Keyring& Keyring::operator=(const Keyring&) = default;
Keyring::Keyring(Keyring&&) noexcept = default;
Keyring& Keyring::operator=(Keyring&&) noexcept = default;

Keyring::Keyring(std::shared_ptr<const KeyText> key, bool key_from_environment, fs::path data_dir)
    : key_(std::move(key)), key_from_environment_(key_from_environment), data_dir_(std::move(data_dir)) {}

// A blank key counts as none, so the keyring falls back to the folder's key file. With neither,
// construction still succeeds and load_key_text throws kNotInitialised.
Keyring Keyring::with_key(std::string_view key_text, const fs::path& deploy_data_dir) {
  std::string_view value = internal::TrimAsciiSpace(key_text);
  return Keyring(value.empty() ? nullptr : std::make_shared<const KeyText>(value), false,
                 deploy_data_dir.empty() ? fs::path() : Normalised(deploy_data_dir));
}

Keyring Keyring::in_folder(const fs::path& deploy_data_dir) {
  if (deploy_data_dir.empty()) {
    throw Error(Error::Kind::kInvalidArgument, "A keyring's key file needs the deploy-data folder.");
  }
  return Keyring(nullptr, false, Normalised(deploy_data_dir));
}

// Copies the variable's value now, so later changes to the environment do not affect this keyring.
// A blank value counts as unset. The `true` flag only selects the wording of the non-ASCII error.
Keyring Keyring::from_environment(const fs::path& deploy_data_dir) {
  std::shared_ptr<const KeyText> key;
  if (const char* raw = std::getenv(kKeyEnvVar)) {
    std::string_view value = internal::TrimAsciiSpace(raw);
    if (!value.empty()) key = std::make_shared<const KeyText>(value);
  }
  return Keyring(std::move(key), true, deploy_data_dir.empty() ? fs::path() : Normalised(deploy_data_dir));
}

fs::path Keyring::data_dir() const { return data_dir_; }

fs::path Keyring::profiles_dir() const { return data_dir_.empty() ? fs::path() : data_dir_ / kProfilesFolder; }

fs::path Keyring::key_file() const {
  return data_dir_.empty() ? fs::path() : data_dir_ / kProfilesFolder / kKeyFileName;
}

std::string Keyring::load_key_text() const {
  const fs::path profiles = profiles_dir();
  // Happens even when a key was handed in, so the profiles folder exists after any successful
  // load, and failing to make it fails the load.
  if (!profiles.empty()) MakeFolders(profiles);

  if (key_) {
    // Checked on use and not on construction, so a keyring with such a key can be made but neither
    // seals nor opens envelopes that carry a ciphertext.
    if (!internal::IsAscii(key_->text)) {
      throw Error(Error::Kind::kInvalidValue, key_from_environment_
                                                  ? std::string(kKeyEnvVar) + " holds characters outside ASCII."
                                                  : std::string("The secret key holds characters outside ASCII."));
    }
    return key_->text;
  }

  if (profiles.empty()) {
    throw Error(Error::Kind::kNotInitialised,
                std::string("No secret key: ") + kKeyEnvVar +
                    " is not set and lockwyn::init() has not been given the deploy-data folder.");
  }

  const fs::path key_path = profiles / kKeyFileName;
  // The first read takes no lock, which keeps the usual case cheap. The second, under the lock,
  // finds a file that another thread made while this one waited. Three attempts bound the loop
  // should the file keep vanishing between a lost link() and the next read.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (auto existing = ReadKeyFile(key_path)) return TrimmedCopy(*existing);
    std::lock_guard lock(g_create_mu);
    if (auto existing = ReadKeyFile(key_path)) return TrimmedCopy(*existing);
    if (auto created = TryCreateKeyFile(profiles, key_path)) return *created;
    // Another process created the file between our read and our link: read it next time.
  }
  ThrowFs("read the key file", key_path, ENOENT);
}

void init(const fs::path& deploy_data_dir) {
  if (deploy_data_dir.empty()) {
    throw Error(Error::Kind::kInvalidArgument, "lockwyn::init needs the deploy-data folder.");
  }
  fs::path dir = Normalised(deploy_data_dir);
  std::lock_guard lock(g_data_dir_mu);
  // Repeating init() with the same folder is accepted. Comparing and storing under one lock keeps
  // two concurrent calls from both setting different folders.
  if (g_data_dir && *g_data_dir != dir) {
    throw Error(Error::Kind::kInvalidArgument, "lockwyn is already initialised with another deploy-data folder.");
  }
  g_data_dir = dir;
}

// Empty until init() has run, like the two path functions below.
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

// Lets the next init() choose another folder; keyrings made earlier keep theirs.
void reset() {
  std::lock_guard lock(g_data_dir_mu);
  g_data_dir.reset();
}

}  // namespace testing

namespace internal {

Keyring CurrentKeyring() { return Keyring::from_environment(CurrentDataDir().value_or(fs::path())); }

}  // namespace internal

}  // namespace lockwyn
