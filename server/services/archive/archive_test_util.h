// Test helpers for archives: archives of any members, hostile ones included, written by Python's
// tarfile and zipfile (which write what they are told: absolute names, ".." components, links, devices).
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "support/testing.h"

namespace zom::archive::testing {

namespace fs = std::filesystem;

// Writes an archive (.tgz or .zip by the name of `out`) of the members given in order: name, kind
// (file, dir, symlink, hardlink, fifo, chr) and the content as text ("data") or from a file ("path"),
// or a link's target; a file may name its "mode" (an int, or a tar member's permission bits as octal text: "755";
// default 0644) and "mtime".
inline void make_archive(const fs::path& out, const std::vector<nlohmann::json>& members) {
  static const char* script = R"PY(
import io, json, sys, tarfile, zipfile
out, members = sys.argv[1], json.load(open(sys.argv[2]))
def content(m):
    if "path" in m:
        return open(m["path"], "rb").read()
    return m.get("data", "").encode()
kinds = {"file": tarfile.REGTYPE, "dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE,
         "hardlink": tarfile.LNKTYPE, "fifo": tarfile.FIFOTYPE, "chr": tarfile.CHRTYPE}
if out.endswith(".zip"):
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for m in members:
            info = zipfile.ZipInfo(m["name"])
            if m["kind"] == "symlink":
                info.external_attr = 0o120777 << 16
            elif m["kind"] == "dir":
                info.external_attr = (0o40755 << 16) | 0x10
            else:
                info.external_attr = (0o100000 | m.get("mode", 0o644)) << 16
            if "mtime" in m:
                import time
                info.date_time = time.gmtime(m["mtime"])[:6]
            z.writestr(info, m["target"].encode() if "target" in m else content(m))
else:
    with tarfile.open(out, "w:gz") as t:
        for m in members:
            info = tarfile.TarInfo(m["name"])
            info.type = kinds[m["kind"]]
            info.mtime = m.get("mtime", 1700000000)
            if "mode" in m:
                info.mode = int(m["mode"], 8) if isinstance(m["mode"], str) else m["mode"]
            data = content(m)
            if m["kind"] in ("symlink", "hardlink"):
                info.linkname = m["target"]
            if m["kind"] == "chr":
                info.devmajor, info.devminor = 1, 3
            info.size = len(data) if m["kind"] == "file" else 0
            t.addfile(info, io.BytesIO(data) if m["kind"] == "file" else None)
)PY";
  testing_support::TempDir work;
  testing_support::write_file(work / "make_archive.py", script);
  testing_support::write_file(work / "members.json", nlohmann::json(members).dump());
  std::string cmd = "/usr/bin/python3 " + (work / "make_archive.py").string() + " '" + out.string() + "' " +
                    (work / "members.json").string() + " 2>&1";
  auto r = testing_support::run_shell(cmd);
  ASSERT_EQ(r.status, 0) << r.out;
}

inline nlohmann::json file(const std::string& name, const std::string& data = "x") {
  return {{"name", name}, {"kind", "file"}, {"data", data}};
}
inline nlohmann::json file_from(const std::string& name, const fs::path& path) {
  return {{"name", name}, {"kind", "file"}, {"path", path.string()}};
}
inline nlohmann::json file_with_mode(const std::string& name, int mode, const std::string& data = "x") {
  return {{"name", name}, {"kind", "file"}, {"data", data}, {"mode", mode}};
}
inline nlohmann::json folder(const std::string& name) { return {{"name", name}, {"kind", "dir"}}; }
inline nlohmann::json special(const std::string& name, const std::string& kind) {
  return {{"name", name}, {"kind", kind}};
}
inline nlohmann::json link(const std::string& kind, const std::string& name, const std::string& target) {
  return {{"name", name}, {"kind", kind}, {"target", target}};
}

}  // namespace zom::archive::testing
