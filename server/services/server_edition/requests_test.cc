#include "services/server_edition/requests.h"

#include <gtest/gtest.h>

#include "http/http_error.h"

namespace zom::server_edition {
namespace {

std::string dir_error(const json& v) {
  try {
    validate_install_dir(v);
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 400);
    return e.what();
  }
  return "";
}

TEST(InstallDir, TheRuleAndItsSafeForm) {
  EXPECT_EQ(validate_install_dir(json()), "/opt/tessaryn");
  EXPECT_EQ(validate_install_dir("  "), "/opt/tessaryn");
  EXPECT_EQ(validate_install_dir("/opt/tessaryn///"), "/opt/tessaryn");
  EXPECT_EQ(validate_install_dir(" /srv//apps/t "), "/srv/apps/t");
  EXPECT_EQ(dir_error("opt/x"), "install_dir must be an absolute path (e.g. /opt/tessaryn)");
  EXPECT_EQ(dir_error("/opt/../etc"), "install_dir cannot contain '..'");
  for (const char* bad : {"/", "/etc/x", "/usr", "/opt", "/var/www", "/root/t"}) {
    EXPECT_EQ(dir_error(bad), "install_dir must not be '/' or a system folder (got: '" + std::string(bad) + "')")
        << bad;
  }
  // Shell metacharacters get their own answer, the one the installer itself would give.
  for (const char* bad : {"/opt/t;rm -rf x", "/opt/$(id)", "/opt/a b", "/opt/t'x", "/opt/t`x`"}) {
    EXPECT_EQ(dir_error(bad), "install_dir must use letters, digits and ._@+~- only (got: '" + std::string(bad) + "')")
        << bad;
  }
  EXPECT_EQ(validate_install_dir("/srv/apps/t_1.2@x+y~z-w"), "/srv/apps/t_1.2@x+y~z-w");
}

json valid(const http::SchemaPtr& schema, json body) { return schema->validate(body); }

std::string refusal(const http::SchemaPtr& schema, json body) {
  try {
    schema->validate(body);
  } catch (const http::ValidationError& e) {
    return e.field_errors().dump();
  }
  return "";
}

TEST(StartRequest, FieldAndBodyChecks) {
  json base = {{"host", "203.0.113.10"}, {"username", "tsudo"}};
  json r = valid(start_request_schema(), base);
  EXPECT_EQ(r["port"], 22);
  EXPECT_EQ(r["frontend_port"], 8080);
  EXPECT_EQ(r["install_dir"], "/opt/tessaryn");
  EXPECT_EQ(r["db_type"], "sqlite");

  struct Case {
    json extra;
    const char* message;
  } cases[] = {
      {{{"bootstrap_admin_email", "a@b.c"}, {"bootstrap_admin_password", "12345"}}, "bootstrap_admin_password"},
      {{{"bootstrap_admin_email", "a@b.c"}}, "bootstrap_admin_password is required when bootstrap_admin_email is set"},
      {{{"bootstrap_admin_password", "secret1"}},
       "bootstrap_admin_email is required when bootstrap_admin_password is set"},
      {{{"bootstrap_admin_email", "ab.c"}, {"bootstrap_admin_password", "secret1"}},
       "bootstrap_admin_email must be a valid email address"},
      {{{"db_type", " MySQL "}}, "db_type must be 'sqlite' or 'postgresql', got 'mysql'"},
      {{{"db_type", "postgresql"}}, "db_password is required when db_type is postgresql"},
      {{{"db_type", "postgresql"}, {"db_password", "p"}, {"db_host", " "}},
       "db_host is required when db_type is postgresql"},
      {{{"install_script_url", "http://example.com/i.sh"}}, "install_script_url must be an https address"},
      {{{"host", "h\nx"}}, "host must contain only"},
      {{{"username", "a b"}}, "username must contain only"},
      {{{"db_user", "a;b"}}, "db_user must contain only"},
      {{{"db_host", "h$(x)"}}, "db_host must contain only"},
      {{{"bootstrap_admin_email", "a@b\u0007c"}, {"bootstrap_admin_password", "secret1"}}, "control characters"},
      {{{"frontend_port", 70000}}, "frontend_port"},
      // What the installer would refuse only while writing its settings is refused before any job.
      {{{"bootstrap_admin_username", "bo'ss"}}, "bootstrap_admin_username must contain only"},
      {{{"bootstrap_admin_username", "a b"}}, "bootstrap_admin_username must contain only"},
      {{{"bootstrap_admin_email", "a'@b.c"}, {"bootstrap_admin_password", "secret1"}},
       "bootstrap_admin_email must not contain quotes"},
      {{{"public_url", "ftp://x.test"}}, "public_url must be an address like"},
      {{{"public_url", "https://x.test/app"}}, "public_url must be an address like"},
      {{{"public_url", "https://x.test'; id"}}, "public_url must be an address like"},
  };
  for (const auto& c : cases) {
    json body = base;
    for (const auto& [k, v] : c.extra.items()) body[k] = v;
    EXPECT_NE(refusal(start_request_schema(), body).find(c.message), std::string::npos) << c.extra.dump();
  }
  json ok = base;
  ok["install_script_url"] = "http://127.0.0.1:9000/i.sh";
  ok["db_type"] = "PostgreSQL";
  ok["db_password"] = "p";
  EXPECT_EQ(refusal(start_request_schema(), ok), "");
}

// The source a downloaded install script fetches: an https address and its SHA-256, both or neither,
// and only with a downloaded script; each refusal names the field and what it takes.
TEST(StartRequest, SourceAddressAndDigestOfADownloadedScript) {
  const std::string digest(64, 'a');
  json base = {{"host", "203.0.113.10"}, {"username", "tsudo"}, {"install_script_url", "https://x.test/install.sh"}};
  struct Case {
    json extra;
    const char* message;  // "" accepted
  } cases[] = {
      {{{"source_url", "https://x.test/src.tar.gz"}, {"source_sha256", digest}}, ""},
      {{{"source_url", " https://x.test:8443/a?v=1 "}, {"source_sha256", " " + std::string(64, 'F') + " "}}, ""},
      {{{"source_url", nullptr}, {"source_sha256", " "}}, ""},
      {{{"source_url", "http://x.test/src.tar.gz"}, {"source_sha256", digest}},
       "source_url must be an https address of the source archive"},
      {{{"source_url", "http://127.0.0.1:9000/src.tar.gz"}, {"source_sha256", digest}},
       "source_url must be an https address of the source archive"},
      {{{"source_url", "ftp://x.test/s"}, {"source_sha256", digest}}, "source_url must be an https address"},
      {{{"source_url", "https://"}, {"source_sha256", digest}}, "source_url must be an https address"},
      {{{"source_url", "https:///src.tar.gz"}, {"source_sha256", digest}}, "source_url must name a host"},
      {{{"source_url", "https://u:p@x.test/s"}, {"source_sha256", digest}},
       "source_url must not carry a user name or password"},
      {{{"source_url", "https://x.test/a b"}, {"source_sha256", digest}}, "source_url must not contain spaces"},
      {{{"source_url", "https://x.test/a\nb"}, {"source_sha256", digest}}, "source_url must not contain spaces"},
      {{{"source_url", "https://x.test/s"}, {"source_sha256", std::string(63, 'a')}},
       "source_sha256 must be the SHA-256 of the source archive: 64 hexadecimal digits"},
      {{{"source_url", "https://x.test/s"}, {"source_sha256", std::string(65, 'a')}},
       "source_sha256 must be the SHA-256 of the source archive: 64 hexadecimal digits"},
      {{{"source_url", "https://x.test/s"}, {"source_sha256", std::string(63, 'a') + "g"}},
       "source_sha256 must be the SHA-256 of the source archive: 64 hexadecimal digits"},
      {{{"source_url", "https://x.test/s"}}, "source_sha256 is required when source_url is set"},
      {{{"source_sha256", digest}}, "source_url is required when source_sha256 is set"},
      {{{"install_script_url", " "}, {"source_url", "https://x.test/s"}, {"source_sha256", digest}},
       "source_url and source_sha256 apply only with install_script_url"},
  };
  for (const auto& c : cases) {
    json body = base;
    for (const auto& [k, v] : c.extra.items()) body[k] = v;
    std::string why = refusal(start_request_schema(), body);
    if (std::string(c.message).empty()) {
      EXPECT_EQ(why, "") << c.extra.dump();
    } else {
      EXPECT_NE(why.find(c.message), std::string::npos) << c.extra.dump() << " -> " << why;
    }
  }
}

TEST(StartRequest, DatabaseAddressAndExportText) {
  json r = valid(start_request_schema(), {{"host", "h"},
                                          {"username", "root"},
                                          {"db_type", "postgresql"},
                                          {"db_host", " db.local "},
                                          {"db_user", "a@b"},
                                          {"db_password", "p:w/d%"},
                                          {"bootstrap_admin_email", " admin@example.com "},
                                          {"bootstrap_admin_password", "pa'ss word"},
                                          {"bootstrap_admin_username", "boss"}});
  DatabaseChoice db = database_choice(r);
  EXPECT_TRUE(db.postgresql);
  EXPECT_EQ(db.uri, "postgresql://%61%40%62:%70%3A%77%2F%64%25@db.local:5432/tessaryn");
  EXPECT_EQ(db.log_line, "Database backend: PostgreSQL — a@b@db.local:5432/tessaryn");
  EXPECT_TRUE(bootstrap_requested(r));
  EXPECT_EQ(install_export_text(r),
            "export TESSARYN_PUBLIC_URL='http://h:8080'; export ZOM_DB_TYPE='postgresql'; export "
            "ZOM_DB_URI='postgresql://%61%40%62:%70%3A%77%2F%64%25@db.local:5432/"
            "tessaryn'; export TESSARYN_BOOTSTRAP_ADMIN_EMAIL='admin@example.com'; "
            "export TESSARYN_BOOTSTRAP_ADMIN_PASSWORD_B64='cGEnc3Mgd29yZA=='; "
            "export TESSARYN_BOOTSTRAP_ADMIN_USERNAME='boss'; ");
  EXPECT_EQ(database_choice(valid(start_request_schema(), {{"host", "h"}, {"username", "u"}})).log_line,
            "Database backend: SQLite (default)");
  // The address the edition is opened at: from the host and the web port, or as given.
  struct Address {
    json fields;
    const char* exported;
  } addresses[] = {
      {{{"host", "203.0.113.10"}, {"frontend_port", 8081}}, "export TESSARYN_PUBLIC_URL='http://203.0.113.10:8081'; "},
      {{{"host", "srv.example.com"}, {"frontend_port", 80}}, "export TESSARYN_PUBLIC_URL='http://srv.example.com'; "},
      {{{"host", "2001:db8::5"}}, "export TESSARYN_PUBLIC_URL='http://[2001:db8::5]:8080'; "},
      {{{"host", "h"}, {"public_url", " https://tessaryn.example.com/ "}},
       "export TESSARYN_PUBLIC_URL='https://tessaryn.example.com'; "},
  };
  for (const auto& a : addresses) {
    json body = a.fields;
    body["username"] = "u";
    EXPECT_EQ(install_export_text(valid(start_request_schema(), body)), a.exported) << a.fields.dump();
  }
}

TEST(ProbeBaseUrl, Normalisation) {
  EXPECT_EQ(normalize_probe_base_url(" 203.0.113.10:8080/app/ "), "http://203.0.113.10:8080");
  EXPECT_EQ(normalize_probe_base_url("HTTPS://x.test"), "https://x.test");
  struct Bad {
    const char* url;
    const char* message;
  } bad[] = {{" ", "base_url is required"},
             {"ftp://x.test", "base_url must use http or https"},
             {"http://u:p@x.test", "Userinfo is not allowed in base_url"},
             {"http://:8080", "Invalid base_url host"}};
  for (const auto& b : bad) {
    try {
      normalize_probe_base_url(b.url);
      ADD_FAILURE() << b.url;
    } catch (const http::HttpError& e) {
      EXPECT_EQ(e.status(), 400);
      EXPECT_EQ(std::string(e.what()), b.message);
    }
  }
}

}  // namespace
}  // namespace zom::server_edition
