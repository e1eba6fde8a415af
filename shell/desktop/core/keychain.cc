/*
 * Reads and writes one keychain item by running secret-tool with a time limit. Both operations
 * name the item by the same service and account pair, which has to stay identical or a stored key
 * would no longer be found. Storing ends with a normal read, so success means that the key can be
 * fetched again and not merely that the tool exited well.
 */
#include "core/keychain.h"

#include "core/identity.h"
#include "platform/subprocess.h"

namespace tessaryn::shell {

using zom::process::ChildProcess;
using zom::process::run_to_completion;
using zom::process::RunResult;
using zom::process::spawn_detached;
using zom::process::SpawnSpec;

namespace {

constexpr const char* kTool = "secret-tool";

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string valid_utf8(const std::string& in) {
  std::string out;
  for (size_t i = 0; i < in.size();) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    // The lead byte's top bits give the length: C3 shifted right by 5 is 6, so two bytes. A stray
    // continuation byte matches no pattern and gets 0, which marks it as broken.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) >> 6) == 0x2;
    if (ok) {
      out.append(in, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte, so each byte of a broken sequence gets its own mark: E2 82 41 gives
      // two marks and "A".
      i += 1;
    }
  }
  return out;
}

}  // namespace

KeychainRead keychain_read() {
  SpawnSpec launch;
  launch.argv = {kTool, "lookup", "service", kAppIdentifier, "account", kKeychainAccount};
  launch.in = SpawnSpec::Stream::kNull;
  launch.out = SpawnSpec::Stream::kPipe;
  launch.err = SpawnSpec::Stream::kPipe;
  RunResult run = run_to_completion(launch, kKeychainTimeLimit);

  // Starts as kFailed, so the returns below that set only `error` report a failed read. Callers
  // rely on the difference from kNotFound, which allows a new key to be written.
  KeychainRead result;
  if (!run.started) {
    result.error = "could not run secret-tool(1): " + run.start_error;
    return result;
  }
  if (run.timed_out) {
    result.error = "secret-tool(1) did not answer in time";
    return result;
  }
  const std::string complaint = trim(run.error_output);
  if (run.exit_status != 0) {
    // The tool exits 1 without a word when the item is missing; anything it says is a failure.
    if (run.exit_status == 1 && complaint.empty()) {
      result.outcome = KeychainRead::Outcome::kNotFound;
    } else {
      result.error = complaint.empty() ? "secret-tool(1) lookup failed" : complaint;
    }
    return result;
  }
  result.key = trim(valid_utf8(run.output));
  result.outcome = result.key.empty() ? KeychainRead::Outcome::kNotFound : KeychainRead::Outcome::kFound;
  return result;
}

std::optional<std::string> keychain_store_and_verify(const std::string& key) {
  SpawnSpec launch;
  launch.argv = {kTool,     "store",         "--label=Tessaryn secrets key", "service", kAppIdentifier,
                 "account", kKeychainAccount};
  launch.in = SpawnSpec::Stream::kPipe;
  launch.input = key;  // read to the end of input; no line feed, so the stored text is the key itself
  launch.out = SpawnSpec::Stream::kNull;
  // The tool's own complaint goes to the shell's standard error, which is why the failure text
  // below stays general.
  launch.err = SpawnSpec::Stream::kInherit;
  RunResult run = run_to_completion(launch, kKeychainTimeLimit);
  if (!run.started) return "could not run secret-tool(1): " + run.start_error;
  if (!run.succeeded()) return std::string("keychain write failed");

  KeychainRead back = keychain_read();
  // A failed read-back ends here too, under the same text as a missing item.
  if (back.outcome != KeychainRead::Outcome::kFound) return std::string("keychain read-back found nothing");
  // The read trims its text, so a key with white space at either end would never match. The
  // callers pass trimmed file text or freshly encoded key text.
  if (back.key != key) return std::string("keychain read-back did not match what was written");
  return std::nullopt;
}

}  // namespace tessaryn::shell
