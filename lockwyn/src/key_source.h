// The keyring the free functions use: made anew for every call, so that TESSARYN_SECRETS_KEY is
// read at each seal and open, with the deploy-data folder given to init().
#pragma once

#include "lockwyn/lockwyn.h"

namespace lockwyn::internal {

// Keyring::from_environment(the folder given to init(), none before it).
Keyring CurrentKeyring();

}  // namespace lockwyn::internal
