// A project plugin library that offers a deploy plugin to the app-type registry: the id "hello"
// (priority 5, so its detector runs before the built-ins) for folders holding hello.txt, with a
// deploy function that only answers. Built as a module for the registry's discovery test.
#include "services/deploy/app_types.h"

extern "C" __attribute__((visibility("default"))) void tessaryn_deploy_plugin_register(
    zom::deploy::AppTypeRegistry* registry) {
  registry->register_plugin(
      {.id = "hello",
       .name = "Hello App",
       .deploy =
           [](const zom::remote::SSHCredentials& creds, const zom::deploy_kit::DeployOptions&, zom::jobs::Job*) {
             return zom::deploy::DeployResult{"ok", {"hello deployed to " + creds.host}, {}, false};
           },
       .priority = 5});
  registry->register_detector(
      [](const std::filesystem::path& folder) { return std::filesystem::exists(folder / "hello.txt"); }, "hello");
}
