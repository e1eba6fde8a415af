// What account creation asks of per-user storage: the user's folder, settings and database.
#pragma once

#include <functional>
#include <string>

namespace zom::storage {

// Creates the folder layout, seeds settings.json and opens the per-user database for `user_id`.
// Does nothing until the storage module has registered its provisioner.
void provision_user(const std::string& user_id);

using Provisioner = std::function<void(const std::string& user_id)>;
void set_user_provisioner(Provisioner p);

}  // namespace zom::storage
