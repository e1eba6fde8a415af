// The first administrator of a self-hosted server, created from the installer's environment.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "auth/instance_mode.h"
#include "base/environment.h"
#include "db/adapter.h"
#include "services/storage/user_database_manager.h"

namespace zom::identity {

// TESSARYN_BOOTSTRAP_ADMIN_PASSWORD_B64 (strict standard Base64 of UTF-8; an invalid value logs a
// warning and yields nothing), else TESSARYN_BOOTSTRAP_ADMIN_PASSWORD when not empty.
std::optional<std::string> decode_bootstrap_password(const Environment& env);

// TESSARYN_BOOTSTRAP_ADMIN_EMAIL trimmed and lower-cased ("" when unset).
std::string bootstrap_email(const Environment& env);

// Creates the administrator, with an organisation of its own, while the users table is empty, prepares
// its storage (in `storage`) and switches the instance to self-host mode (`mode`). Never throws; problems are
// logged.
void run_bootstrap_admin_if_configured(const std::shared_ptr<db::Adapter>& adapter, const Environment& env,
                                       auth::InstanceMode& mode, storage::Storage& storage);

// Self-host mode: gives the bootstrap administrator (the server's first account, an administrator made
// outside sign-up) an organisation of its own when it has none (servers made before administrators got
// one at creation). Never throws; problems are logged.
void ensure_bootstrap_admin_organization(const std::shared_ptr<db::Adapter>& adapter, const auth::InstanceMode& mode);

}  // namespace zom::identity
