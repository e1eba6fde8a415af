"""The app's settings: config.yaml beside the app, overridden by the environment the deploy sets.

Standard library only. The reader knows the block YAML that the deploy and the scaffold write:
nested mappings, plain and quoted scalars, sequences of scalars or mappings, the flow forms {} and
[], and flow sequences of quoted texts and numbers. Environment variables win over the file (the
service unit and zom.env set them):
ZOM_APP_NAMESPACE, ZOM_APP_ROUTE_PREFIX, ZOM_PLATFORM_TIMEZONE, ZOM_DATABASE_TYPE, ZOM_DATABASE_URI,
ZOM_DATA_DIR, ZOM_STORAGE_DIR, ZOM_LOG_DIR, ZOM_DB_FILENAME and ZOM_AUTH_SECRET_KEY.
"""
import json
import os

_ESCAPES = {"0": "\0", "a": "\a", "b": "\b", "t": "\t", "n": "\n", "v": "\v", "f": "\f", "r": "\r",
            "e": "\x1b", " ": " ", '"': '"', "/": "/", "\\": "\\", "N": "\x85", "_": "\xa0"}


def _double_quoted(body):
    out, i = [], 0
    while i < len(body):
        c = body[i]
        if c != "\\":
            out.append(c)
            i += 1
            continue
        n = body[i + 1] if i + 1 < len(body) else ""
        if n in _ESCAPES:
            out.append(_ESCAPES[n])
            i += 2
        elif n in ("x", "u", "U"):
            width = {"x": 2, "u": 4, "U": 8}[n]
            out.append(chr(int(body[i + 2:i + 2 + width], 16)))
            i += 2 + width
        else:
            raise ValueError(f"unknown escape \\{n} in a quoted YAML string")
    return "".join(out)


def scalar(text):
    """One YAML scalar as Python: quoted strings, null, booleans, integers, floats, {} and []."""
    text = text.strip()
    if text in ("", "~", "null", "Null", "NULL"):
        return None
    if text == "{}":
        return {}
    if text == "[]":
        return []
    if text[0] == "[" and text[-1] == "]":
        try:
            return json.loads(text)
        except ValueError:
            pass
    if len(text) >= 2 and text[0] == text[-1] == '"':
        return _double_quoted(text[1:-1])
    if len(text) >= 2 and text[0] == text[-1] == "'":
        return text[1:-1].replace("''", "'")
    if text in ("true", "True", "TRUE"):
        return True
    if text in ("false", "False", "FALSE"):
        return False
    for kind in (int, float):
        try:
            return kind(text)
        except ValueError:
            pass
    return text


def _split_key(text):
    """(key, rest) of a mapping line, the key possibly quoted; None when the line is no mapping entry."""
    if text[:1] in ('"', "'"):
        quote, i = text[0], 1
        while i < len(text):
            if text[i] == "\\" and quote == '"':
                i += 2
                continue
            if text[i] == quote:
                if quote == "'" and text[i + 1:i + 2] == "'":
                    i += 2
                    continue
                break
            i += 1
        rest = text[i + 1:]
        if not rest.startswith(":"):
            return None
        return scalar(text[:i + 1]), rest[1:]
    key, sep, rest = text.partition(": ")
    if not sep:
        if text.endswith(":"):
            return text[:-1].strip(), ""
        return None
    return key.strip(), rest


def _block(lines, i, indent):
    """The mapping or sequence whose lines start at lines[i] with this indent; (value, next index)."""
    if lines[i][1] == "-" or lines[i][1].startswith("- "):
        items = []
        while i < len(lines) and lines[i][0] == indent and (lines[i][1] == "-" or lines[i][1].startswith("- ")):
            head = lines[i][1][2:]
            i += 1
            item = [(indent + 2, head)] if head else []
            while i < len(lines) and lines[i][0] > indent:
                item.append(lines[i])
                i += 1
            if not item:
                items.append(None)
            elif len(item) == 1 and _split_key(head) is None:
                items.append(scalar(head))
            else:
                items.append(_block(item, 0, item[0][0])[0])
        return items, i
    out = {}
    while i < len(lines) and lines[i][0] == indent:
        entry = _split_key(lines[i][1])
        if entry is None:
            raise ValueError(f"not a YAML mapping entry: {lines[i][1]!r}")
        key, value = entry
        i += 1
        if value.strip():
            out[key] = scalar(value)
        elif i < len(lines) and lines[i][0] > indent:
            out[key], i = _block(lines, i, lines[i][0])
        elif i < len(lines) and lines[i][0] == indent and lines[i][1].startswith("- "):
            out[key], i = _block(lines, i, indent)
        else:
            out[key] = None
    return out, i


