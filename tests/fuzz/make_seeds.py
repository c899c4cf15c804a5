#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into tests/fuzz/corpus/<target>/.

  make_seeds.py [--archive-tool build/bench/archive_tool]

The archives come from the round-trip fixtures (tests/fixtures/archives/
tarfixtures.py) and a few more made here; the recipes are those archives
indexed by the archive harness; the patches are Debian's bsdiff re-packed by
tests/fixtures/bsdiff_to_zstd.py, against the patch target's fixed old
archive. Run it again after changing a generator; the files it writes are
committed. Beside the seeds, under names of their own, live the regression
inputs of findings (regression-*) and inputs a fuzzing run found that reach
what the seeds do not (found-*, such as recipes that validation accepts);
those are never touched here.
"""
import argparse
import hashlib
import io
import json
import os
import random
import subprocess
import sys
import tarfile
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
CORPUS = os.path.join(HERE, "corpus")
sys.path.insert(0, os.path.join(REPO, "tests", "fixtures", "archives"))
import tarfixtures  # noqa: E402


def put(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, "seed-" + name), "wb") as f:
        f.write(data)


def clear(target):
    d = os.path.join(CORPUS, target)
    if os.path.isdir(d):
        for n in os.listdir(d):
            if n.startswith("seed-"):
                os.unlink(os.path.join(d, n))


# ---------------------------------------------------------------- archives

def archives():
    info, members, root = tarfixtures.info, tarfixtures.members, tarfixtures.root
    out = {"plain": tarfixtures.plain()}
    for case in ["escaping-symlink", "absolute-symlink", "dotdot-name", "second-root", "through-symlink",
                 "hardlink-outside", "char-device", "fifo", "bad-checksum", "truncated", "trailing-garbage"]:
        out["hostile-" + case] = tarfixtures.hostile(case)
    out["links"] = members(root(), info("App.app/d", tarfile.DIRTYPE, mode=0o700), info("App.app/d/f", data=b"content"),
                           info("App.app/h", tarfile.LNKTYPE, linkname="App.app/d/f"),
                           info("App.app/d/up", tarfile.SYMTYPE, linkname="../d/f"),
                           info("App.app/self", tarfile.SYMTYPE, linkname="."))
    out["empty-files"] = members(info("App.app/a", data=b""), info("App.app/b", data=b""))
    out["implicit-dirs"] = members(info("App.app/x/y/z", data=b"deep", mode=0o755))
    out["gnu-long"] = members(root(), info("App.app/" + "n" * 150, data=b"long name"),
                              info("App.app/l", tarfile.SYMTYPE, linkname="t" * 120))
    out["pax"] = members(root(), info("App.app/" + "p" * 120, data=b"pax name"),
                         info("App.app/\u00e9t\u00e9", data=b"utf-8 name"), fmt=tarfile.PAX_FORMAT,
                         pax_headers={"comment": "global"})
    ustar = members(root(), info("App.app/Contents/" + "u" * 90 + "/Info.plist", data=b"<plist/>"),
                    fmt=tarfile.USTAR_FORMAT)
    out["ustar-prefix"] = ustar
    # A pax size override and a global path, written by hand.
    out["pax-overrides"] = pax_overrides()
    out["dir-modes"] = members(root(), info("App.app/a", tarfile.DIRTYPE, mode=0o500),
                               info("App.app/a/b", tarfile.DIRTYPE, mode=0o700), info("App.app/a/b/f", data=b"f"))
    # tarfile pads to 10,240 bytes; the end marker alone is as valid and
    # leaves the fuzzer fewer zeros to wade through. "plain" keeps its
    # padding, so a long run of zeros after the marker stays in the corpus.
    return {k: v if k in ("plain", "hostile-trailing-garbage") else trim(v) for k, v in out.items()}


def trim(data):
    end = len(data.rstrip(b"\0"))
    end = (end + 511) // 512 * 512 + 1024
    return data[:end] if end <= len(data) else data


def header(name, type_, size=0, linkname=b"", mode=0o644):
    h = bytearray(512)
    h[0:len(name)] = name
    h[100:108] = b"%07o\0" % mode
    h[108:116] = b"0000000\0"
    h[116:124] = b"0000000\0"
    h[124:136] = b"%011o\0" % size
    h[136:148] = b"00000000000\0"
    h[156:157] = type_
    h[157:157 + len(linkname)] = linkname
    h[257:263] = b"ustar\0"
    h[263:265] = b"00"
    h[148:156] = b" " * 8
    h[148:156] = b"%06o\0 " % sum(h)
    return bytes(h)


def pad(data):
    return data + bytes((512 - len(data) % 512) % 512)


def pax_record(key, value):
    body = b" " + key + b"=" + value + b"\n"
    n = len(body) + 1
    while len(str(n).encode()) + len(body) != n:
        n += 1
    return str(n).encode() + body


def pax_overrides():
    g = pax_record(b"path", b"App.app/renamed")
    x = pax_record(b"size", b"10")
    return (header(b"App.app", b"5", mode=0o755) + header(b"pax_global_header", b"g", len(g)) + pad(g) +
            header(b"././@PaxHeader", b"x", len(x)) + pad(x) + header(b"App.app/zero", b"0", 0) + pad(b"0123456789") +
            bytes(1024))


def schema1_tars(arcs):
    """The retained-tar reader: the archives above, and what it alone must refuse or skip."""
    out = dict(arcs)
    escape = b"../outside"
    out["link-then-file-through-it"] = (header(b"App.app", b"5", mode=0o755) +
                                        header(b"App.app/l", b"2", len(escape)) + pad(escape) +
                                        header(b"App.app/l/x", b"0", 1) + pad(b"x") + bytes(1024))
    out["link-then-link-over-it"] = (header(b"l", b"2", len(escape)) + pad(escape) +
                                     header(b"l", b"2", 1) + pad(b"t") + bytes(1024))
    long_target = b"t" * 1500
    out["long-link-target"] = header(b"App.app/l", b"2", len(long_target)) + pad(long_target) + bytes(1024)
    out["pax-then-file"] = pax_overrides()
    out["gnu-long-name"] = header(b"././@LongLink", b"L", 12) + pad(b"App.app/long") + bytes(1024)
    out["prefix"] = (bytes(header(b"Info.plist", b"0", 1)[:345]) + b"App.app/Contents".ljust(155, b"\0") + bytes(12) +
                     pad(b"p") + bytes(1024))

    # Links to the sibling beside the tree, then entries that would reach
    # through them or over them.
    def link(name, target):
        return header(name, b"2", len(target)) + pad(target)

    end = bytes(1024)
    out["link-out-then-file-through-it"] = link(b"l", b"../outside") + header(b"l/x", b"0", 1) + pad(b"x") + end
    out["link-out-then-dir-through-it"] = link(b"l", b"../outside/dir") + header(b"l/sub", b"5") + end
    out["link-at-file-then-file-over-it"] = (link(b"l", b"../outside/sentinel") + header(b"l", b"0", 5) + pad(b"wrote") +
                                             end)
    out["file-then-link-over-it"] = (header(b"App.app/f", b"0", 4) + pad(b"data") +
                                     link(b"App.app/f", b"../../outside") + end)
    out["dir-then-link-over-it"] = header(b"App.app/d", b"5") + link(b"App.app/d", b"elsewhere") + end
    out["dot-parts"] = (header(b"./App.app//a/./b", b"0", 3) + pad(b"abc") + header(b"App.app/a/.", b"5") +
                        header(b"App.app/a/b", b"0", 2, mode=0o4755) + pad(b"ab") + end)
    out["link-nul-target"] = link(b"App.app/n", b"\0after") + end
    out["dir-with-size"] = header(b"App.app", b"5", 5000) + header(b"App.app/f", b"0", 1) + pad(b"f") + end
    return out


# ------------------------------------------------------------------ recipes

def recipes(arcs, tool):
    out = {}
    with tempfile.TemporaryDirectory() as tmp:
        for name, data in arcs.items():
            tar = os.path.join(tmp, name + ".tar")
            with open(tar, "wb") as f:
                f.write(data)
            rec = os.path.join(tmp, name + ".json")
            r = subprocess.run([tool, "index", tar, "--recipe", rec], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
            if r.returncode == 0:
                with open(rec, "rb") as f:
                    out[name] = f.read()
    plain = json.loads(out["plain"])
    # The reader's other spellings of the same values.
    loose = dict(plain)
    del loose["schema_version"], loose["root_mode"]
    loose["archive_size"] = str(plain["archive_size"])
    loose["entries"] = [dict(e, kind=["file", "directory", "symlink", "hardlink"].index(e["kind"]))
                        for e in plain["entries"]]
    out["loose"] = json.dumps(loose, indent=1).encode()
    return out


# ------------------------------------------------------------------ patches

def old_archive():
    return bytes((i * 131 + (i >> 9) * 7) % 251 for i in range(12288))


def patches():
    old = old_archive()
    rng = random.Random(15)
    news = {
        "same": old,
        "edit": old[:3000] + b"changed bytes" + old[3013:],
        "grow": old[:6000] + bytes(rng.randrange(256) for _ in range(2000)) + old[6000:],
        "shrink": old[1000:9000],
        "tiny": b"t",
        "fresh": bytes(rng.randrange(256) for _ in range(3000)),
    }
    flags = {"same": [], "edit": [], "grow": ["--no-check"], "shrink": ["--stdin"], "tiny": [], "fresh": ["--level", "19"]}
    out = {}
    with tempfile.TemporaryDirectory() as tmp:
        o = os.path.join(tmp, "old")
        with open(o, "wb") as f:
            f.write(old)
        for name, new in news.items():
            n = os.path.join(tmp, name)
            with open(n, "wb") as f:
                f.write(new)
            bs = os.path.join(tmp, name + ".bsdiff")
            subprocess.run(["bsdiff", o, n, bs], check=True)
            tr = os.path.join(tmp, name + ".patch")
            subprocess.run([sys.executable, os.path.join(REPO, "tests", "fixtures", "bsdiff_to_zstd.py"), bs, tr] +
                           flags[name], check=True)
            with open(tr, "rb") as f:
                out[name] = f.read()
    return out


# ---------------------------------------------------------------- manifests

def manifests():
    base = {
        "schema_version": 1,
        "install_nonce": "0123456789abcdef0123456789abcdef",
        "identifier": "com.example.demo",
        "name": "Demo",
        "channel": "stable",
        "version": "1.0",
        "app_bundle_path": "@HOME@/Applications/Demo.app",
        "app_path_token": "@TOKEN@",
        "data_path_versions": [1],
        "install_root_name": "stable",
    }

    def text(m):
        return json.dumps(m, indent=2, ensure_ascii=False)

    out = {"written": text(base)}
    out["root-name-null"] = text(dict(base, install_root_name=None))
    absent = dict(base)
    del absent["install_root_name"]
    out["root-name-absent"] = text(absent)
    out["upper-nonce"] = text(dict(base, install_nonce="0123456789ABCDEF0123456789ABCDEF"))
    out["unknown-keys"] = text(dict(base, extra={"nested": [1, 2, {"a": None}]}))
    out["missing-bundle"] = text(dict(base, app_bundle_path="@HOME@/Applications/Gone.app"))
    out["name-root"] = text(dict(base, name="Demo", install_root_name="Demo"))
    out["fixed-token"] = text(dict(base, app_path_token="0" * 64))
    return out


# ------------------------------------------------- update preparation/application

TX = "0123456789abcdef0123456789abcdef"
ID_ROOT = "@HOME@/Library/Application Support/com.example.demo"


def members_text(pairs):
    """A JSON object from (key, raw JSON value) pairs, kept in order (repeats allowed)."""
    return "{" + ",".join(json.dumps(k) + ":" + v for k, v in pairs) + "}"


def edited(base, changes):
    out = dict(base)
    for k, v in changes.items():
        if v is KeyError:
            out.pop(k, None)
        else:
            out[k] = v
    return json.dumps(out, indent=2, ensure_ascii=False)


def prepare_requests():
    base = {
        "schema_version": 1, "transaction_id": TX, "identifier": "com.example.demo", "channel": "stable",
        "version": "2.0", "hash": "def456", "base_hash": "abc123", "platform": "macos", "arch": "x64",
        "base_url": "https://updates.example.com/demo", "artifact_file": "stable-macos-x64-def456.tar.zst",
        "channel_root": ID_ROOT + "/stable", "app_bundle_path": "@HOME@/Applications/Demo.app",
    }

    def q(**kw):
        return edited(base, kw)

    managed = dict(app_bundle_path="@HOME@/Applications/Managed.app",
                   download_base_url="https://updates.plumtessel.com/v1/plumtessel/apps/My%20App%2B1/updates/",
                   installation_id="fedcba9876543210fedcba9876543210")
    pairs = [(k, json.dumps(v)) for k, v in base.items()]
    return {
        "written": q(),
        "full-download-checked": q(tar_sha256="ab" * 32, tar_size=1536),
        "root-name": q(channel_root=ID_ROOT + "/Demo"),
        "root-display-name": q(channel_root=ID_ROOT + "/Demo App"),
        "root-other": q(channel_root=ID_ROOT + "/Other"),
        "managed": q(**managed),
        "managed-without-installation": q(**dict(managed, installation_id=KeyError)),
        "installation-without-managed": q(installation_id="fedcba9876543210fedcba9876543210"),
        "loose-numbers": q(schema_version="1", tar_sha256="cd" * 32, tar_size=1.024e3),
        "trailing-slashes": q(base_url="https://updates.example.com/demo///"),
        "query": q(base_url="https://updates.example.com/demo?"),
        "nulls": q(download_base_url=None, installation_id=None, tar_sha256=None, tar_size=None),
        "byte-array": q(identifier=[ord(c) for c in "com.example.demo"]),
        "reserved-identifier": q(identifier="Aux.app"),
        "canary": q(channel="canary", artifact_file="canary-macos-x64-.tar.zst"),
        "big-tar": q(tar_sha256="ef" * 32, tar_size=17179869184),
        "odd-tar": q(tar_sha256="EF" * 32, tar_size=1025),
        "non-ascii-version": q(version="2.0 \u00e9t\u00e9"),
        "unknown-key": q(foo="bar"),
        "missing-key": q(app_bundle_path=KeyError),
        "duplicate-key": members_text(pairs + [("hash", '"def456"')]),
        "dot-path": q(app_bundle_path="@HOME@/Applications/./Demo.app"),
    }


def prepared_records():
    rec = [("schema_version", "2"), ("identifier", '"com.example.demo"'), ("channel", '"stable"'),
           ("platform", '"macos"'), ("arch", '"x64"'), ("version", '"2.0"'), ("hash", '"def456"'),
           ("staging_path", '"/Users/x/Applications/Demo.app.prepared-def456"'),
           ("recipe_path", '"/Users/x/Library/Application Support/com.example.demo/stable/self-extraction/'
                           'def456.recipe.json"'),
           ("recipe_sha256", '"' + "0" * 64 + '"'), ("artifact_file", '"stable-macos-x64-def456.tar.zst"')]
    return {
        "written": members_text(rec),
        "no-schema": members_text(rec[1:]),
        "reordered": json.dumps(dict(reversed([(k, json.loads(v)) for k, v in rec])), indent=2),
        "escapes": members_text([(k, v if k != "version" else '"2.0 \\u00e9\\t\\"x\\"\\\\"') for k, v in rec]),
        "byte-array": members_text([(k, v if k != "hash" else "[100, 101, 102, 255, 0]") for k, v in rec]),
        "loose-schema": members_text([("schema_version", '"2.0e0"')] + rec[1:]),
        "retained-tar": members_text(rec + [("retained_tar_path", '""')]),
        "duplicate": members_text(rec + [("hash", '"def456"')]),
        "missing": members_text(rec[:-1]),
    }


def apply_plans():
    recipe = b'{"root":"Demo.app"}'
    sha = hashlib.sha256(recipe).hexdigest()

    def plan(root="stable", schema=2, **kw):
        r = ID_ROOT + "/" + root
        p = {
            "transaction_id": TX, "identifier": "com.example.demo", "channel": "stable", "platform": "macos",
            "arch": "x64", "version": "2.0", "hash": "def456", "channel_root": r,
            "app_bundle_path": "@HOME@/Applications/Demo.app", "retained_tar_path": "",
            "staging_path": "@HOME@/Applications/Demo.app.prepared-def456",
            "recipe_path": r + "/self-extraction/def456.recipe.json", "recipe_sha256": sha,
            "result_path": r + "/.plumtessel-update-" + TX + ".result.json", "schema_version": schema,
            "parent_pid": 4242,
        }
        if schema == 1:
            p.update(retained_tar_path=r + "/self-extraction/def456.tar", staging_path=None, recipe_path=None,
                     recipe_sha256=None)
        return edited(p, kw)

    r = ID_ROOT + "/stable"
    record = [("schema_version", "2"), ("identifier", '"com.example.demo"'), ("channel", '"stable"'),
              ("platform", '"macos"'), ("arch", '"x64"'), ("version", '"2.0"'), ("hash", '"def456"'),
              ("staging_path", '"@HOME@/Applications/Demo.app.prepared-def456"'),
              ("recipe_path", json.dumps(r + "/self-extraction/def456.recipe.json")),
              ("recipe_sha256", json.dumps(sha)), ("artifact_file", '"stable-macos-x64-def456.tar.zst"')]
    return {
        "prepared": plan(),
        "prepared-root-name": plan("Demo"),
        "prepared-root-other": plan("Other"),
        "retained": plan(schema=1),
        "retained-without-tar": plan(schema=1, retained_tar_path=KeyError),
        "retained-keys-absent": plan(schema=1, staging_path=KeyError, recipe_path=KeyError, recipe_sha256=KeyError),
        "other-version": plan(version="2.1"),
        "high-bytes-version": plan(version="2.0 \u00e9"),
        "upper-sha": plan(recipe_sha256=sha.upper()),
        "pid-zero": plan(parent_pid=0),
        "pid-string": plan(parent_pid="4.242e3"),
        "unknown-key": plan(artifact_file="stable-macos-x64-def456.tar.zst"),
        "missing-result": plan(result_path=KeyError),
        "record": members_text(record),
        "record-no-schema": members_text(record[1:]),
        "record-retained": members_text(record + [("retained_tar_path", json.dumps(r + "/self-extraction/x.tar"))]),
        "record-nulls": members_text(record[:7] + [("staging_path", "null"), ("recipe_path", "null"),
                                                   ("recipe_sha256", "null"), ("artifact_file", "null")]),
    }


# --------------------------------------------------------------------- URIs

URIS = [
    "https://updates.example.com/sketchpad/a%20b.patch?cache=t",
    "http://localhost:8080/x", "http://LocalHost/x", "http://127.9.9.9/", "http://[::1]:80/p", "http://[::2]/",
    "https://[2001:db8::7]/c=GB?objectClass?one", "https://[v7.abc:def]/", "https://[::ffff:127.0.0.1]/",
    "ftp://ftp.is.co.za/rfc/rfc1808.txt", "mailto:John.Doe@example.com", "urn:example:animal:ferret:nose",
    "tel:+1-816-555-1212", "news:comp.infosystems.www.servers.unix", "ldap://[2001:db8::7]/c=GB?one",
    "https://user:pw@host/", "https://host:0/", "https://host:/p", "https://ho%41st/", "https://h/#frag",
    "//authority/only", "../g", "./g;x?y#s", "/./a/../b/.", "g:h", "?y", "#s", "", "HTTPS://H/",
    "https://a.example/" + "x" * 200,
]

REDIRECTS = [
    ("https://a.example/p/q", "../z"), ("https://a.example/p", "https://b.example/x"),
    ("http://127.0.0.1:8080/a", "http://127.0.0.1:8081/b"), ("https://a.example/", "http://127.0.0.1/"),
    ("http://localhost/a/b", "//localhost/c"), ("https://a.example/a", "?q=1"), ("https://a.example/a", "https:/.//b.example/x"),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--archive-tool", default=os.path.join(REPO, "build", "bench", "archive_tool"))
    args = ap.parse_args()

    arcs = archives()
    for t in ["tar_index", "tar_extract"]:
        clear(t)
        for name, data in arcs.items():
            put(t, name, data)
    clear("schema1_tar")
    for name, data in schema1_tars(arcs).items():
        put("schema1_tar", name, data)
    clear("recipe_parse")
    for name, data in recipes(arcs, args.archive_tool).items():
        put("recipe_parse", name, data)
    clear("recipe_validate")
    rng = random.Random(151)
    for i in range(12):
        flags = bytes([rng.randrange(256) | 1 if i % 2 == 0 else rng.randrange(256) & ~1])
        put("recipe_validate", "%02d" % i, flags + bytes(rng.randrange(256) for _ in range(96)))
    clear("patch")
    for name, data in patches().items():
        put("patch", name, data)
    clear("uninstall_manifest")
    for name, data in manifests().items():
        put("uninstall_manifest", name, data)
    for target, seeds in [("prepare_request", prepare_requests()), ("prepared_record", prepared_records()),
                          ("apply_plan", apply_plans())]:
        clear(target)
        for name, data in seeds.items():
            put(target, name, data)
    clear("uri")
    for text in URIS:
        put("uri", hashlib.sha1(text.encode()).hexdigest()[:12], text)
    clear("url_policy")
    for text in URIS:
        put("url_policy", hashlib.sha1(text.encode()).hexdigest()[:12], text)
    for base, loc in REDIRECTS:
        put("url_policy", "redirect-" + hashlib.sha1((base + loc).encode()).hexdigest()[:12], base + "\n" + loc)


if __name__ == "__main__":
    main()
