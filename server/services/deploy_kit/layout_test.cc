/*
 * Checks make_layout on an untidy root with a blank user, then on "/" with no service name, where
 * the fallbacks apply.
 */
#include "services/deploy_kit/layout.h"

#include <gtest/gtest.h>

namespace zom::deploy_kit {
namespace {

TEST(RemoteLayoutTest, PlaceholdersFollowTheRoot) {
  DeployOptions o;
  o.remote_app_root = "/opt//shop/";
  o.web_root = "/var/www/shop";
  o.service_name = "zom-shop.v2";
  o.service_user = " ";
  o.zom_port = 8020;
  RemoteLayout l = make_layout(o, "orders.db");
  // Only the trailing slash goes; the inner double one stays in root but not in the slug.
  EXPECT_EQ(l.root, "/opt//shop");
  EXPECT_EQ(l.zom_dir, "/opt//shop/server/zom");
  EXPECT_EQ(l.slug, "shop");
  EXPECT_EQ(l.etc, "/etc/shop");
  EXPECT_EQ(l.persist, "/var/lib/shop");
  EXPECT_EQ(l.db_path, "/var/lib/shop/data/orders.db");
  EXPECT_EQ(l.user, "www-data");
  EXPECT_EQ(l.upstream, "zom_shop_v2");

  // "/" leaves an empty slug, so zom_app also becomes the upstream.
  o.remote_app_root = "/";
  o.service_name = "";
  l = make_layout(o);
  EXPECT_EQ(l.slug, "zom_app");
  EXPECT_EQ(l.upstream, "zom_app");
  EXPECT_EQ(l.db_filename, "zom.db");
}

}  // namespace
}  // namespace zom::deploy_kit
