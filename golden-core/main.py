"""Starts the app: python3 main.py [--host HOST] [--port PORT] (the service unit's ExecStart).
Without options the host and port come from config.yaml's server section."""
import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from core import config  # noqa: E402
from core.app import serve  # noqa: E402


def main(argv=None):
    settings = config.Settings(HERE)
    parser = argparse.ArgumentParser(description="Zomwell app")
    parser.add_argument("--host", default=settings.host)
    parser.add_argument("--port", type=int, default=settings.port)
    args = parser.parse_args(argv)
    serve(HERE, args.host, args.port)


if __name__ == "__main__":
    main()
