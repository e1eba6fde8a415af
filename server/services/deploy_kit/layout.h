// Where a deployed app lives on its server, computed once from the options.
#pragma once

#include <string>

#include "services/deploy_kit/deploy_options.h"

namespace zom::deploy_kit {

struct RemoteLayout {
  std::string root;         // remote_app_root without a trailing "/"
  std::string zom_dir;      // {root}/server/zom
  std::string slug;         // last component of the normalised root ("zom_app" when empty)
  std::string etc;          // /etc/{slug}
  std::string logs;         // /var/log/{slug}
  std::string persist;      // /var/lib/{slug}
  std::string data;         // {persist}/data
  std::string storage;      // {persist}/storage
  std::string db_filename;  // database file name (zom.db by default)
  std::string db_path;      // {data}/{db_filename}
  std::string web;          // web_root
  std::string service;      // service_name
  std::string user;         // service_user, "www-data" when empty
  int port = 0;             // zom_port
  std::string upstream;     // service name (else slug) with every character but [A-Za-z0-9_] as "_"
};

// A path with repeated "/" collapsed and no trailing "/" (except "/" itself).
std::string normalize_remote_path(const std::string& path);

RemoteLayout make_layout(const DeployOptions& options, const std::string& db_filename = "zom.db");

}  // namespace zom::deploy_kit