def parse_yaml(text):
    """The text of a config.yaml as nested dicts and lists; {} when it is empty."""
    lines = []
    for raw in text.splitlines():
        stripped = raw.strip()
        if not stripped or stripped.startswith("#") or stripped == "---":
            continue
        lines.append((len(raw) - len(raw.lstrip(" ")), stripped))
    if not lines:
        return {}
    value = _block(lines, 0, lines[0][0])[0]
    return value if isinstance(value, dict) else {}


def read_config(path):
    """config.yaml at path; {} when it is missing."""
    try:
        with open(path, encoding="utf-8") as f:
            return parse_yaml(f.read())
    except FileNotFoundError:
        return {}


def lookup(config, dotted, default=None):
    node = config
    for part in dotted.split("."):
        if not isinstance(node, dict) or part not in node:
            return default
        node = node[part]
    return node


def sqlite_file(uri, app_dir, data_dir=None):
    """The file of an sqlite:/// address. sqlite:///./x and sqlite:///./data/x lie in the data folder
    (data_dir, else <app_dir>/data); another relative path is taken from the app folder."""
    if not uri.startswith("sqlite:///"):
        raise ValueError("not an SQLite address: " + uri)
    path = uri[len("sqlite:///"):].split("?", 1)[0].strip()
    if path.startswith("/"):
        return os.path.normpath(path)
    if path.startswith("./"):
        name = path[2:]
        if name.startswith("data/"):
            name = name[len("data/"):]
        return os.path.normpath(os.path.join(data_dir or os.path.join(app_dir, "data"), name))
    return os.path.normpath(os.path.join(app_dir, path))


class Settings:
    """What the app runs with: the environment first, then config.yaml."""

    def __init__(self, app_dir, config_path=None, environ=None):
        env = os.environ if environ is None else environ
        self.app_dir = os.path.abspath(app_dir)
        self.config = read_config(config_path or os.path.join(self.app_dir, "config.yaml"))

        def pick(name, dotted, default):
            value = env.get(name, "").strip()
            if value:
                return value
            found = lookup(self.config, dotted)
            return default if found is None or found == "" else found

        self.name = str(pick("ZOM_APP_NAMESPACE", "platform.name", "zom"))
        self.route_prefix = env.get("ZOM_APP_ROUTE_PREFIX", "").strip() or "/workspace"
        self.timezone = str(pick("ZOM_PLATFORM_TIMEZONE", "platform.timezone", "UTC"))
        self.database_type = str(pick("ZOM_DATABASE_TYPE", "database.type", "sqlite"))
        self.data_dir = env.get("ZOM_DATA_DIR", "").strip() or os.path.join(self.app_dir, "data")
        self.storage_dir = env.get("ZOM_STORAGE_DIR", "").strip() or os.path.join(self.app_dir, "storage")
        self.log_dir = env.get("ZOM_LOG_DIR", "").strip() or os.path.join(self.app_dir, "logs")
        self.secret_key = str(pick("ZOM_AUTH_SECRET_KEY", "auth.secret_key", ""))
        self.host = str(lookup(self.config, "server.host", "127.0.0.1"))
        self.port = int(lookup(self.config, "server.port", 8000))
        db_file = env.get("ZOM_DB_FILENAME", "").strip() or "zom.db"
        self.database_uri = str(pick("ZOM_DATABASE_URI", "database.uri", "sqlite:///./data/" + db_file))

    def database_path(self):
        return sqlite_file(self.database_uri, self.app_dir, self.data_dir)

    def as_dict(self):
        return {"name": self.name, "route_prefix": self.route_prefix, "timezone": self.timezone,
                "database_type": self.database_type, "database_uri": self.database_uri}


def version_record(app_dir):
    """ZOM_VERSION.json of the app folder; {} when it is missing or not JSON."""
    try:
        with open(os.path.join(app_dir, "ZOM_VERSION.json"), encoding="utf-8") as f:
            record = json.load(f)
        return record if isinstance(record, dict) else {}
    except (OSError, ValueError):
        return {}
