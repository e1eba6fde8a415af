"""The app's SQLite database: opening it and bringing its schema up to date."""
