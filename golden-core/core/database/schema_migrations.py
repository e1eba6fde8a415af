"""Brings an app's SQLite database up to date: tables created when missing, then each missing column
added by its own _ensure_ step. Each step is safe to run again; nothing is dropped."""
import os
import sqlite3

SCHEMA_VERSION = 1


def _columns(db, table):
    return {row[1] for row in db.execute(f'PRAGMA table_info("{table}")')}


def _ensure_column(db, table, column, declaration):
    if column not in _columns(db, table):
        db.execute(f'ALTER TABLE "{table}" ADD COLUMN "{column}" {declaration}')


def _ensure_zom_meta(db):
    db.execute("CREATE TABLE IF NOT EXISTS zom_meta (key TEXT PRIMARY KEY, value TEXT)")
    _ensure_column(db, "zom_meta", "updated_at", "TEXT")


def _ensure_schema_version(db):
    db.execute("INSERT INTO zom_meta (key, value, updated_at) VALUES ('schema_version', ?, datetime('now')) "
               "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
               (str(SCHEMA_VERSION),))


def apply_schema_migrations(path):
    """Applies every step to the database file at path (created when missing, with its folder).
    Answers the schema version."""
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    db = sqlite3.connect(path)
    try:
        db.execute("PRAGMA journal_mode=WAL")
        with db:
            _ensure_zom_meta(db)
            _ensure_schema_version(db)
    finally:
        db.close()
    return SCHEMA_VERSION
