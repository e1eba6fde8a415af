/*
 * Builds the SSH failure texts and recognises one of them again by its wording. A host-key refusal
 * can therefore travel as plain text and still become a 409 in failure_status. The opening phrase
 * is written out in both host_key_message and is_host_key_refusal, and the two copies must stay
 * identical.
 */
#include "services/remote/messages.h"

namespace zom::remote::messages {

const char* const kPrivateKeyMessage =
    "Could not load private key. Supported: RSA, ECDSA (nistp256/384/521), Ed25519 (OpenSSH PEM). "
    "If the key is encrypted, set the SSH password field to the key's passphrase (or use an unencrypted key).";

namespace {
// Starts with the bracket that closes the target, because host_key_message puts it right after the
// host and port.
constexpr const char* kHostKeyMark = ") is not trusted by the Tessaryn backend's SSH client.";
}

// Both phrases must occur, but anywhere in the text, so a refusal wrapped in a longer error still
// counts.
bool is_host_key_refusal(const std::string& text) {
  return text.find("The SSH host key of this deploy target (") != std::string::npos &&
         text.find(kHostKeyMark) != std::string::npos;
}

int failure_status(const std::string& text, int otherwise) { return is_host_key_refusal(text) ? 409 : otherwise; }

// Keep words such as socket or connection out of this text: the test rejects them because they
// make a failure look transient.
std::string host_key_message(const std::string& host, int port) {
  std::string target = host + ":" + std::to_string(port);
  // ssh-keyscan uses port 22 by itself, so only another port adds the option: 2222 gives "-p 2222
  // ".
  std::string scan = "ssh-keyscan -H " + (port != 22 ? "-p " + std::to_string(port) + " " : std::string()) + host +
                     " >> ~/.ssh/known_hosts";
  return "The SSH host key of this deploy target (" + target + std::string(kHostKeyMark) +
         " This has nothing to do with your browser.\n\n"
         "On the machine where the Tessaryn backend runs, as that service's Unix user (not necessarily your "
         "laptop), append the server's key (one command line):\n"
         "  mkdir -p ~/.ssh && chmod 700 ~/.ssh && " +
         scan +
         "\n\n"
         "If Tessaryn runs behind systemd/Docker/another user, ~/.ssh refers to THAT user's home (e.g. set "
         "User=\u2026 in the unit file, then sudo -u <user> -H bash).\n\n"
         "Controlled lab-only alternative (disables verification): set env ZOM_SSH_VERIFY_HOST_KEY=false (insecure).";
}

std::string sudo_password_refused(const std::string& user, const std::string& host) {
  return "The sudo password was refused for " + user + "@" + host + ".";
}

std::string login_refused(const std::string& user, const std::string& host, int port) {
  return "SSH sign-in as " + user + " to " + host + ":" + std::to_string(port) +
         " was refused: the password or private key was not accepted. Check the user name and the password (or "
         "key) saved for this server on the Servers screen, or the ones entered in this form.";
}

}  // namespace zom::remote::messages
