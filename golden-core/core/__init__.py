"""The Zomwell framework core: configuration, database set-up and the app's HTTP server."""
