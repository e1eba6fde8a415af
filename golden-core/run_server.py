"""Starts the app for local development with the host and port of config.yaml (see main.py)."""
import main

if __name__ == "__main__":
    main.main([])
