/*
 * Keeps one process-wide hook behind a mutex and runs a copy of it unlocked, so the hook itself
 * may call set_user_provisioner without deadlock.
 */
#include "services/storage/user_provisioning.h"

#include <mutex>

namespace zom::storage {

namespace {
std::mutex g_mu;
Provisioner g_provisioner;
}  // namespace

void provision_user(const std::string& user_id) {
  Provisioner p;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    p = g_provisioner;
  }
  if (p) p(user_id);
}

void set_user_provisioner(Provisioner p) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_provisioner = std::move(p);
}

}  // namespace zom::storage
