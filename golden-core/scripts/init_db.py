"""Creates the app's database and applies the schema migrations of its core.

Run by the scaffold in the app folder with ZOM_SCAFFOLD_TARGET (the app folder) and
ZOM_SCAFFOLD_CONFIG (its config.yaml); without them, the folder above this script and its config.yaml.
"""
import os
import sys

TARGET = os.path.abspath(os.environ.get("ZOM_SCAFFOLD_TARGET")
                         or os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, TARGET)

from core import config  # noqa: E402
from core.database.schema_migrations import apply_schema_migrations  # noqa: E402


def main():
    config_path = os.environ.get("ZOM_SCAFFOLD_CONFIG") or os.path.join(TARGET, "config.yaml")
    settings = config.Settings(TARGET, config_path, environ={})
    if settings.database_type != "sqlite":
        print(f"database type {settings.database_type}: nothing to initialise here")
        return 0
    path = settings.database_path()
    version = apply_schema_migrations(path)
    print(f"database {path} ready (schema version {version})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
