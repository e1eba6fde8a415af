// The /files routes: uploads, listing, deletion and storage figures of a user's folder; workspace
// project and list archives; whole-folder archives, backups and restores; and serving stored files
// by signed address, to their owner or to anyone for public profile images.
//
// One route table, in matching order: every route with fixed words in its path comes before the two
// routes whose {file_path:path} takes whatever follows a user key.
//
//   POST   /upload/image                                        Image into the caller's folder
//   POST   /upload/attachment                                   Attachment into the caller's folder
//   GET    /{user_id}/list                                      Files of a user's folder
//   GET    /{user_id}/storage/info                              Storage figures
//   GET    /export/{user_id}/project/{project_id}/download.tgz  Workspace project archive (.zip too)
//   GET    /export/{user_id}/list/{list_id}/download.tgz        Workspace list archive (.zip too)
//   POST   /import/{user_id}/list                               List archive into a workspace
//   GET    /export/{user_id}.tgz                                A user's whole folder (.zip too)
//   POST   /import/{user_id}                                    Replace a user's folder with an archive
//   POST   /{user_id}/backup                                    Backup folder in the working directory
//   POST   /{user_id}/restore                                   Back from a backup folder
//   DELETE /{user_id}/{file_path:path}                          Delete a stored file
//   GET    /{user_id}/{file_path:path}                          Serve a stored file
#include "features/files/common.h"

namespace zom::files {
namespace {

void add_routes(http::Router& r, Services& s) {
  Limits limits = Limits::from_env();  // a bad cap stops start-up here
  add_stored_file_routes(r, s, limits);
  add_workspace_export_routes(r, s, limits);
  add_user_archive_routes(r, s, limits);
  add_serving_route(r, s);
  for (const auto& route : r.routes()) route->tags = {"Files"};
}

}  // namespace

FeatureModule module() {
  return {.name = "files",
          .prefix = "/files",
          .order = router_order::files,
          .add_routes = add_routes,
          .on_start = [](Services& s) { remove_stale_work_folders(s.storage.files()); }};
}

}  // namespace zom::files
