// Where the envelope key comes from: TESSARYN_SECRETS_KEY, else the key file, else a new key file.
#pragma once

#include <string>

namespace lockwyn::internal {

// Runs the key lookup and returns the key text (not yet decoded). Called anew for
// every seal and open; nothing is cached. Fails with Error kInvalidValue (the variable
// holds characters outside ASCII), kFileSystem or kNotInitialised.
std::string LoadKeyText();

}  // namespace lockwyn::internal
