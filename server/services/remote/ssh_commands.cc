/*
 * Builds shell command lines, known_hosts lines and user-facing messages as plain strings; nothing
 * here opens a connection or runs a command. File paths and owner names go through shell_quote
 * before they are joined into a command, while sudo_command carries a whole script as Base64.
 * install_uploaded_file_command checks the owner before it assembles its line, so a bad owner
 * throws and yields no command. The functions keep no changing state and can be called in any
 * order.
 */
#include "services/remote/ssh_commands.h"

#include <cstdio>
#include <stdexcept>

namespace zom::remote::ssh_commands {

const char* const kPrivateKeyMessage =
    "Could not load private key. Supported: RSA, ECDSA (nistp256/384/521), Ed25519 (OpenSSH PEM). "
    "If the key is encrypted, set the SSH password field to the key's passphrase (or use an unencrypted key).";

std::string shell_quote(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    // Nothing can be escaped inside single quotes, so an apostrophe closes the quotes, adds an
    // escaped one and reopens them: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += "'";
  return out;
}

std::string base64_encode(const std::string& text) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((text.size() + 2) / 3 * 4);
  size_t i = 0;
  // Read as unsigned, because a negative char would sign-extend and its set high bits would spoil
  // the OR below.
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  // Written as i + 2 < size, since size() - 2 would wrap round for texts shorter than two bytes.
  for (; i + 2 < text.size(); i += 3) {
    unsigned v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  // One or two bytes may be left over. One fills two characters with four zero bits added (f gives
  // Zg==); two fill three characters with two zero bits added (fo gives Zm8=).
  if (i + 1 == text.size()) {
    unsigned v = b[i] << 16;
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == text.size()) {
    unsigned v = (b[i] << 16) | (b[i + 1] << 8);
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string sudo_command(const std::string& command) {
  // The Base64 alphabet has no apostrophe, so the text cannot close the quoted argument. The last
  // bash ends the pipeline, so its exit status is the one sudo passes on.
  return "sudo -S -p '' bash -c 'echo " + base64_encode(command) + " | base64 -d | bash'";
}

std::string test_connection_command() { return "uname -a && whoami"; }

namespace {

bool valid_owner(const std::string& owner) {
  // The empty test must come first: front() on an empty string is undefined.
  if (owner.empty() || owner.front() == '-' || owner.front() == ':') return false;
  int colons = 0;
  for (char c : owner) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-' || c == ':';
    if (!ok) return false;
    if (c == ':') ++colons;
  }
  return colons <= 1 && owner.back() != ':';
}

std::string octal(unsigned mode) {
  char buf[8];
  // The mask leaves at most four octal digits, which fit the buffer with their terminator; 0100644
  // prints as 0644.
  std::snprintf(buf, sizeof buf, "%04o", mode & 07777);
  return buf;
}

}  // namespace

std::string install_uploaded_file_command(const std::string& tmp, const std::string& dest, unsigned mode,
                                          const std::optional<std::string>& owner,
                                          const std::string& staging_suffix) {
  std::string owner_args;
  if (owner) {
    if (!valid_owner(*owner)) throw std::invalid_argument("Invalid file owner: " + *owner);
    // Without a colon, find gives npos and substr takes the whole text as the user, with no -g
    // added.
    auto colon = owner->find(':');
    owner_args = " -o " + shell_quote(owner->substr(0, colon));
    if (colon != std::string::npos) owner_args += " -g " + shell_quote(owner->substr(colon + 1));
  }
  std::string q_tmp = shell_quote(tmp);
  std::string q_dest = shell_quote(dest);
  std::string q_stage = shell_quote(dest + staging_suffix);
  // The status is saved before rm overwrites $?, and the semicolons let the clean-up run after a
  // failure too. After a successful mv the staging name is gone, which rm -f accepts silently.
  return "umask 077 && install -m " + octal(mode) + owner_args + " " + q_tmp + " " + q_stage + " && mv -f " +
         q_stage + " " + q_dest + "; rc=$?; rm -f " + q_tmp + " " + q_stage + "; exit $rc";
}

std::string remove_file_command(const std::string& path) { return "rm -f " + shell_quote(path); }

std::string host_key_message(const std::string& host, int port) {
  std::string target = host + ":" + std::to_string(port);
  std::string scan = "ssh-keyscan -H " + host + (port != 22 ? " -p " + std::to_string(port) : "") +
                     " >> ~/.ssh/known_hosts";
  return "The SSH host key of this deploy target (" + target +
         ") is not trusted by the Tessaryn backend's SSH client. This has nothing to do with your browser.\n\n"
         "On the machine where the Tessaryn backend runs, as that service's Unix user (not necessarily your "
         "laptop), append the server's key:\n"
         "  mkdir -p ~/.ssh && chmod 700 ~/.ssh\n"
         "  " + scan + "\n\n"
         "If Tessaryn runs behind systemd/Docker/another user, ~/.ssh refers to THAT user's home (e.g. set "
         "User=\u2026 in the unit file, then sudo -u <user> -H bash).\n\n"
         "Controlled lab-only alternative (disables verification): set env ZOM_SSH_VERIFY_HOST_KEY=false (insecure).";
}

std::string known_hosts_name(const std::string& host, int port) {
  // The brackets keep the port's colon apart from colons in an IPv6 address.
  return port == 22 ? host : "[" + host + "]:" + std::to_string(port);
}

std::string known_hosts_line(const std::string& host, int port, const std::string& key_type,
                             const std::string& key_base64) {
  return known_hosts_name(host, port) + " " + key_type + " " + key_base64 + "\n";
}

}  // namespace zom::remote::ssh_commands
