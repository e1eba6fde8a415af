// Constants the build puts into the page (vite.config.ts `define`).

/** The product version from the repository's VERSION file. */
declare const __TESSARYN_VERSION__: string;
